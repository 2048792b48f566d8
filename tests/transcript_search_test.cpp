#include "transcript_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "anthropic_client.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_cloud.h"
#include "support.h"

namespace ts = transcript_search;
using testing_support::ScopedEnv;

namespace {

// A transcript text of exactly `chars` code points whose lines start at 00:00:00, 00:00:10, …
std::string transcript(size_t chars) {
  std::string out;
  for (int i = 0; out.size() < chars; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] Ann: ", i * 10 / 3600, i * 10 / 60 % 60, i * 10 % 60);
    if (!out.empty()) out += "\n";
    out += stamp + std::string(80, 'w');
  }
  out.resize(chars);
  return out;
}

// The labels "=== MEETING n — title (date) ===" of a request's transcript block.
std::vector<std::string> labels(const Json& request) {
  std::string block = request["messages"][0]["content"][0]["text"];
  std::vector<std::string> out;
  std::regex label("=== MEETING (\\d+) \u2014 ([^\\n]*) ===");
  for (std::sregex_iterator it(block.begin(), block.end(), label), end; it != end; ++it) out.push_back((*it)[2]);
  return out;
}

// A model answer naming every labelled meeting once, at its first line.
std::string answer_for(const Json& request) {
  Json matches = Json::array();
  for (size_t i = 0; i < labels(request).size(); ++i) {
    matches.push_back({{"meeting", i}, {"timestamp", "00:00:00"}, {"speaker", "Ann"}, {"quote", "w"},
                       {"why", "It is about it."}, {"confidence", "high"}});
  }
  return Json{{"matches", matches}}.dump();
}

class AiSearch : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  fakes::FakeAnthropic claude{cloud};
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};

  std::vector<ts::MeetingText> meetings(int n, size_t chars, const std::string& title = "") {
    std::vector<ts::MeetingText> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({title.empty() ? "T" + std::to_string(i) : title, i == 1 ? "" : "2026-01-0" + std::to_string(i + 1),
                     transcript(chars)});
    }
    return out;
  }
};

TEST_F(AiSearch, FourFullMeetingsMakeTwoLabelledCachedRequestsWithGlobalIndices) {
  claude.set_responder(answer_for);
  Json outcome = ts::search("budget slips", meetings(4, 120000), fakes::FakeAnthropic::KEY);
  std::vector<Json> sent = claude.requests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::vector<std::string>> seen;
  for (const auto& r : sent) seen.push_back(labels(r));
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"T0 (2026-01-01)", "T1 (no date)", "T2 (2026-01-03)"},
                                                         {"T3 (2026-01-04)"}}));
  std::vector<int> indices;
  for (const auto& m : outcome["matches"]) indices.push_back(m["meeting"]);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3}));  // batch order, whatever finished first
  EXPECT_EQ(outcome["truncated"], Json::array());
  EXPECT_EQ(outcome["warnings"], Json::array());

  const Json& r = sent[0];
  EXPECT_EQ(r["model"], "claude-haiku-4-5");
  EXPECT_EQ(r["max_tokens"], 8000);
  EXPECT_EQ(r["stream"], true);
  EXPECT_EQ(r["system"], ts::system_prompt());
  const Json& content = r["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ(content[1]["text"], "Topic to search for: budget slips");
  EXPECT_EQ(r["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(r["output_config"]["format"]["schema"], ts::result_schema());
  std::string block = content[0]["text"];
  EXPECT_EQ(block.rfind(labels(r).size() == 1 ? "Transcripts (1):\n\n=== MEETING 0 \u2014 T3 (2026-01-04) ===\n[00:00:00]"
                                              : "Transcripts (3):\n\n=== MEETING 0 \u2014 T0 (2026-01-01) ===\n[00:00:00]",
                        0),
            0u);
  EXPECT_EQ(std::count(ts::system_prompt().begin(), ts::system_prompt().end(), '\n'), 11);
}

TEST_F(AiSearch, AtMostThreeRequestsAreInFlight) {
  claude.set_responder([](const Json& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return answer_for(request);
  });
  Json outcome = ts::search("budget", meetings(10, 120000), fakes::FakeAnthropic::KEY);  // 4 batches
  EXPECT_EQ(claude.requests().size(), 4u);
  EXPECT_EQ(outcome["matches"].size(), 10u);
  EXPECT_LE(claude.max_in_flight(), 3);
  EXPECT_GE(claude.max_in_flight(), 2);
}

TEST_F(AiSearch, LongMeetingsAreCutAndNamedOnce) {
  std::vector<ts::MeetingText> input = meetings(2, 130000, "Board");
  input.push_back({"Small", "", transcript(100)});
  std::vector<std::string> truncated;
  auto batches = ts::make_batches(input, truncated);
  EXPECT_EQ(truncated, std::vector<std::string>{"Board"});
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0][0].text, transcript(120000));
  EXPECT_EQ(batches[0][2].text, transcript(100));
  // Code points, not bytes: 120000 two-byte letters still fit.
  std::string wide;
  for (int i = 0; i < 120000; ++i) wide += "\xC3\xA9";
  truncated.clear();
  batches = ts::make_batches({{"Wide", "", wide}}, truncated);
  EXPECT_TRUE(truncated.empty());
}

TEST(AiGrounding, MatchesSnapToRealLineStartsOrAreDropped) {
  ts::Batch batch = {{7, "A", "no date", "[00:10:05] Ann: one\n[00:10:09] Bob: two\n[00:20:00] Ann: end"},
                     {9, "B", "no date", "no stamps here\n[0:1:2] odd"},
                     {11, "C", "no date", "[01:00:00] Cy: x"}};
  auto m = [](Json meeting, Json ts) {
    Json j = {{"timestamp", ts}, {"speaker", "S"}, {"quote", "q"}, {"why", "w"}, {"confidence", "low"}};
    if (!meeting.is_null()) j["meeting"] = meeting;
    return j;
  };
  struct Case {
    Json match;
    std::optional<std::pair<int, std::string>> kept;
  } cases[] = {
      {m(0, "00:10:07"), std::pair{7, "00:10:05"}},   // equal distance: the earlier line
      {m(0, "00:10:07.5"), std::pair{7, "00:10:09"}},
      {m(0, "00:20:01"), std::pair{7, "00:20:00"}},   // 1 s after the last line start
      {m(0, "00:20:02"), std::nullopt},                // 2 s after
      {m(0, "00:10:04"), std::pair{7, "00:10:05"}},
      {m(0, "00:10:03.9"), std::nullopt},
      {m(0, "0:10:5"), std::pair{7, "00:10:05"}},
      {m(2, "1:00:00"), std::pair{11, "01:00:00"}},
      {m(1, "00:00:00"), std::nullopt},                // a transcript without stamped lines
      {m(5, "00:10:05"), std::nullopt},                // no such batch position
      {m(-1, "00:10:05"), std::nullopt},
      {m(nullptr, "00:10:05"), std::nullopt},
      {m("0", "00:10:05"), std::nullopt},
      {m(0, "10:05"), std::nullopt},
      {m(0, "00:10:05:00"), std::nullopt},
      {m(0, "aa:10:05"), std::nullopt},
      {m(0, 605), std::nullopt},
  };
  for (const auto& c : cases) {
    Json out = ts::ground(Json::array({c.match}), batch);
    if (!c.kept) {
      EXPECT_TRUE(out.empty()) << c.match.dump();
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.match.dump();
    Json expected = c.match;
    expected["meeting"] = c.kept->first;
    expected["timestamp"] = c.kept->second;
    EXPECT_EQ(out[0], expected);
  }
}

TEST_F(AiSearch, FailedBatchesAreWarnedAboutAndAllFailingIsAnError) {
  auto input = meetings(7, 120000);  // batches of 3, 3 and 1
  // The batch of meetings 3 to 5 is refused (an answer the client does not retry).
  claude.set_script([](const Json& request) {
    if (labels(request)[0].rfind("T3 ", 0) == 0) return fakes::FakeAnthropic::Reply{400, "invalid_request_error", {}};
    return fakes::FakeAnthropic::Reply{200, "", answer_for(request)};
  });
  Json outcome = ts::search("budget", input, fakes::FakeAnthropic::KEY);
  EXPECT_EQ(outcome["warnings"], Json::array({"1 of 3 batches failed, so only about 66% of the selected meetings were "
                                              "searched. Try again for full coverage."}));
  std::vector<int> indices;
  for (const auto& m : outcome["matches"]) indices.push_back(m["meeting"]);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 6}));

  try {
    ts::search("budget", input, "sk-ant-wrong");
    FAIL() << "every batch failed, yet the search succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Every batch failed \u2014 check the API key and connection.");
  }
  EXPECT_THROW(ts::search("budget", meetings(1, 100), "sk-ant-wrong"), anthropic::AnthropicError);
  EXPECT_EQ(ts::search("budget", {}, "sk-ant-wrong"),
            (Json{{"matches", Json::array()}, {"truncated", Json::array()}, {"warnings", Json::array()}}));
}

TEST_F(AiSearch, EmptyOrUnreadableAnswersFailTheBatch) {
  struct Case {
    std::optional<std::string> text;
    std::string error;
  } cases[] = {{std::nullopt, "Claude returned no results"},
               {"", "Claude returned no results"},
               {"not json", "parse"}};
  for (const auto& c : cases) {
    claude.set_script([&](const Json&) { return fakes::FakeAnthropic::Reply{200, "", c.text}; });
    try {
      ts::search("budget", meetings(1, 100), fakes::FakeAnthropic::KEY);
      ADD_FAILURE() << "no error for " << c.text.value_or("(no block)");
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  claude.set_script([](const Json&) { return fakes::FakeAnthropic::Reply{200, "", "{}"}; });
  EXPECT_EQ(ts::search("budget", meetings(1, 100), fakes::FakeAnthropic::KEY)["matches"], Json::array());
}

}  // namespace
