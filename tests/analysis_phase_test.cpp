#include "analysis_phase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "anthropic_client.h"
#include "base/text.h"
#include "config.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_google.h"
#include "sheets_client.h"
#include "support.h"

using namespace testing_support;
using vtt_parser::VTTEntry;

namespace {

std::string hms(int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// A transcript of `cues` cues, 10 seconds apart, alternating between two speakers.
std::string make_vtt(int cues, const std::string& subject = "the budget") {
  std::string out = "WEBVTT\n\n";
  for (int i = 0; i < cues; ++i) {
    out += std::to_string(i + 1) + "\n" + hms(5 + 10 * i) + ".250 --> " + hms(12 + 10 * i) + ".900\n" +
           (i % 2 ? "Grace Hopper: " : "Ada Lovelace: ") + "Line " + std::to_string(i + 1) + " about " + subject +
           ".\n\n";
  }
  return out;
}

// ---- plain functions ----

TEST(AnalysisParts, TranscriptIsCutBetweenTurnsWithinTheBudgetAndKeepsEveryLine) {
  std::vector<VTTEntry> turns;
  for (int i = 0; i < 40; ++i) turns.push_back({hms(10 * i), hms(10 * i + 8), i % 2 ? "Grace" : "Ada", "Point " + std::to_string(i)});
  auto parts = analysis_phase::split_transcript(turns, 300);
  ASSERT_GT(parts.size(), 3u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.text.size(), 300u);
    EXPECT_EQ(p.text.substr(0, 1), "[");  // never starts mid-line
    joined += (joined.empty() ? "" : "\n") + p.text;
  }
  EXPECT_EQ(joined, vtt_parser::to_llm_transcript(turns));
  EXPECT_EQ(parts.front().start, "00:00:00");
  EXPECT_EQ(parts.back().end, hms(398));
  EXPECT_EQ(parts[1].start > parts[0].start, true);

  // One monologue longer than the budget becomes several lines of the same speaker and time.
  std::string speech;
  for (int i = 0; i < 100; ++i) speech += "word" + std::to_string(i) + " ";
  auto long_parts = analysis_phase::split_transcript({{"00:01:00", "00:09:00", "Ada", base::trim(speech)}}, 200);
  ASSERT_GT(long_parts.size(), 1u);
  for (const auto& p : long_parts) {
    EXPECT_LE(p.text.size(), 200u);
    EXPECT_EQ(p.text.rfind("[00:01:00] Ada: word", 0), 0u) << p.text;
  }
  EXPECT_TRUE(analysis_phase::split_transcript({}, 100).empty());
}

Json segment(const std::string& title, const std::string& start, const std::string& end,
             Json attendees = Json::array({"Ada"})) {
  return {{"title", title}, {"start_time", start}, {"end_time", end}, {"summary", " Talked. "}, {"key_attendees", attendees}};
}
Json action(const std::string& due, const std::string& seg, const std::string& ts = "00:01:00") {
  return {{"timestamp", ts}, {"action", "Send it"}, {"assigned_to", "Ada"}, {"due_date", due}, {"context", ""}, {"segment_title", seg}};
}
Json record(Json segments, Json actions = Json::array(), Json decisions = Json::array()) {
  return {{"segments", segments}, {"actions", actions}, {"decisions", decisions}};
}

TEST(AnalysisCheck, AnswersThatDoNotFitAreRefusedWithTheReason) {
  const analysis_phase::CheckContext ctx{0, 600, {"Ada", "Grace Hopper"}};
  struct Case {
    const char* name;
    Json answer;
    const char* problem;
  } cases[] = {
      {"time without hours", record(Json::array({segment("A", "1:00", "00:02:00")})), "not HH:MM:SS"},
      {"minutes over 59", record(Json::array({segment("A", "00:61:00", "01:02:00")})), "not HH:MM:SS"},
      {"segments out of order",
       record(Json::array({segment("A", "00:05:00", "00:06:00"), segment("B", "00:01:00", "00:02:00")})),
       "must be in order"},
      {"end before start", record(Json::array({segment("A", "00:05:00", "00:04:00")})), "before it starts"},
      {"beyond the recording", record(Json::array({segment("A", "00:00:00", "00:30:00")})), "outside the transcript"},
      {"no segments", record(Json::array()), "no segments"},
      {"due date in words", record(Json::array({segment("A", "00:00:00", "00:09:00")}), Json::array({action("next Friday", "A")})),
       "neither YYYY-MM-DD"},
      {"impossible date", record(Json::array({segment("A", "00:00:00", "00:09:00")}), Json::array({action("2026-02-30", "A")})),
       "neither YYYY-MM-DD"},
      {"unknown segment", record(Json::array({segment("A", "00:00:00", "00:09:00")}), Json::array({action("Not specified", "Other")})),
       "not one of the segments"},
      {"action time outside", record(Json::array({segment("A", "00:00:00", "00:09:00")}), Json::array({action("Not specified", "A", "02:00:00")})),
       "outside the transcript"},
      {"missing list", Json{{"segments", Json::array({segment("A", "00:00:00", "00:09:00")})}, {"actions", Json::array()}}, "\"decisions\" is missing"},
  };
  for (auto& c : cases) {
    auto problems = analysis_phase::check_analysis(c.answer, ctx);
    ASSERT_FALSE(problems.empty()) << c.name;
    EXPECT_NE(base::join(problems, "; ").find(c.problem), std::string::npos) << c.name << ": " << base::join(problems, "; ");
  }
}

TEST(AnalysisCheck, AcceptedAnswersAreBroughtIntoTheStoredForm) {
  const analysis_phase::CheckContext ctx{65, 600, {"Ada Lovelace", "Grace Hopper"}};
  Json answer = record(
      Json::array({segment(" Budget ", "00:01:00", "00:05:30", {"ada lovelace", "Ada Lovelace", " Someone Else ", "Unknown"}),
                   segment("Hiring", "00:05:00", "00:10:30")}),
      Json::array({action("NOT SPECIFIED", "budget"), action("2024-02-29", "Hiring", "not specified")}),
      Json::array({{{"timestamp", "00:06:00"}, {"decision", "Hire two"}, {"context", "c"}, {"segment_title", "HIRING"}}}));
  ASSERT_EQ(analysis_phase::check_analysis(answer, ctx), std::vector<std::string>{});
  const Json& s = answer["segments"];
  EXPECT_EQ(s[0]["title"], "Budget");
  EXPECT_EQ(s[0]["start_time"], "00:01:05");  // clamped to the first line
  EXPECT_EQ(s[0]["end_time"], "00:05:00");    // no longer runs into the next segment
  EXPECT_EQ(s[1]["end_time"], "00:10:00");    // clamped to the last line
  EXPECT_EQ(s[0]["summary"], "Talked.");
  EXPECT_EQ(s[0]["key_attendees"], Json::array({"Ada Lovelace", "Someone Else"}));
  EXPECT_EQ(answer["actions"][0]["due_date"], "Not specified");
  EXPECT_EQ(answer["actions"][0]["segment_title"], "Budget");
  EXPECT_EQ(answer["actions"][1]["due_date"], "2024-02-29");
  EXPECT_EQ(answer["actions"][1]["timestamp"], "Not specified");
  EXPECT_EQ(answer["decisions"][0]["segment_title"], "Hiring");
}

TEST(AnalysisMerge, PartsAreJoinedInOrderAndAContinuedTopicBecomesOneSegment) {
  Json one = record(Json::array({segment("Intro", "00:00:00", "00:02:00"), segment("Budget", "00:02:00", "00:10:00", {"Ada"})}),
                    Json::array({action("Not specified", "Budget")}));
  Json two = record(Json::array({segment("budget", "00:10:00", "00:14:00", {"Grace", "Ada"}), segment("Hiring", "00:14:00", "00:20:00")}),
                    Json::array({action("Not specified", "budget")}),
                    Json::array({{{"timestamp", "00:15:00"}, {"decision", "d"}, {"context", ""}, {"segment_title", "Hiring"}}}));
  Json merged = analysis_phase::merge_parts({one, two});
  ASSERT_EQ(merged["segments"].size(), 3u);
  EXPECT_EQ(merged["segments"][1]["title"], "Budget");
  EXPECT_EQ(merged["segments"][1]["start_time"], "00:02:00");
  EXPECT_EQ(merged["segments"][1]["end_time"], "00:14:00");
  EXPECT_EQ(merged["segments"][1]["summary"], " Talked.   Talked. ");
  EXPECT_EQ(merged["segments"][1]["key_attendees"], Json::array({"Ada", "Grace"}));
  ASSERT_EQ(merged["actions"].size(), 2u);
  EXPECT_EQ(merged["actions"][1]["segment_title"], "Budget");
  EXPECT_EQ(merged["decisions"].size(), 1u);
}

// ---- the entry, run as the real executable against the fake cloud ----

// The text of the transcript block and of the instructions in a request.
std::string transcript_of(const Json& request) { return request["messages"][0]["content"][0]["text"]; }
std::string task_of(const Json& request) { return request["messages"][0]["content"][1]["text"]; }

std::vector<std::string> times_in(const std::string& text) {
  std::vector<std::string> out;
  std::regex re("\\[(\\d\\d:\\d\\d:\\d\\d)\\]");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// A sound answer for whatever transcript the request holds: two topics split at the middle line.
std::string good_answer(const Json& request) {
  auto times = times_in(transcript_of(request));
  std::string first = times.front(), mid = times[times.size() / 2], last = times.back();
  std::smatch topic;
  std::string task = task_of(request);
  std::regex_search(task, topic, std::regex("Meeting: ([^\\n]*)"));
  Json a = record(Json::array({segment("Budget review", first, mid, {"ada lovelace", "Grace Hopper"}),
                               segment("Hiring plan", mid, last, {"Grace Hopper"})}),
                  Json::array({{{"timestamp", first}, {"action", "Send the revised budget to " + topic[1].str()},
                                {"assigned_to", "Ada Lovelace"}, {"due_date", "2026-03-20"},
                                {"context", "Finance needs it before the board meeting."},
                                {"segment_title", "budget review"}}}),
                  Json::array({{{"timestamp", mid}, {"decision", "Hire two engineers"}, {"context", "Approved."},
                                {"segment_title", "Hiring plan"}}}));
  return a.dump();
}

// What the meetings list keeps of an analysis fits Drive's 124 bytes per property, cut between
// characters, on one line; without topics the first decision stands in. What is not known is
// listed without a value, so that writing it deletes what an earlier analysis left.
TEST(AnalysisListing, SummaryIsTheFirstTopicOrDecisionCutToWhatDriveKeeps) {
  Json decision = {{"decision", "  Ship on Friday "}};
  const std::string long_title = std::string(112, 'a') + "éé";  // 116 bytes; 114 fit beside the key
  using Value = std::optional<std::string>;
  struct Case {
    Json segments, decisions;
    std::optional<double> duration_s;
    Value summary, duration;
  } cases[] = {
      {Json::array({{{"title", "Budget"}}}), Json::array({decision}), 3599.9, "Budget", "3599"},
      {Json::array(), Json::array({decision}), 0.4, "Ship on Friday", "0"},
      {Json::array({{{"title", long_title}}}), Json::array(), 61, std::string(112, 'a') + "é", "61"},
      {Json::array({{{"title", "Budget\r\nand hiring"}}}), Json::array(), 61, "Budget and hiring", "61"},
      {Json::array({{{"title", "  "}}}), Json::array(), std::nullopt, std::nullopt, std::nullopt},
      {Json::array(), Json::array(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments.dump() + c.decisions.dump());
    Json record = {{"segments", c.segments}, {"actions", Json::array({Json::object(), Json::object()})},
                   {"decisions", c.decisions}};
    auto props = analysis_phase::listing_properties(record, c.duration_s);
    EXPECT_EQ(props, (std::map<std::string, Value>{{"ty_duration_s", c.duration},
                                                   {"ty_actions", "2"},
                                                   {"ty_decisions", std::to_string(c.decisions.size())},
                                                   {"ty_summary", c.summary}}));
    for (const auto& [k, v] : props) EXPECT_LE(k.size() + v.value_or("").size(), 124u) << k;
  }
}

class AnalysisPhase : public ::testing::Test {
 protected:
  fakes::FakeGoogle google;
  fakes::FakeAnthropic claude{google.cloud};
  TempDir project;
  std::string root;

  void SetUp() override {
    google.write_user_grant(project.path());
    root = google.drive.add_folder("Zoom Recordings", {"root"});
    claude.set_responder(good_answer);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    auto e = google.user_mode_env(project.path());
    e["GOOGLE_DRIVE_FOLDER_ID"] = root;
    e["ANTHROPIC_API_KEY"] = fakes::FakeAnthropic::KEY;
    e["MY_NAME"] = "Ada Lovelace";
    e["MASTER_SHEET_ID"] = "";
    e["ANALYSIS_MODEL"] = "";
    e["ANALYSIS_PART_CHARS"] = "";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  RunResult run(std::map<std::string, std::string> extra = {}) {
    return run_tessary({"--run-script", "phase2"}, env(std::move(extra)));
  }

  // A meeting folder with a transcript and a recording; returns the folder id.
  std::string add_meeting(const std::string& name, const std::string& vtt, const std::string& parent = "") {
    std::string folder = google.drive.add_folder(name, {parent.empty() ? root : parent});
    google.drive.add_file(name + ".mp4", {folder}, "video", "video/mp4");
    google.drive.add_file(name + ".vtt", {folder}, vtt, "text/vtt");
    return folder;
  }
  std::string file_named(const std::string& folder, const std::string& name) {
    for (const auto& f : google.drive.children(folder)) {
      if (f.name == name) return f.id;
    }
    return "";
  }
  std::string workbook_of(const std::string& folder) { return file_named(folder, sheets::ANALYSIS_NAME); }
  std::vector<std::vector<std::string>> tab(const std::string& id, const std::string& name) {
    return google.sheets.cells(id, name);
  }
};

TEST_F(AnalysisPhase, NewMeetingGetsItsWorkbookAndMasterLogRowsAndASecondRunAsksNothing) {
  std::string ops = google.drive.add_folder("Ops", {root}, {{"ty_category_of", root}, {"ty_keywords", "ops"}});
  std::string meeting = add_meeting("2026-03-10 0930 Ops Review", make_vtt(12), ops);
  std::string done = add_meeting("2026-03-11 1000 Planning", make_vtt(4));
  // Analysed before folders carried the meetings list's facts: they come from its workbook.
  std::string done_wb = google.sheets.add_spreadsheet(sheets::ANALYSIS_NAME, done, {"Actions", "Decisions", "Segments"});
  google.sheets.set_cells(done_wb, "Actions", {{"#", "Action"}, {"1", "Book the room"}, {"2", "Send notes"}});
  google.sheets.set_cells(done_wb, "Segments", {{"#", "Title", "Start Time", "End Time"},
                                                {"1", "Kickoff", "00:00:00", "00:12:00"},
                                                {"2", "Roadmap", "00:12:00", "00:40:30"}});
  google.drive.add_folder("2026-03-12 1400 Video only", {root});

  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Phase 2: Meeting Analysis"), std::string::npos);
  EXPECT_NE(r.out.find(std::string(50, '=')), std::string::npos);
  EXPECT_NE(r.out.find("[1/1] 2026-03-10 0930 Ops Review"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Complete: 1 analysed, 0 skipped, 0 error(s)"), std::string::npos) << r.out;

  // One streamed, structured request to the default model, holding the whole transcript.
  auto requests = claude.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], "claude-opus-4-6");
  EXPECT_EQ(requests[0]["stream"], true);
  EXPECT_EQ(requests[0]["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(requests[0]["output_config"]["format"]["schema"], analysis_phase::analysis_schema());
  EXPECT_NE(transcript_of(requests[0]).find("[00:01:55] Grace Hopper: Line 12 about the budget."), std::string::npos);
  EXPECT_FALSE(requests[0]["messages"][0]["content"][0].contains("cache_control"));  // one request: nothing to reuse
  EXPECT_NE(task_of(requests[0]).find("Date: Tuesday 2026-03-10"), std::string::npos);

  std::string wb = workbook_of(meeting);
  ASSERT_FALSE(wb.empty());
  auto sheet = google.sheets.spreadsheet(wb);
  ASSERT_EQ(sheet->sheets.size(), 3u);
  EXPECT_EQ(sheet->sheets[0].title, "Actions");
  EXPECT_EQ(sheet->sheets[1].title, "Decisions");
  EXPECT_EQ(sheet->sheets[2].title, "Segments");
  auto segments = tab(wb, "Segments");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], sheets::SEGMENTS_HEADERS);
  EXPECT_EQ(segments[1], (std::vector<std::string>{"1", "Budget review", "00:00:05", "00:01:05", "Talked.",
                                                   "Ada Lovelace, Grace Hopper"}));
  EXPECT_EQ(segments[2][2], "00:01:05");
  EXPECT_EQ(segments[2][3], "00:01:55");
  auto actions = tab(wb, "Actions");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], (std::vector<std::string>{"1", "00:00:05", "Send the revised budget to Ops Review", "Ada Lovelace",
                                                  "2026-03-20", "Finance needs it before the board meeting.",
                                                  "Budget review"}));
  EXPECT_EQ(tab(wb, "Decisions")[1][2], "Hire two engineers");
  // The meetings list's facts on the folder: the last cue ends at 00:02:02.900.
  EXPECT_EQ(google.drive.file(meeting)->appProperties,
            (std::map<std::string, std::string>{
                {"ty_duration_s", "122"}, {"ty_actions", "1"}, {"ty_decisions", "1"}, {"ty_summary", "Budget review"}}));

  // The master log was made in the root, with the Drive addresses of the recording and transcript.
  std::string log = file_named(root, "Meeting Log");
  ASSERT_FALSE(log.empty());
  auto details = tab(log, "Meeting Details");
  ASSERT_EQ(details.size(), 3u);
  std::string mp4 = file_named(meeting, "2026-03-10 0930 Ops Review.mp4");
  std::string vtt = file_named(meeting, "2026-03-10 0930 Ops Review.vtt");
  EXPECT_EQ(details[1], (std::vector<std::string>{"2026-03-10", "Budget review", "Ada Lovelace, Grace Hopper",
                                                  "https://drive.google.com/file/d/" + mp4 + "/view",
                                                  "https://drive.google.com/file/d/" + vtt + "/view"}));
  EXPECT_EQ(tab(log, "Action Log")[1], (std::vector<std::string>{"2026-03-10", "Ada Lovelace",
                                                                 "Send the revised budget to Ops Review", "new"}));
  EXPECT_EQ(tab(log, "Decision Log").size(), 2u);
  EXPECT_EQ(tab(done_wb, "Actions").size(), 3u);  // an analysed meeting is left alone
  EXPECT_EQ(google.drive.file(done)->appProperties,
            (std::map<std::string, std::string>{
                {"ty_duration_s", "2430"}, {"ty_actions", "2"}, {"ty_decisions", "0"}, {"ty_summary", "Kickoff"}}));

  // Second run: nothing to analyse, no model request.
  google.cloud.clear_requests();
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0 to analyse"), std::string::npos) << r.out;
  EXPECT_EQ(claude.requests().size(), 1u);
  EXPECT_EQ(google.cloud.count("sheets.googleapis.com"), 0u);
  EXPECT_LE(google.cloud.count("www.googleapis.com", "/drive/v3/files"), 4u);  // the survey is a few listings

  // The workbook deleted: the meeting is analysed again and its date's log rows are replaced, not doubled.
  google.drive.remove(wb);
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Earlier master log rows of this meeting removed"), std::string::npos) << r.out;
  EXPECT_EQ(tab(log, "Meeting Details").size(), 3u);
  EXPECT_EQ(tab(log, "Action Log").size(), 2u);
  EXPECT_EQ(tab(log, "Decision Log").size(), 2u);
  EXPECT_FALSE(workbook_of(meeting).empty());
}

TEST_F(AnalysisPhase, AnalysingAgainKeepsTheLogRowsOfOtherMeetingsOfThatDate) {
  std::string again = add_meeting("2026-03-10 0930 Ops Review", make_vtt(8));
  std::string other = add_meeting("2026-03-10 1400 Finance Sync", make_vtt(10));
  // A transcript with a byte that is not UTF-8 is read with the byte replaced.
  add_meeting("2026-03-11 0900 Standup", make_vtt(4) + "5\n00:01:00.000 --> 00:01:02.000\nAda Lovelace: Caf\xe9 at ten.\n");
  ASSERT_EQ(run().exit_code, 0);
  std::string log = file_named(root, "Meeting Log");
  // The person marks the other meeting's action as completed.
  auto actions = tab(log, "Action Log");
  ASSERT_EQ(actions.size(), 4u);
  for (auto& row : actions) {
    if (row[2] == "Send the revised budget to Finance Sync") row[3] = "completed";
  }
  google.sheets.set_cells(log, "Action Log", actions);

  google.drive.remove(workbook_of(again));
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[1/1] 2026-03-10 0930 Ops Review"), std::string::npos) << r.out;

  // Each meeting is in the log once; the other meeting of the date kept its rows and status.
  auto details = tab(log, "Meeting Details");
  ASSERT_EQ(details.size(), 7u);
  std::map<std::string, int> per_transcript;
  for (size_t i = 1; i < details.size(); ++i) ++per_transcript[details[i][4]];
  EXPECT_EQ(per_transcript.size(), 3u);
  for (const auto& [link, n] : per_transcript) EXPECT_EQ(n, 2) << link;
  actions = tab(log, "Action Log");
  ASSERT_EQ(actions.size(), 4u);
  std::map<std::string, std::string> status;
  for (size_t i = 1; i < actions.size(); ++i) status[actions[i][2]] = actions[i][3];
  EXPECT_EQ(status["Send the revised budget to Finance Sync"], "completed");
  EXPECT_EQ(status["Send the revised budget to Ops Review"], "new");
  EXPECT_EQ(status["Send the revised budget to Standup"], "new");
  EXPECT_EQ(tab(log, "Decision Log").size(), 4u);
  EXPECT_FALSE(workbook_of(other).empty());
  bool replaced = false;
  for (const auto& req : claude.requests()) replaced |= transcript_of(req).find("Caf\xEF\xBF\xBD at ten.") != std::string::npos;
  EXPECT_TRUE(replaced);
}

TEST_F(AnalysisPhase, AWorkbookThatCannotBeFilledGoesToTheBinAndTheNextRunAnalysesAgain) {
  std::string meeting = add_meeting("2026-03-10 0930 Review", make_vtt(6));
  std::string log = google.sheets.add_spreadsheet("Meeting Log", root);
  // The workbook is the next item Drive makes; Sheets refuses the first request about it.
  std::string next_id = "fid" + std::to_string(google.drive.files().size());
  google.drive.fail_next(1, 400, "badRequest", "/v4/spreadsheets/" + next_id);
  auto r = run({{"MASTER_SHEET_ID", log}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  ERROR: "), std::string::npos) << r.out;
  EXPECT_TRUE(workbook_of(meeting).empty());
  size_t trashed = 0;
  for (const auto& f : google.drive.files()) trashed += f.name == sheets::ANALYSIS_NAME && f.trashed;
  EXPECT_EQ(trashed, 1u);

  r = run({{"MASTER_SHEET_ID", log}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(workbook_of(meeting).empty());
  EXPECT_EQ(tab(log, "Meeting Details").size(), 3u);  // the first run's rows were replaced
  EXPECT_EQ(tab(log, "Action Log").size(), 2u);
}

TEST_F(AnalysisPhase, AQuietRunOverManyMeetingsCostsAHandfulOfListings) {
  const int meetings = 250;
  for (int i = 0; i < meetings; ++i) {
    // Analysed, with the meetings list's facts on the folder already.
    std::string folder = google.drive.add_folder("2026-01-01 " + std::to_string(1000 + i) + " Meeting", {root},
                                                 {{"ty_actions", "0"}, {"ty_decisions", "0"}});
    google.drive.add_file("t.vtt", {folder}, "WEBVTT\n", "text/vtt");
    google.sheets.add_spreadsheet(sheets::ANALYSIS_NAME, folder);
  }
  google.cloud.clear_requests();
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Found 250 meeting folder(s), 0 to analyse"), std::string::npos) << r.out;
  // Categories, meeting folders, then the contents of 20 folders per listing.
  EXPECT_EQ(google.cloud.count("www.googleapis.com", "/drive/v3/files"), 2u + (meetings + 19) / 20);
  EXPECT_EQ(google.cloud.count("sheets.googleapis.com"), 0u);
  EXPECT_TRUE(claude.requests().empty());
}

// Meetings analysed before their folders carried the meetings list's facts get them from their
// workbooks a few a run, newest first, within Sheets' read quota; one whose workbook cannot be read
// is reported and the others go on.
TEST_F(AnalysisPhase, EarlierMeetingsGetTheListsFactsAFewARunNewestFirst) {
  const size_t per_run = analysis_phase::LISTING_FILL_IN_PER_RUN;
  std::vector<std::string> folders;  // oldest first
  for (size_t i = 0; i < per_run + 2; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2026-01-%02zu 1000 Meeting", i + 1);
    folders.push_back(add_meeting(name, make_vtt(3)));
    std::string wb = google.sheets.add_spreadsheet(sheets::ANALYSIS_NAME, folders.back(), {"Actions", "Decisions", "Segments"});
    google.sheets.set_cells(wb, "Segments", {{"#", "Title", "Start Time", "End Time"}, {"1", "Topic", "0:00:00", "0:30:00"}});
    google.sheets.set_cells(wb, "Decisions", {{"#", "Decision"}, {"1", "Go"}, {"2", " "}});  // an emptied row
  }
  std::string broken = add_meeting("2026-02-01 1000 Someone else's workbook", make_vtt(3));
  google.sheets.add_spreadsheet(sheets::ANALYSIS_NAME, broken);  // no Actions tab
  const std::map<std::string, std::string> facts = {
      {"ty_duration_s", "1800"}, {"ty_actions", "0"}, {"ty_decisions", "1"}, {"ty_summary", "Topic"}};

  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::to_string(per_run) + " of " + std::to_string(per_run + 3) + " earlier meetings"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warning: no meetings list summary for 2026-02-01 1000 Someone else's workbook"),
            std::string::npos) << r.out;
  EXPECT_LE(google.cloud.count("sheets.googleapis.com"), 3 * per_run);
  EXPECT_TRUE(google.drive.file(broken)->appProperties.empty());
  for (size_t i = 0; i < folders.size(); ++i) {
    // The newest have theirs; the three oldest wait, as the broken workbook took a place.
    auto expected = i < 3 ? std::map<std::string, std::string>{} : facts;
    EXPECT_EQ(google.drive.file(folders[i])->appProperties, expected) << i;
  }

  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const auto& f : folders) EXPECT_EQ(google.drive.file(f)->appProperties, facts);
  EXPECT_TRUE(claude.requests().empty());
}

TEST_F(AnalysisPhase, AKeyAnthropicRefusesStopsTheRunAfterTheFirstMeeting) {
  add_meeting("2026-03-10 0930 Review", make_vtt(3));
  add_meeting("2026-03-11 0930 Review", make_vtt(3));
  auto r = run({{"ANTHROPIC_API_KEY", "sk-ant-revoked"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  ERROR: The Anthropic API key was rejected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the remaining 1 meeting(s) wait for a usable Anthropic API key"), std::string::npos) << r.out;
  EXPECT_EQ(google.cloud.count(fakes::FakeAnthropic::HOST), 1u);
  EXPECT_NE(r.out.find("  Complete: 0 analysed, 0 skipped, 1 error(s)"), std::string::npos) << r.out;
}

TEST_F(AnalysisPhase, AnAnswerThatDoesNotFitFailsThatMeetingOnlyAfterOneCorrection) {
  struct Case {
    const char* name;
    std::function<Json(const std::vector<std::string>& times)> answer;
    const char* problem;
  } cases[] = {
      {"bad time", [](const auto& t) { return record(Json::array({segment("A", "0:00", t.back())})); }, "is not HH:MM:SS"},
      {"out of order",
       [](const auto& t) { return record(Json::array({segment("A", t[2], t[3]), segment("B", t[0], t[1])})); },
       "segments must be in order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root = google.drive.add_folder(std::string("Zoom Recordings ") + c.name, {"root"});
    std::string bad = add_meeting("2026-04-01 0900 Broken", make_vtt(6, "faulty things"));
    std::string good = add_meeting("2026-04-02 0900 Fine", make_vtt(6));
    size_t before = claude.requests().size();
    claude.set_responder([&](const Json& req) {
      if (transcript_of(req).find("faulty things") != std::string::npos) return c.answer(times_in(transcript_of(req))).dump();
      return good_answer(req);
    });
    auto r = run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[1/2] 2026-04-01 0900 Broken\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  ERROR: Claude's analysis does not fit: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Complete: 1 analysed, 0 skipped, 1 error(s)"), std::string::npos) << r.out;
    EXPECT_TRUE(workbook_of(bad).empty());
    EXPECT_FALSE(workbook_of(good).empty());
    // The broken meeting had one corrective request telling Claude what was wrong.
    auto requests = claude.requests();
    ASSERT_EQ(requests.size() - before, 3u);
    const Json& retry = requests[before + 1];
    ASSERT_EQ(retry["messages"].size(), 3u);
    EXPECT_EQ(retry["messages"][1]["role"], "assistant");
    EXPECT_NE(retry["messages"][2]["content"].get<std::string>().find(c.problem), std::string::npos);
    // Nothing of the broken meeting reached the master log.
    std::string log = file_named(root, "Meeting Log");
    for (const auto& row : tab(log, "Meeting Details")) EXPECT_NE(row[0], "2026-04-01");
  }
}

TEST_F(AnalysisPhase, ALongTranscriptIsSentInPartsUnderTheBudgetAndMergedWithAbsoluteTimes) {
  // Each part answers one topic per half; a part opening with the previous part's last topic
  // continues it under the same title.
  claude.set_responder([](const Json& req) {
    auto times = times_in(transcript_of(req));
    std::string task = task_of(req);
    std::smatch m;
    std::string carried;
    if (std::regex_search(task, m, std::regex("ended with the segment \"([^\"]+)\""))) carried = m[1];
    std::string mid = times[times.size() / 2];
    Json segs = Json::array();
    if (!carried.empty()) segs.push_back(segment(carried, times.front(), mid));
    segs.push_back(segment("Topic from " + (carried.empty() ? times.front() : mid), carried.empty() ? times.front() : mid,
                           times.back()));
    return record(segs).dump();
  });
  std::string meeting = add_meeting("2026-05-05 1500 Long Board Meeting", make_vtt(60));
  const size_t budget = 600;
  auto r = run({{"ANALYSIS_PART_CHARS", std::to_string(budget)}, {"ANALYSIS_MODEL", "claude-sonnet-4-5"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto requests = claude.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_NE(r.out.find("analysed in " + std::to_string(requests.size()) + " parts"), std::string::npos) << r.out;
  std::string all;
  for (const auto& req : requests) {
    EXPECT_EQ(req["model"], "claude-sonnet-4-5");
    const Json& block = req["messages"][0]["content"][0];
    EXPECT_EQ(block["cache_control"]["type"], "ephemeral");
    std::string text = block["text"];
    std::string inner = text.substr(13, text.size() - 13 - 14);  // inside <transcript> … </transcript>
    EXPECT_LE(inner.size(), budget);
    all += (all.empty() ? "" : "\n") + inner;
  }
  // Every line is sent exactly once.
  for (int i = 1; i <= 60; ++i) {
    std::string line = "Line " + std::to_string(i) + " about the budget.";
    size_t at = all.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
  }

  auto segments = tab(workbook_of(meeting), "Segments");
  ASSERT_EQ(segments.size(), requests.size() + 1);  // one topic per part after merging continuations
  EXPECT_EQ(segments[1][2], "00:00:05");
  EXPECT_EQ(segments.back()[3], hms(5 + 10 * 59));
  for (size_t i = 2; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i][2], segments[i - 1][3]) << "segment " << i << " follows on";
    EXPECT_LT(segments[i - 1][2], segments[i][2]);
  }
}

TEST_F(AnalysisPhase, MissingAnthropicKeyIsAMissingPrerequisite) {
  add_meeting("2026-03-10 0930 Review", make_vtt(3));
  auto r = run({{"ANTHROPIC_API_KEY", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Missing required config: ANTHROPIC_API_KEY"), std::string::npos) << r.err;
  EXPECT_TRUE(claude.requests().empty());
  EXPECT_EQ(google.cloud.count("www.googleapis.com"), 0u);
}

// ---- the run's steps, in this process against the fake cloud ----

class AnalysisSteps : public AnalysisPhase {
 protected:
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<gdrive::GoogleDriveClient> drive;
  std::unique_ptr<sheets::SheetsClient> sheets;
  std::unique_ptr<anthropic::Client> claude_client;

  void SetUp() override {
    AnalysisPhase::SetUp();
    for (const auto& [k, v] : env()) envs.push_back(std::make_unique<ScopedEnv>(k, v));
    config::load();
    google_auth::_clear_token_cache();  // the user grant of this test's fake Google
    drive = std::make_unique<gdrive::GoogleDriveClient>(google_auth::token_source());
    sheets = std::make_unique<sheets::SheetsClient>(google_auth::token_source());
    claude_client = std::make_unique<anthropic::Client>(fakes::FakeAnthropic::KEY);
  }
  void TearDown() override {
    envs.clear();
    config::load();
    google_auth::_clear_token_cache();
  }
};

TEST_F(AnalysisSteps, TheSurveyFindsWhatToAnalyseAndTheWorkbooksByTheirLogLinks) {
  std::string fresh = add_meeting("2026-03-10 0930 Ops Review", make_vtt(4));
  google.drive.add_file("audio.m4a", {fresh}, "audio", "audio/mp4");  // the video stays the recording
  std::string done = add_meeting("2026-03-11 1000 Planning", make_vtt(4));
  std::string done_wb = google.sheets.add_spreadsheet(sheets::ANALYSIS_NAME, done, {"Actions"});
  std::string audio_only = google.drive.add_folder("2026-03-12 0900 Call", {root});
  google.drive.add_file("call.m4a", {audio_only}, "audio", "audio/mp4");
  google.drive.add_file("call.vtt", {audio_only}, make_vtt(2), "text/vtt");
  google.drive.add_folder("2026-03-13 1400 Video only", {root});

  analysis_phase::Survey s = analysis_phase::survey_meetings(*drive, root);
  EXPECT_EQ(s.folders.size(), 4u);
  ASSERT_EQ(s.todo.size(), 2u);
  EXPECT_EQ(s.todo[0].folder.id, fresh);
  EXPECT_EQ(s.todo[0].recording_id, file_named(fresh, "2026-03-10 0930 Ops Review.mp4"));
  EXPECT_EQ(s.todo[1].folder.id, audio_only);
  EXPECT_EQ(s.todo[1].recording_id, file_named(audio_only, "call.m4a"));
  EXPECT_EQ(s.by_id.at(done).workbook_id, done_wb);
  EXPECT_EQ(s.workbook_by_link, (std::map<std::string, std::string>{
                                    {analysis_phase::file_view_url(file_named(done, "2026-03-11 1000 Planning.mp4")), done_wb},
                                    {analysis_phase::file_view_url(file_named(done, "2026-03-11 1000 Planning.vtt")), done_wb}}));
}

TEST_F(AnalysisSteps, OneMeetingIsAnalysedThenFiledIntoTheLogItsWorkbookAndItsFolder) {
  std::string folder = add_meeting("2026-03-10 0930 Ops Review", make_vtt(12));
  analysis_phase::Survey s = analysis_phase::survey_meetings(*drive, root);
  ASSERT_EQ(s.todo.size(), 1u);

  double length_s = 0;
  Json record = analysis_phase::analyse_meeting(*drive, *claude_client, "claude-sonnet-4-5", s.todo[0], 250000, length_s);
  EXPECT_DOUBLE_EQ(length_s, 122);  // the last cue ends at 00:02:02.900, cut to the second
  EXPECT_EQ(record["segments"].size(), 2u);
  ASSERT_EQ(claude.requests().size(), 1u);
  EXPECT_EQ(claude.requests()[0]["model"], "claude-sonnet-4-5");
  EXPECT_TRUE(workbook_of(folder).empty());  // analysing writes nothing

  std::string master;
  analysis_phase::file_results(*drive, *sheets, root, master, s.todo[0], record, length_s, s.workbook_by_link);
  EXPECT_EQ(master, file_named(root, "Meeting Log"));
  auto details = tab(master, "Meeting Details");
  ASSERT_EQ(details.size(), 3u);  // a row per topic, under the folder's date
  EXPECT_EQ(details[1][0], "2026-03-10");
  std::string wb = workbook_of(folder);
  ASSERT_FALSE(wb.empty());
  EXPECT_EQ(tab(wb, "Segments").size(), 3u);
  EXPECT_EQ(google.drive.file(folder)->appProperties.at("ty_actions"), "1");

  // A transcript without speech is nothing to analyse, and asks the model nothing.
  std::string quiet = add_meeting("2026-03-11 0930 Quiet", "WEBVTT\n\n");
  Json none = analysis_phase::analyse_meeting(*drive, *claude_client, "claude-sonnet-4-5",
                                              analysis_phase::survey_meetings(*drive, root).by_id.at(quiet), 250000,
                                              length_s);
  EXPECT_TRUE(none.is_null());
  EXPECT_EQ(claude.requests().size(), 1u);
}

}  // namespace
