// A person's Drive on the fake cloud for the follow-up phases (3 to 5), run in-process: a
// project directory, the fake Google (Drive, Sheets, Tasks) and Claude, a root folder, and
// meetings with their "Meeting Analysis" workbooks. The configuration is loaded from the
// environment this fixture sets, in user mode or in service-account mode.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_anthropic.h"
#include "fakes/fake_google.h"
#include "support.h"

namespace phase_world {

using Grid = std::vector<std::vector<std::string>>;

struct PhaseWorld {
  testing_support::TempDir project;
  fakes::FakeGoogle google;
  fakes::FakeAnthropic claude{google.cloud};
  std::string root = google.drive.add_folder("Meetings");
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;

  // `user_mode`: the person's own grant (with the Tasks scope); otherwise a service account
  // plus the same user grant, which Google Tasks acts through.
  explicit PhaseWorld(bool user_mode = true, const std::string& my_name = "Ada Lovelace");
  ~PhaseWorld();

  // Sets one more variable and reloads the configuration.
  void set(const std::string& key, const std::optional<std::string>& value);
  // The variables a child process of the real executable needs to see this world.
  std::map<std::string, std::string> child_env() const;

  // A meeting folder in the root.
  std::string add_meeting(const std::string& name);
  // A "Meeting Analysis" workbook in the folder with the three tabs, filled with these grids
  // (header row first; an empty grid leaves the tab empty).
  std::string add_workbook(const std::string& folder, const Grid& actions, const Grid& segments = {});
  // The id of the item `name` directly inside `parent`.
  std::optional<std::string> child(const std::string& parent, const std::string& name) const;
  size_t sheets_calls() const { return google.cloud.count("sheets.googleapis.com"); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace phase_world
