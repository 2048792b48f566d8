// Phase 5, entry `phase5`: every split meeting is cut into one clip and one transcript per named
// segment, filed on Drive under the meeting's "Segments" folder, each pair in its own numbered
// segment folder (names in segment_folders.h). Segment times and Final Names come from the
// workbook's "Segments" tab; the meeting's recording and transcript are downloaded once, cut
// locally with ffmpeg (stream copy) and the transcript cutter, and the pieces uploaded. The
// meeting's own files stay untouched.
//
// A segment is ready when its Final Name is set and is not the meeting's placeholder, and it has
// a start and an end time; ready segments are numbered 01, 02, … in sheet order. A segment whose
// Final Name is the placeholder is held until Phase 4 names it. Pieces already on Drive (under
// the current or the earlier names) are not cut again, so the phase can run at any time; an
// upload that fails leaves nothing on Drive (a resumable upload only makes its file when it
// completes), and the piece is cut again next run. A meeting whose ready segments are all on
// Drive and that holds no segment is marked "split" in the processed-state ledger.
//
// Local files live in one temporary directory per run, removed when the run ends; directories
// left behind by a run that was killed are removed by the next run. Without ffmpeg, or with an
// incomplete configuration, the run ends before it touches anything.
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "gdrive_client.h"
#include "sheets_client.h"

namespace phase5 {

inline constexpr const char* SHEET_NAME = "Meeting Analysis";
inline constexpr const char* TEMP_PREFIX = "tessary-phase5-";

struct ReadySegment {
  int position = 0;  // 1-based among the ready segments
  std::string final_name, start, end;  // trimmed
};

struct SegmentChoice {
  std::vector<ReadySegment> ready;
  int held = 0;
};

// The ready and held segments of a "Segments" tab for a meeting with this placeholder name.
SegmentChoice _select_segments(const std::vector<sheets::Row>& rows, const std::string& placeholder);

// True for a segment time the cutters take: hours, minutes and seconds separated by ":" (one or
// more digits of hours, two of minutes and seconds below 60), with an optional decimal fraction.
bool _valid_time(const std::string& time);

struct MeetingCounts {
  int split = 0;    // segments for which something was uploaded
  int skipped = 0;  // segments already complete
  int held = 0;
};

// Cuts and uploads what is missing of one split meeting, using `temp_dir` for local files (the
// meeting's files are removed when it returns, however it returns). Drive, Sheets, ffmpeg and
// transcript failures reach the caller; pieces uploaded before a failure stay on Drive.
MeetingCounts process_exec_meeting(const gdrive::MeetingFolder& folder, gdrive::GoogleDriveClient& drive,
                                   sheets::SheetsClient& sheets, const std::filesystem::path& temp_dir,
                                   std::ostream& out = std::cout);

// The phase run over the configured root. Returns 0 when every meeting went through, 1 when a
// meeting failed or the run could not start (configuration, no ffmpeg).
int process_all(const std::string& name_filter = "", std::ostream& out = std::cout);

// The entry: `phase5 [name filter]`.
int main(const std::vector<std::string>& argv);

}  // namespace phase5
