#include "web/setup_flow.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "scheduler.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"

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
    bool done = id == "zoom"     ? user_store::is_connected(user_key)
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

// A truth value from a JSON body: true, a non-zero number, or "1", "true", "yes", "on".
bool truth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = base::lower(base::trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  }
  return false;
}
}  // namespace

Json step_states(const std::string& user_key) { return states(user_key, true); }

std::optional<std::string> current_step(const std::string& user_key) { return current_of(step_states(user_key)); }

bool is_complete(const std::string& user_key) { return complete_of(states(user_key, false)); }

}  // namespace setup_flow

void add_setup_routes(App& app) {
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
    if (!setup_flow::truth(body.value("enabled", Json(false)))) {
      error = scheduler::remove_schedule();
    } else {
      std::string time = body.contains("time") && body["time"].is_string() ? base::trim(body["time"].get<std::string>())
                                                                            : "";
      if (!scheduler::is_valid_time(time)) {
        res.json(Json{{"ok", false}, {"error", scheduler::TIME_ERROR}});
        return;
      }
      error = scheduler::set_schedule(time);
    }
    res.json(Json{{"ok", !error}, {"error", error ? Json(*error) : Json()}});
  });
}

}  // namespace web
