#include "web/setup_flow.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "processed_state.h"
#include "scheduler.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/setting_values.h"

namespace web {
namespace setup_flow {

namespace {

struct Step {
  const char* id;
  const char* title;
  const char* blurb;
  bool optional;
};

const Step STEPS[] = {
    {"zoom", "Zoom account", "Read your own cloud recordings.", false},
    {"folder", "Drive folder", "Where meetings are filed.", false},
    {"details", "Your details", "Your name in transcripts. An API key is optional.", false},
    {"schedule", "Daily run", "When to check for new recordings.", true},
};

bool schedule_enabled() {
  try {
    Json s = scheduler::get_schedule();
    return s.is_object() && s.value("enabled", false);
  } catch (const std::exception&) {
    return false;  // any failure to ask counts as not done
  }
}

}  // namespace

namespace {
// The steps; without `ask_scheduler` the optional schedule step reads as not done (it never
// decides completeness, and asking runs outside tools).
Json states(const std::string& user_key, bool ask_scheduler) {
  Json eff = user_store::effective_settings(user_key);
  auto non_empty = [&](const char* key) { return !eff.value(key, "").empty(); };
  Json out = Json::array();
  for (const auto& step : STEPS) {
    std::string id = step.id;
    bool done = id == "zoom"     ? user_store::grant_readable(user_key)
                : id == "folder" ? non_empty("drive_folder_id")
                : id == "details" ? non_empty("my_name")
                                  : ask_scheduler && schedule_enabled();
    out.push_back(Json{{"id", id}, {"title", step.title}, {"blurb", step.blurb}, {"done", done},
                       {"optional", step.optional}});
  }
  return out;
}

std::optional<std::string> current_of(const Json& steps) {
  for (const auto& s : steps) {
    if (!s["done"].get<bool>() && !s["optional"].get<bool>()) return s["id"].get<std::string>();
  }
  for (const auto& s : steps) {
    if (!s["done"].get<bool>()) return s["id"].get<std::string>();
  }
  return std::nullopt;
}

bool complete_of(const Json& steps) {
  for (const auto& s : steps) {
    if (!s["done"].get<bool>() && !s["optional"].get<bool>()) return false;
  }
  return true;
}

}  // namespace

Json step_states(const std::string& user_key) { return states(user_key, true); }

std::optional<std::string> current_step(const std::string& user_key) { return current_of(step_states(user_key)); }

bool is_complete(const std::string& user_key) { return complete_of(states(user_key, false)); }

std::optional<std::string> blocked_reason() {
  if (!config::user_mode()) {
    return "This copy is set up to read one fixed Zoom account rather than yours, so there is nothing to set up here.";
  }
  if (!google_auth::is_authorised() || !google_auth::has_all_scopes()) {
    return "Your Google sign-in did not include Drive, Sheets and Tasks. Sign out and back in to grant them.";
  }
  if (config::settings().ZOOM_PUBLIC_CLIENT_ID.empty()) {
    return "ZOOM_PUBLIC_CLIENT_ID is not set in .env, so this copy cannot connect to Zoom. Enter your Zoom app's "
           "client id on the welcome page.";
  }
  return std::nullopt;
}

}  // namespace setup_flow

namespace {

// The query value, or null (false in templates) when it is absent or empty.
Json query_or_null(const Request& req, const char* name) {
  std::string v = req.query_param(name);
  return v.empty() ? Json() : Json(v);
}

}  // namespace

void add_setup_routes(App& app) {
  app.router().get("/setup", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json steps = setup_flow::step_states(user.email);
    auto current = setup_flow::current_of(steps);
    // The page shows one block per step: flags for which step each entry is.
    for (auto& step : steps) {
      std::string id = step["id"].get<std::string>();
      step["is_" + id] = true;
      step["is_current"] = current && *current == id;
    }
    Json zoom = user_store::public_status(user.email);
    auto blocked = setup_flow::blocked_reason();
    Json scopes = Json::array();
    for (const auto& s : base::split_list(config::settings().ZOOM_OAUTH_SCOPES, ' ')) scopes.push_back(s);
    Json folder_id = zoom["settings"].value("drive_folder_id", Json(""));
    // The daily-run form starts at the installed time, or at 07:00.
    std::string schedule_time = "07:00";
    try {
      Json schedule = scheduler::get_schedule();
      if (schedule.value("enabled", false) && schedule["time"].is_string()) {
        schedule_time = schedule["time"].get<std::string>();
      }
    } catch (const std::exception&) {
    }
    res.html(app.templates().page(
        "setup.html", Json{{"title", "Setup"},
                           {"schedule_time", schedule_time},
                           {"user", user_to_json(user)},
                           {"steps", steps},
                           {"current", current ? Json(*current) : Json()},
                           {"complete", setup_flow::complete_of(steps)},
                           {"blocked", blocked ? Json(*blocked) : Json()},
                           {"blocked_by_zoom_id", blocked && blocked->rfind("ZOOM_PUBLIC_CLIENT_ID", 0) == 0},
                           {"zoom", zoom},
                           {"redirect_uri", config::settings().ZOOM_REDIRECT_URI},
                           {"scopes", scopes},
                           {"scope_list", setting_values::scope_list(config::settings().ZOOM_OAUTH_SCOPES)},
                           {"folder_url", folder_url(folder_id.is_string() ? folder_id.get<std::string>() : "")},
                           {"zoom_error", query_or_null(req, "zoom_error")}}));
  });

  app.router().get("/settings", [&app](Request& req, Response& res) {
    User user = require_user(req);
    bool authorised = google_auth::is_authorised();
    bool all_scopes = authorised && google_auth::has_all_scopes();
    Json zoom = user_store::public_status(user.email);
    res.html(app.templates().page(
        "settings.html",
        Json{{"title", "Settings"},
             {"user", user_to_json(user)},
             {"zoom", zoom},
             {"zoom_scopes", setting_values::scope_list(zoom.value("scopes", ""))},
             {"has_zoom_scopes", !base::trim(zoom.value("scopes", "")).empty()},
             {"user_mode", config::user_mode()},
             {"configured", !config::settings().ZOOM_PUBLIC_CLIENT_ID.empty()},
             {"redirect_uri", config::settings().ZOOM_REDIRECT_URI},
             {"google", Json{{"authorised", all_scopes},
                             {"needs_reconsent", authorised && !all_scopes},
                             {"client_configured", google_auth::client_configured()},
                             {"client_file", config::settings().OAUTH_CREDENTIALS_FILE.string()},
                             {"tasks_enabled", google_auth::tasks_enabled()},
                             {"tasks_feature", google_auth::tasks_feature_available()}}},
             {"zoom_error", query_or_null(req, "zoom_error")},
             {"zoom_connected", req.query_param("zoom_connected") == "1"},
             {"report_configured", !config::settings().ERROR_REPORT_URL.empty()}}));
  });

  app.router().get("/api/setup/state", [](Request& req, Response& res) {
    User user = require_user(req);
    Json steps = setup_flow::step_states(user.email);
    auto current = setup_flow::current_of(steps);
    res.json(Json{{"steps", steps}, {"current", current ? Json(*current) : Json()},
                  {"complete", setup_flow::complete_of(steps)}});
  });

  app.router().post("/api/setup/schedule", [](Request& req, Response& res) {
    require_user(req);
    Json body = req.json();
    if (!body.is_object()) body = Json::object();
    std::optional<std::string> error;
    if (!json_truth(body.value("enabled", Json(false)))) {
      error = scheduler::remove_schedule();
    } else {
      std::string time = body.contains("time") && body["time"].is_string() ? base::trim(body["time"].get<std::string>())
                                                                            : "";
      if (!scheduler::is_valid_time(time)) {
        res.json(Json{{"ok", false}, {"error", scheduler::TIME_ERROR}, {"field", "time"}});
        return;
      }
      error = scheduler::set_schedule(time);
    }
    res.json(Json{{"ok", !error}, {"error", error ? Json(*error) : Json()}});
  });

  app.router().post("/api/google/authorise", [](Request& req, Response& res) {
    require_user(req);
    Json body = req.json();
    std::optional<bool> include_tasks;
    if (body.is_object() && body.contains("include_tasks") && body["include_tasks"].is_boolean()) {
      include_tasks = body["include_tasks"].get<bool>();
    }
    if (!google_auth::client_configured()) {
      res.json_error("The Google client file is missing: " + config::settings().OAUTH_CREDENTIALS_FILE.string() +
                         " (OAUTH_CREDENTIALS_FILE). Add your \"Desktop app\" OAuth client there, or upload it on the "
                         "welcome page.",
                     400);
      return;
    }
    // The consent waits for the person on a thread of its own; the page polls the GET below.
    if (!google_auth::start_consent(include_tasks)) {
      res.json_error(google_auth::CONSENT_OPEN_MESSAGE, 409);
      return;
    }
    res.json(Json{{"ok", true}, {"pending", true}});
  });

  app.router().get("/api/google/authorise", [](Request& req, Response& res) {
    require_user(req);
    Json status = google_auth::consent_status();
    status["ok"] = true;
    status["tasks_enabled"] = google_auth::tasks_enabled();
    res.json(status);
  });

  app.router().get("/api/drive/root-folder", [](Request& req, Response& res) {
    require_user(req);
    // Offers the folder an earlier installation made; any failure just means none was found.
    std::optional<std::string> id;
    try {
      id = gdrive::GoogleDriveClient(google_auth::token_source()).find_root_folder();
    } catch (const std::exception&) {
      id.reset();
    }
    res.json(Json{{"ok", true}, {"found", id.has_value()}, {"folder_id", id.value_or("")}});
  });

  app.router().post("/api/drive/create-folder", [](Request& req, Response& res) {
    User user = require_user(req);
    std::string id, account;
    try {
      gdrive::GoogleDriveClient drive(google_auth::token_source());
      id = drive.ensure_root_folder();
      account = drive.account_email();
    } catch (const NotAuthorised&) {
      res.json_error("Authorise Google first.", 400);
      return;
    } catch (const std::exception& e) {
      std::string msg = e.what();
      res.json_error(msg.substr(0, base::utf8_prefix_len(msg, 300)), 500);
      return;
    }
    std::string before = user_store::effective_settings(user.email).value("drive_folder_id", "");
    Json values{{"drive_folder_id", id}};
    // The master log lives in the folder: another folder gets a fresh one on the next run.
    if (!before.empty() && before != id) values["master_sheet_id"] = "";
    user_store::update_settings(user.email, values);
    res.json(Json{{"ok", true}, {"folder_id", id}, {"account", account}});
  });

  app.router().post("/api/settings", [](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    Json values = Json::object();
    if (body.is_object()) {
      for (auto& [key, value] : body.items()) {
        if (std::find(user_store::SETTING_KEYS.begin(), user_store::SETTING_KEYS.end(), key) !=
            user_store::SETTING_KEYS.end()) {
          values[key] = value.is_null() ? Json("") : value;
        }
      }
    }
    if (values.empty()) {
      res.json_error("Nothing to save", 400);
      return;
    }
    // A value the phases could not run with is refused before anything is saved.
    if (auto problem = setting_values::check(values)) {
      res.json(Json{{"ok", false}, {"error", problem->message}, {"field", problem->field}}, 400);
      return;
    }
    Json before = user_store::effective_settings(user.email);
    Json safe = user_store::update_settings(user.email, values);
    Json after = user_store::effective_settings(user.email);
    // Which meetings are split, or which folder is processed, changed for every meeting.
    if (before["split_keywords"] != after["split_keywords"] || before["drive_folder_id"] != after["drive_folder_id"]) {
      processed_state::clear_all();
    }
    res.json(Json{{"ok", true}, {"settings", safe}});
  });

  app.router().post("/api/google/forget", [](Request& req, Response& res) {
    require_user(req);
    google_auth::forget();
    res.json(Json{{"ok", true}});
  });
}

}  // namespace web
