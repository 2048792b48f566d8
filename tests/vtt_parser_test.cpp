#include "vtt_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vtt_parser::VTTEntry;
using Entries = std::vector<VTTEntry>;

const char* const kSample =
    "WEBVTT\n"
    "\n"
    "1\n"
    "00:00:01.000 --> 00:00:04.500\n"
    "Alice Smith: Good morning everyone.\n"
    "\n"
    "NOTE this block is a comment\n"
    "00:00:05.000 --> 00:00:06.000\n"
    "Ghost: never seen\n"
    "\n"
    "2\n"
    "00:00:05,999 --> 00:00:08,250 align:start position:10%\n"
    "Bob: Let us start with the\n"
    "NOTE on the budget.\n"
    "\n"
    "00:00:09.000 --> 00:00:10.000\n"
    "At 10:30 we start\n";

const Entries kSampleEntries = {
    {"00:00:01", "00:00:04", "Alice Smith", "Good morning everyone."},
    {"00:00:05", "00:00:08", "Bob", "Let us start with the NOTE on the budget."},
    {"00:00:09", "00:00:10", "Unknown", "At 10:30 we start"},
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

TEST(VttParser, GivenAZoomTranscriptThenCuesComeInFileOrderWithLabelsNotesAndSettingsHandled) {
  EXPECT_EQ(vtt_parser::parse_vtt(kSample), kSampleEntries);
}

TEST(VttParser, GivenOtherLineEndingsOrNoHeaderThenTheSameCues) {
  std::string lf = kSample;
  EXPECT_EQ(vtt_parser::parse_vtt(replace_all(lf, "\n", "\r\n")), kSampleEntries);
  EXPECT_EQ(vtt_parser::parse_vtt(replace_all(lf, "\n", "\r")), kSampleEntries);
  EXPECT_EQ(vtt_parser::parse_vtt(lf.substr(std::string("WEBVTT\n").size())), kSampleEntries);
  EXPECT_EQ(vtt_parser::parse_vtt("WEBVTT - Zoom\r\n\r\n" + lf.substr(8)), kSampleEntries);
}

TEST(VttParser, SpeakerLabelRule) {
  struct Case {
    std::string payload, speaker, text;
  };
  std::string label40(40, 'x'), label41(41, 'x');
  std::string label40_utf8;  // 40 characters, 80 bytes
  for (int i = 0; i < 40; ++i) label40_utf8 += "\xc3\xa9";
  const Case cases[] = {
      {"Alice: hello", "Alice", "hello"},
      {"Room: Agenda: item one", "Room", "Agenda: item one"},
      {"A: hello", "Unknown", "A: hello"},  // one-character label
      {"Al: hi", "Al", "hi"},
      {label40 + ": hi", label40, "hi"},
      {label41 + ": hi", "Unknown", label41 + ": hi"},
      {label40_utf8 + ": hi", label40_utf8, "hi"},  // characters, not bytes
      {"Name:hello", "Unknown", "Name:hello"},
      {"At 10:30 we start", "Unknown", "At 10:30 we start"},
      {"Name:\thello   world", "Name", "hello   world"},
      {"José Núñez: ¿listo?", "José Núñez", "¿listo?"},
      {"Name :  spaced", "Name", "spaced"},
  };
  for (const auto& c : cases) {
    auto entries = vtt_parser::parse_vtt("00:00:01.000 --> 00:00:02.000\n" + c.payload + "\n");
    ASSERT_EQ(entries.size(), 1u) << c.payload;
    EXPECT_EQ(entries[0].speaker, c.speaker) << c.payload;
    EXPECT_EQ(entries[0].text, c.text) << c.payload;
  }
}

TEST(VttParser, GivenBlocksThatAreNotCuesThenTheyAreSkippedAndNeighboursKept) {
  const std::string good1 = "00:00:01.000 --> 00:00:02.000\nA1: one\n";
  const std::string good2 = "00:00:03.000 --> 00:00:04.000\nA2: two\n";
  const std::string bad_blocks[] = {
      "0:00:01.000 --> 0:00:02.000\nX1: one-digit hours\n",
      "000:00:01.000 --> 000:00:02.000\nX1: three-digit hours\n",
      "00:01.000 --> 00:02.000\nX1: hours-less\n",
      "00:00:01.00 --> 00:00:02.000\nX1: two-digit milliseconds\n",
      "00:00:01.000 -> 00:00:02.000\nX1: bad arrow\n",
      "00:00:01.000 --> 00:00:02\nX1: end without milliseconds\n",
      "intro\n00:00:01.000 --> 00:00:02.000\nX1: word identifier\n",
      "1\n2\n00:00:01.000 --> 00:00:02.000\nX1: two numbers\n",
      "STYLE\n::cue { color: red }\n",
      "NOTE\nX1: comment\n",
      "NOTE\tX1: comment\n",
      "WEBVTT\n00:00:01.000 --> 00:00:02.000\nX1: header not first\n",
      "\xEF\xBB\xBFWEBVTT\n00:00:01.000 --> 00:00:02.000\nX1: header after BOM\n",
      "00:00:05.000 --> 00:00:06.000\n",  // no payload
      "42\n",
      "   \n\t\n",
  };
  for (const auto& bad : bad_blocks) {
    auto entries = vtt_parser::parse_vtt(good1 + "\n" + bad + "\n" + good2);
    ASSERT_EQ(entries.size(), 2u) << bad;
    EXPECT_EQ(entries[0].speaker, "A1") << bad;
    EXPECT_EQ(entries[1].speaker, "A2") << bad;
  }
  // At the very start a BOM'd header is a block of its own; the cues after it still count.
  EXPECT_EQ(vtt_parser::parse_vtt("\xEF\xBB\xBFWEBVTT\n\n" + good1).size(), 1u);
  // "NOTES" is not a comment marker, so this block is simply not a cue.
  EXPECT_EQ(vtt_parser::parse_vtt("NOTES\n" + good1).size(), 0u);
}

TEST(VttParser, BlockAndLineShape) {
  // A whitespace-only line does not separate blocks; padding around lines is trimmed.
  auto e = vtt_parser::parse_vtt(
      "   7   \n  00:00:01.000-->00:00:02.000  \n  Ann: first line  \n   \n  second line  \n\n\n\n"
      "00:00:03.000 --> 00:00:04.000\nAnn: next");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], (VTTEntry{"00:00:01", "00:00:02", "Ann", "first line second line"}));
  EXPECT_EQ(e[1].text, "next");
  EXPECT_TRUE(vtt_parser::parse_vtt("").empty());
  EXPECT_TRUE(vtt_parser::parse_vtt("WEBVTT").empty());
  EXPECT_TRUE(vtt_parser::parse_vtt("WEBVTT\n\n").empty());
}

TEST(VttParser, MergeConsecutiveTurns) {
  const Entries three = {{"00:00:00", "00:00:01", "Ann", "a"},
                         {"00:00:02", "00:00:03", "Ann", "b"},    // gap 1
                         {"00:00:05", "00:00:06", "Ann", "c"}};  // gap 2
  EXPECT_EQ(vtt_parser::merge_consecutive(three), (Entries{{"00:00:00", "00:00:06", "Ann", "a b c"}}));

  Entries gap3 = three;
  gap3[2].start = "00:00:06";
  EXPECT_EQ(vtt_parser::merge_consecutive(gap3),
            (Entries{{"00:00:00", "00:00:03", "Ann", "a b"}, {"00:00:06", "00:00:06", "Ann", "c"}}));
  EXPECT_EQ(vtt_parser::merge_consecutive(gap3, 3.0).size(), 1u);

  const Entries between = {{"00:00:00", "00:00:01", "Ann", "a"},
                           {"00:00:01", "00:00:02", "Bob", "b"},
                           {"00:00:02", "00:00:03", "Ann", "c"}};
  EXPECT_EQ(vtt_parser::merge_consecutive(between), between);

  // Overlaps merge, the later entry's end wins even when earlier; case matters; Unknowns merge.
  const Entries overlap = {{"00:00:00", "00:00:09", "Ann", "a"},
                           {"00:00:03", "00:00:05", "Ann", "b"},
                           {"00:00:06", "00:00:07", "ann", "c"},
                           {"00:00:08", "00:00:09", "Unknown", "d"},
                           {"00:00:09", "00:00:10", "Unknown", "e"}};
  EXPECT_EQ(vtt_parser::merge_consecutive(overlap),
            (Entries{{"00:00:00", "00:00:05", "Ann", "a b"},
                     {"00:00:06", "00:00:07", "ann", "c"},
                     {"00:00:08", "00:00:10", "Unknown", "d e"}}));
  EXPECT_EQ(overlap[0].end, "00:00:09");  // input untouched
  EXPECT_TRUE(vtt_parser::merge_consecutive({}).empty());
}

TEST(VttParser, TranscriptAttendeesAndDuration) {
  Entries e = kSampleEntries;
  e.push_back({"00:00:11", "00:00:12", "", "unlabelled record"});
  EXPECT_EQ(vtt_parser::to_llm_transcript(e),
            "[00:00:01] Alice Smith: Good morning everyone.\n"
            "[00:00:05] Bob: Let us start with the NOTE on the budget.\n"
            "[00:00:09] Unknown: At 10:30 we start\n"
            "[00:00:11] Unknown: unlabelled record");
  EXPECT_EQ(vtt_parser::to_llm_transcript({}), "");

  Entries people = {{"00:00:05", "00:00:06", "bob", "x"}, {"00:00:06", "00:00:07", "Unknown", "x"},
                    {"00:00:07", "00:00:08", "Zed", "x"}, {"00:00:08", "00:00:09", "Ann", "x"},
                    {"00:00:09", "00:00:10", "Zed", "x"}, {"00:00:10", "01:02:03", "Émile", "x"}};
  EXPECT_EQ(vtt_parser::get_attendees(people), (std::vector<std::string>{"Ann", "Zed", "bob", "Émile"}));
  EXPECT_EQ(vtt_parser::get_duration(people), "01:01:58");
  EXPECT_EQ(vtt_parser::get_duration({}), "00:00:00");
  EXPECT_EQ(vtt_parser::get_duration({{"00:00:00", "123:00:01", "A", "x"}}), "123:00:01");
  // List order decides, not the earliest start; a last end before the first start is no length.
  EXPECT_EQ(vtt_parser::get_duration({{"00:00:10", "00:00:20", "A", "x"}, {"00:00:01", "00:00:05", "A", "y"}}),
            "00:00:00");
}

TEST(VttParser, TimestampConversion) {
  struct Case {
    const char* ts;
    double seconds;
  };
  const Case ok[] = {{"00:00:00", 0},          {"01:02:03", 3723},      {"00:01:05.999", 65.999},
                     {"00:01:05,250", 65.25},  {"0:05:00", 300},        {"100:00:00", 360000},
                     {"00:00:07.5:99", 7.5},   {"1:2:3", 3723},         {" 00:00:04 ", 4}};
  for (const auto& c : ok) EXPECT_DOUBLE_EQ(vtt_parser::_ts_to_seconds(c.ts), c.seconds) << c.ts;

  const char* bad[] = {"", "00:05", "12", "aa:00:00", "00:bb:00", "00:00:cc", "00:00:1.2.3",
                       "1.5:00:00", "00::00", "00:00:", "00:00:1e3", "00:00:inf", "00:00:nan"};
  for (const char* ts : bad) {
    try {
      vtt_parser::_ts_to_seconds(ts);
      ADD_FAILURE() << "accepted " << ts;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid timestamp: '") + ts + "'");
    }
  }
  EXPECT_THROW(vtt_parser::merge_consecutive({{"x", "y", "A", "t"}, {"z", "w", "A", "u"}}),
               std::invalid_argument);

  EXPECT_EQ(vtt_parser::_trim_ts("00:01:05.999"), "00:01:05");
  EXPECT_EQ(vtt_parser::_trim_ts("00:01"), "00:01");
}

}  // namespace
