#include "web/live.h"

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "config.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/golinks.h"
#include "zoom_client.h"

namespace web::live {
namespace fs = std::filesystem;

namespace {

const std::vector<std::pair<std::string, std::string>> HELPER_PACKAGES = {
    {"windows", "Lumaro-Meet-Helper-windows.zip"}, {"macos", "Lumaro-Meet-Helper-macos.zip"}};

std::string nonempty(const std::optional<std::string>& v) { return v.value_or(""); }

// The text of a JSON value: strings as they are, numbers in their JSON form, null and absent "".
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

std::string digits_of(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string first_segment(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return "";
  return path.substr(start, path.find('/', start) - start);
}

base::HttpResponse zoom_get(const base::Headers& bearer, const std::string& path, const base::Headers& query = {}) {
  base::HttpRequest r;
  r.url = std::string(user_store::ZOOM_API_BASE) + path + (query.empty() ? "" : "?" + base::form_encode(query));
  r.headers = bearer;
  r.headers.emplace_back("Accept", "application/json");
  r.timeout_ms = ZOOM_TIMEOUT_MS;
  return base::http_request(r);
}

std::string joined_name(const Json& j) {
  return base::trim(text_of(j, "first_name") + " " + text_of(j, "last_name"));
}

}  // namespace

SdkSettings sdk_settings() {
  const auto& c = config::settings();
  SdkSettings s;
  s.key = nonempty(c.ZOOM_SDK_KEY);
  if (s.key.empty()) s.key = c.ZOOM_PUBLIC_CLIENT_ID;
  if (s.key.empty()) s.key = nonempty(c.ZOOM_CLIENT_ID);
  s.secret = nonempty(c.ZOOM_SDK_SECRET);
  if (s.secret.empty()) s.secret = nonempty(c.ZOOM_CLIENT_SECRET);
  s.version = c.ZOOM_SDK_VERSION;
  return s;
}

std::string sdk_signature(const SdkSettings& sdk, const std::string& meeting_number, int role, double now) {
  auto iat = static_cast<int64_t>(now) - 30;
  int64_t exp = iat + 2 * 3600;
  Json header{{"alg", "HS256"}, {"typ", "JWT"}};
  Json claims{{"sdkKey", sdk.key}, {"appKey", sdk.key}, {"mn", meeting_number}, {"role", role},
              {"iat", iat},        {"exp", exp},        {"tokenExp", exp}};
  std::string input = base::base64url_encode(header.dump()) + "." + base::base64url_encode(claims.dump());
  return input + "." + base::base64url_encode(base::hmac_sha256(sdk.secret, input));
}

std::optional<base::Headers> zoom_bearer(const std::string& email) {
  try {
    auto client = config::user_mode() ? zoom_client::ZoomClient::for_user(email) : zoom_client::ZoomClient();
    return client._headers();
  } catch (const std::exception&) {
    return std::nullopt;  // no grant, a refused refresh, an app that is not set up: not connected
  }
}

Json signature_answer(const Json& body, const std::function<std::optional<base::Headers>()>& bearer, int& status) {
  status = 200;
  SdkSettings sdk = sdk_settings();
  if (!sdk.configured()) {
    status = 500;
    return Json{{"ok", false},
                {"error", "Set ZOOM_SDK_KEY and ZOOM_SDK_SECRET (a Meeting SDK app, or a General app with the "
                          "Meeting SDK feature) in .env"}};
  }
  std::string number = digits_of(text_of(body, "meetingNumber"));
  if (number.empty()) {
    status = 400;
    return Json{{"ok", false}, {"error", "A meeting number is required"}};
  }
  int role = text_of(body, "role") == "1" ? 1 : 0;
  Json out{{"ok", true}, {"signature", sdk_signature(sdk, number, role, base::clock::now())}, {"sdkKey", sdk.key}, {"role", role}};
  if (role != 1) return out;
  auto headers = bearer();
  if (!headers) {
    out["zakError"] = "Zoom is not connected, so the meeting can only be joined, not started";
    out["zoomConnected"] = false;
    return out;
  }
  try {
    auto r = zoom_get(*headers, "/users/me/token", {{"type", "zak"}});
    Json j = base::parse_json_tolerant(r.body);
    if (r.status >= 400 || !j.is_object() || !j.contains("token")) {
      out["zakError"] = "Zoom would not give a host key — reconnect Zoom in Settings to grant user:read:token, or "
                        "join as a participant";
    } else {
      out["zak"] = text_of(j, "token");
    }
  } catch (const base::NetworkError& e) {
    out["zakError"] = e.what();
  }
  return out;
}

Json upcoming_meetings(const std::optional<base::Headers>& bearer) {
  if (!bearer) return Json{{"ok", false}, {"error", "Zoom is not connected — connect it in Settings"}};
  Json pmi = nullptr;
  try {
    Json me = user_store::_zoom_json(zoom_get(*bearer, "/users/me"), "profile request");
    if (me.contains("pmi")) pmi = me["pmi"];
    auto r = zoom_get(*bearer, "/users/me/meetings", {{"type", "upcoming"}, {"page_size", "50"}});
    if (r.status == 400 || r.status == 401 || r.status == 403) {
      return Json{{"ok", false},
                  {"pmi", pmi},
                  {"error", "Zoom refused to list meetings — reconnect Zoom in Settings to grant the "
                            "meeting:read:list_meetings scope"}};
    }
    Json list = user_store::_zoom_json(r, "meeting list");
    Json meetings = Json::array();
    if (list.contains("meetings") && list["meetings"].is_array()) {
      for (const auto& m : list["meetings"]) {
        if (!m.is_object()) continue;
        meetings.push_back(Json{{"id", m.value("id", Json(nullptr))},
                                {"topic", text_of(m, "topic")},
                                {"start", text_of(m, "start_time")},
                                {"duration", m.value("duration", Json(nullptr))},
                                {"joinUrl", text_of(m, "join_url")}});
      }
    }
    return Json{{"ok", true}, {"pmi", pmi}, {"meetings", meetings}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

std::vector<std::string> people_notes(const std::string& meeting, const std::vector<std::pair<std::string, int>>& failed) {
  std::vector<std::string> notes;
  const std::string number = digits_of(meeting);
  if (!base::trim(meeting).empty() && number.empty()) {
    notes.push_back("“" + base::trim(meeting) + "” is not a meeting number: it has only digits, like 123 4567 8901.");
  }
  // A meeting number is looked up as a meeting, then as a webinar: a 404 from the first alone
  // only means it is a webinar.
  bool not_found = false, other = false;
  for (const auto& [what, status] : failed) {
    if (what == "webinars" && status == 404) not_found = true;
    else if (what != "meetings" || status != 404) other = true;
  }
  if (not_found) {
    notes.push_back("Zoom knows no meeting or webinar " + number +
                    " of your account: check the number, or ask its host for the list of who is invited.");
  }
  if (other) notes.push_back("Zoom did not answer every question about who is expected; try again in a moment.");
  return notes;
}

Json expected_people(const std::string& meeting, const std::optional<base::Headers>& bearer) {
  if (!bearer) return Json{{"ok", false}, {"error", "Zoom is not connected"}, {"people", Json::array()}};
  Json people = Json::array(), notes = Json::array();
  std::set<std::string> seen;
  auto add = [&](const std::string& email, const std::string& name, const char* role) {
    std::string e = base::lower(base::trim(email)), n = base::trim(name);
    std::string key = !e.empty() ? e : "name:" + base::lower(n);
    if (e.empty() && n.empty()) return;
    if (!seen.insert(key).second) return;  // the first role given to a person wins
    people.push_back(Json{{"email", e}, {"name", n}, {"role", role}});
  };
  // One call: its JSON object, or nothing (with a note) when Zoom answered an error status.
  // One call: its JSON object, or nothing when Zoom answered an error status (which `failed`
  // records; what it means for the person is said once the calls are done).
  std::vector<std::pair<std::string, int>> failed;
  auto call = [&](const std::string& path, const base::Headers& query = {}) -> std::optional<Json> {
    auto r = zoom_get(*bearer, path, query);
    if (r.status >= 400) {
      failed.emplace_back(first_segment(path), r.status);
      return std::nullopt;
    }
    return user_store::_zoom_json(r, first_segment(path) + " request");
  };
  auto list_of = [](const Json& j, const char* key) {
    return j.contains(key) && j[key].is_array() ? j[key] : Json::array();
  };
  try {
    if (auto me = call("/users/me")) {
      std::string name = joined_name(*me);
      add(text_of(*me, "email"), name.empty() ? text_of(*me, "display_name") : name, "host");
    }
    std::string number = digits_of(meeting);
    if (!number.empty()) {
      bool webinar = false;
      auto m = call("/meetings/" + number);
      if (!m) {
        m = call("/webinars/" + number);
        webinar = m.has_value();
      }
      if (m) add(text_of(*m, "host_email"), text_of(*m, "host_name"), "host");
      if (webinar) {
        if (auto p = call("/webinars/" + number + "/panelists")) {
          for (const auto& x : list_of(*p, "panelists")) add(text_of(x, "email"), text_of(x, "name"), "panelist");
        }
        if (auto r = call("/webinars/" + number + "/registrants", {{"page_size", "300"}})) {
          for (const auto& x : list_of(*r, "registrants")) add(text_of(x, "email"), joined_name(x), "registrant");
        }
      } else if (m) {
        if (auto r = call("/meetings/" + number + "/registrants", {{"page_size", "300"}})) {
          for (const auto& x : list_of(*r, "registrants")) add(text_of(x, "email"), joined_name(x), "registrant");
        }
      }
    }
  } catch (const std::exception& e) {
    notes.push_back(e.what());
  }
  for (const auto& note : people_notes(meeting, failed)) notes.push_back(note);
  return Json{{"ok", true}, {"people", people}, {"notes", notes}};
}

Json helper_downloads() {
  Json out = Json::object();
  const fs::path dir = config::settings().HELPER_DIST;
  for (const auto& [platform, name] : HELPER_PACKAGES) {
    std::error_code ec;
    fs::path p = dir / name;
    if (!fs::is_regular_file(p, ec)) continue;
    auto size = fs::file_size(p, ec);
    if (ec) continue;
    auto mtime = fs::last_write_time(p, ec);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                    .count();
    out[platform] = Json{{"name", name}, {"size", size}, {"modified", secs}};
  }
  return out;
}

std::string code_key() {
  SdkSettings sdk = sdk_settings();
  if (!sdk.secret.empty()) return sdk.secret;
  const std::string& session = config::settings().SESSION_SECRET_KEY;
  if (!session.empty()) return session;
  static const std::string process_key = base::random_bytes(32);
  return process_key;
}

Context::Context(std::string key)
    : relay(std::move(key), [] {
        std::vector<std::string> emails;
        Json store = user_store::_load();
        if (store.contains("users") && store["users"].is_object()) {
          for (auto it = store["users"].begin(); it != store["users"].end(); ++it) emails.push_back(it.key());
        }
        return emails;
      }) {}

std::optional<std::string> Context::code_for(const Request& req, const std::string& presented, Response& res,
                                             const std::string& unknown_error, int unknown_status) {
  const std::string& address = req.remote_addr;
  bool open = attempts.allowed(address, presented);
  auto code = presented.empty() ? std::nullopt : relay.resolve(presented);
  // Over a limit only a code in use from this address passes; every other answer is the same
  // refusal, so a guess learns nothing.
  if (!open && !(code && attempts.in_use(address, *code))) {
    res.json_error("too many unknown pairing codes — wait a minute", 429);
    return std::nullopt;
  }
  if (!code) {
    attempts.failed(address, presented);
    res.json_error(unknown_error, unknown_status);
    return std::nullopt;
  }
  attempts.succeeded(address, *code);
  return code;
}

void Context::ask_helper(Response& res, const std::string& code, Json body, std::function<Response(const Json&)> answer) {
  auto timeout = [answer] { return answer(Json{{"ok", false}, {"error", "the helper did not answer in time"}}); };
  auto deferred = res.defer(COMMAND_WAIT, timeout);
  auto id = relay.ask(code, std::move(body), [deferred, answer](const Json& result) { deferred->complete(answer(result)); });
  if (!id) {
    deferred->complete(answer(Json{{"ok", false}, {"error", "the helper has too many commands waiting"}}));
    return;
  }
  deferred->on_cancel([this, code, id = *id] { relay.stop_waiting(code, id); });
}

namespace {

Response json_response(const Json& j) {
  Response r;
  r.json(j);
  return r;
}

// The request's JSON body as an object; answers 400 and gives absent otherwise.
std::optional<Json> json_object(const Request& req, Response& res) {
  Json body = req.json();
  if (!body.is_object()) {
    res.json_error("A JSON object is required", 400);
    return std::nullopt;
  }
  return body;
}

int64_t whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

std::shared_ptr<Context> add_live_routes(App& app) {
  auto ctx = std::make_shared<Context>(code_key());
  Router& r = app.router();

  r.get("/facilitate", [&app](Request& req, Response& res) {
    User user = require_user(req);
    SdkSettings sdk = sdk_settings();
    Json hosts = Json::array();
    for (const auto& h : link_hosts(req)) hosts.push_back(h);
    Json page{{"title", "Live"},
              {"request", {{"path", req.path}}},
              {"user", user_to_json(user)},
              {"page", "facilitate"},
              {"sdk_key", sdk.key},
              {"sdk_version", sdk.version},
              {"suite", !config::settings().BASE_PATH.empty()},
              {"hosts", hosts},
              {"hosts_json", hosts.dump()}};
    res.html(app.templates().page("facilitate.html", page));
    // Zoom's Meeting SDK needs a cross-origin isolated page (SharedArrayBuffer); plain=1 opts out.
    if (req.query_param("plain") != "1") {
      res.set_header("Cross-Origin-Opener-Policy", "same-origin");
      res.set_header("Cross-Origin-Embedder-Policy", "require-corp");
    }
  });

  r.get("/api/live/config", [](Request& req, Response& res) {
    User user = require_user(req);
    SdkSettings sdk = sdk_settings();
    res.json(Json{{"ok", true},
                  {"sdkConfigured", sdk.configured()},
                  {"sdkKey", sdk.key},
                  {"sdkVersion", sdk.version},
                  {"zoomConnected", zoom_bearer(user.email).has_value()},
                  {"zoomMode", config::user_mode() ? "user" : "s2s"},
                  {"userName", user.name.empty() ? user.email : user.name},
                  {"userEmail", user.email},
                  {"suite", !config::settings().BASE_PATH.empty()}});
  });

  r.get("/api/live/meetings", [](Request& req, Response& res) {
    User user = require_user(req);
    res.json(upcoming_meetings(zoom_bearer(user.email)));
  });

  r.get("/api/live/people", [](Request& req, Response& res) {
    User user = require_user(req);
    if (!req.has_query("meeting")) return res.json_error("The query parameter meeting is required", 400);
    res.json(expected_people(req.query_param("meeting"), zoom_bearer(user.email)));
  });

  r.post("/api/live/signature", [](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    int status = 200;
    Json out = signature_answer(body, [&] { return zoom_bearer(user.email); }, status);
    res.json(out, status);
  });

  r.post("/api/live/helper/pair", [ctx](Request& req, Response& res) {
    User user = require_user(req);
    res.json(Json{{"ok", true}, {"code", ctx->relay.pair(user.email)}, {"suite", config::settings().BASE_URL}});
  });

  r.get("/api/live/helper/status", [ctx](Request& req, Response& res) {
    User user = require_user(req);
    Json downloads = helper_downloads();
    bool zoom = zoom_bearer(user.email).has_value();
    auto code = ctx->relay.paired_code(user.email);
    auto view = code ? ctx->relay.view(*code) : std::nullopt;
    if (!view) {
      return res.json(Json{{"ok", true}, {"paired", false}, {"connected", false}, {"downloads", downloads}, {"zoomConnected", zoom}});
    }
    res.json(Json{{"ok", true},
                  {"paired", true},
                  {"code", view->code},
                  {"connected", view->connected},
                  {"state", ctx->relay.state(view->code)},
                  {"downloads", downloads},
                  {"zoomConnected", zoom}});
  });

  r.get("/helper/download/{platform}", [](Request& req, Response& res) {
    require_user(req);
    std::string platform = req.param("platform");
    for (const auto& [p, name] : HELPER_PACKAGES) {
      std::error_code ec;
      fs::path file = config::settings().HELPER_DIST / name;
      if (p != platform || !fs::is_regular_file(file, ec)) continue;
      res.set_file(file, "application/zip");
      mark_foreign_bytes(res, name, /*attachment=*/true);
      return;
    }
    res.json_error("no helper package for " + platform + " on this server (see helper/README.md)", 404);
  });

  r.post("/api/live/helper/command", [ctx](Request& req, Response& res) {
    User user = require_user(req);
    auto body = json_object(req, res);
    if (!body) return;
    if (!body->contains("action") || !(*body)["action"].is_string()) {
      return res.json_error("A command needs an action", 400);
    }
    auto code = ctx->relay.paired_code(user.email);
    auto view = code ? ctx->relay.view(*code) : std::nullopt;
    if (!view || !view->connected) return res.json(Json{{"ok", false}, {"error", "the helper is not connected"}});
    body->erase("id");
    ctx->ask_helper(res, *code, std::move(*body),
                    [](const Json& result) { return json_response(Json{{"ok", true}, {"result", result}}); });
  });

  r.post("/api/live/stage", [ctx](Request& req, Response& res) {
    User user = require_user(req);
    auto body = json_object(req, res);
    if (!body) return;
    std::string code = ctx->relay.pair(user.email);
    ctx->relay.update_stage(code, [&](Json& stage) {
      if (body->contains("deck")) {
        stage["deck"] = text_of(*body, "deck");
        stage["frameId"] = text_of(*body, "frameId");
        stage["n"] = body->contains("n") ? whole_number((*body)["n"]) : 0;
      }
      for (const char* key : {"video", "timer", "music"}) {
        if (!body->contains(key)) continue;
        const Json& v = (*body)[key];
        if (v.is_null()) stage.erase(key);
        else if (v.is_object()) stage[key] = v;
      }
      stage["at"] = base::clock::now();
    });
    res.json(Json{{"ok", true}, {"code", code}});
  });

  r.get("/api/live/stage", [ctx](Request& req, Response& res) {
    if (!req.has_query("code")) return res.json_error("The query parameter code is required", 400);
    auto code = ctx->code_for(req, req.query_param("code"), res, "unknown pairing code");
    if (!code) return;
    res.json(Json{{"ok", true}, {"stage", ctx->relay.stage(*code)}});
  });

  r.get("/api/live/helper/poll", [ctx](Request& req, Response& res) {
    if (!req.has_query("code")) return res.json_error("The query parameter code is required", 400);
    auto code = ctx->code_for(req, req.query_param("code"), res,
                              "unknown pairing code — open the facilitation view once so it is paired");
    if (!code) return;
    auto deferred = res.defer(POLL_WAIT, [] { return json_response(Json{{"ok", true}}); });
    uint64_t poll = ctx->relay.begin_poll(*code, [deferred](const std::optional<Json>& command) {
      Json answer{{"ok", true}};
      if (command) answer["command"] = *command;
      return deferred->complete(json_response(answer));
    });
    std::string c = *code;
    deferred->on_cancel([ctx, c, poll] { ctx->relay.end_poll(c, poll); });
  });

  r.post("/api/live/helper/state", [ctx](Request& req, Response& res) {
    auto body = json_object(req, res);
    if (!body) return;
    auto code = ctx->code_for(req, text_of(*body, "code"), res, "unknown pairing code");
    if (!code) return;
    ctx->relay.report_state(*code, body->contains("state") ? (*body)["state"] : Json::object());
    res.json(Json{{"ok", true}});
  });

  r.post("/api/live/helper/result", [ctx](Request& req, Response& res) {
    auto body = json_object(req, res);
    if (!body) return;
    auto code = ctx->code_for(req, text_of(*body, "code"), res, "unknown pairing code");
    if (!code) return;
    int64_t id = body->contains("id") ? whole_number((*body)["id"]) : 0;
    Json result = *body;
    result.erase("code");
    result.erase("id");
    ctx->relay.report_result(*code, id, result);
    res.json(Json{{"ok", true}});
  });

  return ctx;
}

}  // namespace web::live
