#include "phase_world.h"

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "config.h"
#include "google_auth.h"
#include "user_store.h"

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

void connect_person(const std::filesystem::path& project_dir, fakes::FakeZoom& zoom, const std::string& who,
                    const Json& settings) {
  {
    testing_support::ScopedEnv p("TESSARY_PROJECT_DIR", project_dir.string());
    testing_support::ScopedEnv mode("ZOOM_APP_MODE", "local");
    config::load();
    auto grant = zoom.issue_grant();
    user_store::save_grant(who, Json{{"access_token", grant.access_token}, {"refresh_token", grant.refresh_token},
                                     {"expires_in", 3599}, {"scope", zoom.default_scope}},
                           Json{{"email", who}, {"display_name", "Ada Lovelace"}});
    user_store::update_settings(who, settings);
  }
  config::load();
}

void make_test_video(const std::filesystem::path& path, int seconds) {
  std::string d = std::to_string(seconds);
  auto r = base::capture({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=" + d,
                          "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset",
                          "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()},
                         120);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the test video: " + r.err);
}

double probe_duration(const std::filesystem::path& path) {
  auto r = base::capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", path.string()},
                         30);
  try {
    return r.exit_code == 0 ? std::stod(r.out) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string test_transcript(int seconds, int step) {
  std::string out = "WEBVTT\n\n";
  int n = 1;
  for (int t = 0; t + step <= seconds; t += step, ++n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d\n00:00:%02d.000 --> 00:00:%02d.000\n", n, t, t + step);
    out += buf;
    out += (n % 2 ? "Ada Lovelace" : "Bob Stone") + std::string(": line ") + std::to_string(n) + "\n\n";
  }
  return out;
}

}  // namespace phase_world
