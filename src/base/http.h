// Outbound HTTP over libcurl: the only way this program reaches another server.
//
// Every request passes through cloud_url(): with TESSARY_CLOUD_URL set, an https address on a
// non-loopback host is sent to "$TESSARY_CLOUD_URL/HOST[:PORT]/PATH?QUERY" instead. Redirects
// are followed here (not by libcurl) so that every hop is rewritten the same way, and a custom
// Authorization header is sent only to the host it was meant for.
//
// Outside servers are reached over https only: libcurl is allowed no other protocol (no file:,
// ftp: …), and an address that is not https is refused before anything is sent (no DNS lookup).
// Plain http is allowed only for a request that starts at a loopback address (this machine's own
// services) and for its redirects that stay on loopback, for a request that allows it
// (plain_http_allowed), and for the TESSARY_CLOUD_URL rewrite of an https address. A redirect
// from https never goes to http.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace base {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A cookie store shared by every request that names it (one browsing session). Thread-safe.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  // Every cookie as "name=value" pairs, for inspection.
  std::vector<std::pair<std::string, std::string>> cookies() const;
  void* handle() const;  // the libcurl share handle

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when body_reader is not set
  // Streamed body: called to fill `buf` (up to `len` bytes); returns the count, 0 at the end.
  std::function<size_t(char* buf, size_t len)> body_reader;
  std::optional<uint64_t> body_size;  // size of a streamed body when known
  // Streamed response body: receives each piece; return false to abort the transfer. When set,
  // HttpResponse::body stays empty. Pieces are gathered to `chunk_size` bytes when non-zero
  // (the last piece may be shorter).
  std::function<bool(const char* data, size_t len)> on_data;
  size_t chunk_size = 0;
  // Called once with the status and headers of the response whose body goes to on_data, before
  // its first piece (so a receiver can learn the length up front).
  std::function<void(long status, const Headers& headers)> on_headers;
  long timeout_ms = 120000;        // the whole exchange; 0 for none
  long connect_timeout_ms = 15000;
  // Abort when no byte arrives for this long (libcurl measures speed over its last few seconds,
  // so after a burst the limit may act up to 5 s later); 0 for none.
  long idle_timeout_ms = 0;
  bool follow_redirects = true;
  int max_redirects = 10;
  // When set, a redirect is followed only to an address it accepts; any other ends the request
  // with NetworkError (nothing is sent there).
  std::function<bool(const std::string& url)> redirect_allowed;
  // An operator-configured service on a private network (the suite gateway) may be plain http.
  bool plain_http_allowed = false;
  CookieJar* cookies = nullptr;
};

struct HttpResponse {
  long status = 0;
  Headers headers;          // of the final response, in order, names as sent
  std::string body;
  std::string url;          // the logical (un-rewritten) address of the final response
  // Value of the last header called `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// `url` fit for a message or a log: the values of query parameters that may carry a secret (names
// holding "token", "secret", "key", "password", "signature", "auth", and "pwd", "code", "sig")
// become "[removed]".
std::string url_for_log(const std::string& url);

// An error status from a server: carries the status, the body and the address. Its message shows
// the address through url_for_log.
class HttpError : public std::runtime_error {
 public:
  HttpError(long status, std::string body, std::string url);
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& url() const { return url_; }

 private:
  long status_;
  std::string body_;
  std::string url_;
};

// The server could not be reached, the exchange timed out, or the receiver aborted it.
class NetworkError : public std::runtime_error {
 public:
  NetworkError(const std::string& message, bool timed_out)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// Once per process, before any thread makes requests.
void http_global_init();
// The CA bundle used to verify every HTTPS server (empty: libcurl's default).
void set_ca_bundle(const std::string& path);

// The address a request for `url` actually goes to (see the top of this file).
std::string cloud_url(const std::string& url);

// Performs the request, following redirects when asked. Returns any status; throws
// NetworkError when no response arrived.
HttpResponse http_request(const HttpRequest& request);
// Same, but an error status (>= 400) throws HttpError.
HttpResponse http_request_ok(const HttpRequest& request);

// Convenience forms.
HttpResponse http_get(const std::string& url, const Headers& headers = {});
HttpResponse http_post_form(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const Headers& headers = {});
HttpResponse http_post_json(const std::string& url, const std::string& json_text,
                            const Headers& headers = {});

// Scheme, host and port of an address, lower-cased, e.g. "https://api.zoom.us:443"; used to
// decide whether a redirect stays with the same server.
std::string url_origin(const std::string& url);
// Resolves a Location value against the address it came from.
std::string resolve_url(const std::string& base, const std::string& location);

}  // namespace base
