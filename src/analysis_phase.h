// The analysis phase, entry `phase2`: every meeting folder of the configured root (and its
// categories) that holds a ".vtt" transcript and no "Meeting Analysis" workbook is analysed by
// Claude into segments, actions and decisions, written as the meeting's workbook and as rows of
// the master log.
//
// Per meeting: the transcript is parsed and its cues merged into turns; a transcript longer than
// the part budget is split on turn boundaries into parts, each analysed on its own (times stay
// absolute, as the transcript lines carry them) and the parts merged in order. Every answer is
// checked before anything is written (times HH:MM:SS inside the transcript, segments in order,
// due dates YYYY-MM-DD or "Not specified", actions and decisions filed under a segment); an
// answer that fails the check gets one corrective request, then fails the meeting. A failed
// meeting is reported and the run goes on; it has no workbook, so the next run tries again.
//
// Writing order: the master-log rows first, then the workbook (a workbook that cannot be filled
// goes to the bin), so a meeting without a workbook is always one to analyse. A meeting whose
// links are already in the master log loses its earlier rows before the new ones are added;
// rows of other meetings of the same date stay.
//
// With its workbook, each meeting's folder gets the facts the meetings list shows (see
// listing_properties); a meeting analysed before that gets them from its workbook once, at most
// LISTING_FILL_IN_PER_RUN meetings a run, newest first.
//
// Cost of a run with nothing to do: the root's category listing, one listing of meeting
// folders and one listing of their contents per 20 folders; no Sheets or model request once
// every analysed meeting has its facts (until then three tab reads and one Drive update for each
// meeting given them).
//
// Settings read from the environment: ANALYSIS_MODEL (default "claude-opus-4-6") and
// ANALYSIS_PART_CHARS (the part budget in bytes of transcript text, default 250000).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "gdrive_client.h"
#include "vtt_parser.h"

namespace anthropic {
class Client;
}
namespace sheets {
class SheetsClient;
}

namespace analysis_phase {

inline constexpr const char* DEFAULT_MODEL = "claude-opus-4-6";
// Earlier meetings given the meetings list's facts from their workbook in one run: three Sheets
// reads each, kept under Sheets' 60 reads a minute per person.
inline constexpr size_t LISTING_FILL_IN_PER_RUN = 15;
// About 60k tokens of English transcript and at most ~125k of any script (CJK text costs about a
// token per 3-byte character): with the instructions and MAX_TOKENS of answer, a request stays
// inside a 200k-token context.
inline constexpr size_t DEFAULT_PART_CHARS = 250000;
inline constexpr int MAX_TOKENS = 32000;
inline constexpr const char* NOT_SPECIFIED = "Not specified";
// How far (seconds) a time may lie outside the transcript part before the answer is refused;
// within it, segment times are clamped to the transcript.
inline constexpr double TIME_SLACK_S = 60;

// One request's worth of transcript: whole turns, in order.
struct TranscriptPart {
  std::string text;   // lines "[HH:MM:SS] Speaker: text"
  std::string start;  // first turn's start, HH:MM:SS
  std::string end;    // last turn's end, HH:MM:SS
};

// Splits the turns into parts whose text stays within `budget` bytes, cutting only between
// turns. A single turn longer than the budget is cut between words into several lines of the
// same speaker and start time. Empty input gives no parts.
std::vector<TranscriptPart> split_transcript(const std::vector<vtt_parser::VTTEntry>& turns, size_t budget);

// The JSON schema of the analysis record asked of Claude.
Json analysis_schema();

// The window of transcript an answer must stay inside, and the names it may use.
struct CheckContext {
  double from_s = 0;  // start of the part, seconds
  double to_s = 0;    // end of the part, seconds
  std::vector<std::string> speakers;
};

// Checks an answer and brings it into the stored form: trims texts, writes "Not specified" in
// one spelling, clamps segment times that lie just outside the part, shortens a segment that
// runs into the next, gives key attendees the transcript's spelling of their names and actions
// and decisions the exact title of their segment. Returns the problems found (empty: `record`
// may be written).
std::vector<std::string> check_analysis(Json& record, const CheckContext& context);

// Joins the checked analyses of consecutive parts: lists in order, and a segment that opens a
// part with the title of the previous part's last segment is joined onto it.
Json merge_parts(const std::vector<Json>& parts);

// The application properties the meetings list reads from an analysed meeting's folder: whole
// seconds of recording, numbers of actions and decisions, and as summary the first segment's
// title (the first decision's text when there is no segment) on one line, cut to what Drive
// keeps, never inside a UTF-8 character. A value that is not known (no length, neither a segment
// nor a decision) is listed without a value, so that writing them deletes what an earlier
// analysis left.
std::map<std::string, std::optional<std::string>> listing_properties(const Json& record, std::optional<double> duration_s);

// The Drive file-view address of a file id.
std::string file_view_url(const std::string& file_id);

// ----- The run's steps: survey the meetings, analyse one transcript, file the results -----

// One meeting folder and the files of it the run looks at.
struct MeetingFiles {
  gdrive::MeetingFolder folder;
  std::string transcript_id;
  std::string recording_id;
  bool recording_is_video = false;
  std::string workbook_id;  // "" when the meeting has no workbook
};

// What one look over the meetings found.
struct Survey {
  std::vector<gdrive::MeetingFolder> folders;      // every meeting folder, in the root's order
  std::map<std::string, MeetingFiles> by_id;       // each folder's files, by folder id
  std::vector<MeetingFiles> todo;                  // a transcript and no workbook: to analyse
  std::map<std::string, std::string> workbook_by_link;  // an analysed meeting's workbook by its master-log links
};

// Surveys every meeting folder under `root` (and its categories) at once: a handful of requests
// however many meetings there are. The first transcript and workbook of a folder count; the
// recording is its video, or its audio when it has no video.
Survey survey_meetings(gdrive::GoogleDriveClient& drive, const std::string& root);

// Analyses one meeting's transcript with `model`: parsed, merged into turns, split into parts of at
// most `budget` bytes, each part checked (with one corrective request) and the parts merged into
// the record (segments, actions, decisions), with the end of the last cue in `length_s`. Null
// when the transcript holds no speech; throws when an answer still does not fit.
Json analyse_meeting(gdrive::GoogleDriveClient& drive, const anthropic::Client& claude, const std::string& model,
                     const MeetingFiles& meeting, size_t budget, double& length_s);

// Files one analysis under the date its folder name starts with: the master-log rows first (the log is set up on first use and kept in
// `master`; rows of an earlier analysis of the meeting go), then the workbook in the meeting's
// folder, then the facts the meetings list reads from the folder. A workbook that cannot be
// filled goes to the bin, so that the next run analyses the meeting again.
void file_results(gdrive::GoogleDriveClient& drive, sheets::SheetsClient& sheets, const std::string& root,
                  std::string& master, const MeetingFiles& meeting, const Json& record, double length_s,
                  const std::map<std::string, std::string>& workbook_by_link);

// The entry: `phase2`, the three steps over every meeting to analyse. Returns 0 when every
// meeting was analysed (or there was none), 1 when a meeting failed or the configuration is
// incomplete.
int main(const std::vector<std::string>& argv);

}  // namespace analysis_phase
