// Recordings shared by link from another Zoom account. Zoom has no API for them, so this module
// reads a share link the way a browser does: the share page names the meeting, share-info points
// to the play page, a passcode form is answered when there is one, and play-info lists the
// recording's files. Everything happens in one browsing session (cookies kept, fixed browser
// headers, redirects followed, 30-second limit per request, 60 seconds for downloads), which the
// returned details carry so that the files download with the same cookies.
//
// Every failure of inspect() is a ShareError whose message can be shown to the person as it
// stands; download failures are the transport's own errors (base::HttpError, NetworkError).
// Nothing is retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace zoom_share {

inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126 Safari/537.36";
inline constexpr long REQUEST_TIMEOUT_MS = 30000;
inline constexpr long DOWNLOAD_TIMEOUT_MS = 60000;
inline constexpr size_t DOWNLOAD_CHUNK = 4194304;  // 4 MiB
inline constexpr const char* DOWNLOAD_REFUSED =
    "The host has turned off downloading for this recording, so it cannot be imported. Ask them to allow "
    "downloads, or to send you the file.";

// A matched share link: the link as trimmed (a plain-http link upgraded to https: Zoom serves
// every page over https, and the session's cookies and passcode never travel in clear), its base
// ("https://host/") and kind ("play" or "share").
struct ShareLink {
  std::string url;
  std::string base;
  std::string kind;
};
// The link when it is a Zoom recording link (Zoom's web domain or one label below it, path
// "rec/" or "recording/", "play" or "share", "/", an id); text after the id is allowed.
std::optional<ShareLink> parse_link(std::string_view url);

// Whether `url` is an https address on Zoom's own hosts (zoom.us, zoom.com and their
// subdomains): the only addresses a browsing session requests or follows a redirect to.
bool is_zoom_url(const std::string& url);

// One browsing session: a cookie jar and the fixed headers (User-Agent, Referer the base).
// Every request and every redirect stays on Zoom's own hosts (is_zoom_url); any other address
// throws ShareError before anything is sent there.
class BrowsingSession {
 public:
  explicit BrowsingSession(std::string base);
  // GET with redirects followed; an error status throws base::HttpError.
  base::HttpResponse get(const std::string& url, long timeout_ms = REQUEST_TIMEOUT_MS);
  // POST of form fields; an error status throws base::HttpError.
  base::HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);
  // A request carrying the session's cookies and headers (for streamed downloads).
  base::HttpRequest request(const std::string& url, long timeout_ms) const;
  const std::string& base() const { return base_; }
  base::CookieJar& cookies() { return jar_; }

 private:
  std::string base_;
  base::CookieJar jar_;
};

// The result of inspect().
struct ShareDetails {
  std::shared_ptr<BrowsingSession> session;
  std::string base;
  std::string topic;
  std::optional<double> start;  // seconds since the epoch
  int64_t duration = 0;         // seconds
  std::optional<std::string> video_url;
  std::optional<std::string> transcript_url;
  std::optional<bool> download_allowed;  // absent when the details do not say
};

// Reads the share behind `url`, answering its passcode form with `passcode` when it has one.
// Throws ShareError (see the top of this file).
ShareDetails inspect(const std::string& url, const std::string& passcode = "");

// Throws ShareError DOWNLOAD_REFUSED exactly when the host's setting says no.
void require_download(const ShareDetails& share);

// Streams the file at `url` through the share's session into `dest` in 4 MiB chunks, calling
// `on_progress` with the whole percentage done after each chunk when the length is known.
// Returns `dest`. An error status throws base::HttpError.
std::filesystem::path download(const ShareDetails& share, const std::string& url, const std::filesystem::path& dest,
                               const std::function<void(int percent)>& on_progress = nullptr);

// ----- Pieces, exposed for tests -----

// true, 1, "1", "true", "True": yes; false, 0, "0", "false", "False": no; anything else: absent.
std::optional<bool> _truth(const Json& value);
// The host's download setting over the scopes result, result.recording, result.meet.
std::optional<bool> _download_decision(const Json& result);
// The meeting's start over the scopes result.recording, result.meet, result (seconds since the
// epoch), or absent.
std::optional<double> _start_time(const Json& result);
// An ISO 8601 date-time ("Z" or an offset; none means local time), or absent when unreadable.
std::optional<double> _parse_iso(std::string_view text);
// The text in single quotes after `key` + optional space + ":" + optional space, or absent.
std::optional<std::string> _page_value(std::string_view page, std::string_view key);
// The fields (name, value) of the page's form with id="password_form", or absent without one.
std::optional<std::vector<std::pair<std::string, std::string>>> _passcode_form(std::string_view page);

}  // namespace zoom_share
