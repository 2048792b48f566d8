#include "phase_world.h"

#include <nlohmann/json.hpp>

#include "config.h"
#include "google_auth.h"

namespace phase_world {

PhaseWorld::PhaseWorld(bool user_mode, const std::string& my_name) {
  google_auth::_clear_token_cache();
  google.write_user_grant(project.path(), "ada@example.com", /*with_tasks=*/true);
  vars_ = {{"TESSARY_PROJECT_DIR", project.path().string()},
           {"TESSARY_CLOUD_URL", google.cloud.url()},
           {"OAUTH_TOKEN_FILE", (project / "oauth_token.json").string()},
           {"GOOGLE_DRIVE_FOLDER_ID", root},
           {"ANTHROPIC_API_KEY", fakes::FakeAnthropic::KEY},
           {"MY_NAME", my_name},
           {"SPLIT_KEYWORDS", "exec"}};
  if (user_mode) {
    vars_["ZOOM_APP_MODE"] = "local";
    vars_["ZOOM_PUBLIC_CLIENT_ID"] = "zoom-public-client";
  } else {
    project.write("service_account.json", google.auth.service_account_key_json(), 0600);
    vars_["ZOOM_APP_MODE"] = "s2s";
    vars_["ZOOM_ACCOUNT_ID"] = "acct";
    vars_["ZOOM_CLIENT_ID"] = "client";
    vars_["ZOOM_CLIENT_SECRET"] = "secret";
    vars_["GOOGLE_SERVICE_ACCOUNT_FILE"] = (project / "service_account.json").string();
  }
  for (const auto& [k, v] : vars_) env.push_back(std::make_unique<testing_support::ScopedEnv>(k, v));
  config::load();
}

PhaseWorld::~PhaseWorld() {
  env.clear();
  google_auth::_clear_token_cache();
  config::load();
}

void PhaseWorld::set(const std::string& key, const std::optional<std::string>& value) {
  env.push_back(std::make_unique<testing_support::ScopedEnv>(key, value));
  if (value) vars_[key] = *value;
  else vars_.erase(key);
  config::load();
}

std::map<std::string, std::string> PhaseWorld::child_env() const { return vars_; }

std::string PhaseWorld::add_meeting(const std::string& name) { return google.drive.add_folder(name, {root}); }

std::string PhaseWorld::add_workbook(const std::string& folder, const Grid& actions, const Grid& segments) {
  std::string id = google.sheets.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Decisions", "Segments"});
  if (!actions.empty()) google.sheets.set_cells(id, "Actions", actions);
  if (!segments.empty()) google.sheets.set_cells(id, "Segments", segments);
  return id;
}

std::optional<std::string> PhaseWorld::child(const std::string& parent, const std::string& name) const {
  for (const auto& f : google.drive.children(parent)) {
    if (f.name == name) return f.id;
  }
  return std::nullopt;
}

}  // namespace phase_world
