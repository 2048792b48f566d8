// Google Sheets: the one gateway to the Sheets v4 API (with Drive v3 for finding and creating
// spreadsheet files).
//
// Owns the two spreadsheet formats the application writes: each meeting's "Meeting Analysis"
// workbook (tabs "Actions", "Decisions", "Segments", a styled and pinned header row, every cell
// text) and the root folder's master log (tabs "Meeting Details", "Action Log", "Decision Log",
// with a strict Status dropdown). Readers address columns by header text, never by position.
//
// Reads are cached per client for 60 seconds on the monotonic clock; values are handed out as
// copies, and every write through the client forgets the cached answers of that spreadsheet.
// Every request is retried up to 5 times on transient failures; errors that survive reach the
// caller as google_api::Error. One client may be shared by several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "google_api.h"
#include "google_token.h"

namespace sheets {

inline constexpr double _READ_CACHE_TTL_S = 60;
inline constexpr const char* ANALYSIS_NAME = "Meeting Analysis";
inline constexpr const char* MASTER_LOG_NAME = "Meeting Log";
inline const std::vector<std::string> ACTION_STATUSES = {"new", "in progress", "completed", "at risk"};

struct Color {
  double red, green, blue;
};
inline constexpr Color HEADER_BG = {0.2, 0.4, 0.65};
inline constexpr Color HEADER_FG = {1.0, 1.0, 1.0};

// Header rows of the workbook tabs and of the master log tabs.
inline const std::vector<std::string> ACTIONS_HEADERS = {"#", "Timestamp", "Action", "Assigned To",
                                                         "Due Date", "Context", "Meeting Segment"};
inline const std::vector<std::string> DECISIONS_HEADERS = {"#", "Timestamp", "Decision", "Context", "Meeting Segment"};
inline const std::vector<std::string> SEGMENTS_HEADERS = {"#", "Title", "Start Time", "End Time", "Summary",
                                                          "Key Attendees"};
inline const std::vector<std::string> MEETING_DETAILS_HEADERS = {"Date", "Segment", "Attendees", "Recording",
                                                                 "Transcript"};
inline const std::vector<std::string> ACTION_LOG_HEADERS = {"Date", "Action Owner", "Description", "Status"};
inline const std::vector<std::string> DECISION_LOG_HEADERS = {"Date", "Segment", "Decision"};

// A row as read: header text -> cell text.
using Row = std::map<std::string, std::string>;

// One cell to write: 1-based row and column.
struct CellUpdate {
  int row;
  int col;
  std::string value;
};

// 1-based column number to letters (bijective base 26): 1 "A", 26 "Z", 27 "AA", 703 "AAA";
// below 1 "".
std::string _col_letter(int n);

class SheetsClient {
 public:
  explicit SheetsClient(google_auth::TokenSource token);

  // Id of the spreadsheet `name` directly in the folder (not in the bin), or nothing. Cached,
  // the negative answer too.
  std::optional<std::string> spreadsheet_exists(const std::string& name, const std::string& folder_id);
  // Creates an empty spreadsheet (one default tab) in the folder; returns its id.
  std::string create_spreadsheet_in_folder(const std::string& name, const std::string& folder_id);
  // Fills a freshly created workbook from the analysis record {"segments": [...], "actions":
  // [...], "decisions": [...]}: the three tabs, one values update each (RAW, all text), then the
  // header formatting. Throws std::invalid_argument when a list is missing; fails (Sheets'
  // error) when the spreadsheet already has a "Decisions" or "Segments" tab.
  void populate(const std::string& spreadsheet_id, const Json& analysis);

  // Id of the spreadsheet `name` in the root folder, found or created.
  std::string get_or_create_master_sheet(const std::string& root_folder_id, const std::string& name = MASTER_LOG_NAME);
  // Makes sure the master log has its three tabs, header rows, formatting and Status dropdown;
  // safe to repeat (existing titles and headers stay). Throws std::runtime_error on a
  // spreadsheet without tabs.
  void ensure_master_sheet_tabs(const std::string& spreadsheet_id);
  // Appends one "Meeting Details" row per segment, one "Action Log" row per action and one
  // "Decision Log" row per decision (USER_ENTERED, INSERT_ROWS, so that the date is a date and the
  // status a choice of the dropdown). The model's text goes in behind a leading apostrophe, so
  // Sheets keeps it as the text it is ("=…", "+…", "-…" and "@…" never become formulas, "007"
  // never a number). Missing lists count as empty.
  void append_to_master_log(const std::string& spreadsheet_id, const std::string& meeting_date, const Json& analysis,
                            const std::string& recording_link, const std::string& transcript_link);
  // True when a non-empty cell of columns D:E of "Meeting Details" below the header equals
  // either link.
  bool is_meeting_processed(const std::string& spreadsheet_id, const std::string& recording_link,
                            const std::string& transcript_link);
  // Deletes, from all three log tabs, every row below the header whose column A shows one of
  // `dates`: one batch of row deletions per tab, last row first.
  void remove_meetings_from_master_log(const std::string& spreadsheet_id, const std::set<std::string>& dates);
  // Deletes the given 1-based rows of a tab in one batch, last row first; nothing when the list
  // is empty or the tab does not exist.
  void delete_rows(const std::string& spreadsheet_id, const std::string& tab, std::vector<int> rows);

  // The rows of "{tab}!A:Z" below the header row, each keyed by header text (short rows padded
  // with "", cells past the last header dropped, the later of two equal headers wins). An empty
  // tab gives an empty list. Cached.
  std::vector<Row> read_tab(const std::string& spreadsheet_id, const std::string& tab);
  // The 1-based position of `header` in row 1, appending it after the last header (RAW) when
  // missing.
  int ensure_column(const std::string& spreadsheet_id, const std::string& tab, const std::string& header);
  // Writes one cell as RAW text.
  void update_cell(const std::string& spreadsheet_id, const std::string& tab, int row, int col, const std::string& value);
  // Writes all cells in one values batchUpdate (RAW); an empty list sends nothing.
  void update_cells(const std::string& spreadsheet_id, const std::string& tab, const std::vector<CellUpdate>& cells);

  // Replaces the back-off wait between retries (tests).
  void set_backoff_sleep(std::function<void(double seconds)> sleep) { api_.set_sleep(std::move(sleep)); }

 private:
  using CachedValue = std::variant<std::string, std::vector<Row>, std::vector<std::string>>;
  struct CacheKey {
    std::string kind, a, b;
    auto operator<=>(const CacheKey&) const = default;
  };
  struct CacheEntry {
    double at;
    CachedValue value;
  };

  std::optional<CachedValue> cache_get(const CacheKey& key);
  // Stores unless a write to `spreadsheet_id` happened since `generation` was taken.
  void cache_put(const CacheKey& key, CachedValue value, const std::string& spreadsheet_id, uint64_t generation);
  uint64_t generation(const std::string& spreadsheet_id);
  void forget(const std::string& spreadsheet_id);

  Json get_values(const std::string& spreadsheet_id, const std::string& range);
  void put_values(const std::string& spreadsheet_id, const std::string& range, const Json& values);
  Json batch_update(const std::string& spreadsheet_id, const Json& requests);
  Json sheet_properties(const std::string& spreadsheet_id);

  google_api::Caller api_;
  std::mutex mutex_;
  std::map<CacheKey, CacheEntry> cache_;         // GUARDED_BY(mutex_)
  std::map<std::string, uint64_t> generations_;  // writes per spreadsheet id; GUARDED_BY(mutex_)
};

}  // namespace sheets
