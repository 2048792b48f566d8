#include "web/app.h"

#include <algorithm>
#include <atomic>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "google_api.h"
#include "errors.h"
#include "runtime_paths.h"
#include "updater.h"
#include "user_store.h"
#include "web/drive_folders.h"
#include "web/imports.h"
#include "web/golinks.h"
#include "web/live.h"
#include "web/meeting_pages.h"
#include "web/pipeline.h"
#include "web/policy.h"
#include "web/search.h"
#include "web/frame/session_cookie.h"
#include "web/setup_flow.h"
#include "web/support.h"
#include "web/tasks_review.h"
#include "web/transcripts.h"
#include "web/ttasks.h"
#include "web/welcome.h"
#include "web/whiteboard.h"
#include "web/zoom_auth.h"

namespace web {
namespace fs = std::filesystem;

namespace {

std::string cut(const std::string& s, size_t n) {
  return s.substr(0, base::utf8_prefix_len(s, n));
}

// Reduces a request path to a safe path under `root`, or empty when it tries to leave it.
fs::path safe_under(const fs::path& root, const std::string& rel) {
  fs::path out = root;
  for (const auto& part : base::split(rel, '/')) {
    if (part.empty() || part == "." ) continue;
    if (part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos) return {};
    out /= part;
  }
  return out;
}

// Files read once and kept, each with its gzip form, until the file changes (another size or
// modification time).
class KeptFiles {
 public:
  // The file's kept body; null when it cannot be read.
  std::shared_ptr<const KeptBody> get(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return nullptr;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(path.string());
      if (it != files_.end() && it->second.size == size && it->second.mtime == mtime) return it->second.body;
    }
    auto text = base::read_file(path);
    if (!text) return nullptr;
    auto body = std::make_shared<const KeptBody>(std::move(*text));
    std::lock_guard lock(mutex_);
    files_[path.string()] = File{size, mtime, body};
    return body;
  }

 private:
  struct File {
    uintmax_t size;
    fs::file_time_type mtime;
    std::shared_ptr<const KeptBody> body;
  };
  std::mutex mutex_;
  std::map<std::string, File> files_;  // GUARDED_BY(mutex_)
};

}  // namespace

std::string prefixed_location(const std::string& location, const std::string& base_path) {
  if (base_path.empty()) return location;
  if (location.empty() || location[0] != '/') return location;
  if (location.rfind("//", 0) == 0) return location;
  if (location == base_path) return location;
  if (location.rfind(base_path + "/", 0) == 0) return location;
  return base_path + location;
}

namespace {

// "scheme://host[:port]" of an address, lower-cased; empty when it has no scheme and host.
std::string origin_of(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "";
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return "";
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

bool state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool has_body(const Request& req) {
  std::string length = req.header("Content-Length");
  if (!length.empty() && length != "0") return true;
  return !req.header("Transfer-Encoding").empty();
}

bool content_type_is(const Request& req, std::string_view type) {
  std::string value = base::lower(base::trim(req.header("Content-Type")));
  return value.rfind(type, 0) == 0 && (value.size() == type.size() || value[type.size()] == ';' ||
                                      value[type.size()] == ' ');
}

// The error kinds whose message is shown as it stands, and errors of outside services, which are
// logged whole but answered with their status only (an upstream body never reaches the browser).
void answer_error(Response& res) {
  try {
    throw;
  } catch (const NotAuthenticatedException&) {
    res = Response();
    res.redirect("/login");
  } catch (const HttpStatusError& e) {
    res = Response();
    res.json_error(e.what(), e.status());
  } catch (const MeetingFolderMissing&) {
    res = Response();
    res.json_error("Meeting not found", 404);
  } catch (const base::HttpError& e) {
    std::cerr << "request failed: " << e.what() << std::endl;
    res = Response();
    std::string host = origin_of(e.url());
    res.json_error("The request to " + (host.empty() ? std::string("an outside service") : host) +
                       " failed (HTTP " + std::to_string(e.status()) + ").",
                   500);
  } catch (const std::runtime_error& e) {
    // Errors raised with a message meant for the person (service and domain failures).
    std::cerr << "request failed: " << e.what() << std::endl;
    res = Response();
    res.json_error(cut(e.what(), 300), 500);
  } catch (const std::exception& e) {
    std::cerr << "request failed unexpectedly: " << e.what() << std::endl;
    res = Response();
    res.json_error("Something went wrong on the server; the details are in its log.", 500);
  } catch (...) {
    std::cerr << "request failed unexpectedly" << std::endl;
    res = Response();
    res.json_error("Something went wrong on the server; the details are in its log.", 500);
  }
}

}  // namespace

namespace {

// `given`, or `real` when the caller gave none.
template <typename F, typename G>
F or_real(F given, G real) {
  return given ? std::move(given) : F(std::move(real));
}

}  // namespace

App::App(AppCollaborators parts)
    : effective_settings(or_real(std::move(parts.effective_settings),
                                 [](const std::string& email) { return user_store::effective_settings(email); })),
      setup_complete(or_real(std::move(parts.setup_complete),
                             [](const std::string& email) { return setup_flow::is_complete(email); })),
      start_detached(or_real(std::move(parts.start_detached), spawn_detached_run)),
      start_update(or_real(std::move(parts.start_update), [] { return updater::start(); })),
      stop_later(or_real(std::move(parts.stop_later), stop_server_after)),
      restart_later(or_real(std::move(parts.restart_later), restart_server_after)),
      router_(/*rows_required=*/true) {
  const config::Settings& s = parts.settings ? *parts.settings : config::settings();
  session_secret_ = s.SESSION_SECRET_KEY.empty() ? base::random_bytes(32) : s.SESSION_SECRET_KEY;
  base_path_ = s.BASE_PATH;
  secure_cookie_ = s.BASE_URL.rfind("https", 0) == 0;
  base_origin_ = origin_of(s.BASE_URL);
  if (!base_origin_.empty()) base_host_ = base_origin_.substr(base_origin_.find("://") + 3);
  templates_ = std::make_unique<Templates>(runtime_paths::script_dir() / "templates", base_path_);
  // The menu offers Setup until the signed-in person's setup is complete (user mode).
  templates_->layout_state = [this](const Json& user) {
    std::string email = base::json_text(user, "email");
    return Json{{"setup_open", config::user_mode() && !email.empty() && !setup_complete(email)}};
  };
  // A roles file that is not JSON stops the start here.
  roles_ = parts.roles ? std::move(parts.roles) : std::make_unique<RoleManager>();
  reader_ = parts.reader ? std::move(parts.reader) : std::make_unique<DataReader>();
  summary_ = std::make_unique<SummaryFormatter>();
  // Route groups of the other features attach here, in their order, as they are built.
  add_auth_routes(*this);       // group 1: sign-in and identity
  add_setup_routes(*this);      // group 2: setup, settings and the daily run,
  add_zoom_auth_routes(*this);  //          Zoom connection,
  add_privacy_routes(*this);    //          the public privacy page
  add_welcome_routes(*this);    //          and the first run's welcome page
  add_search_routes(*this);        // group 3: search and player,
  add_player_routes(*this);        //          the player, its transcript and recording
  add_tasks_review_routes(*this);  // group 4: task review
  add_support_routes(*this);       // group 5: error reports
  add_ttasks_routes(*this);        // group 6: the own task list
  add_whiteboard_routes(*this);    // group 7: whiteboard export and the shared model key
  add_suite_transcript_routes(*this);  // group 8: transcripts for the suite
  auto live_context = live::add_live_routes(*this);  // group 9: live facilitation
  add_drive_folder_routes(*this);  // group 10: Drive folders and categories
  add_import_routes(*this);        // group 11: importing recordings
  add_golinks_routes(*this, live_context);  // group 12: go links and stage
  add_frame_routes();           // group 13: the frame's own routes,
  add_pipeline_routes(*this);   //           the pipeline dashboard
}

App::~App() = default;

Handler App::handler() {
  return [this](Request& req, Response& res) { handle(req, res); };
}

std::optional<std::string> App::_root_for(const User& user) const {
  if (!config::user_mode()) return std::nullopt;
  Json eff = effective_settings(user.email);
  if (!eff.is_object() || !eff.contains("drive_folder_id") || !eff["drive_folder_id"].is_string()) {
    return std::nullopt;
  }
  std::string id = eff["drive_folder_id"].get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>
App::_labels(const User& user) const {
  if (!config::user_mode()) return {std::nullopt, std::nullopt};
  Json eff = effective_settings(user.email);
  auto list = [&](const char* key) {
    std::string text;
    if (eff.is_object() && eff.contains(key) && eff[key].is_string()) text = eff[key].get<std::string>();
    return base::split_list(text, ',');
  };
  return {list("meeting_types"), list("split_keywords")};
}

void App::load_session(Request& req) const {
  double now = base::clock::now();
  if (auto raw = cookie_value(req.header("Cookie"), SESSION_COOKIE)) {
    if (auto json = verify_session(*raw, session_secret_, now, SESSION_MAX_AGE, &req.session_issued)) {
      req.session.load(*json);
    }
  }
  req.had_session = !req.session.empty();
  // A sign-in older than its lifetime, or made before its person signed out, is over (and its
  // cookie is deleted with the answer).
  if (req.session.contains("user") && !sign_in_stands(req.session, now)) req.session.clear();
  if (demo_person_ && !req.session.contains("user")) sign_in(req, *demo_person_);
}

namespace {
constexpr const char* NO_PAGE = "There is no page at this address. It may have been mistyped, or the link that led here "
                                "is out of date.";
constexpr const char* NO_MEETING = "It may have been moved or deleted in Google Drive, or the link that led here was "
                                   "copied wrong. The meetings you can open are all in the list.";

// The not-found page with this heading and explanation.
void not_found_html(const Templates& templates, const Request& req, Response& res, const std::string& heading,
                    const std::string& text) {
  auto user = current_user(req);
  res.html(templates.page("not_found.html", Json{{"title", heading},
                                                 {"heading", heading},
                                                 {"text", text},
                                                 {"user", user ? user_view(*user) : Json(nullptr)},
                                                 {"signed_in", user.has_value()}}),
           404);
}
}  // namespace

void App::not_found_page(const Request& req, Response& res) const {
  bool page = (req.method == "GET" || req.method == "HEAD") && req.header("Accept").find("text/html") != std::string::npos;
  if (!page) return res.json_error("Not found", 404);
  not_found_html(*templates_, req, res, "Page not found", NO_PAGE);
}

void App::meeting_not_found_page(const Request& req, Response& res) const {
  not_found_html(*templates_, req, res, "That meeting was not found or is not shared with you", NO_MEETING);
}

void App::set_demo_person(const User& person) {
  demo_person_ = person;
  templates_->set_demo(true);
  use_sandbox_links(true);
}

std::optional<Response> App::check_access(const Request& req, const RouteRow& row) const {
  if (row.access != Access::User && row.access != Access::Admin) return std::nullopt;
  auto user = current_user(req);
  Response refusal;
  if (!user) {
    refusal.redirect(welcome::diverts(req) ? "/welcome" : "/login");
    return refusal;
  }
  // Pages and reads of admin routes answer non-administrators themselves (a page sends them
  // elsewhere); a change is refused here, before its body is read.
  if (row.access == Access::Admin && state_changing(req.method) && !roles_->is_admin(user->email)) {
    refusal.json_error("Admin only", 403);
    return refusal;
  }
  return std::nullopt;
}

bool App::host_allowed(const Request& req) const {
  std::string host = base::lower(base::trim(req.header("Host")));
  if (host.empty()) return true;  // HTTP/1.0 without a Host: not a browser, so no rebinding
  std::string port = std::to_string(req.local_port);
  if (host == "127.0.0.1:" + port || host == "localhost:" + port) return true;
  if (req.local_port == 80 && (host == "127.0.0.1" || host == "localhost")) return true;
  return !base_host_.empty() && host == base_host_;
}

bool App::origin_allowed(const std::string& origin, int port) const {
  std::string o = base::lower(origin);
  std::string p = std::to_string(port);
  if (o == "http://127.0.0.1:" + p || o == "http://localhost:" + p) return true;
  return !base_origin_.empty() && o == base_origin_;
}

bool App::browser_request_own(const Request& req) const {
  std::string origin = base::trim(req.header("Origin"));
  if (!origin.empty() && !origin_allowed(origin, req.local_port)) return false;
  std::string site = base::lower(base::trim(req.header("Sec-Fetch-Site")));
  return site.empty() || site == "same-origin" || site == "none";
}

Admission App::admit(Request& req) {
  Admission adm;
  req.admitted = true;
  const Router::Route* route = router_.find(req.method, req.path, req.path_params);
  // Static files never read the session nor answer with a cookie.
  if (!route || !route->row.no_session) load_session(req);
  auto refuse = [&](Response res) {
    apply_rules(req.session, req.had_session, req.session_issued, res);
    adm.answered = true;
    adm.answer = std::move(res);
    return adm;
  };
  if (!route) {
    Response res;
    if (router_.path_known(req.path)) {
      res.json_error("Method not allowed", 405);
    } else {
      not_found_page(req, res);
    }
    return refuse(std::move(res));
  }
  const RouteRow& row = route->row;
  req.row = &row;
  req.handler = &route->handler;
  if (!row.outside) {
    if (!host_allowed(req)) {
      Response res;
      res.json_error("This server does not answer for that host name.", 421);
      return refuse(std::move(res));
    }
    if (state_changing(req.method)) {
      std::string origin = req.header("Origin");
      if (origin.empty()) origin = origin_of(req.header("Referer"));
      if (origin.empty() || !origin_allowed(origin, req.local_port)) {
        Response res;
        res.json_error("Requests that change something must come from this app's own pages.", 403);
        return refuse(std::move(res));
      }
    }
  }
  // The helper sends no Origin and no Sec-Fetch-Site; a browser always sends one of them, and a
  // page of another site must not spend the pairing-code guesses or reach the helper.
  if (row.access == Access::Code && !browser_request_own(req)) {
    Response res;
    res.json_error("Requests from other sites are refused.", 403);
    return refuse(std::move(res));
  }
  if (auto refusal = check_access(req, row)) return refuse(std::move(*refusal));
  if (has_body(req)) {
    const char* wanted = nullptr;
    switch (row.body) {
      case BodyKind::Json:
        if (!content_type_is(req, "application/json")) wanted = "application/json";
        break;
      case BodyKind::Form:
        if (!content_type_is(req, "application/x-www-form-urlencoded")) wanted = "application/x-www-form-urlencoded";
        break;
      case BodyKind::Files:
        if (!content_type_is(req, "multipart/form-data")) wanted = "multipart/form-data";
        break;
      case BodyKind::None:
        break;
    }
    if (wanted) {
      Response res;
      res.json_error(std::string("This route takes a body of type ") + wanted + ".", 415);
      return refuse(std::move(res));
    }
  }
  // A page kept in memory is answered here, on the I/O thread, without a trip through the
  // worker pool.
  if (route->quick && !has_body(req)) {
    if (auto quick = try_quick(*route, req)) {
      adm.answered = true;
      adm.answer = std::move(*quick);
      return adm;
    }
  }
  adm.body = row.body;
  adm.body_cap = row.cap();
  adm.run_inline = row.run_inline;
  return adm;
}

std::optional<Response> App::try_quick(const Router::Route& route, Request& req) const {
  Response res;
  try {
    if (!route.quick(req, res)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the full handler runs and answers the failure
  }
  apply_rules(req.session, req.had_session, req.session_issued, res);
  negotiate_encoding(accepts_gzip(req.header("Accept-Encoding")), res);
  return res;
}

void negotiate_encoding(bool gzip_ok, Response& res) {
  if (res.provider || !res.file_path.empty() || res.deferred() || res.status != 200) return;
  if (!compressible_type(res.content_type) || !res.header("Content-Encoding").empty()) return;
  size_t size = res.kept ? res.kept->text()->size() : res.body.size();
  if (size < GZIP_MIN_BYTES) return;
  res.add_header("Vary", "Accept-Encoding");
  if (!gzip_ok) return;
  if (res.kept) {
    res.kept->gzipped();  // made here, on the request's thread, once per kept body
    res.kept_gzip = true;
  } else {
    res.body = gzip(res.body, 1);
  }
  res.set_header("Content-Encoding", "gzip");
}

std::filesystem::path App::upload_dir() const { return runtime_paths::app_dir() / "uploads"; }

void App::apply_rules(const Session& session, bool had_session, double issued, Response& res) const {
  // Session: written again, freshly signed, while it holds data and its expiry would move by
  // more than a few minutes (or it changed); deleted when emptied.
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (secure_cookie_) attrs += "; Secure";
  double now = base::clock::now();
  if (!session.empty()) {
    if (session_needs_signing(session.changed(), issued, now)) {
      res.add_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + sign_session(session.dump(), session_secret_, now) +
                                       "; Max-Age=" + std::to_string(SESSION_MAX_AGE) + attrs);
    }
  } else if (had_session) {
    res.add_header("Set-Cookie", std::string(SESSION_COOKIE) + "=; Max-Age=0" + attrs);
  }
  // Redirects issued unprefixed get the gateway's path prefix.
  std::string location = res.header("Location");
  if (!location.empty()) res.set_header("Location", prefixed_location(location, base_path_));
  // No answer is read as another type than the one it names.
  if (res.header("X-Content-Type-Options").empty()) res.set_header("X-Content-Type-Options", "nosniff");
  // HTML is never cached.
  if (res.content_type.find("text/html") != std::string::npos) res.set_header("Cache-Control", "no-store");
}

void App::handle(Request& req, Response& res) {
  if (!req.admitted) {
    // Without the server's admission (tests without sockets): route and check access here.
    const Router::Route* route = router_.find(req.method, req.path, req.path_params);
    if (!route || !route->row.no_session) load_session(req);
    if (!route) {
      if (router_.path_known(req.path)) {
        res.json_error("Method not allowed", 405);
      } else {
        not_found_page(req, res);
      }
      return apply_rules(req.session, req.had_session, req.session_issued, res);
    }
    req.row = &route->row;
    req.handler = &route->handler;
    if (auto refusal = check_access(req, route->row)) {
      res = std::move(*refusal);
      return apply_rules(req.session, req.had_session, req.session_issued, res);
    }
  }
  // A JSON body is parsed and checked once, here: a handler never sees a body that is not JSON.
  if (req.row->body == BodyKind::Json && !base::trim(req.body).empty()) {
    Json parsed;
    if (!base::parse_json_checked(req.body, parsed)) {
      res.json_error("The request body is not valid JSON.", 400);
      return apply_rules(req.session, req.had_session, req.session_issued, res);
    }
    req.parsed_json = std::make_shared<const Json>(std::move(parsed));
  }
  if (req.row->body == BodyKind::Form && req.form.empty() && !req.body.empty()) req.form = base::form_decode(req.body);

  try {
    google_api::InteractiveScope waiting;  // someone waits for this answer
    (*req.handler)(req, res);
  } catch (...) {
    answer_error(res);
  }
  bool gzip_ok = accepts_gzip(req.header("Accept-Encoding"));
  if (res.deferred()) {
    res.on_answer([this, session = req.session, had = req.had_session, issued = req.session_issued,
                   gzip_ok](Response& later) {
      apply_rules(session, had, issued, later);
      negotiate_encoding(gzip_ok, later);
    });
    return;
  }
  apply_rules(req.session, req.had_session, req.session_issued, res);
  negotiate_encoding(gzip_ok, res);
}

namespace {
// What a person would find at an outside address the demo stands in for: the site's name and a
// sentence about the place, from the address's form.
Json outside_place(const std::string& url) {
  struct Place {
    const char* prefix;
    const char* site;
    const char* what;
  };
  static const Place PLACES[] = {
      {"https://drive.google.com/drive/folders/", "Google Drive",
       "the meeting's folder in your Google Drive: the recording, its transcript, the Meeting Analysis sheet and, "
       "for a meeting split into topics, a folder of clips for each topic."},
      {"https://docs.google.com/spreadsheets/", "Google Sheets",
       "the meeting's analysis sheet in Google Sheets: its Actions, Decisions and Segments tabs, which this app "
       "reads and writes for you."},
      {"https://drive.google.com/file/", "Google Drive", "this file in Google Drive's viewer."},
      {"https://github.com/", "GitHub", "the release notes of this version of Tessary on GitHub."},
  };
  for (const auto& p : PLACES) {
    if (url.rfind(p.prefix, 0) == 0) return Json{{"site", p.site}, {"what", p.what}, {"address", url}};
  }
  return Json{{"site", "Another site"}, {"what", "a page outside Tessary."}, {"address", url}};
}
}  // namespace

void App::add_frame_routes() {
  router_.get("/", [this](Request& req, Response& res) {
    auto user = current_user(req);
    if (!user) return res.redirect(welcome::diverts(req) ? "/welcome" : "/login");
    if (config::user_mode() && !setup_complete(user->email)) return res.redirect("/setup");
    res.redirect("/meetings");
  });
  // Public: tells the launcher of a second copy that this program on the port is Tessary.
  router_.get("/api/identity", [](Request&, Response& res) {
    res.json(Json{{"app", APP_TITLE}, {"version", config::APP_VERSION}});
  });
  add_meeting_routes(*this);  // meeting pages and segment editing
  // The demo's stand-in for the sites its links would open (see outside_link).
  router_.get("/demo/outside", [this](Request& req, Response& res) {
    require_user(req);
    if (!sandbox_links()) return not_found_page(req, res);
    Json place = outside_place(req.query_param("to"));
    place["title"] = place["site"];
    place["user"] = user_view(*current_user(req));
    res.html(templates_->page("outside.html", place));
  });
  // Found once: looking for the executable's directory costs more than serving a small file.
  router_.get("/static/{file:path}", [static_dir = runtime_paths::script_dir() / "static",
                                      kept = std::make_shared<KeptFiles>()](Request& req, Response& res) {
    fs::path path = safe_under(static_dir, req.param("file"));
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return res.json_error("Not found", 404);
    std::string type = mime_type_for(path.filename().string());
    // Text files are kept in memory with their gzip form; ranges and media are sent from the file.
    std::shared_ptr<const KeptBody> body;
    if (compressible_type(type) && req.header("Range").empty()) body = kept->get(path);
    if (body) {
      res.send_kept(std::move(body), type);
    } else {
      res.set_file(path, type);
    }
    res.set_header("Cache-Control", "max-age=300");
  });
}

std::unique_ptr<App> create_app(AppCollaborators parts) { return std::make_unique<App>(std::move(parts)); }

void stop_server_after(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    base::request_own_end();
  }).detach();
}

namespace {
std::atomic<bool> g_restart_requested{false};
}  // namespace

void restart_server_after(double seconds) {
  g_restart_requested = true;
  stop_server_after(seconds);
}

bool restart_requested() { return g_restart_requested; }

}  // namespace web
