// A small meetings deployment on the fake cloud, shared by the meeting reader and meeting page
// tests: service-account mode, a root folder with a category, meeting folders, workbooks and a
// roles file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "fakes/fake_sheets.h"
#include "google_auth.h"
#include "support.h"

namespace meeting_fixture {

using Grid = std::vector<std::vector<std::string>>;

// Written to roles.json in SetUp. It holds one staff user and one admin user, and meeting_access
// limits the "secret" type to the admin role. Tests that add a meeting called "Secret …" therefore
// expect the staff user to get 404 until this file is rewritten and reloaded.
inline const char* ROLES_TEXT = R"({
  "users": {"ann@x.com": {"display_name": "Ann", "roles": ["staff"]},
            "boss@x.com": {"display_name": "Boss", "roles": ["admin"]}},
  "meeting_access": {"secret": ["admin"]},
  "_locked_down": false})";

// Each test gets its own temporary project directory and a fresh fake cloud. The auth, Drive and
// Sheets fakes all sit on that one cloud, so every request the code under test makes can be
// counted or cleared in one place.
class MeetingCloud : public ::testing::Test {
 protected:
  testing_support::TempDir project;
  fakes::FakeCloud cloud;
  // Members are built in declaration order, so drive already exists when sheets is handed it.
  fakes::FakeGoogleAuth google{cloud};
  fakes::FakeDrive drive{cloud};
  fakes::FakeSheets sheets{cloud, drive};
  // The overrides are kept in the order they were set, so TearDown can undo them newest first.
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> envs;
  // Drive id of the "Meetings" folder. It is set as GOOGLE_DRIVE_FOLDER_ID and is the default
  // parent of meetings and categories.
  std::string root;

  void SetUp() override {
    // The root folder is created before any environment is set, because its id goes into
    // GOOGLE_DRIVE_FOLDER_ID.
    root = drive.add_folder("Meetings");
    project.write("service_account.json", google.service_account_key_json());
    project.write("roles.json", ROLES_TEXT);
    set("TESSARY_CLOUD_URL", cloud.url());
    set("TESSARY_PROJECT_DIR", project.path().string());
    set("STATE_DIR", "");
    set("ZOOM_APP_MODE", "s2s");
    set("GOOGLE_SERVICE_ACCOUNT_FILE", (project / "service_account.json").string());
    set("GOOGLE_DRIVE_FOLDER_ID", root);
    set("ROLES_FILE", (project / "roles.json").string());
    set("SPLIT_KEYWORDS", "board");
    set("MEETING_TYPES", "");
    set("SESSION_SECRET_KEY", "test-secret");
    set("BASE_PATH", "");
    // Runs only after every variable is set, so the configuration sees the whole deployment at
    // once.
    config::load();
    // Clears any token cached by an earlier test, so this test's fake auth issues a fresh one.
    google_auth::_clear_token_cache();
  }
  void TearDown() override {
    while (!envs.empty()) envs.pop_back();  // newest first, so a key set twice gets its first value back
    // Reloads after the overrides are undone, so later tests do not see this fixture's settings.
    config::load();
    google_auth::_clear_token_cache();
  }
  // Tests may call this after SetUp, but the new value only takes effect after they call
  // config::load themselves, as the folder-unset test does.
  void set(const char* key, const std::string& value) {
    envs.push_back(std::make_unique<testing_support::ScopedEnv>(key, value));
  }

  std::string add_meeting(const std::string& name, const std::string& parent = "") {
    // An empty parent means the root folder.
    return drive.add_folder(name, {parent.empty() ? root : parent});
  }
  std::string add_category(const std::string& name) {
    // Marks the folder as a category of root and sets its keywords to the lowercased name, so
    // "Board" gets "board".
    return drive.add_folder(name, {root}, {{"ty_category_of", root}, {"ty_keywords", base_lower(name)}});
  }
  static std::string base_lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 valid as arguments to std::tolower.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A "Meeting Analysis" workbook in `folder` with the three tabs filled.
  std::string add_workbook(const std::string& folder, const Grid& segments, const Grid& actions = {},
                           const Grid& decisions = {}) {
    // The tabs are created in the order Actions, Decisions, Segments. An empty Actions or
    // Decisions grid is replaced by a header-only row.
    std::string id = sheets.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Decisions", "Segments"});
    sheets.set_cells(id, "Actions",
                     actions.empty() ? Grid{{"#", "Timestamp", "Action", "Assigned To", "Due Date"}} : actions);
    sheets.set_cells(id, "Decisions", decisions.empty() ? Grid{{"#", "Timestamp", "Decision"}} : decisions);
    sheets.set_cells(id, "Segments", segments);
    return id;
  }
  // A clip folder "NN <meeting> - <name>" under the meeting's Segments folder, with files.
  std::string add_clip(const std::string& meeting_folder, const std::string& meeting_name, int pos,
                       const std::string& final_name, bool video, bool transcript) {
    std::string segs;
    // Reuses an existing Segments child folder, so several clips of one meeting share it; the
    // folder is created only on the first clip.
    for (const auto& f : drive.children(meeting_folder)) {
      if (f.name == "Segments") segs = f.id;
    }
    if (segs.empty()) segs = drive.add_folder("Segments", {meeting_folder});
    char nn[8];
    // Zero-pads to two digits: pos 3 gives "03", which makes a folder named "03 <meeting> -
    // Hiring".
    std::snprintf(nn, sizeof nn, "%02d", pos);
    std::string clip = drive.add_folder(std::string(nn) + " " + meeting_name + " - " + final_name, {segs});
    // The files drop the number prefix and keep only "<meeting> - <name>". The .vtt file holds
    // just a WEBVTT header.
    std::string stem = meeting_name + " - " + final_name;
    if (video) drive.add_file(stem + ".mp4", {clip}, "video", "video/mp4");
    if (transcript) drive.add_file(stem + ".vtt", {clip}, "WEBVTT\n", "text/vtt");
    return clip;
  }
  size_t google_calls() {
    // Counts Drive requests to the googleapis host under /drive, plus every Sheets request.
    return cloud.count("www.googleapis.com", "/drive") + cloud.count("sheets.googleapis.com");
  }
};

}  // namespace meeting_fixture
