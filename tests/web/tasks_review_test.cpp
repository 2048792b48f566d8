#include "web/tasks_review.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "processed_state.h"
#include "runtime_paths.h"
#include "web/tasks_fixture.h"

namespace fs = std::filesystem;

namespace {

using tasks_fixture::Grid;

const Grid ACTIONS = {
    {"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context", "Meeting Segment"},
    {"1", "0:04:10", "Send the report", "Ann", "2026-04-01", "Board asked", "Budget"},
    {"2", "0:06:00", " Send the report ", "ann and Bob", "Not specified", "", ""},
    {"3", "0:09:00", "Book the room", "Bob", "", "", ""},
    {"4", "0:12:00", "Renew the domain", "Ann", "", "", ""},
};

class TaskReview : public tasks_fixture::TaskRoutes {
 protected:
  void SetUp() override {
    TaskRoutes::SetUp();
    actions(ACTIONS);
  }
  void TearDown() override {
    base::clock::set_now(std::nullopt);
    TaskRoutes::TearDown();
  }
  Json proposals(const std::string& query = "") { return json_of(call("GET", "/api/tasks/proposals" + query)); }
  // Freezes the clock at `t` and signs in again, so the session is valid at that time.
  void at(double t) {
    base::clock::set_now(t);
    cookie = testing_support::sign_in(*app, "ann@x.com", "Ann");
  }
  static std::vector<std::string> titles(const Json& list) {
    std::vector<std::string> out;
    for (const Json& p : list) out.push_back(p["title"]);
    return out;
  }
  Json item(const std::string& title) {
    Json all = proposals("?fresh=1&everyone=1");
    for (const Json& p : all["proposals"]) {
      if (p["title"] == title) return p;
    }
    ADD_FAILURE() << "no proposal " << title << " in " << all.dump();
    return Json::object();
  }
};

TEST_F(TaskReview, AddingClaimsOneRowPerItemFindsEditedTitlesAndMissesRowsFiledMeanwhile) {
  Json mine = proposals("?fresh=1")["proposals"];
  ASSERT_EQ(titles(mine), (std::vector<std::string>{"Send the report", "Send the report", "Renew the domain"}));
  Json first = mine[0], second = mine[1], renew = mine[2];
  Json room = item("Book the room");
  // Phase 3 (or another page) files the domain renewal after the list was shown.
  Grid filed_meanwhile = ACTIONS;
  filed_meanwhile[0].push_back("Task ID");
  filed_meanwhile[4].push_back("gt-filed");
  actions(filed_meanwhile);
  processed_state::mark_done(folder, processed_state::TASKED);

  first["match_title"] = first["title"];
  first["title"] = "Send the final report";
  first["due"] = "2026-04-02";
  first["due_edited"] = true;
  room["match_title"] = room["title"];
  room["title"] = "Chase Bob: Book the room";
  room["chase"] = true;
  g.cloud.clear_requests();
  auto res = call("POST", "/api/tasks/add", {{"items", {first, second, renew, room}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res), (Json{{"ok", true}, {"added", 3}, {"missed", {"Renew the domain"}}}));

  std::vector<Json> filed = g.tasks.tasks();
  ASSERT_EQ(filed.size(), 3u);
  EXPECT_EQ(filed[0]["title"], "Send the final report");
  EXPECT_EQ(filed[0]["due"], "2026-04-02T00:00:00.000Z");
  EXPECT_EQ(filed[0]["notes"], "Meeting: " + folder_name + "\nSegment: Budget\nTimestamp: 0:04:10\nContext: Board asked");
  EXPECT_EQ(filed[1]["title"], "Send the report");
  EXPECT_FALSE(filed[1].contains("due"));  // "Not specified" is no due date
  EXPECT_EQ(filed[2]["title"], "Chase Bob: Book the room");

  EXPECT_EQ(cell(2, "Task ID"), filed[0]["id"]);
  EXPECT_EQ(cell(2, "Action"), "Send the final report");  // the sheet and the task read the same
  EXPECT_EQ(cell(2, "Due Date"), "2026-04-02");
  EXPECT_EQ(cell(3, "Task ID"), filed[1]["id"]);
  EXPECT_EQ(cell(3, "Action"), " Send the report ");
  EXPECT_EQ(cell(4, "Task ID"), filed[2]["id"]);
  EXPECT_EQ(cell(4, "Action"), "Book the room");  // a chase never renames the owner's action
  EXPECT_EQ(cell(5, "Task ID"), "gt-filed");
  EXPECT_EQ(sheets_writes(), 1u);  // one batch per workbook
  EXPECT_FALSE(processed_state::is_done(folder, processed_state::TASKED));

  EXPECT_EQ(proposals("?fresh=1")["proposals"], Json::array());
}

TEST_F(TaskReview, DismissingMarksRowsAndWorksWithGoogleTasksOff) {
  g.write_user_grant(project.path(), "ann@x.com", false);
  Json mine = proposals("?fresh=1")["proposals"];
  EXPECT_EQ(json_of(call("POST", "/api/tasks/add", {{"items", mine}})),
            (Json{{"ok", false}, {"error", web::tasks_review::TASKS_OFF}}));
  auto res = call("POST", "/api/tasks/dismiss", {{"items", {mine[0], mine[1], mine[1]}}});
  EXPECT_EQ(json_of(res), (Json{{"ok", true}, {"dismissed", 2}, {"missed", {"Send the report"}}}));
  EXPECT_EQ(cell(2, "Task ID"), "dismissed");
  EXPECT_EQ(cell(3, "Task ID"), "dismissed");
  EXPECT_EQ(titles(proposals("?fresh=1")["proposals"]), (std::vector<std::string>{"Renew the domain"}));
  EXPECT_TRUE(g.tasks.tasks().empty());
}

TEST_F(TaskReview, ErrorAnswers) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/tasks/add", Json::object(), 400, "Nothing selected"},
      {"/api/tasks/add", {{"items", Json::array()}}, 400, "Nothing selected"},
      {"/api/tasks/add", {{"items", "all"}}, 400, "Nothing selected"},
      {"/api/tasks/dismiss", {{"items", nullptr}}, 400, "Nothing to clear"},
      {"/api/tasks/create", {{"title", "   "}}, 400, "No task text"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(json_of(res), (Json{{"ok", false}, {"error", c.error}})) << c.path << " " << c.body.dump();
  }

  // Google refuses the task: 500 with Google's words, and nothing is written to the sheet.
  Json mine = proposals("?fresh=1")["proposals"];
  g.drive.fail_next(1, 400, "invalid", "/tasks/v1");
  auto failed = call("POST", "/api/tasks/add", {{"items", {mine[0]}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json_of(failed)["ok"], false);
  EXPECT_EQ(cell(2, "Task ID"), "");

  fs::remove(project / "oauth_token.json");
  for (const char* path : {"/api/tasks/dismiss", "/api/tasks/create"}) {
    auto res = call("POST", path, {{"items", {mine[0]}}, {"title", "x"}});
    EXPECT_EQ(res.status, 400) << path;
  }
  EXPECT_EQ(json_of(call("POST", "/api/tasks/dismiss", {{"items", {mine[0]}}}))["error"], "Authorise Google first.");
  EXPECT_EQ(proposals("?fresh=1"),
            (Json{{"ok", true}, {"proposals", Json::array()}, {"cached", false}, {"tasks_enabled", false},
                  {"authorised", false}}));
}

// Given Google Tasks failing on the second item, then the first item's id is written and the
// meeting is reopened all the same: its "tasked" mark and the meetings cache are cleared.
TEST_F(TaskReview, AFailurePartWayReopensTheMeetingForWhatWasWritten) {
  Json mine = proposals("?fresh=1")["proposals"];
  processed_state::mark_done(folder, processed_state::TASKED);
  app->reader().list_accessible_meetings("ann@x.com", app->roles(), root, std::nullopt, std::nullopt);
  g.drive.fail_next(1, 400, "invalid", "/tasks/v1", "", /*skip=*/1);
  auto failed = call("POST", "/api/tasks/add", {{"items", {mine[0], mine[2]}}});
  EXPECT_EQ(failed.status, 500);
  ASSERT_EQ(g.tasks.tasks().size(), 1u);
  EXPECT_EQ(cell(2, "Task ID"), g.tasks.tasks()[0]["id"]);
  EXPECT_FALSE(processed_state::is_done(folder, processed_state::TASKED));
  g.cloud.clear_requests();
  app->reader().list_accessible_meetings("ann@x.com", app->roles(), root, std::nullopt, std::nullopt);
  EXPECT_GT(g.cloud.count("www.googleapis.com", "/drive"), 0u) << "the meetings cache was emptied";
}

TEST_F(TaskReview, CreatingDirectlyCutsTheTitleAndTouchesNoSheet) {
  std::string long_title(1200, 'x');
  g.cloud.clear_requests();
  Json res = json_of(call("POST", "/api/tasks/create", {{"title", " " + long_title + " "}, {"notes", "from Bob"}, {"due", "2026-05-01"}}));
  ASSERT_EQ(res["ok"], true);
  std::vector<Json> filed = g.tasks.tasks();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(res["task_id"], filed[0]["id"]);
  EXPECT_EQ(filed[0]["title"], std::string(1000, 'x'));
  EXPECT_EQ(filed[0]["notes"], "from Bob");
  EXPECT_EQ(filed[0]["due"], "2026-05-01T00:00:00.000Z");
  EXPECT_EQ(g.cloud.count("sheets.googleapis.com"), 0u);
}

TEST_F(TaskReview, ListingsComeFromAFreshSnapshotWithoutGoogleAndFallBackToAnOldOne) {
  at(1'000'000);
  Json live = proposals("?fresh=1&everyone=1");
  EXPECT_EQ(live["cached"], false);
  EXPECT_EQ(titles(live["proposals"]).size(), 4u);
  Json snap = base::read_json_tolerant(runtime_paths::app_dir() / "proposed_tasks.json");
  EXPECT_EQ(titles(snap["proposals"]).size(), 3u);  // the person's own, written alongside everyone's

  g.cloud.clear_requests();
  at(1'000'000 + 900);
  Json cached = proposals();
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(titles(cached["proposals"]).size(), 3u);
  EXPECT_EQ(proposals("?everyone=1&folder_id=" + folder)["proposals"].size(), 4u);
  EXPECT_EQ(proposals("?folder_id=other")["proposals"], Json::array());
  EXPECT_EQ(g.cloud.requests().size(), 0u);

  // A day later Google cannot be asked: the old snapshot answers.
  at(1'000'000 + 86400);
  g.drive.fail_next(1, 400, "badRequest", "/drive");
  Json fallback = proposals();
  EXPECT_EQ(fallback["cached"], true);
  EXPECT_EQ(fallback["snapshot_at"], 1'000'000);
  EXPECT_EQ(titles(fallback["proposals"]).size(), 3u);

  fs::remove(runtime_paths::app_dir() / "proposed_tasks.json");
  g.drive.fail_next(1, 400, "badRequest", "/drive");
  auto none = call("GET", "/api/tasks/proposals");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(json_of(none)["ok"], false);

  // Without a name nothing is anyone's to review, and both snapshots say so.
  my_name = "";
  Json empty = proposals("?fresh=1");
  EXPECT_EQ(empty["proposals"], Json::array());
  for (const char* file : {"proposed_tasks.json", "proposed_tasks_all.json"}) {
    EXPECT_EQ(base::read_json_tolerant(runtime_paths::app_dir() / file)["proposals"], Json::array()) << file;
  }
}

TEST_F(TaskReview, ThePageShowsTheStatesAndOnlyOffersWhatThisBuildHas) {
  std::string html = call("GET", "/tasks").body;
  EXPECT_NE(html.find("<h1>Tasks</h1>"), std::string::npos);
  EXPECT_NE(html.find("data-tasks-enabled=\"1\""), std::string::npos);
  EXPECT_EQ(html.find("Google Tasks is off"), std::string::npos);
  EXPECT_NE(html.find("data-player=\"1\""), std::string::npos);  // the player exists: moment links are offered
  EXPECT_NE(html.find("<option value=\"budget\">budget</option>"), std::string::npos);
  g.write_user_grant(project.path(), "ann@x.com", false);
  my_name = "";
  html = call("GET", "/tasks").body;
  EXPECT_NE(html.find("Turn on Google Tasks in Settings"), std::string::npos);
  EXPECT_NE(html.find("Which actions are yours?"), std::string::npos);
}

// ----- Service-account mode: who sees and changes which meeting's actions -----

class TeamReview : public tasks_fixture::TeamTaskRoutes {
 protected:
  void SetUp() override {
    TeamTaskRoutes::SetUp();
    actions({{"#", "Action", "Assigned To"}, {"1", "Send the report", "Ann"}, {"2", "Book the room", "Bob"}});
    g.sheets.set_cells(secret_sheet, "Actions", {{"#", "Action", "Assigned To"}, {"1", "Sell the company", "Ann"}});
  }
  std::vector<std::string> listed(const std::string& query) {
    std::vector<std::string> out;
    Json answer = json_of(call("GET", "/api/tasks/proposals" + query));
    for (const Json& p : answer["proposals"]) out.push_back(p["title"]);
    return out;
  }
};

// Given the administrator's scan in the shared snapshot, then each person reads, live and from
// the snapshot, only the proposals of the meetings the roles let them open.
TEST_F(TeamReview, ProposalsFollowTheRolesLiveAndFromTheSharedSnapshot) {
  struct Probe {
    const char* who;
    std::vector<std::string> everyone;
  } probes[] = {
      {"boss@x.com", {"Send the report", "Book the room", "Sell the company"}},
      {"ann@x.com", {"Send the report", "Book the room"}},
      {"eve@x.com", {}},
  };
  for (const auto& p : probes) {
    sign_in_as(p.who);
    EXPECT_EQ(listed("?fresh=1&everyone=1"), p.everyone) << p.who;
    EXPECT_EQ(listed("?everyone=1"), p.everyone) << p.who << " (snapshot)";
    EXPECT_EQ(listed("?everyone=1&folder_id=" + secret).size(), std::string(p.who) == "boss@x.com" ? 1u : 0u) << p.who;
  }
  // The narrower scans never replaced the administrator's snapshot.
  Json all = base::read_json_tolerant(runtime_paths::app_dir() / "proposed_tasks_all.json");
  EXPECT_EQ(all["proposals"].size(), 3u);
}

// Given items aimed at the secret meeting, by its folder or by a forged spreadsheet id beside an
// open folder, then only the administrator's dismissal reaches its workbook.
TEST_F(TeamReview, WritesReachOnlyTheWorkbookOfAMeetingThePersonMayOpen) {
  Json by_folder = {{"folder_id", secret}, {"title", "Sell the company"}, {"spreadsheet_id", secret_sheet}};
  Json forged = {{"folder_id", folder}, {"title", "Sell the company"}, {"spreadsheet_id", secret_sheet}};
  struct Probe {
    const char* who;
    int dismissed;
  } probes[] = {{"eve@x.com", 0}, {"ann@x.com", 0}, {"boss@x.com", 1}};
  for (const auto& p : probes) {
    sign_in_as(p.who);
    EXPECT_EQ(json_of(call("POST", "/api/tasks/add", {{"items", {forged}}})),
              (Json{{"ok", true}, {"added", 0}, {"missed", {"Sell the company"}}}))
        << p.who;
    Json res = json_of(call("POST", "/api/tasks/dismiss", {{"items", {by_folder, forged}}}));
    EXPECT_EQ(res["dismissed"], p.dismissed) << p.who << " " << res.dump();
    Grid secret_rows = g.sheets.cells(secret_sheet, "Actions");
    EXPECT_EQ(secret_rows[1].size() > 3 ? secret_rows[1][3] : "", p.dismissed ? "dismissed" : "") << p.who;
  }
  EXPECT_TRUE(g.tasks.tasks().empty());
}

}  // namespace
