#include "phase5.h"

#include <gtest/gtest.h>

#include "base/process.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "phase_world.h"
#include "processed_state.h"
#include "segment_folders.h"
#include "vtt_parser.h"

namespace fs = std::filesystem;
using phase_world::Grid;
using phase_world::PhaseWorld;

namespace {

const std::vector<std::string> SEG_HEADERS = {"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees",
                                              "Final Name"};

sheets::Row row(const std::string& name, const std::string& start, const std::string& end) {
  return {{"Final Name", name}, {"Start Time", start}, {"End Time", end}};
}

TEST(Phase5Plan, ReadyAndHeldSegments) {
  // Five segments: one placeholder, one without an end time: three are cut, numbered 1 to 3.
  std::vector<sheets::Row> rows{row("Budget", "00:00:00", "00:05:00"), row(" 0930 Exec ", "00:05:00", "00:10:00"),
                                row("Hiring", "00:10:00", ""), row("Office", " 0:15:00 ", "00:20:00"),
                                row("Wrap-up", "00:20:00", "00:25:00"), row("", "00:25:00", "00:30:00")};
  auto choice = phase5::_select_segments(rows, "0930 Exec");
  EXPECT_EQ(choice.held, 1);
  ASSERT_EQ(choice.ready.size(), 3u);
  struct Want {
    int position;
    const char* name;
    const char* start;
  } want[] = {{1, "Budget", "00:00:00"}, {2, "Office", "0:15:00"}, {3, "Wrap-up", "00:20:00"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(choice.ready[i].position, want[i].position);
    EXPECT_EQ(choice.ready[i].final_name, want[i].name);
    EXPECT_EQ(choice.ready[i].start, want[i].start);
  }
}

TEST(Phase5Plan, OnlyTimesReachFfmpeg) {
  for (const char* t : {"00:05:00", "0:05:00", "1:02:03.250", "100:00:00"}) EXPECT_TRUE(phase5::_valid_time(t)) << t;
  for (const char* t : {"-i", "5:00", "00:60:00", "00:05:60", "00:05:00.", "00:5:00", "00:05:00x", "", "a:bc:de"}) {
    EXPECT_FALSE(phase5::_valid_time(t)) << t;
  }
}

// A split meeting with a 6-second recording and its transcript, three named segments.
struct CutWorld : PhaseWorld {
  std::string name = "2026-03-13 0930 Exec meeting";
  std::string meeting = add_meeting(name);
  std::string workbook;
  std::string video_id, transcript_id;

  explicit CutWorld(bool with_video = true) {
    fs::path video = project / "source.mp4";
    if (with_video) {
      phase_world::make_test_video(video, 6);
      video_id = google.drive.add_file_from_disk(name + ".mp4", {meeting}, video, "video/mp4");
    }
    transcript_id = google.drive.add_file(name + ".vtt", {meeting}, phase_world::test_transcript(6), "text/vtt");
    workbook = add_workbook(meeting, {}, {SEG_HEADERS,
                                          {"1", "A", "00:00:00", "00:00:02", "", "", "Budget Review"},
                                          {"2", "B", "00:00:02", "00:00:04", "", "", "Hiring"},
                                          {"3", "C", "00:00:04", "00:00:06", "", "", "Wrap-up"}});
  }
  std::string segments_folder() const { return *child(meeting, "Segments"); }
  size_t uploads() const { return google.cloud.count("www.googleapis.com", "/upload/", "POST"); }
};

TEST(Phase5Run, CutsEachSegmentOnceAndMarksTheMeeting) {
  CutWorld w;
  std::string other = w.add_meeting("2026-03-14 Weekly");  // not split: never looked at
  w.add_workbook(other, {}, {SEG_HEADERS, {"1", "A", "00:00:00", "00:00:02", "", "", "Weekly"}});
  std::ostringstream out;
  ASSERT_EQ(phase5::process_all("", out), 0) << out.str();
  std::string log = out.str();
  EXPECT_NE(log.find("Found 1 exec meeting folder(s) (out of 2 total)"), std::string::npos) << log;
  EXPECT_NE(log.find("  [2/3] Hiring  (00:00:02 → 00:00:04)"), std::string::npos) << log;
  EXPECT_NE(log.find("  Complete: 3 segment(s) split and uploaded, 0 already done, 0 error(s)"), std::string::npos);

  auto folders = w.google.drive.children(w.segments_folder());
  ASSERT_EQ(folders.size(), 3u);
  const char* finals[] = {"Budget Review", "Hiring", "Wrap-up"};
  for (int i = 0; i < 3; ++i) {
    std::string folder_name = segment_folders::segment_folder_name(w.name, i + 1, finals[i]);
    EXPECT_EQ(folders[static_cast<size_t>(i)].name, folder_name);
    auto files = w.google.drive.children(folders[static_cast<size_t>(i)].id);
    ASSERT_EQ(files.size(), 2u) << folder_name;
    EXPECT_EQ(files[0].name, w.name + " - " + finals[i] + ".mp4");
    double length = phase_world::probe_duration(w.google.drive.content_path(files[0].id));
    EXPECT_NEAR(length, 2.0, 0.6) << folder_name;
    // The transcript holds the cues of its range, counted from the segment's start.
    auto cues = vtt_parser::parse_vtt(w.google.drive.content(files[1].id));
    ASSERT_EQ(cues.size(), 2u) << w.google.drive.content(files[1].id);
    EXPECT_EQ(cues[0].start, "00:00:00");
    EXPECT_EQ(cues[1].text, "line " + std::to_string(2 * i + 2));
  }
  EXPECT_TRUE(processed_state::is_done(w.meeting, processed_state::SPLIT));
  // The run directory is gone.
  const std::string mine = std::string(phase5::TEMP_PREFIX) + std::to_string(base::own_pid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_NE(e.path().filename().string().rfind(mine, 0), 0u) << e.path();
  }

  // Second run: skipped on the ledger; with the mark cleared, found on Drive without cutting.
  size_t uploads = w.uploads();
  std::ostringstream again;
  ASSERT_EQ(phase5::process_all("", again), 0);
  EXPECT_NE(again.str().find("1 meeting(s) already split on an earlier run — skipped without lookups"), std::string::npos);
  EXPECT_EQ(w.uploads(), uploads);
  processed_state::clear_folder(w.meeting);
  w.google.cloud.clear_requests();
  std::ostringstream third;
  ASSERT_EQ(phase5::process_all("", third), 0);
  EXPECT_NE(third.str().find("  All 3 segment(s) already cut and on Drive"), std::string::npos) << third.str();
  EXPECT_EQ(w.uploads(), 0u);
  EXPECT_EQ(w.google.cloud.count("www.googleapis.com", "/drive/v3/files/" + w.video_id), 0u) << "nothing downloaded";
  EXPECT_TRUE(processed_state::is_done(w.meeting, processed_state::SPLIT));
}

// Held segments keep the meeting unmarked; clips filed under the earlier names count as present;
// a meeting without a recording gets transcripts only.
TEST(Phase5Run, HeldEarlierNamedAndTranscriptOnlyMeetings) {
  CutWorld w(/*with_video=*/false);
  w.google.sheets.set_cells(w.workbook, "Segments",
                            {SEG_HEADERS,
                             {"1", "A", "00:00:00", "00:00:02", "", "", "Budget Review"},
                             {"2", "B", "00:00:02", "00:00:04", "", "", "0930 Exec meeting"},
                             {"3", "C", "00:00:04", "00:00:06", "", "", "Wrap-up"}});
  // "Wrap-up" is segment 02 among the ready ones; its transcript is already there under the
  // earlier naming.
  std::string segs = w.google.drive.add_folder("Segments", {w.meeting});
  std::string earlier = w.google.drive.add_folder("02 Wrap-up", {segs});
  w.google.drive.add_file("Wrap-up.vtt", {earlier}, "WEBVTT\n", "text/vtt");

  std::ostringstream out;
  ASSERT_EQ(phase5::process_all("", out), 0) << out.str();
  EXPECT_NE(out.str().find("  1 segment(s) still carry placeholder names — held back until naming succeeds"),
            std::string::npos);
  EXPECT_NE(out.str().find("    Transcript already on Drive — skipping"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Downloading video"), std::string::npos);
  auto folders = w.google.drive.children(segs);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].name, "01 " + w.name + " - Budget Review");
  auto files = w.google.drive.children(folders[1].id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, w.name + " - Budget Review.vtt");
  EXPECT_EQ(w.google.drive.children(earlier).size(), 1u);
  EXPECT_FALSE(processed_state::is_done(w.meeting, processed_state::SPLIT));
}

// An upload that fails leaves no file on Drive; the meeting is an error, not marked, and the
// next run cuts that piece again.
TEST(Phase5Run, AFailedUploadIsCutAgainNextRun) {
  CutWorld w;
  w.google.drive.fail_next(1, 500, "", "/upload/drive/v3/files", "PUT");
  std::ostringstream out;
  EXPECT_EQ(phase5::process_all("", out), 1);
  EXPECT_NE(out.str().find("  ERROR: "), std::string::npos) << out.str();
  EXPECT_FALSE(processed_state::is_done(w.meeting, processed_state::SPLIT));
  auto first = w.google.drive.children(w.segments_folder());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(w.google.drive.children(first[0].id).empty()) << "no half clip";

  std::ostringstream again;
  ASSERT_EQ(phase5::process_all("", again), 0) << again.str();
  EXPECT_NE(again.str().find("  Complete: 3 segment(s) split and uploaded"), std::string::npos) << again.str();
  auto folders = w.google.drive.children(w.segments_folder());
  ASSERT_EQ(folders.size(), 3u);
  for (const auto& f : folders) EXPECT_EQ(w.google.drive.children(f.id).size(), 2u) << f.name;
  EXPECT_TRUE(processed_state::is_done(w.meeting, processed_state::SPLIT));
}

// A time that is not a time fails the meeting before anything is downloaded.
TEST(Phase5Run, ABadSegmentTimeFailsTheMeetingBeforeAnyDownload) {
  CutWorld w;
  w.google.sheets.set_cells(w.workbook, "Segments",
                            {SEG_HEADERS, {"1", "A", "-f", "00:00:02", "", "", "Budget Review"}});
  std::ostringstream out;
  EXPECT_EQ(phase5::process_all("", out), 1);
  EXPECT_NE(out.str().find("  ERROR: Segment \"Budget Review\" has the time \"-f\""), std::string::npos) << out.str();
  EXPECT_EQ(w.google.cloud.count("www.googleapis.com", "/drive/v3/files/" + w.video_id), 0u);
}

// Without ffmpeg the entry ends with the install message before it asks Drive anything.
TEST(Phase5Run, WithoutFfmpegNothingIsTouched) {
  CutWorld w;
  testing_support::TempDir empty;
  auto env = w.child_env();
  env["PATH"] = empty.path().string();
  env["HOME"] = empty.path().string();
  w.google.cloud.clear_requests();
  auto r = testing_support::run_tessary({"--run-script", "phase5"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ffmpeg not found.\n\nInstall it:\n  macOS:   brew install ffmpeg"), std::string::npos) << r.err;
  EXPECT_TRUE(w.google.cloud.requests().empty());
  EXPECT_FALSE(processed_state::is_done(w.meeting, processed_state::SPLIT));
}

}  // namespace
