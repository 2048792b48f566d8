// Google on the fake cloud as a child process meets it: sign-in (FakeGoogleAuth), Drive and
// Sheets on one cloud, the Drive and Sheets routes accepting only access tokens the sign-in fake
// issued, and a user grant written into a project directory the way the settings page leaves it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "fakes/fake_sheets.h"

namespace fakes {

class FakeGoogle {
 public:
  FakeGoogle();

  FakeCloud cloud;
  FakeGoogleAuth auth{cloud};
  FakeDrive drive{cloud};
  FakeSheets sheets{cloud, drive};

  // Writes "oauth_token.json" into `project_dir`: a grant of `email` with Drive and Sheets scopes
  // and a fresh access token, so a user-mode process works without consent or refresh.
  void write_user_grant(const std::filesystem::path& project_dir, const std::string& email = "ada@example.com");

  // The environment of a user-mode child process that uses this cloud and `project_dir`.
  std::map<std::string, std::string> user_mode_env(const std::filesystem::path& project_dir) const;
};

}  // namespace fakes
