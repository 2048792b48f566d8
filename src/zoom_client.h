// The Zoom recordings client: lists a Zoom user's cloud recordings for a date range, keeps those
// long enough to file, chooses each meeting's video, transcript and chat log, and downloads
// them. Both account modes use it; only the token source differs (the person's grant in user
// mode, the server-to-server app's account-credentials grant otherwise). Every request goes to
// /users/me, which Zoom resolves to the authorising user, so nothing else depends on the mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace zoom_client {

// Returns a currently valid access token; called before every request.
using TokenProvider = std::function<std::string()>;

// A token provider of the server-to-server app (ZOOM_ACCOUNT_ID, ZOOM_CLIENT_ID,
// ZOOM_CLIENT_SECRET) with a cache of its own: a token is reused until 60 seconds before its
// stated lifetime ends. Throws user_store::ZoomError when Zoom refuses.
TokenProvider s2s_token_provider();

// Zoom lists recordings over at most one month per request and quietly leaves out the rest of a
// longer range, so a range is asked in windows.
inline constexpr int MAX_WINDOW_DAYS = 30;
// The windows ("YYYY-MM-DD" from and to, both inclusive) that cover from..to, oldest first, with
// no gaps or overlaps: each spans at most MAX_WINDOW_DAYS days and ends before the same day of
// the next month. Dates that are not calendar dates, or a from after to, give the one window as
// asked, for Zoom to answer.
std::vector<std::pair<std::string, std::string>> recording_windows(const std::string& from_date,
                                                                   const std::string& to_date);

class ZoomClient {
 public:
  // Without a provider: a new server-to-server provider.
  explicit ZoomClient(TokenProvider token_provider = {});

  // A client acting for a person in user mode (tokens from user_store::get_access_token).
  static ZoomClient for_user(const std::string& user_key);
  // The client for the configured mode. User mode needs a user key (else config::ConfigError);
  // service-account mode ignores it.
  static ZoomClient resolve(const std::optional<std::string>& user_key);

  // {"Authorization": "Bearer <token>"} with a token fresh from the provider.
  base::Headers _headers() const;

  // The recording meetings between the two dates ("YYYY-MM-DD", both inclusive), asked window
  // by window (recording_windows, oldest first) and page by page within each, in the order Zoom
  // lists them. Throws on any failure of any window or page (nothing partial is returned).
  Json get_recordings(const std::string& from_date, const std::string& to_date) const;

  // The meetings at least MIN_MEETING_DURATION_MINUTES long, in order; prints a line for each
  // one dropped.
  Json filter_valid_meetings(const Json& meetings) const;

  // {"video", "transcript", "chat"}: the completed files chosen for filing, each null when absent.
  // The video is the first MP4 of the best view in config::VIDEO_TYPE_PRIORITY, else the largest.
  Json get_files(const Json& meeting) const;

  // Streams the file at `download_url` into `dest_path` in 1 MiB chunks, printing progress and
  // calling `on_progress` (percent, 0-100) when the size is known. The token goes only in the
  // Authorization header and only to the download address's own server, not to a redirect
  // target elsewhere. An error status throws before anything is written; a failure midway leaves
  // the partial file for the caller to remove.
  std::filesystem::path download_file(const std::string& download_url, const std::filesystem::path& dest_path,
                                      const std::function<void(double)>& on_progress = {}) const;

 private:
  TokenProvider token_provider_;
};

// The progress text after `done` of `total` bytes: "    12.5 / 250.0 MB (5%)".
std::string _progress_text(uint64_t done, uint64_t total);

}  // namespace zoom_client
