// The demo's shipped samples against the app's own rules: every analysis passes the analysis
// phase's check for its transcript, and the model stand-in answers the requests the app really
// builds (search batches, segment naming) for the samples they are about.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "analysis_phase.h"
#include "base/text.h"
#include "demo/demo.h"
#include "phase4.h"
#include "transcript_index.h"
#include "transcript_search.h"
#include "support.h"
#include "vtt_parser.h"

namespace {

const demo::SampleSet& samples() {
  static const demo::SampleSet set = demo::load_samples(testing_support::source_dir() / "resources" / "demo");
  return set;
}

const demo::Sample& sample(const std::string& name) {
  for (const auto& s : samples().meetings) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no sample " + name);
}

std::string prompt_text(const demo::Sample& s) {
  Json lines = Json::array();
  for (const auto& e : vtt_parser::parse_vtt(s.vtt)) lines.push_back({{"start", e.start}, {"speaker", e.speaker}, {"text", e.text}});
  return transcript_index::as_prompt_text(lines).first;
}

TEST(DemoSamples, EveryAnalysisFitsItsTranscript) {
  const auto& set = samples();
  ASSERT_GE(set.meetings.size(), 6u);
  std::set<std::string> topics;
  int waiting = 0, split = 0;
  for (const auto& s : set.meetings) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(topics.insert(s.topic).second) << "two samples share a topic";
    waiting += s.is_new;
    auto entries = vtt_parser::parse_vtt(s.vtt);
    ASSERT_FALSE(entries.empty());
    // The window the analysis phase checks a one-part transcript against: first start, last end.
    double from = vtt_parser::_ts_to_seconds(entries.front().start), to = 0;
    for (const auto& e : entries) to = std::max(to, vtt_parser::_ts_to_seconds(e.end));
    EXPECT_GE(to - from, 150) << "a sample should be a few minutes long";
    Json record = demo::analysis_record(s, "2026-03-10");
    Json checked = record;
    analysis_phase::CheckContext ctx{from, to, vtt_parser::get_attendees(entries)};
    EXPECT_EQ(analysis_phase::check_analysis(checked, ctx), std::vector<std::string>{});
    EXPECT_EQ(checked, record) << "the check had to mend the shipped analysis";
    // Every attendee named is a speaker, and the demo person has actions to review.
    std::set<std::string> speakers(ctx.speakers.begin(), ctx.speakers.end());
    for (const auto& seg : record["segments"]) {
      for (const auto& n : seg["key_attendees"]) EXPECT_TRUE(speakers.count(n.get<std::string>())) << n;
    }
    bool mine = false;
    for (const auto& a : record["actions"]) mine = mine || a["assigned_to"] == set.person_name;
    EXPECT_TRUE(mine) << "no action for " << set.person_name;
    // The search stand-in works from each segment's keywords.
    Json shipped = Json::parse(s.analysis);
    for (const auto& seg : shipped["segments"]) EXPECT_FALSE(seg.value("keywords", Json::array()).empty());
    if (base::lower(s.topic).find(set.split_keywords) != std::string::npos) {
      ++split;
      EXPECT_EQ(shipped.value("folder_names", Json::array()).size(), shipped["segments"].size());
    }
  }
  EXPECT_EQ(waiting, 1) << "one recording waits for the first run";
  EXPECT_GE(split, 1) << "the split phases need a split sample";
}

TEST(DemoSamples, StandInAnswersTheAppsOwnRequests) {
  const auto& budget = sample("budget");
  const auto& retro = sample("retro");
  std::vector<transcript_search::MeetingText> meetings{{"2026-03-10 0930 " + retro.topic, "2026-03-10", prompt_text(retro)},
                                                       {budget.topic, "2026-03-11", prompt_text(budget)}};
  std::vector<std::string> truncated;
  auto batches = transcript_search::make_batches(meetings, truncated);
  ASSERT_EQ(batches.size(), 1u);
  // "money" is what the budget meeting is about and what the retrospective never touches.
  Json answer = Json::parse(demo::model_answer(samples(), transcript_search::batch_request(batches[0], "money")));
  Json grounded = transcript_search::ground(answer["matches"], batches[0]);
  ASSERT_FALSE(grounded.empty());
  for (const auto& m : grounded) EXPECT_EQ(m["meeting"], 1) << m.dump();
  EXPECT_EQ(grounded.size(), answer["matches"].size()) << "a timestamp was not one of the transcript's";

  const auto& review = sample("roadmap-review");
  Json record = demo::analysis_record(review, "2026-03-10");
  std::vector<sheets::Row> rows;
  for (const auto& seg : record["segments"]) {
    rows.push_back({{"Title", seg["title"]}, {"Start Time", seg["start_time"]}, {"End Time", seg["end_time"]},
                    {"Summary", seg["summary"]}, {"Key Attendees", ""}});
  }
  Json request{{"messages", Json::array({{{"role", "user"}, {"content", phase4::_naming_prompt(rows, "2026-03-10 1400 " + review.topic)}}})}};
  auto names = phase4::_parse_names_answer(demo::model_answer(samples(), request));
  EXPECT_EQ(Json(names), Json::parse(review.analysis)["folder_names"]);
}

}  // namespace
