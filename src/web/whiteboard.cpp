#include "web/whiteboard.h"

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/http.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/ttasks.h"

namespace web {
namespace whiteboard {

namespace {

std::atomic<long> timeout_ms{TIMEOUT_MS};

std::string env(const char* key) {
  std::string s = base::trim(base::env_or(key));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return base::trim(it->get<std::string>());
  if (it->is_number()) return it->dump();
  return "";
}

long count_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<long>() : 0;
}

}  // namespace

Settings settings() {
  Settings s{env("WHITEBOARD_URL"), env("WHITEBOARD_API_KEY"), env("WHITEBOARD_PUBLIC_URL")};
  if (s.public_url.empty()) s.public_url = s.url;
  return s;
}

Json call(const Settings& s, const std::string& method, const std::string& path, const Json* body) {
  if (!s.configured()) throw WhiteboardError(NOT_CONFIGURED);
  base::HttpRequest req;
  req.method = method;
  req.url = s.url + path;
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", s.api_key}};
  if (body) req.body = body->dump();
  req.timeout_ms = timeout_ms.load();
  req.connect_timeout_ms = std::min(req.timeout_ms, 15000L);
  base::HttpResponse res;
  try {
    res = base::http_request(req);
  } catch (const base::NetworkError& e) {
    if (e.timed_out()) {
      long seconds = (req.timeout_ms + 999) / 1000;
      throw WhiteboardError("The whiteboard did not answer within " + std::to_string(seconds) +
                            (seconds == 1 ? " second" : " seconds"));
    }
    throw WhiteboardError(std::string("Cannot reach the whiteboard: ") + e.what());
  }
  if (!res.ok()) throw WhiteboardError("The whiteboard answered HTTP " + std::to_string(res.status));
  Json answer = Json::parse(res.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw WhiteboardError("The whiteboard's answer is not JSON \u2014 check that WHITEBOARD_URL is its API address");
  }
  return answer;
}

std::string board_url(const Settings& s, const std::string& board_id) { return s.public_url + "/#/b/" + board_id; }

Json import_entry(const Json& task) {
  std::string due = text(task, "due");
  return Json{{"title", text(task, "title")},
              {"due", due.empty() ? Json(nullptr) : Json(due)},
              {"owner", text(task, "owner")},
              {"status", text(task, "status")},
              {"sourceId", text(task, "id")}};
}

bool same_origin_or_none(const Request& req) {
  std::string origin = base::trim(req.header("Origin"));
  if (origin.empty()) return true;
  const config::Settings& s = config::settings();
  std::string port = std::to_string(s.LOCAL_PORT);
  std::set<std::string> own = {base::url_origin("http://127.0.0.1:" + port), base::url_origin("http://localhost:" + port)};
  if (!s.LOCAL_HOSTNAME.empty()) own.insert(base::url_origin("http://" + s.LOCAL_HOSTNAME + ":" + port));
  if (!s.BASE_URL.empty()) own.insert(base::url_origin(s.BASE_URL));
  return own.count(base::url_origin(origin)) > 0;
}

std::string shared_llm_key(App& app, const std::string& email) {
  std::string key;
  if (config::user_mode()) {
    Json eff = app.effective_settings(email);
    if (eff.is_object()) key = text(eff, "anthropic_api_key");
  }
  if (key.empty()) key = base::trim(config::settings().ANTHROPIC_API_KEY.value_or(""));
  if (key.rfind("your_", 0) == 0) key.clear();
  return key;
}

void for_testing_set_timeout_ms(long ms) { timeout_ms = ms; }

}  // namespace whiteboard

void add_whiteboard_routes(App& app) {
  using namespace whiteboard;
  Router& r = app.router();

  r.get("/api/whiteboard/boards", [](Request& req, Response& res) {
    require_user(req);
    Settings s = settings();
    if (!s.configured()) return res.json({{"ok", false}, {"configured", false}, {"error", NOT_CONFIGURED}});
    try {
      Json answer = call(s, "GET", "/api/boards");
      Json boards = answer.contains("boards") && answer["boards"].is_array() ? answer["boards"] : Json::array();
      res.json({{"ok", true}, {"configured", true}, {"boards", boards}, {"url", s.url}});
    } catch (const WhiteboardError& e) {
      res.json({{"ok", false}, {"configured", true}, {"error", e.what()}});
    }
  });

  r.post("/api/whiteboard/export", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!ttasks::may_use_list(app.roles(), user.email)) return res.json_error(ttasks::NOT_LISTED, 403);
    Json body = req.json();
    if (!body.is_object()) body = Json::object();
    std::set<std::string> wanted;
    if (body.contains("task_ids") && body["task_ids"].is_array()) {
      for (const Json& v : body["task_ids"]) {
        if (v.is_string()) wanted.insert(base::trim(v.get<std::string>()));
      }
    }
    Json entries = Json::array();
    for (const Json& t : ttasks::list_for(app.roles(), user.email, "all")) {
      if (wanted.count(text(t, "id"))) entries.push_back(import_entry(t));
    }
    if (entries.empty()) return res.json_error("No matching tasks", 400);
    std::string board_id = text(body, "board_id");
    std::string new_name = text(body, "new_board_name");
    if (board_id.empty() && new_name.empty()) return res.json_error("Pick a board or name a new one", 400);
    Settings s = settings();
    try {
      if (board_id.empty()) {
        Json name = {{"name", new_name}};
        Json made = call(s, "POST", "/api/boards", &name);
        if (made.contains("board") && made["board"].is_object()) board_id = text(made["board"], "id");
        if (board_id.empty()) throw WhiteboardError("The whiteboard made a board but gave no id for it");
      }
      Json payload = {{"tasks", entries}};
      Json imported = call(s, "POST", "/api/boards/" + base::percent_encode(board_id) + "/import/tasks", &payload);
      res.json({{"ok", true},
                {"board_id", board_id},
                {"imported", count_of(imported, "imported")},
                {"skipped_existing", count_of(imported, "skippedExisting")},
                {"board_url", board_url(s, board_id)}});
    } catch (const WhiteboardError& e) {
      res.json_error(e.what(), 502);
    }
  });

  r.get("/api/llm-key", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!same_origin_or_none(req)) return res.json_error("This key is only handed to this app's own pages", 403);
    std::string key = shared_llm_key(app, user.email);
    res.json({{"ok", true}, {"hasKey", !key.empty()}, {"key", key}});
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace web
