#include "web/welcome.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "google_auth.h"
#include "web/app.h"
#include "web/auth.h"

namespace web {
namespace fs = std::filesystem;

namespace {

// Long enough for the answer to reach the browser before the server stops for its restart.
constexpr double RESTART_DELAY_S = 0.3;
// Google's client files are under a kilobyte; anything much larger is some other file.
constexpr uint64_t CLIENT_FILE_MAX = 64 << 10;

// Names this server process: the welcome page watches it change to know the restart is done.
const std::string& process_token() {
  static const std::string token = base::random_token(12);
  return token;
}

std::string env_text(const char* key) {
  return base::env_or(key);
}

bool gateway_configured() {
  const config::Settings& s = config::settings();
  return s.TRUST_PROXY_AUTH && !s.GATEWAY_SECRET.empty();
}

std::string welcome_address() {
  return "http://127.0.0.1:" + std::to_string(config::settings().LOCAL_PORT) + "/welcome";
}

// Lets the caller in, or answers `res` and returns false: only requests from this computer, and
// once the copy is configured only its administrators.
bool let_in(App& app, const Request& req, Response& res, bool page) {
  if (!welcome::from_this_computer(req)) {
    std::string msg = "The welcome page answers only on the computer that runs Tessary: open " + welcome_address() +
                      " in a browser there.";
    if (page) res.text(msg, 403);
    else res.json_error(msg, 403);
    return false;
  }
  if (!welcome::copy_configured()) return true;
  auto user = current_user(req);
  if (user && app.roles().is_admin(user->email)) return true;
  if (page) {
    res.redirect(user ? "/settings" : "/login");
  } else {
    res.json_error(user ? "Admin only" : "This copy is set up already: sign in as its administrator to change it.", 403);
  }
  return false;
}

// Writes one setting into .env and restarts the server when the running value differs. Answers
// 409 when the process environment holds another value, which would win over the file.
void write_setting(App& app, Response& res, const std::string& key, const std::string& value) {
  std::string now = env_text(key.c_str());
  if (config::set_outside_dotenv(key) && base::lower(base::trim(now)) != base::lower(value)) {
    res.json_error(key + " is set to \"" + now +
                       "\" in the environment Tessary was started with, and that wins over .env. Remove it there "
                       "and start Tessary again.",
                   409);
    return;
  }
  try {
    config::set_dotenv_value(key, value);
  } catch (const std::exception& e) {
    res.json_error(e.what(), 500);
    return;
  }
  bool restarting = !base::get_env(key) || now != value;
  if (restarting) app.restart_later(RESTART_DELAY_S);
  res.json(Json{{"ok", true}, {"restarting", restarting}, {"file", config::dotenv_path().string()}});
}

// The settings a shared server needs, each with whether this copy has it.
Json shared_settings() {
  const config::Settings& s = config::settings();
  std::error_code ec;
  auto set = [](const char* key) { return !env_text(key).empty(); };
  auto row = [](const char* key, const std::string& what, bool done) {
    return Json{{"key", key}, {"what", what}, {"done", done}};
  };
  return Json::array({
      row("GOOGLE_OAUTH_CLIENT_ID", "Client id of a Google OAuth client of type “Web application” (sign-in)",
          set("GOOGLE_OAUTH_CLIENT_ID")),
      row("GOOGLE_OAUTH_CLIENT_SECRET", "Its client secret", set("GOOGLE_OAUTH_CLIENT_SECRET")),
      row("GOOGLE_SERVICE_ACCOUNT_FILE",
          "Key file of a Google service account (now " + s.GOOGLE_SERVICE_ACCOUNT_FILE.string() + ")",
          fs::exists(s.GOOGLE_SERVICE_ACCOUNT_FILE, ec)),
      row("GOOGLE_DRIVE_FOLDER_ID", "Id of the Drive folder shared with the service account", set("GOOGLE_DRIVE_FOLDER_ID")),
      row("ZOOM_ACCOUNT_ID", "Account id of a Zoom “Server-to-Server OAuth” app", set("ZOOM_ACCOUNT_ID")),
      row("ZOOM_CLIENT_ID", "Its client id", set("ZOOM_CLIENT_ID")),
      row("ZOOM_CLIENT_SECRET", "Its client secret", set("ZOOM_CLIENT_SECRET")),
      row("ANTHROPIC_API_KEY", "Anthropic API key, for the analysis of meetings", set("ANTHROPIC_API_KEY")),
      row("SESSION_SECRET_KEY", "A long random text, so sign-ins outlast a restart", set("SESSION_SECRET_KEY")),
  });
}

Json page_context(const Request& req) {
  const config::Settings& s = config::settings();
  bool local = config::user_mode();
  bool chosen = base::get_env("ZOOM_APP_MODE").has_value();
  bool client = google_auth::client_configured();
  std::vector<std::string> scopes;
  for (const auto& scope : base::split(s.ZOOM_OAUTH_SCOPES, ' ')) {
    if (!base::trim(scope).empty()) scopes.push_back(base::trim(scope));
  }
  auto user = current_user(req);
  auto [login_ok, login_reason] = login_configured();
  std::string repo_readme = "https://github.com/" + s.UPDATE_REPO + "#a-shared-server-for-a-team";
  return Json{
      {"title", "Welcome"},
      {"user", user ? user_view(*user) : Json()},
      {"user_mode", local},
      {"started", process_token()},
      {"configured", welcome::copy_configured()},
      {"show_local", chosen && local},
      {"show_shared", chosen && !local},
      {"mode_local", chosen && local},
      {"mode_shared", chosen && !local},
      {"mode_fixed", config::set_outside_dotenv("ZOOM_APP_MODE")},
      {"mode_value", env_text("ZOOM_APP_MODE")},
      {"env_file", config::dotenv_path().string()},
      {"client_done", client},
      {"client_file", s.OAUTH_CREDENTIALS_FILE.string()},
      {"zoom_client_id", s.ZOOM_PUBLIC_CLIENT_ID},
      {"zoom_done", !s.ZOOM_PUBLIC_CLIENT_ID.empty()},
      {"redirect_uri", s.ZOOM_REDIRECT_URI},
      {"scopes", scopes},
      {"anthropic_set", !env_text("ANTHROPIC_API_KEY").empty()},
      {"shared", shared_settings()},
      {"shared_reason", login_ok ? Json() : Json(login_reason)},
      {"google_callback", s.BASE_URL + "/auth/callback"},
      {"readme_url", repo_readme},
      {"signed_in", user.has_value()},
  };
}

}  // namespace

namespace welcome {

bool copy_configured() {
  if (gateway_configured()) return true;
  if (config::user_mode()) {
    return google_auth::client_configured() && !config::settings().ZOOM_PUBLIC_CLIENT_ID.empty();
  }
  return login_configured().first;
}

bool from_this_computer(const Request& req) {
  for (const char* forwarded : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
    if (!req.header(forwarded).empty()) return false;
  }
  std::string addr = req.remote_addr;
  if (addr.rfind("::ffff:", 0) == 0) addr = addr.substr(7);
  return base::is_loopback_address(addr);
}

bool diverts(const Request& req) { return !copy_configured() && from_this_computer(req); }

std::optional<std::string> zoom_client_id_problem(const std::string& id) {
  static const std::string where =
      " Copy the Client ID from your Zoom app's \"App Credentials\" page in the Zoom App Marketplace: letters and "
      "digits, no spaces.";
  if (id.empty()) return "Paste your Zoom app's client id." + where;
  bool plain = id.size() >= 8 && id.size() <= 64;
  for (unsigned char c : id) plain = plain && (std::isalnum(c) || c == '_' || c == '-');
  if (!plain) return "That does not look like a Zoom client id." + where;
  return std::nullopt;
}

}  // namespace welcome

void add_welcome_routes(App& app) {
  Router& r = app.router();

  r.get("/welcome", [&app](Request& req, Response& res) {
    if (!let_in(app, req, res, true)) return;
    res.html(app.templates().page("welcome.html", page_context(req)));
  });

  // Polled by the welcome page while the server restarts: `started` changes with the process.
  r.get("/api/welcome/state", [](Request& req, Response& res) {
    if (!welcome::from_this_computer(req)) return res.json_error("Only on this computer", 403);
    res.json(Json{{"ok", true}, {"started", process_token()}, {"configured", welcome::copy_configured()}});
  });

  r.post("/api/welcome/mode", [&app](Request& req, Response& res) {
    if (!let_in(app, req, res, false)) return;
    Json body = req.json();
    std::string mode = base::json_text(body, "mode");
    if (mode != "local" && mode != "s2s") {
      return res.json_error(
          "Choose \"local\" (just me, on this computer) or \"s2s\" (a shared server for a team) for ZOOM_APP_MODE.", 400);
    }
    write_setting(app, res, "ZOOM_APP_MODE", mode);
  });

  r.post("/api/welcome/google-client", [&app](Request& req, Response& res) {
    if (!let_in(app, req, res, false)) return;
    if (!config::user_mode()) {
      return res.json_error(
          "The Google desktop client file is for \"Just me, on this computer\" (ZOOM_APP_MODE=local): choose that first.",
          409);
    }
    const UploadedFile* file = nullptr;
    for (const auto& f : req.files) {
      if (f.field == "client_file") file = &f;
    }
    if (!file || file->size == 0) {
      return res.json_error("Choose the JSON file you downloaded for your \"Desktop app\" OAuth client.", 400);
    }
    if (file->size > CLIENT_FILE_MAX) {
      return res.json_error("That file is too large to be a Google OAuth client file (those are about 400 bytes).", 400);
    }
    auto text = base::read_file(file->path);
    if (!text) return res.json_error("The upload could not be read; try again.", 500);
    if (auto problem = google_auth::desktop_client_problem(*text)) return res.json_error(*problem, 400);
    fs::path path = config::settings().OAUTH_CREDENTIALS_FILE;
    try {
      base::ensure_dir(path.parent_path());
      base::write_file_atomically(path, *text, 0600);
    } catch (const std::exception& e) {
      return res.json_error("Cannot save the Google client file as " + path.string() + " (" + e.what() +
                                "): let your user account write to that folder (OAUTH_CREDENTIALS_FILE names it).",
                            500);
    }
    res.json(Json{{"ok", true}, {"file", path.string()}, {"configured", welcome::copy_configured()}});
  });

  r.post("/api/welcome/zoom", [&app](Request& req, Response& res) {
    if (!let_in(app, req, res, false)) return;
    if (!config::user_mode()) {
      return res.json_error(
          "The Zoom client id is for \"Just me, on this computer\" (ZOOM_APP_MODE=local): choose that first.", 409);
    }
    Json body = req.json();
    std::string id = base::trim(base::json_text(body, "client_id"));
    if (auto problem = welcome::zoom_client_id_problem(id)) return res.json_error(*problem, 400);
    write_setting(app, res, "ZOOM_PUBLIC_CLIENT_ID", id);
  });

  // After settings were edited in .env by hand: start again to read them.
  r.post("/api/welcome/reload", [&app](Request& req, Response& res) {
    if (!let_in(app, req, res, false)) return;
    app.restart_later(RESTART_DELAY_S);
    res.json(Json{{"ok", true}, {"restarting", true}});
  });
}

}  // namespace web
