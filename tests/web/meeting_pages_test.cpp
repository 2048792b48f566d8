/*
 * Tests for the meeting pages module, in three groups. The first checks the pure pieces: time and
 * bin-target validation and the meetings list pager. The second edits a meeting's Segments tab,
 * bins clip files and starts split runs against the fake cloud. The third drives the app's routes
 * through testing_support::handle with a signed-in cookie, and one test uses a real local HTTP
 * server. The route tests share the fixture's meeting folder and workbook, and they read the fake
 * cloud's request log to prove when a page or list came from cache and when it reached Drive or
 * Sheets.
 */
#include "web/meeting_pages.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/http.h"
#include "base/text.h"
#include "pipeline_status.h"
#include "processed_state.h"
#include "runtime_paths.h"
#include "web/app.h"
#include "web/meeting_fixture.h"

using meeting_fixture::Grid;

namespace {

// The grid with trailing empty cells dropped (as Sheets itself reads it back).
Grid trimmed(Grid g) {
  // Rows are never removed, only shortened: {"1","a",""} becomes {"1","a"}, and an all-empty row
  // becomes empty.
  for (auto& row : g) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  return g;
}

// Accepted times have a one- or two-digit hour and two-digit minutes and seconds below 60. For
// example 1:02:03 gives 3600 + 120 + 3 = 3723 seconds.
TEST(SegmentTimes, ValidationStopsAtTheFirstBadChange) {
  EXPECT_TRUE(web::is_segment_time("0:12:34"));
  EXPECT_TRUE(web::is_segment_time("10:00:00"));
  EXPECT_EQ(web::segment_seconds("1:02:03"), 3723);
  for (const char* bad : {"0:99:99", "1:00", "100:00:00", "0:1:00", ":12:34", "0:12:3a", "0-12-34", ""}) {
    EXPECT_FALSE(web::is_segment_time(bad)) << bad;
  }
  // Builds a change that matches the row 0:00:00–0:01:00 and moves it to s–e.
  auto change = [](const char* s, const char* e) {
    return Json{{"match_start", "0:00:00"}, {"match_end", "0:01:00"}, {"start", s}, {"end", e}};
  };
  struct Case {
    Json changes;
    std::optional<std::string> error;
    // The number of changes left in out. Changes read before a bad one are kept: in the
    // missing-"end" case the first change is still parsed, so the count is 1.
    size_t parsed;
  } cases[] = {
      {Json(), std::nullopt, 0},
      {Json::array(), std::nullopt, 0},
      {Json::array({change("0:05:00", "0:04:59")}), "A segment must start before it ends (0:05:00 \u2013 0:04:59)", 0},
      {Json::array({change("0:05:00", "0:05:00")}), "A segment must start before it ends (0:05:00 \u2013 0:05:00)", 0},
      {Json::array({change("1:00", "0:04:59")}), "Times must look like 0:12:34", 0},
      {Json::array({change("0:00:00", "10:00:00")}), std::nullopt, 1},
      {Json::array({change("0:00:00", "0:01:00"), Json{{"match_start", "0:00:00"}, {"start", "0:00:00"}}}),
       "Malformed change", 1},
      {Json::array({Json{{"match_start", 1}, {"match_end", "x"}, {"start", "0:00:00"}, {"end", "0:01:00"}}}),
       "Malformed change", 0},
      {Json("not a list"), "Malformed change", 0},
  };
  for (const auto& c : cases) {
    std::vector<web::TimeChange> out;
    // Both the error and the partial output are checked for each case.
    EXPECT_EQ(web::parse_time_changes(c.changes, out), c.error) << c.changes.dump();
    EXPECT_EQ(out.size(), c.parsed) << c.changes.dump();
  }
}

// A target's pos must be a JSON integer from 1 to 99, so "3" and 3.5 fail, and its name must not
// be blank after trimming. One bad target, even after a good one, refuses the whole list. Null
// passes as no targets, and an object in place of an array is refused.
TEST(BinTargets, PositionsOneTo99AndNamesNonBlankOrTheWholeRequestIsRefused) {
  struct Case {
    Json targets;
    bool ok;
  } cases[] = {
      {Json(), true},
      {Json::parse(R"([{"pos": 1, "name": "Budget"}, {"pos": 99, "name": "x"}])"), true},
      {Json::parse(R"([{"pos": 1, "name": "Budget"}, {"pos": 0, "name": "Budget"}])"), false},
      {Json::parse(R"([{"pos": 100, "name": "Budget"}])"), false},
      {Json::parse(R"([{"pos": 3, "name": "   "}])"), false},
      {Json::parse(R"([{"pos": "3", "name": "Budget"}])"), false},
      {Json::parse(R"([{"pos": 3.5, "name": "Budget"}])"), false},
      {Json::parse(R"([{"name": "Budget"}])"), false},
      {Json::parse(R"({"pos": 3, "name": "Budget"})"), false},
  };
  for (const auto& c : cases) {
    std::vector<web::BinTarget> out;
    auto error = web::parse_bin_targets(c.targets, out);
    // A passing case must return no error at all, not just an empty message.
    EXPECT_EQ(!error, c.ok) << c.targets.dump();
    if (error) {
      EXPECT_EQ(*error, "Malformed target");
    }
  }
}

// ----- Against the fake cloud -----

class Editing : public meeting_fixture::MeetingCloud {
 protected:
  // The full folder name. Clip folders and file names are built from it, so apply and add_clip
  // both need it.
  std::string name = "2026-03-13 0930 Board meeting";
  std::string folder, sheet;
  std::unique_ptr<sheets::SheetsClient> sheets_client;
  std::unique_ptr<gdrive::GoogleDriveClient> drive_client;
  void SetUp() override {
    MeetingCloud::SetUp();
    folder = add_meeting(name);
    // Rows 2 and 3 have the same times, so rows must be claimed in order. Row 4's start is padded
    // with spaces to show that matching trims, and row 3 has no Final Name.
    sheet = add_workbook(folder, {{"#", "Title", "Start Time", "End Time", "Final Name"},
                                  {"1", "Intro", "0:00:00", "0:05:00", "Intro"},
                                  {"2", "Same", "0:05:00", "0:09:00", "Budget"},
                                  {"3", "Same", "0:05:00", "0:09:00", ""},
                                  {"4", "Hiring", " 0:09:00 ", "0:12:00", "Hiring"}});
    // Both clients share one constant token lambda.
    auto token = [] { return std::string("ya29.edit"); };
    sheets_client = std::make_unique<sheets::SheetsClient>(token);
    drive_client = std::make_unique<gdrive::GoogleDriveClient>(token);
  }
  Json apply(const std::vector<web::TimeChange>& changes) {
    return web::apply_time_changes(*sheets_client, *drive_client, sheet, folder, name, changes);
  }
  // Every POST or PUT to the Sheets host, whatever its path, so any write counts.
  size_t value_writes() { return cloud.count("sheets.googleapis.com", "", "POST") + cloud.count("sheets.googleapis.com", "", "PUT"); }
};

TEST_F(Editing, IdenticalRowsAreClaimedInOrderAndAThirdChangeIsMissed) {
  // The first three changes all match 0:05:00–0:09:00. Rows 2 and 3 take the first two, and the
  // third finds no unclaimed row, so it is missed. The fourth matches row 4 despite its spaces,
  // giving updated 3 and missed 1.
  Json r = apply({{"0:05:00", "0:09:00", "0:05:10", "0:09:00"},
                  {"0:05:00", "0:09:00", "0:06:00", "0:09:30"},
                  {"0:05:00", "0:09:00", "0:07:00", "0:09:40"},
                  {"0:09:00", "0:12:00", "0:09:30", "0:12:00"}});
  EXPECT_EQ(r["updated"], 3);
  EXPECT_EQ(r["missed"], 1);
  EXPECT_EQ(r["stale"], Json::array());  // no clips were cut yet
  // Grid index 0 is the header, so cells[2] is the row numbered 2, and column 2 is Start Time.
  Grid cells = sheets.cells(sheet, "Segments");
  EXPECT_EQ(cells[2][2], "0:05:10");
  EXPECT_EQ(cells[3][2], "0:06:00");
  EXPECT_EQ(cells[3][3], "0:09:30");
  EXPECT_EQ(cells[4][2], "0:09:30");  // matched on trimmed times, written as sent
  // All three row edits go out in a single values:batchUpdate call.
  EXPECT_EQ(cloud.count("sheets.googleapis.com", "/v4/spreadsheets/" + sheet + "/values:batchUpdate"), 1u);
}

TEST_F(Editing, AChangeMatchingNoRowLeavesTheSheetUntouched) {
  Grid before = sheets.cells(sheet, "Segments");
  cloud.clear_requests();
  // This change's times match no row.
  Json r = apply({{"0:01:00", "0:02:00", "0:01:30", "0:02:00"}});
  EXPECT_EQ(r, (Json{{"updated", 0}, {"missed", 1}, {"stale", Json::array()}}));
  EXPECT_EQ(sheets.cells(sheet, "Segments"), before);
  // A change that matches nothing sends no write of any kind.
  EXPECT_EQ(value_writes(), 0u);
}

TEST_F(Editing, EditedRowsWithCutClipsAreReportedByClipPositionAndNothingIsDeleted) {
  // Clip 1 has two files, clip 2 has one and clip 3 has none.
  add_clip(folder, name, 1, "Intro", true, true);
  add_clip(folder, name, 2, "Budget", false, true);
  add_clip(folder, name, 3, "Hiring", false, false);  // an empty clip folder is not outdated
  // All four changes move a row's times, so every row counts as updated.
  Json r = apply({{"0:00:00", "0:05:00", "0:00:00", "0:04:00"},
                  {"0:05:00", "0:09:00", "0:04:00", "0:09:00"},
                  {"0:05:00", "0:09:00", "0:04:00", "0:09:00"},  // the row without a Final Name
                  {"0:09:00", "0:12:00", "0:09:00", "0:13:00"}});
  EXPECT_EQ(r["updated"], 4);
  // Only clips holding files are reported, so Hiring (pos 3) is absent. files counts the files in
  // each clip folder.
  EXPECT_EQ(r["stale"], Json::parse(R"([{"pos": 1, "name": "Intro", "files": 2},
                                         {"pos": 2, "name": "Budget", "files": 1}])"));
  // Reporting stale clips never trashes anything.
  for (const auto& f : drive.files()) EXPECT_FALSE(f.trashed) << f.name;
}

TEST_F(Editing, BinningMovesOnlyThisMeetingsClipFilesToTheBin) {
  std::string intro = add_clip(folder, name, 1, "Intro", true, true);
  std::string other_name = "2026-03-14 0930 Board other";
  std::string other = add_meeting(other_name);
  std::string elsewhere = add_clip(other, other_name, 1, "Intro", true, true);
  // Only this meeting's clip 01 Intro is emptied: its mp4 and vtt make 2. Target 2 matches no clip
  // folder and adds nothing, and the other meeting's same-named clip is left alone.
  int binned = web::bin_stale_clips(*drive_client, folder, name, {{1, "Intro"}, {2, "Nothing here"}});
  EXPECT_EQ(binned, 2);
  for (const auto& f : drive.files()) {
    // A file belongs to a clip when its first parent is that clip's folder.
    bool in_intro = !f.parents.empty() && f.parents[0] == intro;
    bool in_other = !f.parents.empty() && f.parents[0] == elsewhere;
    if (in_intro) {
      EXPECT_TRUE(f.trashed) << f.name;
    }
    if (in_other) {
      EXPECT_FALSE(f.trashed) << f.name;
    }
  }
  // A meeting without a Segments folder bins nothing.
  EXPECT_EQ(web::bin_stale_clips(*drive_client, add_meeting("2026-03-15 0930 Plain"), "x", {{1, "Intro"}}), 0);
}

TEST_F(Editing, PlaceholderFinalNamesAreBlankedOnlyWhenTheyAllRepeatTheTitle) {
  std::string placeholder = sheets.add_spreadsheet("Meeting Analysis", add_meeting("2026-03-16 0930 Exec"), {"Segments"});
  // The Final Names are "Exec", blank and " Exec ". Each is blank or equals the given title once
  // trimmed, so all are treated as placeholders.
  sheets.set_cells(placeholder, "Segments", {{"#", "Title", "Final Name"}, {"1", "a", "Exec"}, {"2", "b", ""}, {"3", "c", " Exec "}});
  // The title passed is the meeting's title without the date and time prefix.
  EXPECT_TRUE(web::reset_placeholder_final_names(*sheets_client, placeholder, "Exec"));
  EXPECT_EQ(trimmed(sheets.cells(placeholder, "Segments")), (Grid{{"#", "Title", "Final Name"}, {"1", "a"}, {"2", "b"}, {"3", "c"}}));

  Grid before = sheets.cells(sheet, "Segments");  // Intro, Budget, Hiring: real names
  // Real names such as Intro mean no row is blanked, and the call reports false.
  EXPECT_FALSE(web::reset_placeholder_final_names(*sheets_client, sheet, "Board meeting"));
  EXPECT_EQ(sheets.cells(sheet, "Segments"), before);

  std::string unnamed = sheets.add_spreadsheet("Meeting Analysis", add_meeting("2026-03-17 0930 New"), {"Segments"});
  sheets.set_cells(unnamed, "Segments", {{"#", "Title"}, {"1", "a"}});
  EXPECT_FALSE(web::reset_placeholder_final_names(*sheets_client, unnamed, "New"));
  // A tab without a Final Name column returns false but still gains that header.
  EXPECT_EQ(sheets.cells(unnamed, "Segments")[0], (std::vector<std::string>{"#", "Title", "Final Name"}));
}

TEST_F(Editing, SplitRunStartsOnlyWhenNoRunIsInProgress) {
  std::vector<std::vector<std::string>> started;
  auto record = [&](const std::vector<std::string>& argv) { started.push_back(argv); };
  // A live run is known by its pid and that process's start time, as a runner records it.
  pipeline_status::write(Json{{"current", {{"pid", base::own_pid()},
                                           {"pid_start", *base::process_start_time(base::own_pid())},
                                           {"status", "running"}}},
                              {"runs", Json::array()}});
  // The recorded pid is this test process and pid_start is its real start time, so the run counts
  // as live and nothing is launched.
  EXPECT_FALSE(web::start_split_run(record));
  EXPECT_TRUE(started.empty());

  // A run whose process is gone is filed away, and a new one starts.
  pipeline_status::write(Json{{"current", {{"pid", 999999999L}, {"status", "running"}}}, {"runs", Json::array()}});
  EXPECT_TRUE(web::start_split_run(record));
  ASSERT_EQ(started.size(), 1u);
  // The launcher receives run_daily with phases 4 and 5, triggered from the dashboard.
  EXPECT_EQ(started[0], runtime_paths::entry_command("run_daily", {"--trigger", "dashboard", "--phases", "4,5"}));
  // The finished run is filed away, leaving current null.
  EXPECT_TRUE(pipeline_status::read()["current"].is_null());
}

TEST(MeetingsList, PagesAreNewestFirstAndFiltersSearchEveryMeeting) {
  // i % 3 == 0 gives 150 "Budget review" rows and even i gives 225 client rows. Team rows with
  // budget are those with i % 6 == 3, which is 75. Only m7 has a category, and it is non-ASCII.
  Json meetings = Json::array();  // in listing order: oldest first
  for (int i = 0; i < 450; ++i) {
    meetings.push_back(Json{{"folder_id", "m" + std::to_string(i)},
                            {"date", "2026-01-01"},
                            {"time", "09:30"},
                            {"title", i % 3 == 0 ? "Budget review" : "Weekly sync"},
                            {"category", i == 7 ? "\u00c9quipe Nord" : ""},
                            {"meeting_type", i % 2 == 0 ? "client" : "team"}});
  }
  struct Case {
    const char* name;
    std::string type, find;
    size_t offset;
    // matched is the count after the type and text filters. rows is the size of the page, which
    // holds at most 200.
    size_t matched, rows;
    std::string first;
    Json next;
  };
  const Case cases[] = {
      {"first page", "", "", 0, 450, 200, "m449", 200},
      {"second page", "", "", 200, 450, 200, "m249", 400},
      {"last page", "", "", 400, 450, 50, "m49", nullptr},
      {"past the end", "", "", 450, 450, 0, "", nullptr},
      {"far past the end", "", "", 99999, 450, 0, "", nullptr},
      {"by type", "client", "", 0, 225, 200, "m448", 200},
      {"by text, any case", "", "  BUDGET ", 0, 150, 150, "m447", nullptr},
      {"type and text", "team", "budget", 0, 75, 75, "m447", nullptr},
      {"non-ASCII text in another case", "", "\u00e9QUIPE", 0, 1, 1, "m7", nullptr},
      {"by date and time", "", "2026-01-01 09:30", 0, 450, 200, "m449", 200},
      {"nothing matches", "", "offsite", 0, 0, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json page = web::meetings_list_page(meetings, web::MeetingsQuery{c.type, c.find, c.offset});
    // total always counts every meeting, whatever the filters.
    EXPECT_EQ(page["total"], 450);
    EXPECT_EQ(page["matched"], c.matched);
    EXPECT_EQ(page["offset"], c.offset);
    ASSERT_EQ(page["rows"].size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(page["rows"][0]["folder_id"], c.first);
    }
    EXPECT_EQ(page["next"], c.next);
    // The JSON route writes the same page without copying it first.
    EXPECT_EQ(web::meetings_list_page_text(meetings, web::MeetingsQuery{c.type, c.find, c.offset}), page.dump());
  }
  // Following "next" from the first page gives every matching meeting once, newest first.
  Json joined = Json::array(), expected = Json::array();
  // at is JSON so it can hold either an offset or the null that ends the loop. The pages read are
  // 0 and 200, after which next is null.
  for (Json at = 0; !at.is_null();) {
    Json page = web::meetings_list_page(meetings, web::MeetingsQuery{"client", "", at.get<size_t>()});
    for (auto& m : page["rows"]) joined.push_back(m);
    at = page["next"];
  }
  // The expected result is the 225 even-numbered meetings, newest first, which proves the pages
  // neither overlap nor skip.
  for (int i = 449; i >= 0; --i) {
    if (i % 2 == 0) expected.push_back(meetings[i]);
  }
  EXPECT_EQ(joined, expected);
}

// ----- Routes, through the frame without sockets -----

class Routes : public meeting_fixture::MeetingCloud {
 protected:
  std::unique_ptr<web::App> app;
  std::vector<std::vector<std::string>> started;
  std::string name = "2026-03-13 0930 Board meeting";
  std::string folder, sheet;

  void SetUp() override {
    MeetingCloud::SetUp();
    folder = add_meeting(name);
    // Both Final Names repeat the meeting's title, so they are placeholders. The action text
    // carries HTML tags to test escaping.
    sheet = add_workbook(folder, {{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees", "Final Name"},
                                  {"1", "Intro", "0:00:00", "0:05:00", "Hi", "Ann", "Board meeting"},
                                  {"2", "Money", "0:05:00", "0:09:00", "", "Ann", "Board meeting"}},
                         {{"#", "Action", "Assigned To", "Due Date"}, {"1", "Send <b>report</b>", "Ann", "Friday"}},
                         {{"#", "Decision"}, {"1", "Cut costs"}});
    web::AppCollaborators parts;
    // Records argv in place of launching, so tests can see whether a run would have started.
    parts.start_detached = [this](const std::vector<std::string>& argv) { started.push_back(argv); };
    app = testing_support::test_app(std::move(parts));
  }
  std::string cookie_for(const std::string& email) { return testing_support::sign_in(*app, email, ""); }
  // Splits the target at the first '?' and form-decodes the query. A body is sent only for a
  // non-null Json.
  web::Response call(const std::string& method, const std::string& target, const Json& body = nullptr,
                     const std::string& cookie = "") {
    web::Request req;
    req.method = method;
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.query = base::form_decode(target.substr(target.find('?') + 1));
    if (!body.is_null()) req.body = body.dump();
    web::Response res = testing_support::handle(*app, std::move(req), cookie);
    // A kept page has no body of its own; the kept text is what would go out.
    if (res.kept) res.body = *res.kept->text();  // a kept page, as the server sends it
    return res;
  }
  static Json json_of(const web::Response& res) { return Json::parse(res.body); }
};

TEST_F(Routes, SplitTickboxRecordsResetsNamesAndStartsARunUnlessOneIsGoing) {
  std::string ann = cookie_for("ann@x.com");
  // Split is marked done and a live run is recorded, so the tick must clear the mark but must not
  // launch.
  processed_state::mark_done(folder, processed_state::SPLIT);
  pipeline_status::write(Json{{"current", {{"pid", base::own_pid()},
                                           {"pid_start", *base::process_start_time(base::own_pid())}}},
                              {"runs", Json::array()}});
  // The number 1 counts as on.
  auto res = call("POST", "/api/meetings/" + folder + "/split-flag", {{"on", 1}}, ann);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json_of(res), (Json{{"ok", true}, {"on", true}, {"run_started", false}}));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(config::split_override(folder), std::optional<bool>(true));
  // Ticking clears the SPLIT done mark.
  EXPECT_FALSE(processed_state::is_done(folder, processed_state::SPLIT));
  Grid rows = trimmed(sheets.cells(sheet, "Segments"));
  // Seven columns become six once the blanked Final Name is trimmed.
  EXPECT_EQ(rows[1].size(), 6u);  // the placeholder names were blanked
  EXPECT_EQ(rows[2].size(), 6u);

  pipeline_status::write(Json{{"current", nullptr}, {"runs", Json::array()}});
  EXPECT_EQ(json_of(call("POST", "/api/meetings/" + folder + "/split-flag", {{"on", false}}, ann)),
            (Json{{"ok", true}, {"on", false}, {"run_started", false}}));
  // With no current run, unticking still launches nothing.
  EXPECT_TRUE(started.empty());  // unticking never starts a run
  EXPECT_EQ(config::split_override(folder), std::optional<bool>(false));
  // The string "yes" also counts as on, and now that no run is going, one starts.
  EXPECT_EQ(json_of(call("POST", "/api/meetings/" + folder + "/split-flag", {{"on", "yes"}}, ann))["run_started"], true);
  EXPECT_EQ(started.size(), 1u);
  // An unknown folder id gives 404.
  EXPECT_EQ(call("POST", "/api/meetings/nope/split-flag", {{"on", true}}, ann).status, 404);
}

TEST_F(Routes, TimeEditsValidateLookUpApplyAndEmptyTheCache) {
  std::string ann = cookie_for("ann@x.com");
  std::string url = "/api/meetings/" + folder + "/segments/times";
  auto bad = call("POST", url, {{"changes", {{{"match_start", "0:00:00"}, {"match_end", "0:05:00"},
                                              {"start", "0:05:00"}, {"end", "0:04:59"}}}}}, ann);
  // Validation fails before any lookup, with the status 400 and the message from
  // parse_time_changes.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json_of(bad)["error"], "A segment must start before it ends (0:05:00 \u2013 0:04:59)");
  cloud.clear_requests();
  // Null changes reply with updated 0 and skip both the meeting lookup and the Sheets write.
  EXPECT_EQ(json_of(call("POST", url, {{"changes", nullptr}}, ann)), (Json{{"ok", true}, {"updated", 0}}));
  EXPECT_EQ(cloud.requests().size(), 0u);  // no lookup at all

  // The page was viewed (cached), then times were corrected.
  EXPECT_EQ(call("GET", "/meetings/" + folder, nullptr, ann).status, 200);
  // NAMED is marked done so the test can show that saving times clears it.
  processed_state::mark_done(folder, processed_state::NAMED);
  auto ok = call("POST", url, {{"changes", {{{"match_start", "0:05:00"}, {"match_end", "0:09:00"},
                                             {"start", "0:05:30"}, {"end", "0:09:00"}}}}}, ann);
  EXPECT_EQ(json_of(ok), (Json{{"ok", true}, {"updated", 1}, {"missed", 0}, {"stale", Json::array()}}));
  EXPECT_FALSE(processed_state::is_done(folder, processed_state::NAMED));
  // The next view shows the new time, so the cached page was dropped when the times were saved.
  EXPECT_NE(call("GET", "/meetings/" + folder, nullptr, ann).body.find("value=\"0:05:30\""), std::string::npos);

  std::string bare = add_meeting("2026-03-14 0930 Not analysed");
  auto none = call("POST", "/api/meetings/" + bare + "/segments/times",
                   {{"changes", {{{"match_start", "0:05:00"}, {"match_end", "0:09:00"}, {"start", "0:05:30"}, {"end", "0:09:00"}}}}},
                   ann);
  // A folder with no workbook is reported as not found.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json_of(none), (Json{{"ok", false}, {"error", "Meeting not found"}}));

  // Bin targets are validated too: pos 0 is refused with the same message as parse_bin_targets.
  EXPECT_EQ(json_of(call("POST", "/api/meetings/" + folder + "/segments/bin-stale",
                         {{"segments", {{{"pos", 0}, {"name", "Intro"}}}}}, ann)),
            (Json{{"ok", false}, {"error", "Malformed target"}}));
  // With no segments key, nothing is binned and the request still succeeds.
  EXPECT_EQ(json_of(call("POST", "/api/meetings/" + folder + "/segments/bin-stale", Json::object(), ann)),
            (Json{{"ok", true}, {"binned", 0}}));
}

TEST_F(Routes, ShareableTextTopicsAndMissingMeetings) {
  std::string ann = cookie_for("ann@x.com");
  auto whole = call("POST", "/api/summary/preview", {{"folder_id", folder}}, ann);
  // The whole-meeting text starts with the bolded Final Name and the date after an em dash.
  EXPECT_EQ(json_of(whole)["text"].get<std::string>().rfind("*Board meeting* \u2014 2026-03-13\n", 0), 0u);
  auto topic = call("POST", "/api/summary/preview", {{"folder_id", folder}, {"segment_index", 1}}, ann);
  // A topic is headed by its Final Name, not its Title "Money", followed by its times and
  // attendees.
  EXPECT_EQ(json_of(topic)["text"], "*Board meeting* \u2014 2026-03-13\n*Topic: Board meeting*  (0:05:00 \u2013 0:09:00)\n_Attendees: Ann_");
  // There are only indices 0 and 1, so both 2 and -1 are out of range.
  for (int index : {2, -1}) {
    auto res = call("POST", "/api/summary/preview", {{"folder_id", folder}, {"segment_index", index}}, ann);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(json_of(res)["error"], "Topic not found");
  }
  EXPECT_EQ(json_of(call("POST", "/api/summary/preview", {{"folder_id", "nope"}}, ann))["error"], "Meeting not found");
  auto text = call("GET", "/api/summary-text/nope", nullptr, ann);
  EXPECT_EQ(text.status, 404);
  // The text route for an unknown meeting returns 404 with an empty text rather than an error
  // field.
  EXPECT_EQ(json_of(text), (Json{{"text", ""}}));
  EXPECT_EQ(json_of(call("GET", "/api/summary-text/" + folder, nullptr, ann))["text"], json_of(whole)["text"]);
  // An address the person cannot open says so, with the way to the list.
  auto page = call("GET", "/meetings/nope", nullptr, ann);
  EXPECT_EQ(page.status, 404);
  // The HTML 404 page explains itself and links back to the list.
  EXPECT_NE(page.body.find("That meeting was not found or is not shared with you"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/meetings\""), std::string::npos);
  // Cell text is escaped on the page.
  std::string html = call("GET", "/meetings/" + folder, nullptr, ann).body;
  // Tags in cells arrive as entities, and the raw tag is nowhere on the page.
  EXPECT_NE(html.find("Send &lt;b&gt;report&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>report</b>"), std::string::npos);
}

TEST_F(Routes, CacheInvalidationIsForAdministratorsOnlyAndReloadsRoles) {
  auto refused = call("POST", "/api/cache/invalidate", nullptr, cookie_for("ann@x.com"));
  // A staff user is refused before anything is invalidated.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json_of(refused), (Json{{"ok", false}, {"error", "Admin only"}}));

  std::string boss = cookie_for("boss@x.com");
  std::string secret = add_meeting("2026-03-20 0900 Secret plans");
  // Under the original roles, the secret meeting is hidden from the staff user as a 404.
  EXPECT_EQ(call("GET", "/meetings/" + secret, nullptr, cookie_for("ann@x.com")).status, 404);
  // The rewritten roles file drops the secret restriction.
  project.write("roles.json", R"({"users": {"boss@x.com": ["admin"]}, "meeting_access": {}})");
  auto ok = call("POST", "/api/cache/invalidate", nullptr, boss);
  EXPECT_EQ(json_of(ok), (Json{{"ok", true}}));
  // Invalidating rereads roles.json, so the same staff request now succeeds.
  EXPECT_EQ(call("GET", "/meetings/" + secret, nullptr, cookie_for("ann@x.com")).status, 200);
}

TEST_F(Routes, MeetingsPageSaysWhatToDoWhenTheFolderIsUnsetMissingOrUnreachable) {
  web::User ann{"ann@x.com", "Ann", "", std::nullopt};
  // The fixture's root holds one meeting, and the folder is both present and reachable.
  Json ctx = web::meetings_page_context(*app, ann);
  EXPECT_EQ(ctx["meetings"].size(), 1u);
  EXPECT_EQ(ctx["folder_missing"], false);
  EXPECT_EQ(ctx["not_connected"], "");

  // The next Drive request fails with 403. The cache is invalidated so the context must ask Drive
  // again.
  drive.fail_next(1, 403, "insufficientPermissions");
  app->reader().invalidate();
  ctx = web::meetings_page_context(*app, ann);
  EXPECT_TRUE(ctx["meetings"].empty());
  // The 403 status appears in the not-connected message.
  EXPECT_NE(ctx["not_connected"].get<std::string>().find("403"), std::string::npos);

  // With the root folder gone, the context flags folder_missing and the page explains it.
  drive.remove(root);
  ctx = web::meetings_page_context(*app, ann);
  EXPECT_EQ(ctx["folder_missing"], true);
  std::string html = call("GET", "/meetings", nullptr, cookie_for("ann@x.com")).body;
  EXPECT_NE(html.find("Your meetings folder is no longer in Google Drive"), std::string::npos);

  set("ZOOM_APP_MODE", "local");
  set("GOOGLE_DRIVE_FOLDER_ID", "");
  // These overrides only apply after this reload, and TearDown restores the earlier values.
  config::load();
  cloud.clear_requests();
  ctx = web::meetings_page_context(*app, ann);  // no meetings folder, neither theirs nor configured
  EXPECT_EQ(ctx["folder_unset"], true);
  EXPECT_EQ(ctx["types"], Json::array());
  // Without a folder, no meetings and no types are listed, and no request is sent.
  EXPECT_EQ(cloud.requests().size(), 0u);
}

// Each row says what happened in the meeting from the folder listing alone: the analysis's
// facts kept on the folder, or "Analysis pending" for a folder without them.
TEST_F(Routes, MeetingsListRowsSayWhatHappenedFromTheFolderListingAlone) {
  // The summary is already cut by the analysis, and the list shows it unchanged, non-ASCII ending
  // included.
  const std::string long_summary = "Preisverhandlung " + std::string(90, 'x') + "ü";  // as cut by the analysis
  struct Case {
    std::string name;
    std::map<std::string, std::string> props;
    std::string summary, facts;
    bool analysed;
  } cases[] = {
      {"2026-03-14 1000 Weekly sync",
       {{"ty_duration_s", "2729"}, {"ty_actions", "3"}, {"ty_decisions", "1"}, {"ty_summary", "Hiring plan"}},
       "Hiring plan", "45 min · 3 actions · 1 decision", true},
      {"2026-03-15 1000 Long review",
       {{"ty_duration_s", "4520"}, {"ty_actions", "0"}, {"ty_decisions", "2"}, {"ty_summary", long_summary}},
       long_summary, "1 h 15 min · 0 actions · 2 decisions", true},
      {"2026-03-16 1000 Quick call", {{"ty_duration_s", "20"}, {"ty_actions", "1"}, {"ty_decisions", "0"}},
       "", "under 1 min · 1 action · 0 decisions", true},
      {"2026-03-17 1000 Fresh upload", {}, "", "Analysis pending", false},
      {"2026-03-18 1000 Odd values", {{"ty_actions", "many"}, {"ty_decisions", "2"}}, "", "Analysis pending", false},
  };
  for (const auto& c : cases) drive.add_folder(c.name, {root}, c.props);
  std::string cookie = cookie_for("ann@x.com");
  // The first view fills the cache, so the requests cleared next are the only ones that count.
  call("GET", "/meetings", nullptr, cookie);  // fills the cache
  cloud.clear_requests();
  std::string html = call("GET", "/meetings", nullptr, cookie).body;
  Json page = json_of(call("GET", "/api/meeting-list?offset=0", nullptr, cookie));
  EXPECT_EQ(cloud.requests().size(), 0u);  // a warm cache asks nothing, whatever the rows show

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json* row = nullptr;
    for (const Json& r : page["rows"]) {
      if (r["folder_name"] == c.name) row = &r;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["summary"], c.summary);
    EXPECT_EQ((*row)["facts"], c.facts);
    EXPECT_EQ((*row)["analysed"], c.analysed);
    // A pending row's facts span gets an extra " pending" class.
    EXPECT_NE(html.find("<span class=\"row-facts" + std::string(c.analysed ? "" : " pending") + "\">" + c.facts +
                        "</span>"),
              std::string::npos);
    EXPECT_NE(html.find("<span class=\"row-summary\">" + c.summary + "</span>"), std::string::npos);
  }
  // The find box searches what the rows show.
  Json pending = json_of(call("GET", "/api/meeting-list?find=analysis%20pending", nullptr, cookie));
  // Three rows are pending: the two cases without facts and the fixture's meeting.
  EXPECT_EQ(pending["matched"], 3);  // the two above and the fixture's meeting, whose folder has no facts
  EXPECT_EQ(json_of(call("GET", "/api/meeting-list?find=hiring", nullptr, cookie))["matched"], 1);
}

// A list longer than a page arrives with the newest meetings before every meeting is listed: the
// count and the older meetings' types follow from the list route, which, like later pages and
// Find, sees every meeting; once listed, the page is kept with the whole count.
TEST_F(Routes, MeetingsPageShowsTheNewestBeforeEveryMeetingIsListed) {
  // Each 28 consecutive values of d share a month, and every 336 share a year, so a higher d
  // always sorts later. Sync 399 is the newest sync, and the fixture's meeting is newer still.
  for (int d = 0; d < 400; ++d) {
    char name[48];
    std::snprintf(name, sizeof name, "%d-%02d-%02d 1000 Sync %d", 2024 + d / 336, 1 + d / 28 % 12, 1 + d % 28, d);
    add_meeting(name);
  }
  add_meeting("2023-06-01 0900 Secret offsite");  // the oldest, and the only one of its type
  std::string boss = cookie_for("boss@x.com");
  cloud.clear_requests();
  std::string html = call("GET", "/meetings", nullptr, boss).body;
  // Only the first 200 rows are built at first, so the count reads "200+" and the total is left
  // pending.
  EXPECT_NE(html.find(">200+ meetings</p>"), std::string::npos);
  EXPECT_NE(html.find("data-total=\"pending\""), std::string::npos);
  size_t rows = 0;
  for (size_t at = html.find("<tr data-type="); at != std::string::npos; at = html.find("<tr data-type=", at + 1)) ++rows;
  // Counts table rows by their opening tag.
  EXPECT_EQ(rows, 200u);
  EXPECT_LT(html.find(">Board meeting</a>"), html.find(">Sync 399</a>"));  // newest first
  // The first page holds the fixture's meeting plus Sync 399 down to Sync 201.
  EXPECT_NE(html.find(">Sync 201</a>"), std::string::npos);
  EXPECT_EQ(html.find(">Sync 200</a>"), std::string::npos);  // the 201st is not on the page
  // The secret type belongs only to the oldest meeting, which is not yet on the page, so its
  // option is missing.
  EXPECT_EQ(html.find("<option value=\"secret\">"), std::string::npos);

  // limit=0 with types=1 asks only for the count and the types of all 402 meetings: 400 syncs, the
  // fixture's meeting and the offsite.
  Json count = json_of(call("GET", "/api/meeting-list?offset=0&limit=0&types=1", nullptr, boss));
  EXPECT_EQ(count["total"], 402);
  EXPECT_TRUE(count["rows"].empty());
  EXPECT_TRUE(count["next"].is_null());
  EXPECT_EQ(count["types"], (Json{"general", "secret"}));
  Json later = json_of(call("GET", "/api/meeting-list?offset=200", nullptr, boss));
  ASSERT_EQ(later["rows"].size(), 200u);
  // Index 0 is the fixture's meeting and index k ≥ 1 is Sync (400 − k), so offset 200 starts at
  // Sync 200.
  EXPECT_EQ(later["rows"][0]["title"], "Sync 200");
  Json last = json_of(call("GET", "/api/meeting-list?offset=400", nullptr, boss));
  ASSERT_EQ(last["rows"].size(), 2u);
  // Offset 400 holds the last two: Sync 0, then the oldest, Secret offsite.
  EXPECT_EQ(last["rows"][1]["title"], "Secret offsite");
  Json found = json_of(call("GET", "/api/meeting-list?find=offsite", nullptr, boss));
  EXPECT_EQ(found["matched"], 1);
  // A non-numeric limit does not cause an error, and the type filter still finds the one secret
  // meeting.
  EXPECT_EQ(json_of(call("GET", "/api/meeting-list?type=secret&limit=abc", nullptr, boss))["rows"].size(), 1u);

  size_t listed = cloud.count("www.googleapis.com");
  html = call("GET", "/meetings", nullptr, boss).body;
  // Once the whole list has been read, the page comes from cache and shows the full count and
  // every type.
  EXPECT_EQ(cloud.count("www.googleapis.com"), listed);  // kept with the whole list now
  EXPECT_NE(html.find(">402 meetings</p>"), std::string::npos);
  EXPECT_NE(html.find("data-total=\"402\""), std::string::npos);
  EXPECT_NE(html.find("<option value=\"secret\">"), std::string::npos);
}

// ----- Through real HTTP -----

// A meeting that is not split files every topic under its own title; the page heads each topic
// with what the analysis called it instead.
TEST_F(Routes, TopicsFiledUnderTheMeetingsPlaceholderAreHeadedByTheirTitles) {
  // Rows 1 and 2 carry the placeholder Final Name. Row 2 also has an empty Title.
  sheets.set_cells(sheet, "Segments", {{"#", "Title", "Start Time", "End Time", "Key Attendees", "Final Name"},
                                       {"1", "Intro", "0:00:00", "0:05:00", "Ann", "0930 Board meeting"},
                                       {"2", "", "0:05:00", "0:09:00", "Ann", "0930 Board meeting"},
                                       {"3", "Money", "0:09:00", "0:12:00", "Ann", "Budget talk"}});
  std::string page = call("GET", "/meetings/" + folder, nullptr, cookie_for("ann@x.com")).body;
  EXPECT_NE(page.find("<span class=\"seg-num\">1</span> Intro</h3>"), std::string::npos) << page;
  // With no Title, the heading falls back to the Final Name.
  EXPECT_NE(page.find("<span class=\"seg-num\">2</span> 0930 Board meeting</h3>"), std::string::npos);  // no title
  EXPECT_NE(page.find("<span class=\"seg-num\">3</span> Budget talk</h3>"), std::string::npos);
  // A real Final Name heads the topic, and the Title is shown underneath as what it was analysed
  // as.
  EXPECT_NE(page.find("Analysed as: Money"), std::string::npos);
  EXPECT_EQ(page.find("Analysed as: Intro"), std::string::npos);
}

// Given an administrator who asked for a split meeting's clip links first, then a person who
// sees only some of its topics gets the links of her own topics, each found under the number
// Phase 5 filed its clip by (counted over the whole sheet, a placeholder row not counted).
TEST_F(Routes, ClipLinksFollowEachPersonsTopicsAndTheClipNumbering) {
  // Clips are numbered over the whole sheet, skipping the placeholder row b: Budget is 1, Hiring 2
  // and Offsite 3.
  sheets.set_cells(sheet, "Segments", {{"#", "Title", "Start Time", "End Time", "Key Attendees", "Final Name"},
                                       {"1", "a", "0:00:00", "0:05:00", "Boss", "Budget"},
                                       {"2", "b", "0:05:00", "0:06:00", "Boss", "0930 Board meeting"},
                                       {"3", "c", "0:06:00", "0:09:00", "Ann", "Hiring"},
                                       {"4", "d", "0:09:00", "0:12:00", "Ann, Boss", "Offsite"}});
  // Returns the Drive view link of the clip's mp4, or null when it has none.
  auto video_of = [&](const std::string& clip) {
    for (const auto& f : drive.children(clip)) {
      if (f.name.ends_with(".mp4")) return Json("https://drive.google.com/file/d/" + f.id + "/view");
    }
    return Json(nullptr);
  };
  Json budget = video_of(add_clip(folder, name, 1, "Budget", true, false));
  Json hiring = video_of(add_clip(folder, name, 2, "Hiring", true, false));
  Json offsite = video_of(add_clip(folder, name, 3, "Offsite", true, false));
  auto links_for = [&](const std::string& email) {
    Json out = Json::array();
    Json answer = json_of(call("GET", "/api/meetings/" + folder + "/segment-links", nullptr, cookie_for(email)));
    for (const Json& l : answer["links"]) {
      out.push_back(Json::array({l["segment_index"], l["video_url"]}));
    }
    return out;
  };
  // The admin sees all four topics. The placeholder row at index 1 has no clip, so its link is
  // null.
  EXPECT_EQ(links_for("boss@x.com"), (Json{{0, budget}, {1, nullptr}, {2, hiring}, {3, offsite}}));
  // The staff user sees only c and d, renumbered 0 and 1, but they still get clips 2 and 3 from
  // the whole-sheet count.
  EXPECT_EQ(links_for("ann@x.com"), (Json{{0, hiring}, {1, offsite}}));
}

// A meeting page is built once and kept with the cached detail: served again as the very same
// bytes without Drive or Sheets, and built afresh when segment times are saved, the split
// tickbox is changed or the roles are reloaded.
TEST_F(Routes, KeptMeetingPageIsBuiltAgainOnlyWhenWhatItShowsChanges) {
  std::string ann = cookie_for("ann@x.com");
  std::string page = "/meetings/" + folder;
  // kept is compared by identity, so "same" means the very same kept object.
  auto kept = call("GET", page, nullptr, ann).kept;
  ASSERT_TRUE(kept);
  auto same = [&](const char* when) {
    cloud.clear_requests();
    auto again = call("GET", page, nullptr, ann);
    EXPECT_EQ(again.kept, kept) << when;
    EXPECT_EQ(cloud.requests().size(), 0u) << when;
  };
  // After each change, the page must be a new object showing the change, and then stay stable
  // again.
  auto rebuilt = [&](const char* when, const std::string& shows) {
    auto fresh = call("GET", page, nullptr, ann);
    EXPECT_NE(fresh.kept, kept) << when;
    EXPECT_NE(fresh.body.find(shows), std::string::npos) << when;
    kept = fresh.kept;
    same(when);
  };
  same("unchanged");

  call("POST", "/api/meetings/" + folder + "/segments/times",
       {{"changes", {{{"match_start", "0:05:00"}, {"match_end", "0:09:00"}, {"start", "0:05:30"}, {"end", "0:09:00"}}}}},
       ann);
  rebuilt("segment times saved", "value=\"0:05:30\"");

  // Before it is cleared, the split tickbox is rendered checked.
  EXPECT_NE(kept->text()->find("id=\"split-flag\" checked"), std::string::npos);
  call("POST", "/api/meetings/" + folder + "/split-flag", {{"on", false}}, ann);
  rebuilt("split tickbox cleared", "data-split=\"\"");

  // Ann may now see only the topics that name her: the reload alone must not serve the old page.
  project.write("roles.json", R"({"users": {"ann@x.com": {"display_name": "Ann", "roles": ["staff"]}},
                                  "_locked_down": false})");
  // A roles reload alone, with no other edit, must still replace the kept page.
  app->roles().reload();
  rebuilt("roles reloaded", "Intro");

  // Another person's page is their own.
  EXPECT_NE(call("GET", page, nullptr, cookie_for("boss@x.com")).kept, kept);
}

TEST_F(Routes, PagesAndClipLinksOverHttp) {
  add_clip(folder, name, 1, "Board meeting", true, false);
  web::HttpServer server(app->handler());
  // Port 0 lets the operating system choose a free port, read back through server.port().
  ASSERT_TRUE(server.start_background("127.0.0.1", 0));
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string cookie = cookie_for("ann@x.com");
  auto list = base::http_get(base + "/meetings", {{"Cookie", cookie}});
  EXPECT_EQ(list.status, 200);
  // The list page forbids caching with no-store.
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  EXPECT_NE(list.body.find("href=\"/meetings/" + folder + "\""), std::string::npos);
  auto page = base::http_get(base + "/meetings/" + folder, {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"split-flag\" checked"), std::string::npos);
  auto links = base::http_get(base + "/api/meetings/" + folder + "/segment-links", {{"Cookie", cookie}});
  Json j = Json::parse(links.body);
  EXPECT_EQ(j["ok"], true);
  // Clip 1 has only an mp4, so the first link has a video URL and a null transcript.
  ASSERT_EQ(j["links"].size(), 2u);
  EXPECT_TRUE(j["links"][0]["video_url"].is_string());
  EXPECT_TRUE(j["links"][0]["transcript_url"].is_null());
  EXPECT_EQ(base::http_get(base + "/api/meetings/nope/segment-links", {{"Cookie", cookie}}).status, 404);
  server.stop();
}

}  // namespace
