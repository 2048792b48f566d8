// DataReader: the web layer's read access to meetings. Lists the meeting folders a person may
// see (with what their names tell), assembles one meeting's detail from its "Meeting Analysis"
// workbook (segments filtered per person for split meetings), and finds the links of the clips
// Phase 5 cut. Answers are cached in memory for 300 seconds; nothing on Drive or in Sheets is
// ever created or changed here.
//
// Records are plain JSON objects:
//   meeting summary: folder_id, folder_name, category, date, time, title, meeting_type, is_exec,
//                    and what the analysis left on the folder (see add_listing_facts): analysed,
//                    summary, facts
//   meeting detail:  the summary fields plus spreadsheet_id, spreadsheet_url (both null without a
//                    workbook), actions, decisions, segments (rows: header text -> cell text;
//                    segments also carry segment_index (position in this person's list),
//                    clip_position (the position Phase 5 files the row's clip under, counted
//                    over the whole tab; 0 when it cuts none), video_url = null, transcript_url
//                    = null)
//   segment link:    segment_index, video_url, transcript_url (Drive file-view addresses or null)
//
// One reader is shared by every request of a server (thread-safe): the cache is guarded by a
// lock, and the Drive and Sheets clients are made once, on first use, even under concurrent
// first calls.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gdrive_client.h"
#include "google_token.h"
#include "sheets_client.h"
#include "web/frame/compression.h"
#include "web/roles.h"

namespace web {

inline constexpr const char* ANALYSIS_WORKBOOK = "Meeting Analysis";
inline constexpr double CACHE_TTL_S = 300;

using Labels = std::optional<std::vector<std::string>>;

// (date, time, title) from a meeting folder name: "2026-03-13 0930 Budget review" gives
// ("2026-03-13", "09:30", "Budget review"); "2026-03-13 Budget review" an empty time; a name
// without a leading date gives ("", "", name).
struct NameParts {
  std::string date, time, title;
  bool operator==(const NameParts&) const = default;
};
NameParts split_folder_name(const std::string& folder_name);

// A recording's length as the meetings list shows it: "under 1 min", "45 min", "1 h 05 min"
// (minutes rounded).
std::string duration_text(long long seconds);

// Whether a folder name starts with a date ("2026-03-13 0930 Budget review"). The meetings
// page shows the others after every dated meeting: Drive sorts names alphabetically, and only
// the order of leading dates is the same there as in code-point order, so only the dated
// meetings can be known to be the newest before everything is listed.
bool is_dated_name(const std::string& folder_name);

// Adds to a meeting summary what the analysis phase keeps on the meeting's folder (its
// application properties, gdrive::ACTIONS_KEY and the others): "analysed" (both counts are
// there), "summary" (one line; "" when none) and "facts", the line the list shows under the
// title: "45 min · 3 actions · 1 decision", or "Analysis pending" (after the length when that is
// known) for a folder the analysis has not summarised.
void add_listing_facts(Json& summary, const std::map<std::string, std::string>& props);

// "https://docs.google.com/spreadsheets/d/<id>", "https://drive.google.com/file/d/<id>/view" and
// "https://drive.google.com/drive/folders/<id>" (a folder in Drive's web view).
std::string spreadsheet_url(const std::string& spreadsheet_id);
std::string file_view_url(const std::string& file_id);
std::string folder_url(const std::string& folder_id);

// The demo's rule for addresses outside the app: with sandbox links on, every address above and
// every other outside address a page links to (through outside_link) becomes the app's own
// "/demo/outside?to=<address>", a page saying what the person would find there, so nothing in
// the demo leads to the real sites with made-up ids. Off (the default) outside_link is the
// address itself. Set once, before serving.
void use_sandbox_links(bool on);
bool sandbox_links();
std::string outside_link(const std::string& url);

class DataReader {
 public:
  // `token` gives the access tokens of the clients; empty uses the account mode's credentials
  // (google_auth::token_source()).
  explicit DataReader(google_auth::TokenSource token = {});
  ~DataReader();

  // The summaries of the root's meeting folders `email` may open, by folder name. An absent root
  // means GOOGLE_DRIVE_FOLDER_ID; absent types mean the roles file's classification; absent
  // keywords mean SPLIT_KEYWORDS. Throws MeetingFolderMissing when Drive answers 404 for the
  // root; other failures pass unchanged and nothing is cached.
  Json list_accessible_meetings(const std::string& email, const RoleManager& roles,
                                const std::optional<std::string>& root_id, const Labels& meeting_types,
                                const Labels& split_keywords);
  // The same list as the cached value itself: shared and never modified, so a request that
  // only reads it copies nothing.
  std::shared_ptr<const Json> meetings_snapshot(const std::string& email, const RoleManager& roles,
                                                const std::optional<std::string>& root_id,
                                                const Labels& meeting_types, const Labels& split_keywords);

  // The newest meetings, quickly: part of the meetings list (the same summaries in the same
  // order) that holds its newest `count` dated meetings for certain (all of it when it has
  // fewer), listed from Drive newest first and stopping as soon as no unseen folder can be
  // newer. `complete` tells that it is the whole list (the cached one, or a listing that
  // reached the end and is cached now). Failures as list_accessible_meetings.
  struct MeetingsHead {
    std::shared_ptr<const Json> meetings;
    bool complete = false;
  };
  MeetingsHead newest_meetings(const std::string& email, const RoleManager& roles,
                               const std::optional<std::string>& root_id, const Labels& meeting_types,
                               const Labels& split_keywords, size_t count);
  // Lists all of `email`'s meetings on a thread of the reader's own, unless they are cached or
  // being listed already; meetings_snapshot then waits for that listing instead of starting
  // another. Failures are left for the next request to meet. `roles` must outlive the reader.
  void list_meetings_in_background(const std::string& email, const RoleManager& roles,
                                   const std::optional<std::string>& root_id, const Labels& meeting_types,
                                   const Labels& split_keywords);

  // The meeting detail, or absent when `folder_id` is not one of the root's meeting folders or
  // `email` may not open it (absent answers are not cached). A folder found in the person's
  // cached meetings list is taken from there, without listing the root again. Failures as above.
  std::optional<Json> get_meeting_detail(const std::string& folder_id, const std::string& email,
                                         const RoleManager& roles, const std::optional<std::string>& root_id,
                                         const Labels& meeting_types, const Labels& split_keywords);
  // The same detail as the cached value itself (see meetings_snapshot); null when absent.
  std::shared_ptr<const Json> meeting_snapshot(const std::string& folder_id, const std::string& email,
                                               const RoleManager& roles, const std::optional<std::string>& root_id,
                                               const Labels& meeting_types, const Labels& split_keywords);

  // The clip links of a split meeting's segments, one per segment of `meeting` (this person's
  // list), each clip found by its clip_position (empty list, without any Drive call, for other
  // meetings or without segments). Cached per meeting folder and view of it: people who see
  // different segments never share an entry.
  Json get_segment_links(const Json& meeting);

  // The text `make` builds from list_accessible_meetings (a rendered page), kept with that
  // cached list under `variant` (everything else the text depends on) and dropped with it, so
  // the same page is built once per list and variant. Failures as list_accessible_meetings.
  // The body is kept with its gzip form, made once too.
  std::shared_ptr<const KeptBody> meetings_text(const std::string& email, const RoleManager& roles,
                                                const std::optional<std::string>& root_id,
                                                const Labels& meeting_types, const Labels& split_keywords,
                                                const std::string& variant,
                                                const std::function<std::string(const Json& meetings)>& make);
  // As meetings_text for one meeting's detail (its rendered page): null when the meeting is
  // absent for this person.
  std::shared_ptr<const KeptBody> meeting_text(const std::string& folder_id, const std::string& email,
                                               const RoleManager& roles, const std::optional<std::string>& root_id,
                                               const Labels& meeting_types, const Labels& split_keywords,
                                               const std::string& variant,
                                               const std::function<std::string(const Json& meeting)>& make);
  // Only what is kept already, never calling Drive or Sheets: the text of meetings_text or
  // meeting_text under `variant` while its list or detail is cached; null otherwise.
  std::shared_ptr<const KeptBody> kept_meetings_text(const std::string& email, const std::string& variant);
  std::shared_ptr<const Json> kept_meetings(const std::string& email);
  std::shared_ptr<const KeptBody> kept_meeting_text(const std::string& folder_id, const std::string& email,
                                                    const std::string& variant);

  // Empties the cache. A listing under way keeps its answer to those who asked for it, but
  // no longer caches it: it may predate the change.
  void invalidate();

  // The reader's clients, shared with the routes that change meetings so that their writes also
  // refresh the Sheets client's own read cache.
  gdrive::GoogleDriveClient& drive();
  sheets::SheetsClient& sheets();

 private:
  struct Entry {
    std::shared_ptr<const Json> value;  // Json is only declared in headers
    double expires;
    std::map<std::string, std::shared_ptr<const KeptBody>> texts;  // made from value, by variant
  };
  using Shared = std::shared_ptr<const Json>;
  // A listing of a person's meetings under way: those asking meanwhile wait for its answer.
  struct Flight {
    std::shared_ptr<std::promise<Shared>> promise;
    std::shared_future<Shared> answer;
    uint64_t generation;
  };
  std::shared_ptr<const Json> cache_get(const std::string& key);
  // Stores the value unless the cache was emptied since `generation` (absent: now).
  std::shared_ptr<const Json> cache_put(const std::string& key, Json value,
                                        std::optional<uint64_t> generation = std::nullopt);
  // The cached list under `key`; else `wait` set to a listing under way; else a new flight
  // registered in `mine`, for the caller to run.
  Shared claim_listing(const std::string& key, std::shared_future<Shared>& wait, Flight& mine);
  Shared run_listing(const std::string& key, const Flight& flight, const std::string& email, const RoleManager& roles,
                     const std::optional<std::string>& root_id, const Labels& meeting_types,
                     const Labels& split_keywords);
  // The text kept with the live entry `key` under `variant`; null when there is none.
  std::shared_ptr<const KeptBody> kept_text(const std::string& key, const std::string& variant);
  // make(*source), kept under `variant` when the entry `key` still holds `source`.
  std::shared_ptr<const KeptBody> keep_text(const std::string& key, const std::shared_ptr<const Json>& source,
                                            const std::string& variant,
                                            const std::function<std::string(const Json&)>& make);
  void make_clients();
  std::vector<gdrive::MeetingFolder> list_folders(const std::optional<std::string>& root_id);
  Json summary_of(const gdrive::MeetingFolder& folder, const RoleManager& roles, const Labels& meeting_types,
                  const Labels& split_keywords) const;

  google_auth::TokenSource token_;
  std::once_flag clients_once_;
  std::unique_ptr<gdrive::GoogleDriveClient> drive_;
  std::unique_ptr<sheets::SheetsClient> sheets_;

  std::mutex mutex_;
  std::map<std::string, Entry> cache_;      // GUARDED_BY(mutex_)
  std::map<std::string, Flight> listings_;  // by cache key; GUARDED_BY(mutex_)
  uint64_t generation_ = 0;                 // counts invalidate calls; GUARDED_BY(mutex_)

  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex background_mutex_;
  std::list<Background> background_;  // joined when done and by the destructor; GUARDED_BY(background_mutex_)
};

}  // namespace web
