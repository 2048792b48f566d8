// Meeting pages and segment editing: the meetings list, a meeting's page, the shareable text of
// a meeting or of one topic, the split tickbox, correcting segment times in the workbook and
// moving the clips an edit made outdated to the Drive bin. Every route reaches meetings through
// the shared DataReader, so each change passes the same access check as viewing the page; every
// change clears the meeting's ledger entries and empties the reader's cache.
//
// The handlers only adapt the plain operations below, which are tested without sockets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "gdrive_client.h"
#include "sheets_client.h"

namespace web {

class App;
class KeptBody;
struct User;

// Attaches GET /meetings, GET /meetings/{folder_id}, POST /api/summary/preview,
// GET /api/summary-text/{folder_id}, GET /api/meetings/{folder_id}/segment-links,
// POST /api/meetings/{folder_id}/split-flag, POST /api/meetings/{folder_id}/segments/bin-stale,
// POST /api/meetings/{folder_id}/segments/times and POST /api/cache/invalidate.
void add_meeting_routes(App& app);

// ----- Plain operations (exposed for tests) -----

// The context of "meetings.html" for `user`: user, meetings, types, type_options (the distinct
// types of the listed meetings), folder_missing, folder_unset, not_connected.
Json meetings_page_context(App& app, const User& user);
// The meetings page as HTML. Built once per cached meeting list and kept with it (the list is
// the reader's, cached for its 300 seconds and emptied by every change). While the list is not
// cached, the page is built from the newest meetings alone (DataReader::newest_meetings), says
// "200+ meetings" until the page has asked for the count, and is not kept; all meetings are
// listed in the background meanwhile.
std::shared_ptr<const KeptBody> meetings_page_html(App& app, const User& user);
// A meeting's page as HTML, or null when the meeting is absent for `user` (a missing meetings
// folder counts as absent). Built once per cached meeting detail and kept with it, under
// everything else the page depends on (the person, their folder and labels, the meeting's split
// tickbox, the roles in force), so a change of any of those builds it afresh.
std::shared_ptr<const KeptBody> meeting_page_html(App& app, const User& user, const std::string& folder_id);

// How many rows of the meetings list a page shows at once; the page asks for more as the person
// scrolls or filters (GET /api/meeting-list).
inline constexpr size_t MEETINGS_PAGE_ROWS = 200;

// Which meetings one page of the list shows: newest first, those of `type` (all when empty) whose
// date, time, title, category or type contain `find` (case-insensitive, Unicode; all when
// empty), from `offset` on, at most `limit`.
// `types` asks for the distinct meeting types of all meetings too (the page's type filter, when
// it arrived with the newest meetings only).
struct MeetingsQuery {
  std::string type, find;
  size_t offset = 0;
  size_t limit = MEETINGS_PAGE_ROWS;
  bool types = false;
};
// {"total": all meetings, "matched": how many match, "offset", "rows": the page's meeting
// summaries, "next": the offset of the next page, or null after the last (and with no rows
// asked for), and with `types` "types": the sorted distinct types}. `meetings` is the reader's
// list, in listing order (by folder name, so oldest first); folders whose name has no leading
// date come after all the dated ones.
Json meetings_list_page(const Json& meetings, const MeetingsQuery& query);
// meetings_list_page(meetings, query).dump(), written without copying the rows.
std::string meetings_list_page_text(const Json& meetings, const MeetingsQuery& query);

// The meeting detail as `user` may see it, or absent (a missing meetings folder counts as absent).
std::optional<Json> lookup_meeting(App& app, const User& user, const std::string& folder_id);

// A segment time text: a whole-second base::Hms time with one or two digits of hours.
bool is_segment_time(std::string_view text);
// Its seconds (hours × 3600 + minutes × 60 + seconds); -1 when it is not a segment time text.
long segment_seconds(std::string_view text);

struct TimeChange {
  std::string match_start, match_end, start, end;
};
// Reads a `changes` value (null means none). On the first bad change returns its error text
// ("Malformed change", "Times must look like 0:12:34", "A segment must start before it ends (…)")
// and leaves `out` partly filled.
std::optional<std::string> parse_time_changes(const Json& changes, std::vector<TimeChange>& out);

// Applies the changes to the "Segments" tab: each change claims the first unclaimed row whose
// trimmed times equal its former times; all cells go out in one batch. Returns {"updated",
// "missed", "stale"}, stale listing {"pos", "name", "files"} for each edited row whose clip
// folder already holds a video or transcript. Creates nothing on Drive.
Json apply_time_changes(sheets::SheetsClient& sheets, gdrive::GoogleDriveClient& drive,
                        const std::string& spreadsheet_id, const std::string& folder_id,
                        const std::string& folder_name, const std::vector<TimeChange>& changes);

struct BinTarget {
  int pos;
  std::string name;
};
// Reads a `segments` value (null means none); "Malformed target" on the first bad one.
std::optional<std::string> parse_bin_targets(const Json& segments, std::vector<BinTarget>& out);
// Moves each target clip's first video and first transcript, looked up only inside this
// meeting's own "Segments" folder, to the Drive bin; returns how many files were moved.
int bin_stale_clips(gdrive::GoogleDriveClient& drive, const std::string& folder_id,
                    const std::string& folder_name, const std::vector<BinTarget>& targets);

// When every non-empty Final Name of the "Segments" tab repeats the meeting title (all empty
// included), blanks those names in one batch so that Phase 4 names the topics. Returns whether
// anything was written.
bool reset_placeholder_final_names(sheets::SheetsClient& sheets, const std::string& spreadsheet_id,
                                   const std::string& meeting_title);

// Starts the daily runner detached for phases 4 and 5 when no run is in progress (the pipeline
// status's "current" entry, read with the dead-process repair, is empty). `start` receives the
// argument list. Returns whether a run was started.
bool start_split_run(const std::function<void(const std::vector<std::string>& argv)>& start);

// The real starter: pipeline_status::start_runner (the run lock handed to the runner, a new
// session, the application directory, output to the null device, collected when it ends).
void spawn_detached_run(const std::vector<std::string>& argv);

}  // namespace web
