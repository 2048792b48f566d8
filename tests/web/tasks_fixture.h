// The task pages' routes against the fake Google in user mode: Drive, Sheets and Google Tasks on
// one fake cloud, a user grant (with the Tasks permission unless a test takes it away), a root
// folder with one analysed meeting, and the frame with a signed-in person whose name is "Ann".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "google_auth.h"
#include "support.h"
#include "web/app.h"

namespace tasks_fixture {

using Grid = std::vector<std::vector<std::string>>;

class TaskRoutes : public ::testing::Test {
 protected:
  testing_support::TempDir project;
  fakes::FakeGoogle g;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  std::string root, folder, sheet, cookie;
  std::string my_name = "Ann";
  // The person's own settings when a test fixes them; else my_name and root in the budget type.
  std::optional<Json> own_settings;
  std::string folder_name = "2026-03-13 0930 Budget review";

  void SetUp() override {
    root = g.drive.add_folder("Meetings");
    folder = g.drive.add_folder(folder_name, {root});
    sheet = g.sheets.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Decisions", "Segments"});
    g.write_user_grant(project.path(), "ann@x.com", true);
    for (const auto& [k, v] : g.user_mode_env(project.path())) set(k.c_str(), v);
    set("STATE_DIR", "");
    set("SESSION_SECRET_KEY", "test-secret");
    set("BASE_PATH", "");
    set("GOOGLE_TASKS_FEATURE", "1");
    set("GOOGLE_DRIVE_FOLDER_ID", root);
    config::load();
    web::AppCollaborators parts;
    parts.effective_settings = [this](const std::string&) {
      if (own_settings) return *own_settings;
      return Json{{"my_name", my_name}, {"drive_folder_id", root}, {"meeting_types", "budget"}};
    };
    app = testing_support::test_app(std::move(parts));
    cookie = testing_support::sign_in(*app, "ann@x.com", "Ann");
  }
  void TearDown() override {
    app.reset();
    while (!envs.empty()) envs.pop_back();
    config::load();
  }
  void set(const char* key, const std::string& value) {
    envs.push_back(std::make_unique<testing_support::ScopedEnv>(key, value));
  }
  void actions(const Grid& rows) { g.sheets.set_cells(sheet, "Actions", rows); }
  Grid cells() { return g.sheets.cells(sheet, "Actions"); }
  // The cell of `header` in sheet row `row` (1-based, header row 1), "" when short.
  std::string cell(int row, const std::string& header) {
    Grid c = cells();
    for (size_t i = 0; i < c[0].size(); ++i) {
      if (c[0][i] == header) return static_cast<size_t>(row - 1) < c.size() && i < c[row - 1].size() ? c[row - 1][i] : "";
    }
    return "";
  }
  web::Response call(const std::string& method, const std::string& target, const Json& body = nullptr,
                     web::Pairs headers = {}) {
    web::Request req;
    req.headers = std::move(headers);
    req.method = method;
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.query = base::form_decode(target.substr(target.find('?') + 1));
    if (!body.is_null()) req.body = body.dump();
    return testing_support::handle(*app, std::move(req), cookie);
  }
  static Json json_of(const web::Response& res) { return Json::parse(res.body); }
  size_t sheets_writes() {
    return g.cloud.count("sheets.googleapis.com", "/v4/spreadsheets/" + sheet + "/values:batchUpdate");
  }
};

// The same routes in service-account mode, for a team: the service account reads Drive and
// Sheets, the user grant files Google Tasks, MY_NAME is "Ann", and a locked-down roles file lets
// ann@x.com (role staff) open budget meetings and boss@x.com (admin) every meeting; eve@x.com is
// not named. A second meeting, "Secret board", has its own workbook.
class TeamTaskRoutes : public TaskRoutes {
 protected:
  std::string secret, secret_sheet;
  std::string secret_name = "2026-03-14 1000 Secret board";

  void SetUp() override {
    TaskRoutes::SetUp();
    google_auth::_clear_token_cache();
    secret = g.drive.add_folder(secret_name, {root});
    secret_sheet = g.sheets.add_spreadsheet("Meeting Analysis", secret, {"Actions", "Decisions", "Segments"});
    project.write("service_account.json", g.auth.service_account_key_json(), 0600);
    project.write("roles.json", R"({"users": {"ann@x.com": {"display_name": "Ann", "roles": ["staff"]},
                                              "boss@x.com": ["admin"]},
                                    "meeting_access": {"budget": ["staff", "admin"], "secret": ["admin"]},
                                    "_locked_down": true})");
    set("ZOOM_APP_MODE", "s2s");
    set("GOOGLE_SERVICE_ACCOUNT_FILE", (project / "service_account.json").string());
    set("ROLES_FILE", (project / "roles.json").string());
    set("MY_NAME", "Ann");
    config::load();
    app = testing_support::test_app();
  }
  void TearDown() override {
    TaskRoutes::TearDown();
    google_auth::_clear_token_cache();
  }
  // Signs in as `email` for the calls that follow.
  void sign_in_as(const std::string& email) { cookie = testing_support::sign_in(*app, email, email); }
};

}  // namespace tasks_fixture
