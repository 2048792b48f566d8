// The player and the transcript endpoints: the watch page, a meeting's transcript lines as JSON,
// the recording served from the local media cache with byte ranges (copied from Drive on first
// watch by a background download whose progress the page polls), and the small JSON interface
// that gives the rest of the Lumaro suite the meetings and their timestamped transcripts.
//
// A meeting is addressed by its Drive folder id and found only through the person's
// access-filtered meeting list, so an id that is not in that list is "not found", whatever it
// looks like.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gdrive_client.h"

namespace web {

class App;
struct User;

inline constexpr size_t MEDIA_CHUNK_BYTES = 8388608;  // 8 MiB per Drive request
inline constexpr const char* MEETING_NOT_FOUND = "Meeting not found";
inline constexpr const char* NO_RECORDING = "No recording found for this meeting.";

// Group "search and player", second half: GET /meetings/{folder_id}/watch,
// GET /api/transcript/{folder_id}, GET /api/media/{folder_id}/status, GET /api/media/{folder_id}.
void add_player_routes(App& app);
// Group "transcripts for the suite": GET /api/meetings, GET /api/meetings/{folder_id}/transcript.
void add_suite_transcript_routes(App& app);

// ----- Plain operations (exposed for tests) -----

// The person's accessible meeting summaries (the data reader's list with the frame's root and
// labels for the user).
Json accessible_meetings(App& app, const User& user);
// The same list as the reader's shared value, copied by nobody.
std::shared_ptr<const Json> accessible_meetings_snapshot(App& app, const User& user);
// The accessible meeting with this folder id, or absent (a missing meetings folder counts as
// absent; other listing failures reach the caller).
std::optional<Json> find_accessible(App& app, const User& user, const std::string& folder_id);

// The moment a player link asks for in its `t` parameter, in seconds: links write "hh:mm:ss"
// ("00:02:52"), and a bare number of seconds ("172", "172.5") is read too. Anything else, and
// nothing, is the start (0).
double start_moment(const std::string& t);

// The media fetch state of one server: a record per meeting ("downloading" with `progress`,
// "ready", "missing" with `error`, "error" with `error`), and one background download per
// meeting whose record says "downloading". Downloads go to "<id>.mp4.part" in 8 MiB chunks (each
// retried by the Drive client) and are renamed onto "<id>.mp4" when complete; a failed or
// stopped download leaves no partial file. Destroying the fetcher stops its downloads (between
// chunks) and waits for them.
class MediaFetcher {
 public:
  // `drive` is made on first use (google_auth::token_source() when empty).
  explicit MediaFetcher(google_auth::TokenSource token = {});
  ~MediaFetcher();
  MediaFetcher(const MediaFetcher&) = delete;
  MediaFetcher& operator=(const MediaFetcher&) = delete;

  // The status answer for an accessible meeting: "ready" when the recording is cached; otherwise
  // the record, starting a download when there is none, when a "ready" one lost its file (the
  // cache was pruned), or when the last one failed and that failure was already answered once
  // (so a polling page sees "error" before a retry). At most one download per meeting runs at a
  // time, and each finished download's thread is joined before the next one starts.
  Json status(const std::string& folder_id);
  // Download threads not yet joined (finished ones are joined on the next status call).
  size_t threads_for_testing();

 private:
  struct Download {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void download(const std::string& folder_id, Download& self);
  void record(const std::string& folder_id, Json value);
  void reap_locked();  // joins finished downloads; callers hold mutex_
  gdrive::GoogleDriveClient& drive();

  google_auth::TokenSource token_;
  std::once_flag drive_once_;
  std::unique_ptr<gdrive::GoogleDriveClient> drive_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Json> records_;  // GUARDED_BY(mutex_)
  std::set<std::string> error_told_;     // failures already answered once; GUARDED_BY(mutex_)
  std::map<std::string, std::unique_ptr<Download>> downloads_;  // by meeting; GUARDED_BY(mutex_)
};

}  // namespace web
