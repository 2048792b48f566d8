#include "phase4.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "phase_world.h"
#include "processed_state.h"

using phase_world::Grid;
using phase_world::PhaseWorld;

namespace {

TEST(Phase4Names, TitlesFromFolderNames) {
  std::pair<const char*, const char*> cases[] = {
      {"2026-03-13 0930 Board Review", "0930 Board Review"},
      {"2026-03-13 Board Review", "Board Review"},
      {"2026-03-13   Board Review  ", "Board Review"},
      {"Board Review", "Board Review"},
      {"Board 2026-03-13 Review", "Board 2026-03-13 Review"},
      {"2026-03-13", "2026-03-13"},          // no space: the whole name
      {"2026_03_13 Review", "2026_03_13 Review"},  // no "-" as fifth character
  };
  for (const auto& [folder, title] : cases) EXPECT_EQ(phase4::_meeting_title_from_folder(folder), title) << folder;
}

TEST(Phase4Names, SafeFileNames) {
  std::string sixty_five(65, 'x');
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "é";
  std::pair<std::string, std::string> cases[] = {
      {"Budget: Q2/Q3 \"review\"", "Budget Q2Q3 review"},
      {"  a \t\n b  ", "a b"},
      {"a / b", "a b"},
      {"<>|*?\\", ""},
      {sixty_five, std::string(60, 'x')},
      {accents, accents.substr(0, 120)},  // 60 characters, never half of one
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(phase4::_safe_filename(in), out) << in;
  EXPECT_EQ(phase4::_safe_filename("abcdef", 3), "abc");
  EXPECT_EQ(phase4::placeholder_for("2026-03-13 0930 Board: Review"), "0930 Board Review");
}

TEST(Phase4Names, AnswersArePlainOrFencedJson) {
  using V = std::vector<std::string>;
  EXPECT_EQ(phase4::_parse_names_answer(R"({"names": ["A", "B"]})"), V({"A", "B"}));
  EXPECT_EQ(phase4::_parse_names_answer("```json\n{\"names\": [\"A\"]}\n```\nThat is all."), V({"A"}));
  EXPECT_EQ(phase4::_parse_names_answer("```\n[\"A\", \"B\"]\n```"), V({"A", "B"}));
  EXPECT_EQ(phase4::_parse_names_answer("  [\"A\", 3]  "), V({"A", ""}));
  EXPECT_THROW(phase4::_parse_names_answer("Here are the names: Budget, HR"), std::runtime_error);
  EXPECT_THROW(phase4::_parse_names_answer(R"({"titles": ["A"]})"), std::runtime_error);
}

const std::vector<std::string> SEG_HEADERS = {"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees"};

Grid segments(int n, const std::vector<std::string>& final_names = {}) {
  Grid g{SEG_HEADERS};
  if (!final_names.empty()) g[0].push_back("Final Name");
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row{std::to_string(i + 1), "Topic " + std::to_string(i + 1),
                                 "00:0" + std::to_string(i) + ":00", "00:0" + std::to_string(i + 1) + ":00",
                                 "Summary " + std::to_string(i + 1), "Ada, Bob"};
    if (!final_names.empty()) row.push_back(final_names[static_cast<size_t>(i)]);
    g.push_back(row);
  }
  return g;
}

std::vector<std::string> column(const std::vector<std::vector<std::string>>& cells, size_t col) {
  std::vector<std::string> out;
  for (size_t r = 1; r < cells.size(); ++r) out.push_back(col < cells[r].size() ? cells[r][col] : "");
  return out;
}

// A regular meeting gets its placeholder in one batch; in a split meeting only the unnamed and
// placeholder rows go to Claude (structured output); the marks follow; a second run asks
// nothing of Sheets or Claude.
TEST(Phase4Run, NamesRegularAndSplitMeetingsThenRestsOnTheLedger) {
  PhaseWorld w;
  std::string regular = w.add_meeting("2026-03-12 0900 Weekly sync");
  std::string reg_wb = w.add_workbook(regular, {}, segments(3));
  std::string exec = w.add_meeting("2026-03-13 0930 Exec meeting");
  std::string exec_wb = w.add_workbook(
      exec, {}, segments(5, {"Budget Review", "0930 Exec meeting", "HR Policy", "0930 Exec meeting", ""}));
  processed_state::mark_done(exec, processed_state::SPLIT);
  w.claude.set_responder([](const Json&) { return R"({"names": ["Hiring: Plan/Q2", "Office Move", "Wrap-up"]})"; });

  std::ostringstream out;
  ASSERT_EQ(phase4::process_all("", out), 0) << out.str();
  std::string log = out.str();
  EXPECT_NE(log.find("[1/2] [regular] 2026-03-12 0900 Weekly sync"), std::string::npos) << log;
  EXPECT_NE(log.find("  Regular meeting — set 3 segment(s) to \"0900 Weekly sync\""), std::string::npos) << log;
  EXPECT_NE(log.find("[2/2] [EXEC] 2026-03-13 0930 Exec meeting"), std::string::npos);
  EXPECT_NE(log.find("  Exec meeting — generating names for 3 segment(s) via Claude..."), std::string::npos);
  EXPECT_NE(log.find("    Segment 4: Office Move"), std::string::npos) << log;
  EXPECT_NE(log.find("  Complete: 6 segment(s) named, 0 already done, 0 error(s)"), std::string::npos) << log;

  auto reg = w.google.sheets.cells(reg_wb, "Segments");
  EXPECT_EQ(reg[0][6], "Final Name");
  EXPECT_EQ(column(reg, 6), std::vector<std::string>(3, "0900 Weekly sync"));
  EXPECT_EQ(column(w.google.sheets.cells(exec_wb, "Segments"), 6),
            std::vector<std::string>({"Budget Review", "Hiring PlanQ2", "HR Policy", "Office Move", "Wrap-up"}));

  auto asked = w.claude.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["model"], "claude-opus-4-6");
  EXPECT_EQ(asked[0]["max_tokens"], 512);
  EXPECT_EQ(asked[0]["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(asked[0]["output_config"]["format"]["schema"]["required"], Json::array({"names"}));
  std::string prompt = asked[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(prompt.find("called \"0930 Exec meeting\" for use as folder names."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("1. Title: Topic 2\n   Time: 00:01:00 – 00:02:00\n   Summary: Summary 2\n   Key attendees: Ada, Bob\n"
                        "2. Title: Topic 4\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Topic 1"), std::string::npos);
  EXPECT_NE(prompt.find("3. Title: Topic 5"), std::string::npos);

  EXPECT_TRUE(processed_state::is_done(regular, processed_state::NAMED));
  EXPECT_TRUE(processed_state::is_done(exec, processed_state::NAMED));
  EXPECT_FALSE(processed_state::is_done(exec, processed_state::SPLIT));

  // Quiet run: the folder listing only.
  w.google.cloud.clear_requests();
  std::ostringstream again;
  ASSERT_EQ(phase4::process_all("", again), 0);
  EXPECT_NE(again.str().find("2 folder(s) already named on an earlier run — skipped without lookups"), std::string::npos);
  EXPECT_EQ(w.sheets_calls(), 0u);
  EXPECT_EQ(w.claude.requests().size(), 1u);
  for (const auto& r : w.google.cloud.requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// Structured output refused: the same prompt again in plain text, whose fenced answer is read.
TEST(Phase4Run, FallsBackToPlainTextWhenStructuredOutputFails) {
  PhaseWorld w;
  std::string exec = w.add_meeting("2026-03-13 Exec offsite");
  std::string wb = w.add_workbook(exec, {}, segments(2));
  w.claude.fail_next(400, "invalid_request_error");
  w.claude.set_responder([](const Json&) { return "```json\n{\"names\": [\"Strategy\"]}\n```"; });
  std::ostringstream out;
  ASSERT_EQ(phase4::process_all("", out), 0) << out.str();
  EXPECT_NE(out.str().find("    Structured output unavailable ("), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(") — falling back to plain parsing"), std::string::npos);
  auto asked = w.claude.requests();
  ASSERT_EQ(asked.size(), 1u);  // the refused request never reached the model
  EXPECT_FALSE(asked[0].contains("output_config"));
  // The short list falls back to the segment's own title.
  EXPECT_EQ(column(w.google.sheets.cells(wb, "Segments"), 6), std::vector<std::string>({"Strategy", "Topic 2"}));
}

// A naming answer that is not JSON fails that meeting only: nothing written, nothing marked.
TEST(Phase4Run, AnAnswerThatIsNotJsonFailsThatMeetingOnly) {
  PhaseWorld w;
  std::string exec = w.add_meeting("2026-03-13 Exec offsite");
  std::string wb = w.add_workbook(exec, {}, segments(2));
  std::string regular = w.add_meeting("2026-03-14 Retro");
  w.add_workbook(regular, {}, segments(1));
  std::string bare = w.add_meeting("2026-03-15 Not analysed");
  w.claude.set_responder([](const Json&) { return "Sure! Budget, then Hiring."; });
  std::ostringstream out;
  EXPECT_EQ(phase4::process_all("", out), 1);
  EXPECT_NE(out.str().find("  ERROR: Claude's naming answer is not a JSON list of names: Sure!"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  No analysis sheet found — skipping"), std::string::npos);
  EXPECT_NE(out.str().find("  Complete: 1 segment(s) named, 0 already done, 1 error(s)"), std::string::npos) << out.str();
  EXPECT_EQ(column(w.google.sheets.cells(wb, "Segments"), 6), std::vector<std::string>({"", ""}));
  EXPECT_FALSE(processed_state::is_done(exec, processed_state::NAMED));
  EXPECT_FALSE(processed_state::is_done(bare, processed_state::NAMED));
  EXPECT_TRUE(processed_state::is_done(regular, processed_state::NAMED));
}

}  // namespace
