// DataReader: the web layer's read access to meetings. Lists the meeting folders a person may
// see (with what their names tell), assembles one meeting's detail from its "Meeting Analysis"
// workbook (segments filtered per person for split meetings), and finds the links of the clips
// Phase 5 cut. Answers are cached in memory for 300 seconds; nothing on Drive or in Sheets is
// ever created or changed here.
//
// Records are plain JSON objects:
//   meeting summary: folder_id, folder_name, category, date, time, title, meeting_type, is_exec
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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "gdrive_client.h"
#include "google_token.h"
#include "sheets_client.h"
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

  // The meeting detail, or absent when `folder_id` is not one of the root's meeting folders or
  // `email` may not open it (absent answers are not cached). Failures as above.
  std::optional<Json> get_meeting_detail(const std::string& folder_id, const std::string& email,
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
  std::shared_ptr<const std::string> meetings_text(const std::string& email, const RoleManager& roles,
                                                   const std::optional<std::string>& root_id,
                                                   const Labels& meeting_types, const Labels& split_keywords,
                                                   const std::string& variant,
                                                   const std::function<std::string(const Json& meetings)>& make);

  // Empties the cache.
  void invalidate();

  // The reader's clients, shared with the routes that change meetings so that their writes also
  // refresh the Sheets client's own read cache.
  gdrive::GoogleDriveClient& drive();
  sheets::SheetsClient& sheets();

 private:
  struct Entry {
    std::shared_ptr<const Json> value;  // Json is only declared in headers
    double expires;
    std::map<std::string, std::shared_ptr<const std::string>> texts;  // made from value, by variant
  };
  std::optional<Json> cache_get(const std::string& key);
  void cache_put(const std::string& key, Json value);
  void make_clients();
  std::vector<gdrive::MeetingFolder> list_folders(const std::optional<std::string>& root_id);
  Json summary_of(const gdrive::MeetingFolder& folder, const RoleManager& roles, const Labels& meeting_types,
                  const Labels& split_keywords) const;

  google_auth::TokenSource token_;
  std::once_flag clients_once_;
  std::unique_ptr<gdrive::GoogleDriveClient> drive_;
  std::unique_ptr<sheets::SheetsClient> sheets_;

  std::mutex mutex_;
  std::map<std::string, Entry> cache_;  // GUARDED_BY(mutex_)
};

}  // namespace web
