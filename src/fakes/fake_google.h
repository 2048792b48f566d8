// Google on the fake cloud as a child process meets it: sign-in (FakeGoogleAuth), Drive, Sheets
// and Tasks on one cloud, their routes accepting only access tokens the sign-in fake issued (and
// Tasks only tokens granted the Tasks scope), and a user grant written into a project directory
// the way the settings page leaves it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "fakes/fake_sheets.h"
#include "fakes/fake_tasks.h"

namespace fakes {

class FakeGoogle {
 public:
  FakeGoogle();

  FakeCloud cloud;
  FakeGoogleAuth auth{cloud};
  FakeDrive drive{cloud};
  FakeSheets sheets{cloud, drive};
  FakeTasks tasks{cloud, drive};

  // Writes "oauth_token.json" into `project_dir`: a grant of `email` with Drive and Sheets scopes
  // (and the Tasks scope when `with_tasks`) and a fresh access token, so a process works without
  // consent or refresh.
  void write_user_grant(const std::filesystem::path& project_dir, const std::string& email = "ada@example.com",
                        bool with_tasks = false);

  // The environment of a user-mode child process that uses this cloud and `project_dir`.
  std::map<std::string, std::string> user_mode_env(const std::filesystem::path& project_dir) const;
};

}  // namespace fakes
