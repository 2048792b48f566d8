/*
 * Wires the sign-in fake into Drive and Tasks, so their routes accept only access tokens that auth
 * issued. It also prepares what a user-mode child process needs: a stored grant in the project
 * directory and environment variables pointing at the cloud and that directory.
 */
#include "fakes/fake_google.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "google_auth.h"

namespace fakes {

FakeGoogle::FakeGoogle() {
  // Both lambdas capture this and query auth at each request, so revoking or expiring tokens in
  // auth takes effect on Drive and Tasks at once.
  drive.token_ok = [this](const std::string& token) { return auth.valid_token(token); };
  tasks.token_scopes = [this](const std::string& token) { return auth.token_scopes(token); };
}

void FakeGoogle::write_user_grant(const std::filesystem::path& project_dir, const std::string& email,
                                  bool with_tasks) {
  // The token is issued through auth with the same scope list written into the file, so the Drive
  // and Tasks checks accept it. The file states a far expiry, but auth counts the token valid for
  // 3599 seconds from issue. The file is written with mode 0600.
  std::vector<std::string> scopes = google_auth::BASE_SCOPES;
  scopes.push_back("https://www.googleapis.com/auth/spreadsheets");
  if (with_tasks) scopes.push_back(google_auth::TASKS_SCOPE);
  Json grant{{"token", auth.issue_access_token(email, scopes)},
             {"refresh_token", "1//fake-refresh"},
             {"token_uri", FakeGoogleAuth::TOKEN_URL},
             {"client_id", FakeGoogleAuth::DESKTOP_CLIENT_ID},
             {"client_secret", FakeGoogleAuth::DESKTOP_CLIENT_SECRET},
             {"scopes", scopes},
             {"expiry", "2999-01-01T00:00:00Z"}};
  base::write_json_atomically(project_dir / "oauth_token.json", grant, 2, 0600);
}

std::map<std::string, std::string> FakeGoogle::user_mode_env(const std::filesystem::path& project_dir) const {
  return {{"TESSARY_PROJECT_DIR", project_dir.string()},
          {"TESSARY_CLOUD_URL", cloud.url()},
          {"ZOOM_APP_MODE", "local"},
          {"OAUTH_TOKEN_FILE", (project_dir / "oauth_token.json").string()},
          {"ZOOM_PUBLIC_CLIENT_ID", "zoom-public-client"}};
}

}  // namespace fakes
