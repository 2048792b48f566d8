// Google Drive: the application's store of record, and the one gateway to the Drive v3 API.
//
// Owns the Drive layout: the root folder ("Zoom Recordings" by default), category folders (tagged
// with the application properties "ty_category_of" and "ty_keywords"), meeting folders named
// "YYYY-MM-DD HHMM Topic" directly in the root or in one of its categories, and the files inside
// them. Every folder and file name passes through _safe_name when it is created or looked up.
//
// Every request is retried up to 5 times on transient failures (429, 5xx, rate-limit 403s) with
// exponential back-off, except the chunk requests of an upload, which are sent once each.
// Errors that survive the retries reach the caller as google_api::Error (a base::HttpError with
// Google's status and message), except in account_email and folder_info.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "google_api.h"
#include "google_token.h"

namespace gdrive {

inline constexpr const char* MIME_FOLDER = "application/vnd.google-apps.folder";
inline constexpr const char* MIME_SPREADSHEET = "application/vnd.google-apps.spreadsheet";
inline constexpr const char* CATEGORY_OF_KEY = "ty_category_of";
inline constexpr const char* KEYWORDS_KEY = "ty_keywords";
inline constexpr size_t MAX_KEYWORDS_CHARS = 100;  // bytes of the stored form, in UTF-8
// What the meetings list shows of an analysed meeting, kept on its folder as application
// properties so that the folder listing brings it along: whole seconds of recording, the
// numbers of actions and decisions, and a one-line summary.
inline constexpr const char* DURATION_KEY = "ty_duration_s";
inline constexpr const char* ACTIONS_KEY = "ty_actions";
inline constexpr const char* DECISIONS_KEY = "ty_decisions";
inline constexpr const char* SUMMARY_KEY = "ty_summary";
// Drive keeps at most this many bytes of key plus value (UTF-8) in one property.
inline constexpr size_t MAX_PROPERTY_BYTES = 124;
inline constexpr const char* DEFAULT_ROOT_NAME = "Zoom Recordings";
inline constexpr size_t NAME_LIMIT = 80;
inline constexpr size_t CHUNK_SIZE = 5242880;  // 5 MiB, uploads and downloads
inline constexpr int PAGE_SIZE = 1000;
inline constexpr size_t PARENTS_PER_QUERY = 20;

// MIME types of uploads by lower-cased extension; anything else is "application/octet-stream".
inline const std::map<std::string, std::string> MIME_MAP = {
    {".mp4", "video/mp4"}, {".m4a", "audio/mp4"}, {".vtt", "text/vtt"}, {".txt", "text/plain"}};
// The MIME type of an upload: MIME_MAP of "." plus the lower-cased text after the path's last
// "." (no "." or an unknown extension: "application/octet-stream").
std::string mime_for_path(const std::string& local_path);

struct Category {
  std::string id;
  std::string name;
  std::vector<std::string> keywords;  // in stored order
  bool operator==(const Category&) const = default;
};

// Application properties to write: a key without a value is deleted.
using AppProperties = std::map<std::string, std::optional<std::string>>;

struct MeetingFolder {
  std::string id;
  std::string name;
  std::string category;  // name of the category folder it sits in; "" in the root
  std::map<std::string, std::string> properties = {};  // the folder's application properties
  bool operator==(const MeetingFolder&) const = default;
};

struct DriveFile {
  std::string id;
  std::string name;
  std::string size;  // as Drive gives it: a decimal text ("" for items without content)
  bool operator==(const DriveFile&) const = default;
};

// An item found directly in one of several folders.
struct FolderItem {
  std::string id;
  std::string name;
  std::string mimeType;
  std::string parent;  // the asked folder it sits in (the first one, when it sits in several)
  bool operator==(const FolderItem&) const = default;
};

struct FolderInfo {
  std::string id;
  std::string name;
  std::string mimeType;
  bool trashed = false;
  std::vector<std::string> parents;
  bool operator==(const FolderInfo&) const = default;
};

// The stored form of a name: every \ / : * ? " < > | deleted, surrounding white space trimmed,
// then the first `limit` characters (code points, never half a UTF-8 sequence) kept.
std::string _safe_name(std::string_view name, size_t limit = NAME_LIMIT);
// `text` escaped for a single-quoted Drive query literal: every backslash doubled, then a
// backslash put before every single quote. Only query literals are escaped; names are stored as
// they are.
std::string _escape_query(std::string_view text);
// Splits at ",", trims each piece, drops the empty ones.
std::vector<std::string> split_keywords(std::string_view text);
// The stored form: split_keywords joined with "," and no spaces. Throws std::invalid_argument
// "Keywords are limited to 100 characters." when that exceeds 100 bytes in UTF-8.
std::string normalise_keywords(std::string_view text);
// The id of the first category (in list order) with a keyword that occurs in the topic, both
// lower-cased (substring match: "ops" matches "Workshops"); nothing means the root.
std::optional<std::string> category_for_topic(std::string_view topic, const std::vector<Category>& categories);

// Progress of an upload, as a percentage from 0 to 100.
using ProgressCallback = std::function<void(double percent)>;

struct DownloadOptions {
  size_t chunk_size = CHUNK_SIZE;
  bool quiet = false;          // nothing on standard output (the web server's downloads)
  ProgressCallback progress;   // after each chunk
};

// The Drive gateway. One client may be shared by several threads: the folder cache is guarded,
// and concurrent get_or_create_folder calls for the same folder make only one folder.
// Wherever a root or parent id is optional, its default is the configured GOOGLE_DRIVE_FOLDER_ID.
class GoogleDriveClient {
 public:
  explicit GoogleDriveClient(google_auth::TokenSource token);

  // The acting account's email address; "" on any failure.
  std::string account_email();

  // Id of a folder called `name` in the top level of My Drive, or nothing.
  std::optional<std::string> find_root_folder(const std::string& name = DEFAULT_ROOT_NAME);
  // Id of that folder, created in the top level of My Drive when missing.
  std::string ensure_root_folder(const std::string& name = DEFAULT_ROOT_NAME);

  // Id of the folder `name` under `parent_id`, found or created; remembered for the client's
  // lifetime under parent id and the name as asked.
  std::string get_or_create_folder(const std::string& name, const std::string& parent_id);
  // Id of the folder `name` under the parent, or nothing; never creates.
  std::optional<std::string> find_folder(const std::string& name,
                                         const std::optional<std::string>& parent_id = std::nullopt);

  // The meeting folder "{date} {start} {safe topic}" (just "{date} {safe topic}" without a start
  // time): an existing one in the root or any category is reused; otherwise it is made in the
  // category chosen by category_for_topic, or in the root. Throws std::invalid_argument when no
  // root is given or configured.
  std::string create_meeting_folder(const std::string& date, const std::string& topic,
                                    const std::string& start = "",
                                    const std::optional<std::string>& root_id = std::nullopt);
  // Id of the meeting folder `folder_name` in the root or, after it, in each category folder in
  // list order (categories read from the root when not given); never creates.
  std::optional<std::string> find_meeting_folder(
      const std::string& folder_name, const std::optional<std::string>& root_id = std::nullopt,
      const std::optional<std::vector<Category>>& categories = std::nullopt);

  // The root's category folders, sorted (stably) by lower-cased name; empty without a root.
  std::vector<Category> list_category_folders(const std::optional<std::string>& root_id = std::nullopt);
  // Tags a folder as a category of `root_id` with the normalised keywords; throws
  // std::invalid_argument before any request when the keywords are too long.
  void tag_category(const std::string& folder_id, const std::string& root_id, const std::string& keywords);
  // Sets the listed application properties of a file or folder, deleting those without a value
  // (others stay); throws std::invalid_argument before any request when a key and value exceed
  // MAX_PROPERTY_BYTES.
  void set_app_properties(const std::string& file_id, const AppProperties& properties);
  // Deletes both category properties; the folder and its contents stay.
  void untag_category(const std::string& folder_id);
  // get_or_create_folder of `name` under the root, then tag_category.
  std::string create_category_folder(const std::string& name, const std::string& root_id,
                                     const std::string& keywords);

  // The folder's id, name, mimeType, trashed flag and parents; nothing on any failure, for an
  // item that is not a folder, and for a folder in the bin.
  std::optional<FolderInfo> folder_info(const std::string& folder_id);
  // Makes `target_id` the folder's only parent; sends nothing when it already is.
  void move_folder(const std::string& folder_id, const std::string& target_id);

  // True when an item called `name` (sanitised) is in the folder and not in the bin.
  bool file_exists(const std::string& name, const std::string& folder_id);
  // The folders directly in the root or in one of its category folders (the category folders
  // themselves excluded), once each, sorted by name in code-point order, with their application
  // properties. Empty without a root.
  std::vector<MeetingFolder> list_meeting_folders(const std::optional<std::string>& root_id = std::nullopt);
  // The same folders as Drive lists them by name, last first ("name desc": the newest dated
  // meetings first), one page at a time: `take` gets each page's folders in Drive's order and
  // whether it is the last page, and returns whether to go on. The first page asks for
  // `first_page` folders (Drive may send fewer, even none, before the end), later ones for
  // PAGE_SIZE. Drive orders names alphabetically, not by code point, so only the order of the
  // leading dates can be relied on. With more categories than one query covers, the whole
  // listing comes as one last page, in reverse code-point order.
  using MeetingFolderPages = std::function<bool(std::vector<MeetingFolder> page, bool last)>;
  void page_meeting_folders_newest(const std::optional<std::string>& root_id, int first_page,
                                   const MeetingFolderPages& take);
  // The first file of the folder whose name contains "." + extension (leading dots of
  // `extension` are ignored), or nothing.
  std::optional<DriveFile> find_file_in_folder(const std::string& folder_id, const std::string& extension);

  // Every item directly in any of `folder_ids` and not in the bin (sub-folders included), in
  // Drive's order: one query per 20 folders, all pages. Lets a phase survey all meeting folders
  // in a handful of requests instead of one lookup per folder.
  std::vector<FolderItem> list_folder_contents(const std::vector<std::string>& folder_ids);

  // Streams the file's content into `local_path` (created or truncated) in chunks of
  // `options.chunk_size` bytes, each retried, printing "\r    Downloading... {n}%" after each
  // chunk and a line feed at the end unless `options.quiet`, and passing the same percentage to
  // `options.progress` (which may throw to stop the download). Returns `local_path`.
  std::string download_file_by_id(const std::string& file_id, const std::string& local_path,
                                  const DownloadOptions& options = {});
  // Moves one item to the Drive bin.
  void trash_file(const std::string& file_id);
  // Uploads `local_path` as `drive_name` (sanitised) into the folder with a resumable upload in
  // 5 MiB chunks read from disk, reporting progress on standard output and to `progress`.
  // Returns the new file's id, or "" when an item of that name is already there (skipped).
  std::string upload_file(const std::string& local_path, const std::string& drive_name,
                          const std::string& folder_id, const ProgressCallback& progress = nullptr);

  // Replaces the back-off wait between retries (tests).
  void set_backoff_sleep(std::function<void(double seconds)> sleep) { api_.set_sleep(std::move(sleep)); }

 private:
  // Every file of a query, page by page (pages of 1000, all drives).
  std::vector<Json> list_all(const std::string& q, const std::string& file_fields);
  Json list_once(const google_api::Params& params);
  std::string root_or_configured(const std::optional<std::string>& root_id) const;
  std::optional<std::string> lookup_folder(const std::string& name, const std::string& parent_id);
  // The root and its category folders (the parents of meeting folders); fills category id -> name.
  std::vector<std::string> meeting_parents(const std::string& root, std::map<std::string, std::string>& category_names);

  google_api::Caller api_;
  std::mutex cache_mutex_;
  std::map<std::string, std::string> folder_cache_;  // "parent::name as asked" -> id; GUARDED_BY(cache_mutex_)
  std::map<std::string, std::shared_ptr<std::mutex>> creating_;  // per cache key; GUARDED_BY(cache_mutex_)
};

}  // namespace gdrive
