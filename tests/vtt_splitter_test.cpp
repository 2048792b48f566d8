/*
 * Checks the segment cutter. It takes a whole transcript and a start and end time, keeps the cues
 * whose start falls in that window, shifts them so the window begins at zero, writes them as a
 * numbered file and returns how many it kept. One shared transcript is cut several ways. The
 * outputs are compared as text and, through the parser, as speakers and texts, and the time
 * formatter is also checked on its own.
 */
#include "vtt_splitter.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "support.h"
#include "vtt_parser.h"

namespace {

using testing_support::slurp;
using testing_support::TempDir;
using vtt_parser::VTTEntry;

// Cue 1 starts before ten minutes and cue 5 starts exactly at twenty, so both fall outside a
// 10:00–20:00 window; cue 4 starts inside the window but ends past it.
const char* const kMeeting =
    "WEBVTT\n\n"
    "1\n00:09:59.000 --> 00:10:03.000\nAnn: runs into the segment\n\n"
    "2\n00:10:00.500 --> 00:10:04.000\nAnn: first kept\n\n"
    "3\n00:15:00.000 --> 00:15:02.000\nno label here\n\n"
    "4\n00:19:58.000 --> 00:20:05.000\nBob: runs past the end\n\n"
    "5\n00:20:00.000 --> 00:20:02.000\nBob: starts at the end\n";

TEST(VttSplitter, GivenATenMinuteSegmentThenCuesStartingInsideAreShiftedAndCut) {
  TempDir dir;
  auto out = dir / "seg.vtt";
  // The file already holds text, which the cut must overwrite rather than add to.
  dir.write("seg.vtt", "old content to be replaced");
  // Cues 2, 3 and 4 are kept. Cue 3 moves from 15:00 to 5:00, and cue 4 moves from 19:58 to 9:58
  // with its end, 20:05, clipped to the window's length, 10:00.
  EXPECT_EQ(vtt_splitter::split_vtt(kMeeting, "00:10:00", "00:20:00", out), 3);
  // A text file: its lines end as this system's text files do (CRLF on Windows).
  EXPECT_EQ(slurp(out), base::with_text_line_endings("WEBVTT\n\n"
                                                     "1\n00:00:00.000 --> 00:00:04.000\nAnn: first kept\n\n"
                                                     "2\n00:05:00.000 --> 00:05:02.000\nno label here\n\n"
                                                     "3\n00:09:58.000 --> 00:10:00.000\nBob: runs past the end\n\n",
                                                     base::this_platform()));
  // What was written reads back as the kept cues' speakers and texts.
  auto back = vtt_parser::parse_vtt(slurp(out));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].speaker, "Ann");
  // Text with no label reads back under the parser's default speaker.
  EXPECT_EQ(back[1].speaker, "Unknown");
  EXPECT_EQ(back[1].text, "no label here");
  EXPECT_EQ(back[2].text, "runs past the end");
}

TEST(VttSplitter, TimeFormsAndRanges) {
  TempDir dir;
  auto a = dir / "a.vtt", b = dir / "b.vtt";
  // One-digit hours and a fraction of a second both read as times.
  EXPECT_EQ(vtt_splitter::split_vtt(kMeeting, "0:10:00", "0:20:00", a), 3);
  // A comma before the milliseconds is accepted as well as a dot, and gives the same file.
  EXPECT_EQ(vtt_splitter::split_vtt(kMeeting, "00:10:00.000", "00:20:00,000", b), 3);
  EXPECT_EQ(slurp(a), slurp(b));
  // A fractional segment start shifts by the fraction; negatives never appear.
  EXPECT_EQ(vtt_splitter::split_vtt(kMeeting, "00:14:59.750", "00:15:01", a), 1);
  EXPECT_EQ(slurp(a), "WEBVTT\n\n1\n00:00:00.250 --> 00:00:01.250\nno label here\n\n");
  // No cue start in range: header only.
  EXPECT_EQ(vtt_splitter::split_vtt(kMeeting, "01:00:00", "02:00:00", a), 0);
  EXPECT_EQ(slurp(a), "WEBVTT\n\n");
  // A start that is not a time throws invalid_argument, and an output path inside a missing folder
  // throws runtime_error.
  EXPECT_THROW(vtt_splitter::split_vtt(kMeeting, "ten", "00:20:00", a), std::invalid_argument);
  EXPECT_THROW(vtt_splitter::split_vtt(kMeeting, "00:10:00", "00:20:00", dir / "no" / "x.vtt"),
               std::runtime_error);
}

TEST(VttSplitter, GivenUnusualLabelsThenWrittenCuesReadBackWithTheSameSpeakerAndText) {
  // Each payload is parsed, rendered and parsed again, and the two parses must be equal, so
  // label-like text and a one-character speaker must survive rendering.
  const char* payloads[] = {"Ann: plain", "no label", "h : one-character speaker",
                            "Unknown: Ab: looks like a label", "Unknown: plain"};
  for (const char* payload : payloads) {
    auto cues = vtt_parser::parse_vtt(std::string("00:00:01.000 --> 00:00:02.000\n") + payload);
    ASSERT_EQ(cues.size(), 1u) << payload;
    EXPECT_EQ(vtt_parser::parse_vtt(vtt_splitter::_render_vtt(cues, 0, 10)), cues) << payload;
  }
  // The default speaker is left off the line, and a one-character speaker is written with a space
  // before the colon, the form the round trip above expects.
  EXPECT_EQ(vtt_splitter::_cue_text_line({"", "", "Unknown", "plain"}), "plain");
  EXPECT_EQ(vtt_splitter::_cue_text_line({"", "", "h", "x"}), "h : x");
}

TEST(VttSplitter, TimeText) {
  // Seconds become hours, minutes and seconds with milliseconds. Negatives clamp to zero,
  // 3599.9996 rounds up to a full hour, and hours are not limited to two digits: 360000 s is 100
  // h.
  EXPECT_EQ(vtt_splitter::_format_ts(65), "00:01:05.000");
  EXPECT_EQ(vtt_splitter::_format_ts(-3), "00:00:00.000");
  EXPECT_EQ(vtt_splitter::_format_ts(3599.9996), "01:00:00.000");
  EXPECT_EQ(vtt_splitter::_format_ts(360000.25), "100:00:00.250");
}

}  // namespace
