#include <gtest/gtest.h>

#include <optional>

#include "base/hms.h"
#include "phase5.h"
#include "transcript_index.h"
#include "web/meeting_pages.h"
#include "web/transcripts.h"

namespace {

// Every reading of a typed, sheet or model time goes through one parser; the places that once
// read times their own way must now agree with it, "0:99:99" most of all.
TEST(Hms, ParsesOneGrammarAndRejectsOverflowingFields) {
  struct Case {
    const char* text;
    std::optional<long long> millis;  // absent: not a time
  };
  const Case cases[] = {
      {"00:00:00", 0},
      {"0:12:34", 754000},
      {"01:02:03", 3723000},
      {"100:00:00", 360000000},
      {"9999:59:59", 35999999000},
      {"1:02:03.250", 3723250},
      {"1:02:03.5", 3723500},
      {"1:02:03.12345", 3723123},  // past milliseconds only has to be digits
      {"0:99:99", std::nullopt},   // once 6039 s in two readers and no time in three
      {"0:60:00", std::nullopt},
      {"0:00:60", std::nullopt},
      {"10000:00:00", std::nullopt},
      {"1:2:3", std::nullopt},
      {"0:1:00", std::nullopt},
      {":12:34", std::nullopt},
      {"12:34", std::nullopt},
      {"0:12:3a", std::nullopt},
      {"0-12-34", std::nullopt},
      {"00:05:00.", std::nullopt},
      {"00:05:00,250", std::nullopt},
      {"00:05:00x", std::nullopt},
      {" 00:05:00", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base::Hms::parse(c.text);
    ASSERT_EQ(got.has_value(), c.millis.has_value()) << c.text;
    if (got) EXPECT_EQ(got->millis(), *c.millis) << c.text;
  }
  EXPECT_TRUE(base::Hms::parse("1:02:03.250")->has_fraction());
  EXPECT_FALSE(base::Hms::parse("1:02:03")->has_fraction());
}

TEST(Hms, FormatsWholeSecondsOrMillisecondsAndClampsBelowZero) {
  const std::pair<double, const char*> whole[] = {
      {0, "00:00:00"}, {65, "00:01:05"}, {3723.9, "01:02:03"}, {360000, "100:00:00"}, {-3, "00:00:00"}};
  for (const auto& [s, want] : whole) EXPECT_EQ(base::Hms::from_seconds(s).text(), want) << s;
  EXPECT_EQ(base::Hms::from_seconds(3599.9996).text(true), "01:00:00.000");
  EXPECT_EQ(base::Hms::from_seconds(65.25).text(true), "00:01:05.250");
  // What it writes, it reads back.
  for (const char* t : {"00:00:00", "12:34:56", "123:00:01"}) EXPECT_EQ(base::Hms::parse(t)->text(), t);
}

// The readers that keep a narrower form of their own still answer from the one parser.
TEST(Hms, SegmentEditingSearchPlayerAndSplittersAgree) {
  for (const char* t : {"0:99:99", "00:60:00", "1:2:3", "x"}) {
    EXPECT_FALSE(web::is_segment_time(t)) << t;
    EXPECT_FALSE(phase5::_valid_time(t)) << t;
    EXPECT_EQ(transcript_index::canonical_seconds(t), -1) << t;
    EXPECT_EQ(web::start_moment(t), 0) << t;
  }
  EXPECT_EQ(web::segment_seconds("1:02:03"), 3723);
  EXPECT_TRUE(phase5::_valid_time("1:02:03"));
  EXPECT_EQ(web::start_moment("1:02:03"), 3723);
  EXPECT_EQ(transcript_index::canonical_seconds("01:02:03"), 3723);
  // The narrower forms: the page edits whole seconds with up to two digits of hours, and the
  // index keeps exactly "HH:MM:SS".
  EXPECT_FALSE(web::is_segment_time("1:02:03.5"));
  EXPECT_FALSE(web::is_segment_time("100:00:00"));
  EXPECT_EQ(transcript_index::canonical_seconds("1:02:03"), -1);
}

}  // namespace
