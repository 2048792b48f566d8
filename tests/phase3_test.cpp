#include "phase3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "google_auth.h"
#include "phase_common.h"
#include "phase_world.h"
#include "processed_state.h"

namespace fs = std::filesystem;
using phase_world::Grid;
using phase_world::PhaseWorld;

namespace {

const std::vector<std::string> HEADERS = {"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context",
                                          "Meeting Segment"};

TEST(Phase3Rules, WhoseActionIsIt) {
  struct Case {
    const char* assigned;
    const char* name;
    bool mine;
  } cases[] = {
      {"Ada Lovelace", "Ada Lovelace", true},
      {"Bob Stone, ada lovelace and Cy", "Ada Lovelace", true},  // a group, any letter case
      {"ÉMILE Zola", "émile", true},                              // non-ASCII case folding
      {"Bob Stone", "Ada Lovelace", false},
      {"Ada Lovelace", "", false},
      {"Ada Lovelace", "   ", false},
      {"", "Ada", false},
  };
  for (const auto& c : cases) EXPECT_EQ(phase3::_is_my_action(c.assigned, c.name), c.mine) << c.assigned << " / " << c.name;
}

TEST(Phase3Rules, TaskNotesCarryTheMeetingAndTheCellsThatSaySomething) {
  struct Case {
    sheets::Row row;
    const char* notes;
  } cases[] = {
      {{{"Meeting Segment", "Budget"}, {"Timestamp", "00:06:00"}, {"Context", "Asked by Bob"}},
       "Meeting: 2026-03-10 0930 Exec\nSegment: Budget\nTimestamp: 00:06:00\nContext: Asked by Bob"},
      {{{"Meeting Segment", " "}, {"Timestamp", "Not specified"}, {"Context", "Why"}},
       "Meeting: 2026-03-10 0930 Exec\nContext: Why"},
      {{}, "Meeting: 2026-03-10 0930 Exec"},
  };
  for (const auto& c : cases) EXPECT_EQ(phase3::_task_notes("2026-03-10 0930 Exec", c.row), c.notes);
}

TEST(Phase3Rules, NameFilterIsAPrefix) {
  EXPECT_EQ(phase_common::_filter_prefix("2026-03-13 *"), "2026-03-13");
  EXPECT_EQ(phase_common::_filter_prefix("  2026-03 ** "), "2026-03");
  EXPECT_EQ(phase_common::_filter_prefix(""), "");
  std::vector<gdrive::MeetingFolder> folders{{"a", "2026-03-13 0930 Exec", ""}, {"b", "2026-03-14 Exec", ""},
                                             {"c", "x2026-03-13", ""}};
  auto kept = phase_common::filter_folders(folders, "2026-03-13");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "a");
}

// A workbook with every kind of row: filed, dismissed, captured, someone else's, empty, mine.
Grid mixed_actions() {
  return {HEADERS,
          {"1", "00:01:00", "Send the figures", "Ada Lovelace", "2026-04-01", "Budget", "Budget"},
          {"2", "Not specified", "Book a room", "Bob Stone", "Not specified", "", "Logistics"},
          {"3", "00:03:00", "   ", "Ada Lovelace", "", "", ""},
          {"4", "00:04:00", "Call the bank", "ada lovelace, Bob", "not specified", "", ""},
          {"5", "", "Old task", "Ada Lovelace", "", "", "", "Tgoogle1"},
          {"6", "", "Dismissed one", "Ada Lovelace", "", "", "", "dismissed"},
          {"7", "", "Captured one", "Ada Lovelace", "", "", "", "tsy:abc"}};
}

TEST(Phase3Collect, ProposalsAreTheOutstandingRowsInSheetOrder) {
  PhaseWorld w;
  std::string folder = w.add_meeting("2026-03-10 0930 Budget");
  Grid grid = mixed_actions();
  grid[0].push_back("Task ID");
  std::string wb = w.add_workbook(folder, grid);
  sheets::SheetsClient sheets(google_auth::token_source());
  gdrive::MeetingFolder f{folder, "2026-03-10 0930 Budget", ""};

  Json mine = phase3::collect_proposals(f, sheets, "Ada Lovelace");
  ASSERT_EQ(mine.size(), 2u) << mine.dump(1);
  EXPECT_EQ(mine[0], Json({{"spreadsheet_id", wb},
                           {"folder_id", folder},
                           {"folder_name", "2026-03-10 0930 Budget"},
                           {"title", "Send the figures"},
                           {"due", "2026-04-01"},
                           {"timestamp", "00:01:00"},
                           {"notes", "Meeting: 2026-03-10 0930 Budget\nSegment: Budget\nTimestamp: 00:01:00\nContext: Budget"},
                           {"mine", true},
                           {"owner", "Ada Lovelace"}}));
  EXPECT_EQ(mine[1]["title"], "Call the bank");
  EXPECT_EQ(mine[1]["due"], "");

  Json all = phase3::collect_proposals(f, sheets, "Ada Lovelace", true);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["title"], "Book a room");
  EXPECT_EQ(all[1]["mine"], false);
  EXPECT_EQ(all[1]["timestamp"], "");

  gdrive::MeetingFolder bare{w.add_meeting("2026-03-11 Bare"), "2026-03-11 Bare", ""};
  EXPECT_TRUE(phase3::collect_proposals(bare, sheets, "Ada Lovelace", true).empty());
}

// User mode: nothing is filed; only the missing "Task ID" header is written; the snapshots and
// the ledger follow the scan; a second run scans only what was not complete and carries the
// rest over; a filtered run touches neither.
TEST(Phase3Run, UserModeProposesCarriesOverAndKeepsSnapshots) {
  PhaseWorld w;
  std::string a = w.add_meeting("2026-03-10 0930 Budget");
  std::string wb = w.add_workbook(a, mixed_actions());
  std::string b = w.add_meeting("2026-03-13 1000 Ops");
  w.add_workbook(b, {HEADERS, {"1", "", "Fix the printer", "Bob Stone", "", "", ""}});
  std::string c = w.add_meeting("2026-03-13 1500 Not analysed");

  std::ostringstream out;
  ASSERT_EQ(phase3::process_all("", out), 0) << out.str();
  std::string log = out.str();
  EXPECT_NE(log.find("Found 3 meeting folder(s)"), std::string::npos);
  EXPECT_NE(log.find("    ? Proposed: Send the figures"), std::string::npos) << log;
  EXPECT_NE(log.find("  No actions assigned to Ada Lovelace"), std::string::npos);
  EXPECT_NE(log.find("  No analysis sheet found — skipping"), std::string::npos);
  EXPECT_NE(log.find("  Complete: 2 to-do(s) proposed, 3 already filed, 0 error(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("  Review and add them from the Processing page."), std::string::npos);
  EXPECT_TRUE(w.google.tasks.tasks().empty());
  auto cells = w.google.sheets.cells(wb, "Actions");
  EXPECT_EQ(cells[0].back(), "Task ID");
  EXPECT_EQ(cells[1].size(), 7u);  // no row gained a cell

  Json mine = phase3::read_snapshot(phase3::SNAPSHOT_MINE), all = phase3::read_snapshot(phase3::SNAPSHOT_ALL);
  ASSERT_FALSE(mine.is_null());
  EXPECT_EQ(mine["proposals"].size(), 2u);
  EXPECT_EQ(all["proposals"].size(), 4u);
  EXPECT_TRUE(processed_state::is_done(a, processed_state::TASKED));
  EXPECT_TRUE(processed_state::is_done(b, processed_state::TASKED));
  EXPECT_FALSE(processed_state::is_done(c, processed_state::TASKED));

  // Second run: only the unanalysed meeting is looked at.
  size_t calls = w.sheets_calls();
  std::ostringstream again;
  ASSERT_EQ(phase3::process_all("", again), 0);
  EXPECT_NE(again.str().find("2 folder(s) unchanged since the last scan — proposals carried over without lookups"),
            std::string::npos)
      << again.str();
  EXPECT_NE(again.str().find("[1/1] 2026-03-13 1500 Not analysed"), std::string::npos);
  EXPECT_EQ(w.sheets_calls() - calls, 0u) << "a missing workbook is found through Drive";
  Json all2 = phase3::read_snapshot(phase3::SNAPSHOT_ALL);
  EXPECT_EQ(all2["proposals"], all["proposals"]);
  EXPECT_GT(all2["at"].get<double>(), all["at"].get<double>());

  // A filtered run neither rewrites the snapshots nor marks the ledger.
  processed_state::clear_all();
  std::string before = testing_support::slurp(phase3::snapshot_path(phase3::SNAPSHOT_ALL));
  std::ostringstream filtered;
  ASSERT_EQ(phase3::process_all("2026-03-13 *", filtered), 0);
  EXPECT_NE(filtered.str().find("  Filter: '2026-03-13 *'"), std::string::npos);
  EXPECT_NE(filtered.str().find("Found 2 meeting folder(s)"), std::string::npos);
  EXPECT_EQ(testing_support::slurp(phase3::snapshot_path(phase3::SNAPSHOT_ALL)), before);
  EXPECT_FALSE(processed_state::is_done(b, processed_state::TASKED));
}

// Given a run whose snapshots are not written (one folder failed), then no folder is marked
// "tasked": the mark means "its proposals are in the snapshot", and the next run scans it again.
TEST(Phase3Run, AFolderIsMarkedOnlyOnceItsProposalsAreInTheSnapshot) {
  PhaseWorld w;
  std::string a = w.add_meeting("2026-03-10 0930 Budget");
  std::string wb = w.add_workbook(a, {HEADERS, {"1", "", "Send the figures", "Ada Lovelace", "", "", ""}});
  std::string b = w.add_meeting("2026-03-13 1000 Ops");
  std::string b_wb = w.add_workbook(b, {HEADERS, {"1", "", "Fix the printer", "Bob Stone", "", "", ""}});
  std::ostringstream first;
  ASSERT_EQ(phase3::process_all("", first), 0) << first.str();

  // A new action in the budget meeting; the ledger is cleared, and the Ops workbook fails.
  w.google.sheets.set_cells(wb, "Actions", {HEADERS,
                                            {"1", "", "Send the figures", "Ada Lovelace", "", "", ""},
                                            {"2", "", "Call the bank", "Ada Lovelace", "", "", ""}});
  processed_state::clear_all();
  w.google.drive.fail_next(1, 400, "badRequest", "/v4/spreadsheets/" + b_wb);
  std::ostringstream failed;
  EXPECT_EQ(phase3::process_all("", failed), 1) << failed.str();
  EXPECT_FALSE(processed_state::is_done(a, processed_state::TASKED));

  std::ostringstream third;
  ASSERT_EQ(phase3::process_all("", third), 0) << third.str();
  std::vector<std::string> titles;
  Json mine = phase3::read_snapshot(phase3::SNAPSHOT_MINE);
  for (const Json& p : mine["proposals"]) titles.push_back(p["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Send the figures", "Call the bank"}));
}

// Service-account mode: tasks are filed through the user grant and their ids written back in
// one batch; a due date Google Tasks refuses fails that folder only.
TEST(Phase3Run, ServiceAccountModeFilesTasksAndWritesTheirIdsBack) {
  PhaseWorld w(/*user_mode=*/false);
  std::string a = w.add_meeting("2026-03-10 0930 Budget");
  std::string wb = w.add_workbook(a, mixed_actions());
  std::string bad = w.add_meeting("2026-03-11 0900 Bad date");
  std::string bad_wb = w.add_workbook(bad, {HEADERS, {"1", "", "Plan the move", "Ada Lovelace", "next week", "", ""}});

  std::ostringstream out;
  EXPECT_EQ(phase3::process_all("", out), 1) << out.str();
  std::string log = out.str();
  EXPECT_NE(log.find("    + Task: Send the figures (due 2026-04-01)"), std::string::npos) << log;
  EXPECT_NE(log.find("    + Task: Call the bank\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  ERROR: Google API error 400: Invalid value for: Invalid format: \"next weekT00:00:00.000Z\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  Complete: 2 task(s) created, 3 already existed, 1 error(s)"), std::string::npos) << log;

  auto filed = w.google.tasks.tasks();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0]["due"], "2026-04-01T00:00:00.000Z");
  EXPECT_FALSE(filed[1].contains("due"));
  auto cells = w.google.sheets.cells(wb, "Actions");
  ASSERT_EQ(cells[0][7], "Task ID");
  EXPECT_EQ(cells[1][7], filed[0]["id"]);
  EXPECT_EQ(cells[4][7], filed[1]["id"]);
  EXPECT_EQ(w.google.sheets.cells(bad_wb, "Actions")[1].size(), 7u);  // nothing written for the failed folder
  // Service-account mode keeps neither snapshots nor ledger marks.
  EXPECT_FALSE(fs::exists(phase3::snapshot_path(phase3::SNAPSHOT_ALL)));
  EXPECT_FALSE(processed_state::is_done(a, processed_state::TASKED));

  // The next run files nothing twice.
  std::ostringstream again;
  phase3::process_all("2026-03-10", again);
  EXPECT_NE(again.str().find("  Complete: 0 task(s) created, 5 already existed, 0 error(s)"), std::string::npos)
      << again.str();
  EXPECT_EQ(w.google.tasks.tasks().size(), 2u);
}

TEST(Phase3Run, ServiceAccountModeWithoutAUserGrantEndsBeforeAnyFolder) {
  PhaseWorld w(/*user_mode=*/false);
  fs::remove(w.project / "oauth_token.json");
  w.add_workbook(w.add_meeting("2026-03-10 0930 Budget"), mixed_actions());
  std::ostringstream out;
  EXPECT_EQ(phase3::process_all("", out), 1);
  EXPECT_NE(out.str().find("  ERROR: Google account not authorised yet"), std::string::npos) << out.str();
  EXPECT_EQ(w.sheets_calls(), 0u);
}

}  // namespace
