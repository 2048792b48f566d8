#include "web/ttasks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "processed_state.h"
#include "tsy_tasks.h"
#include "web/tasks_fixture.h"

namespace {

using tasks_fixture::Grid;

class OwnTasks : public tasks_fixture::TaskRoutes {
 protected:
  void SetUp() override {
    TaskRoutes::SetUp();
    actions({{"#", "Action", "Assigned To"},
             {"1", "Send the report", "Ann"},
             {"2", "Send the report", "Ann"},
             {"3", "Book the room", "Bob"}});
  }
  Json capture(const std::string& text) {
    return Json{{"title", text},       {"owner", "Ann"},      {"meeting_type", "Budget"},
                {"folder_id", folder}, {"folder_name", folder_name}, {"spreadsheet_id", sheet},
                {"match_title", text}};
  }
};

TEST_F(OwnTasks, CapturesMarkOneRowEachAndARowFiledMeanwhileIsNotMarked) {
  processed_state::mark_done(folder, processed_state::TASKED);
  Json res = json_of(call("POST", "/api/ttasks/save",
                          {{"tasks", {capture("Send the report"), capture("Send the report"), capture("Send the report")}}}));
  ASSERT_EQ(res["ok"], true);
  EXPECT_EQ(res["marked"], 2);
  ASSERT_EQ(res["tasks"].size(), 3u);
  EXPECT_EQ(cell(2, "Task ID"), "tsy:" + res["tasks"][0]["id"].get<std::string>());
  EXPECT_EQ(cell(3, "Task ID"), "tsy:" + res["tasks"][1]["id"].get<std::string>());
  EXPECT_EQ(cell(4, "Task ID"), "");
  EXPECT_EQ(sheets_writes(), 1u);
  EXPECT_FALSE(processed_state::is_done(folder, processed_state::TASKED));
  EXPECT_EQ(tsy_tasks::list_tasks("budget").size(), 3u);  // saved even where no row was left

  // Editing a captured task never marks another row.
  Json edit = res["tasks"][0];
  edit["spreadsheet_id"] = sheet;
  edit["match_title"] = "Book the room";
  EXPECT_EQ(json_of(call("POST", "/api/ttasks/save", {{"tasks", {edit}}}))["marked"], 0);
  EXPECT_EQ(cell(4, "Task ID"), "");

  auto bad = call("POST", "/api/ttasks/save", {{"tasks", {capture("Book the room"), "text"}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json_of(bad), (Json{{"ok", false}, {"error", "Every task needs a title"}}));
  EXPECT_EQ(cell(4, "Task ID"), "");
  EXPECT_EQ(tsy_tasks::list_tasks().size(), 3u);
}

TEST_F(OwnTasks, SendingTwiceFilesOneGoogleTaskWithTheTaskIdInItsNotes) {
  Json saved = tsy_tasks::upsert(Json::parse(R"([{"title": "Plain"}, {"title": "Full", "owner": "Bob", "note": "half way",
                                                 "folder_name": "2026-03-13 Budget", "due": "2026-06-01"}])"));
  std::string plain = saved[0]["id"], full = saved[1]["id"];
  tsy_tasks::upsert(Json::array({Json{{"id", "tsy-gone000"}, {"title", "gone"}}}));
  tsy_tasks::delete_task("tsy-gone000");

  Json first = json_of(call("POST", "/api/ttasks/to-google", {{"ids", {plain, full, "tsy-gone000", ""}}}));
  EXPECT_EQ(first, (Json{{"ok", true}, {"added", 2}, {"skipped", 0}, {"missing", 1}}));
  Json second = json_of(call("POST", "/api/ttasks/to-google", {{"ids", {full, plain}}}));
  EXPECT_EQ(second, (Json{{"ok", true}, {"added", 0}, {"skipped", 2}, {"missing", 0}}));

  std::vector<Json> filed = g.tasks.tasks();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0]["notes"], "TSY-Task: " + plain);
  EXPECT_EQ(filed[1]["notes"], "For: Bob\nMeeting: 2026-03-13 Budget\nProgress: half way\nTSY-Task: " + full);
  EXPECT_EQ(filed[1]["due"], "2026-06-01T00:00:00.000Z");
  EXPECT_EQ(tsy_tasks::get(plain).value()["gtask_id"], filed[0]["id"]);

  Json listed = json_of(call("GET", "/api/ttasks?type=%20ALL%20"));
  EXPECT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["tasks_enabled"], true);
  EXPECT_EQ(json_of(call("POST", "/api/ttasks/delete", {{"id", plain}})), (Json{{"ok", true}, {"removed", true}}));
  EXPECT_EQ(json_of(call("POST", "/api/ttasks/delete", {{"id", plain}})), (Json{{"ok", true}, {"removed", false}}));
}

TEST_F(OwnTasks, SendingNeedsGoogleTasksOnAndAGoogleGrant) {
  std::string id = tsy_tasks::upsert(Json::parse(R"([{"title": "x"}])"))[0]["id"];
  EXPECT_EQ(json_of(call("POST", "/api/ttasks/to-google", {{"ids", Json::array()}})),
            (Json{{"ok", true}, {"added", 0}, {"skipped", 0}, {"missing", 0}}));
  g.write_user_grant(project.path(), "ann@x.com", false);
  EXPECT_EQ(json_of(call("POST", "/api/ttasks/to-google", {{"ids", {id}}})),
            (Json{{"ok", false}, {"error", "Google Tasks is off \u2014 turn it on in Settings first"}}));
  g.write_user_grant(project.path(), "ann@x.com", true);
  g.drive.fail_next(1, 400, "invalid", "/tasks/v1");
  auto failed = call("POST", "/api/ttasks/to-google", {{"ids", {id}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(tsy_tasks::get(id).value()["gtask_id"], "");
  EXPECT_TRUE(g.tasks.tasks().empty());
}

// ----- Service-account mode: one list for the team, each entry shown as its meeting allows -----

class TeamOwnTasks : public tasks_fixture::TeamTaskRoutes {
 protected:
  std::string typed, from_budget, from_secret;
  void SetUp() override {
    TeamTaskRoutes::SetUp();
    g.sheets.set_cells(secret_sheet, "Actions", {{"#", "Action", "Assigned To"}, {"1", "Sell the company", "Ann"}});
    Json saved = tsy_tasks::upsert(Json::array({Json{{"title", "Typed"}},
                                                Json{{"title", "From budget"}, {"folder_id", folder}, {"folder_name", folder_name}},
                                                Json{{"title", "From secret"}, {"folder_id", secret}, {"folder_name", secret_name}}}));
    typed = saved[0]["id"], from_budget = saved[1]["id"], from_secret = saved[2]["id"];
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    Json listed = json_of(call("GET", "/api/ttasks"));
    for (const Json& t : listed["tasks"]) out.push_back(t["title"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Given a person outside the roles file, one who may open only budget meetings, and an
// administrator, then each reads and changes only what the roles allow.
TEST_F(TeamOwnTasks, OnlyNamedPeopleUseTheListAndEachSeesTheMeetingsTheyMayOpen) {
  struct Probe {
    const char* who;
    int status;  // of every route
    std::vector<std::string> titles;
    int edit_status;     // saving an edit of the secret meeting's entry
    int capture_status;  // saving a capture of the secret meeting's action
    Json sent_secret;    // sending that entry to Google Tasks (null: not probed)
    Json removed_secret;  // deleting it
  } probes[] = {
      {"eve@x.com", 403, {}, 403, 403, nullptr, nullptr},
      {"ann@x.com", 200, {"From budget", "Typed"}, 404, 404,
       Json{{"ok", true}, {"added", 0}, {"skipped", 0}, {"missing", 1}}, false},
      {"boss@x.com", 200, {"From budget", "From secret", "Typed"}, 200, 200, nullptr, true},
  };
  Json capture = {{"title", "Sell it"}, {"folder_id", secret}, {"folder_name", "2026-03-14 Budget"},
                  {"spreadsheet_id", secret_sheet}, {"match_title", "Sell the company"}};
  for (const auto& p : probes) {
    sign_in_as(p.who);
    EXPECT_EQ(call("GET", "/api/ttasks").status, p.status) << p.who;
    if (p.status == 200) {
      EXPECT_EQ(titles(), p.titles) << p.who;
    }
    auto edit = call("POST", "/api/ttasks/save", {{"tasks", {{{"id", from_secret}, {"title", "Renamed"}}}}});
    EXPECT_EQ(edit.status, p.edit_status) << p.who;
    auto saved = call("POST", "/api/ttasks/save", {{"tasks", {capture}}});
    EXPECT_EQ(saved.status, p.capture_status) << p.who << " " << saved.body;
    Grid secret_rows = g.sheets.cells(secret_sheet, "Actions");
    EXPECT_EQ(secret_rows[1].size() > 3, p.capture_status == 200) << p.who << ": the secret row was marked";
    if (!p.sent_secret.is_null()) {
      EXPECT_EQ(json_of(call("POST", "/api/ttasks/to-google", {{"ids", {from_secret}}})), p.sent_secret) << p.who;
    }
    auto removed = call("POST", "/api/ttasks/delete", {{"id", from_secret}});
    EXPECT_EQ(removed.status, p.status) << p.who;
    if (p.status == 200) {
      EXPECT_EQ(json_of(removed)["removed"], p.removed_secret) << p.who;
    }
  }
  EXPECT_TRUE(g.tasks.tasks().empty());
  EXPECT_FALSE(tsy_tasks::get(from_secret));
  // The administrator's capture carries the meeting's own name, not the page's.
  for (const Json& t : tsy_tasks::list_tasks()) {
    if (t["title"] == "Sell it") {
      EXPECT_EQ(t["folder_name"], secret_name);
    }
  }
}

}  // namespace
