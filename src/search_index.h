// The search index: a persistent SQLite FTS5 index of the lines in the transcript cache, the
// fast finder of candidate lines for the keyword search over many meetings.
//
// File: .cache/search/lines.sqlite (with its -wal and -shm), in WAL mode: one writer at a time,
// searches read while it writes. Tables: `meetings` (folder id → meeting number, the stamp and
// line count of the cache file its rows were read from, and its layout: each line's start and
// where the line lies in that file), `lines` (FTS5, contentless: the words of each line, no copy
// of the text; the row id packs meeting number and line number) and `dead` (the numbers of rows
// left by changed or removed meetings: a contentless table cannot delete rows, so a meeting
// indexed again gets a new number, and the index is rebuilt once dead rows outnumber live ones).
//
// The cache files stay the record and the index follows them: every search compares the stamp
// (device, inode, size, modification time) of each selected meeting's cache file with the one
// indexed, and a changed, added, damaged or removed file updates only that meeting's rows —
// at once when few are out of step (MAX_SYNC_MEETINGS), else in the background while the search
// answers from what is indexed and says how many meetings are still pending. A transcript just
// downloaded is indexed in the background at once (follow_downloads). A meeting with no
// cache file, or a damaged one, is fetched from Drive first, as transcript_index does. The index
// is a cache too: found deleted, replaced or damaged, it is started afresh and rebuilt.
//
// Words are the program's own: the index's tokenizer folds (NFC, lower case) and splits at
// non-word characters exactly as matching does, so the rows the index finds for a term are a
// superset of the lines the term matches, and the exact set for a term of whole words parted by
// single spaces (a separator token stands wherever words are parted otherwise). The lines of
// other terms are read back from the cache files and checked by transcript_index's exact
// matching; its scoring and order are then applied, and the answers are those of a scan of every
// line. Only the page answered is read back for its text.
//
// Memory held: no transcript text. The catalogue (about 100 bytes per meeting: 1 MB at 10,000)
// and SQLite's page caches (CACHE_KIB per connection, at most MAX_IDLE_READERS idle readers plus
// the writer and the readers of searches running). A search's own work is proportional to its
// hits, and only the page it answers carries text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transcript_index.h"

namespace gdrive {
class GoogleDriveClient;
}

namespace search_index {

inline constexpr size_t DEFAULT_PAGE_SIZE = 200;
inline constexpr size_t MAX_SYNC_MEETINGS = 64;
inline constexpr int CACHE_KIB = 8192;
inline constexpr size_t MAX_IDLE_READERS = 4;

// A selected meeting.
struct Meeting {
  std::string folder_id;
  std::string date;  // year-month-day or empty
};

struct Options {
  size_t offset = 0;                      // the first result answered
  size_t page_size = DEFAULT_PAGE_SIZE;   // 0: every result from `offset` on
  size_t max_sync = MAX_SYNC_MEETINGS;    // more cache files out of step are indexed in the background
  gdrive::GoogleDriveClient* drive = nullptr;  // fetches missing transcripts; none: they count as absent
};

struct Result {
  size_t meeting = 0;  // position in the selection
  uint32_t line = 0;   // line number in the meeting's transcript
  uint32_t score = 0;  // matched terms
  std::string start, speaker, text;
};

struct Answer {
  std::vector<Result> results;        // this page, in the order of the whole answer
  size_t total = 0;                   // results of every page
  size_t searched = 0;                // selected meetings with lines
  std::vector<size_t> no_transcript;  // selection positions of meetings without lines
  size_t pending = 0;                 // selected meetings not indexed yet (their lines are missing)
};

// The keyword search over the selection: every line of each meeting scored as
// transcript_index::Transcript::ranked does (at most DEFAULT_LIMIT per meeting), then all of them
// by score (highest first), date, start time (as text) and selection order; `options` picks the
// page. Index trouble never fails a search: the index is started afresh and the search retried.
// Drive errors name the meeting in no_transcript.
Answer search(const std::vector<Meeting>& selection, const transcript_index::Query& query, const Options& options = {});

// Brings the index in step with every cache file, in a background thread (one at a time).
void refresh_in_background();
// From now on every transcript download brings its meeting's rows in step at once, in that
// background thread, so that searches seldom find a cache file out of step.
void follow_downloads();
// Waits until no background indexing is running.
void wait_idle();

// .cache/search/lines.sqlite in the project directory.
std::filesystem::path index_path();

}  // namespace search_index
