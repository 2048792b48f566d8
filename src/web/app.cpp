#include "web/app.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "runtime_paths.h"
#include "user_store.h"
#include "web/meeting_pages.h"
#include "web/pipeline.h"
#include "web/policy.h"
#include "web/session_cookie.h"
#include "web/setup_flow.h"
#include "web/tasks_review.h"
#include "web/ttasks.h"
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

}  // namespace

std::string prefixed_location(const std::string& location, const std::string& base_path) {
  if (base_path.empty()) return location;
  if (location.empty() || location[0] != '/') return location;
  if (location.rfind("//", 0) == 0) return location;
  if (location == base_path) return location;
  if (location.rfind(base_path + "/", 0) == 0) return location;
  return base_path + location;
}

App::App() {
  const config::Settings& s = config::settings();
  session_secret_ = s.SESSION_SECRET_KEY.empty() ? base::random_bytes(32) : s.SESSION_SECRET_KEY;
  base_path_ = s.BASE_PATH;
  secure_cookie_ = s.BASE_URL.rfind("https", 0) == 0;
  templates_ = std::make_unique<Templates>(runtime_paths::script_dir() / "templates", base_path_);
  effective_settings = [](const std::string& email) { return user_store::effective_settings(email); };
  setup_complete = [](const std::string& email) { return setup_flow::is_complete(email); };
  roles_ = std::make_unique<RoleManager>();  // a roles file that is not JSON stops the start here
  reader_ = std::make_unique<DataReader>();
  summary_ = std::make_unique<SummaryFormatter>();
  start_detached = spawn_detached_run;
  // Route groups of the other features attach here, in their order, as they are built.
  add_auth_routes(*this);       // group 1: sign-in and identity
  add_setup_routes(*this);      // group 2: setup, settings and the daily run,
  add_zoom_auth_routes(*this);  //          Zoom connection,
  add_privacy_routes(*this);    //          the public privacy page
  add_tasks_review_routes(*this);  // group 4: task review
  add_ttasks_routes(*this);        // group 6: the own task list
  add_whiteboard_routes(*this);    // group 7: whiteboard export and the shared model key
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

void App::route(Request& req, Response& res) {
  const Handler* h = router_.match(req.method, req.path, req.path_params);
  if (h) {
    (*h)(req, res);
    return;
  }
  if (router_.path_known(req.path)) {
    res.json_error("Method not allowed", 405);
  } else {
    res.json_error("Not found", 404);
  }
}

void App::handle(Request& req, Response& res) {
  // Session: read before the route runs.
  double now = base::clock::now();
  if (auto raw = cookie_value(req.header("Cookie"), SESSION_COOKIE)) {
    if (auto json = verify_session(*raw, session_secret_, now)) req.session.load(*json);
  }
  bool had_session = !req.session.empty();

  try {
    route(req, res);
  } catch (const NotAuthenticatedException&) {
    res = Response();
    res.redirect("/login");
  } catch (const MeetingFolderMissing& e) {
    res = Response();
    res.json_error("Meeting not found", 404);
  } catch (const base::HttpError& e) {
    res = Response();
    res.json_error(cut(e.what(), 300), 500);
  } catch (const std::exception& e) {
    res = Response();
    res.json_error(cut(e.what(), 300), 500);
  }

  // Session: written again, freshly signed, while it holds data; deleted when emptied.
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (secure_cookie_) attrs += "; Secure";
  if (!req.session.empty()) {
    res.add_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" +
                                     sign_session(req.session.dump(), session_secret_, now) +
                                     "; Max-Age=" + std::to_string(SESSION_MAX_AGE) + attrs);
  } else if (had_session) {
    res.add_header("Set-Cookie", std::string(SESSION_COOKIE) + "=; Max-Age=0" + attrs);
  }
  // Redirects issued unprefixed get the gateway's path prefix.
  std::string location = res.header("Location");
  if (!location.empty()) res.set_header("Location", prefixed_location(location, base_path_));
  // HTML is never cached.
  if (res.content_type.find("text/html") != std::string::npos) res.set_header("Cache-Control", "no-store");
}

void App::add_frame_routes() {
  router_.get("/", [this](Request& req, Response& res) {
    auto user = current_user(req);
    if (!user) return res.redirect("/login");
    if (config::user_mode() && !setup_complete(user->email)) return res.redirect("/setup");
    res.redirect("/meetings");
  });
  add_meeting_routes(*this);  // meeting pages and segment editing
  router_.get("/static/{file:path}", [](Request& req, Response& res) {
    fs::path path = safe_under(runtime_paths::script_dir() / "static", req.param("file"));
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return res.json_error("Not found", 404);
    res.set_file(path);
    res.set_header("Cache-Control", "max-age=300");
  });
}

std::unique_ptr<App> create_app() { return std::make_unique<App>(); }

}  // namespace web
