// The fake Google Drive v3 (www.googleapis.com/drive/v3 and /upload/drive/v3) on a FakeCloud.
//
// Stateful like the real service: a tree of files and folders in creation order (Drive's
// default order), the query language of files.list (name, mimeType, trashed, parents,
// appProperties/properties has {…}, and/or/not, parentheses), orderBy (name, folder and
// createdTime, each optionally desc), paging with nextPageToken, partial
// responses through `fields`, appProperties (null deletes a key), add/remove parents, the bin,
// about, resumable uploads (Location session address, 308 with Range, final 200), media
// downloads with byte ranges, and the public download address for files shared by link
// (drive.usercontent.google.com/download; a file not shared that way sends the caller to
// Google's sign-in page). File contents live on disk, never in memory, so gigabyte uploads
// cost the fake no memory. Errors use Google's body shape.
//
// Spreadsheets are Drive files of type application/vnd.google-apps.spreadsheet; their grids
// live here too, and FakeSheets (fake_sheets.h) serves the Sheets API over them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>  // fake-cloud header (tests and the demo): the fake keeps JSON values
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

// Google's error body: {"error":{"code","message","errors":[{"message","domain","reason"…}],"status"}}.
// `status` empty: the canonical one for the code (INVALID_ARGUMENT, NOT_FOUND, …).
Json google_error(int code, const std::string& message, const std::string& reason,
                  const std::string& location = "", const std::string& location_type = "");
// Answers `res` with google_error(…) and its status code.
void answer_google_error(web::Response& res, int code, const std::string& message, const std::string& reason,
                         const std::string& location = "", const std::string& location_type = "");

// A partial response: keeps only what the field mask selects, e.g.
// "nextPageToken,files(id,name)" or "sheets.properties(sheetId,title)". An empty mask keeps all.
Json select_fields(const Json& value, const std::string& mask);

struct FakeDriveFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::vector<std::string> parents;
  std::map<std::string, std::string> appProperties;
  std::map<std::string, std::string> properties;
  bool trashed = false;
  bool has_content = false;  // blob files (uploads); folders and Google types have none
  bool link_shared = false;  // anyone with the link may download it
  bool api_hidden = false;   // the API answers 404 (a file the app was never given)
  uint64_t size = 0;
};

// One tab of a fake spreadsheet: text cells (ragged rows) plus what formatting requests did.
struct FakeSheet {
  int sheetId = 0;
  std::string title;
  int rowCount = 1000;
  int columnCount = 26;
  int frozenRowCount = 0;
  std::vector<std::vector<std::string>> cells;
  Json formats = Json::array();      // repeatCell requests applied, in order
  Json validations = Json::array();  // setDataValidation requests applied, in order
  Json resized = Json::array();      // autoResizeDimensions requests applied, in order

  // The text of a cell (0-based), "" outside the stored cells.
  std::string cell(size_t row, size_t col) const;
};

struct FakeSpreadsheet {
  std::vector<FakeSheet> sheets;  // in tab order
  int next_sheet_id = 1000;
  const FakeSheet* sheet(const std::string& title) const;
  FakeSheet* sheet(const std::string& title);
};

class FakeSheets;

class FakeDrive {
 public:
  // The id of the caller's My Drive; "root" in queries and parents means this folder.
  static constexpr const char* ROOT_ID = "0AFakeMyDriveRootFolder";

  // Registers the Drive routes on `cloud`. Contents are kept under a fresh temporary directory,
  // removed with the fake.
  explicit FakeDrive(FakeCloud& cloud);
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // Decides whether a Bearer token is accepted (any non-empty token by default). Google API
  // requests without an acceptable token get 401 with Google's body.
  std::function<bool(const std::string& token)> token_ok;
  std::string email = "ada@example.com";
  std::string display_name = "Ada Lovelace";
  // Most files on one list page, below what the caller asked for (Drive may return short pages).
  size_t page_cap = 1000;
  // Called with the query of each files.list request before it is answered, outside the fake's
  // lock (tests hold a listing here to act while it is under way).
  std::function<void(const std::string& q)> before_list;
  // Most bytes kept of each upload chunk (0: all), as Drive may persist less than was sent.
  uint64_t upload_keep_limit = 0;

  // The next `count` Google requests (Drive, uploads, Sheets) whose path at their host starts
  // with `path_prefix` fail with `status` and Google's error body; `reason` empty picks the
  // usual one for the status (rateLimitExceeded for 429, backendError for 5xx, …).
  // `method`, when given, limits the failures to requests of that method (an upload's chunk PUTs
  // share their path with the POST that opens the session). The first `skip` matching requests
  // pass before the failures start (a download failing half-way).
  void fail_next(int count, int status, const std::string& reason = "", const std::string& path_prefix = "",
                 const std::string& method = "", int skip = 0);

  // Arranging and inspecting state. `parents` may name "root". Returns the new id.
  std::string add_folder(const std::string& name, const std::vector<std::string>& parents = {"root"},
                         const std::map<std::string, std::string>& app_properties = {});
  std::string add_file(const std::string& name, const std::vector<std::string>& parents, const std::string& content,
                       const std::string& mime = "application/octet-stream");
  // A blob file whose content is copied from a local file (for contents too large for memory).
  std::string add_file_from_disk(const std::string& name, const std::vector<std::string>& parents,
                                 const std::filesystem::path& source, const std::string& mime = "application/octet-stream");
  std::optional<FakeDriveFile> file(const std::string& id) const;
  std::vector<FakeDriveFile> files() const;
  // Items directly in `parent_id` that are not in the bin, in creation order.
  std::vector<FakeDriveFile> children(const std::string& parent_id) const;
  // Shares a file with anyone who has the link: its public download address serves it.
  void share_by_link(const std::string& id);
  // The API no longer sees the file (404), as for a file the per-file scope was never given.
  void hide_from_api(const std::string& id);
  // The public download of `id` answers a redirect to `url` instead.
  void redirect_public_download(const std::string& id, const std::string& url);
  // Deletes an item for good (as if removed elsewhere).
  void remove(const std::string& id);
  // The content of a blob file, read from disk ("" when none).
  std::string content(const std::string& id) const;
  std::filesystem::path content_path(const std::string& id) const;

  // Checks the token and injected failures for a Google API request; false when it already
  // answered. Used by every Drive and Sheets route.
  bool admit(const web::Request& req, web::Response& res, bool needs_token = true);

 private:
  friend class FakeSheets;
  struct Fault {
    int count;
    int status;
    std::string reason;
    std::string prefix;
    std::string method;
    int skip;
  };
  struct Session {
    Json metadata;
    std::string fields;
    std::string upload_type;  // X-Upload-Content-Type
    std::filesystem::path part;
    uint64_t received = 0;
    std::optional<std::string> file_id;  // set once complete
  };

  std::string new_id();
  // The lookup tables of files_ (callers hold mutex_): index_locked adds the file at `pos`,
  // unindex_parents_locked forgets it as a child of its parents, reindex_locked rebuilds all
  // (after a removal shifts positions).
  void index_locked(size_t pos);
  void unindex_parents_locked(size_t pos);
  void reindex_locked();
  std::string resolve(const std::string& id) const;  // "root" -> ROOT_ID
  FakeDriveFile* find(const std::string& id);        // callers hold mutex_
  const FakeDriveFile* find(const std::string& id) const;
  // The "parents" of new-file metadata ("root" when absent), checked as Drive checks them (one
  // parent, an existing folder). Answers the error and returns nothing otherwise. Callers hold
  // mutex_.
  std::optional<std::vector<std::string>> new_parents(const Json& meta, web::Response& res) const;
  Json resource(const FakeDriveFile& f) const;
  std::string create_locked(FakeDriveFile f);

  void list(web::Request& req, web::Response& res);
  void create(web::Request& req, web::Response& res);
  void get(web::Request& req, web::Response& res);
  void update(web::Request& req, web::Response& res);
  void erase(web::Request& req, web::Response& res);
  void about(web::Request& req, web::Response& res);
  void upload_start(web::Request& req, web::Response& res);
  void upload_put(web::Request& req, web::Response& res);
  void public_download(web::Request& req, web::Response& res);

  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  std::vector<FakeDriveFile> files_;  // creation order
  std::unordered_map<std::string, size_t> at_;                 // id -> position in files_
  std::unordered_map<std::string, std::vector<size_t>> kids_;  // parent id -> its children's positions, ascending
  // Answers of files.list by query and orderBy, as of `version_` (counts the changes to files_).
  struct Listed {
    uint64_t version = 0;
    std::vector<const FakeDriveFile*> hits;
  };
  std::map<std::string, Listed> listed_;
  uint64_t version_ = 0;
  std::map<std::string, FakeSpreadsheet> spreadsheets_;
  std::map<std::string, Session> sessions_;
  std::vector<Fault> faults_;
  std::map<std::string, std::string> public_redirects_;
  uint64_t next_id_ = 1;
};

}  // namespace fakes
