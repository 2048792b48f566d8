// Requests to Google's REST APIs (Drive v3, Sheets v4, Tasks v1): the bearer token from a
// TokenSource, JSON bodies, Google's error body turned into an error that carries its status and
// message, and retries of transient failures with exponential back-off.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "google_token.h"

namespace google_api {

// Retries of one request after its first attempt.
inline constexpr int MAX_RETRIES = 5;
// Longest single back-off wait, in seconds.
inline constexpr double MAX_BACKOFF_S = 32;
// Retries of one request sent while a person waits for the answer (see InteractiveScope).
inline constexpr int INTERACTIVE_RETRIES = 1;

// While one lives on a thread, requests sent from that thread are retried at most
// INTERACTIVE_RETRIES times: a page waiting on an unreachable Google answers in about a second
// (and falls back to what it has) instead of after half a minute of back-off. Batch work on other
// threads keeps the full retries. Scopes nest.
class InteractiveScope {
 public:
  InteractiveScope();
  ~InteractiveScope();
  InteractiveScope(const InteractiveScope&) = delete;
  InteractiveScope& operator=(const InteractiveScope&) = delete;

 private:
  bool was_;
};

// An error status from a Google API. status(), body() and url() come from base::HttpError;
// message() and reason() are read from Google's error body
// {"error":{"code":…,"message":…,"errors":[{"reason":…}]}}.
class Error : public base::HttpError {
 public:
  Error(long status, std::string body, std::string url);
  // error.message of the body, or the body itself when it is not Google's shape.
  const std::string& message() const { return message_; }
  // The first errors[].reason, or "".
  const std::string& reason() const { return reason_; }
  // "Google API error {status}: {message}"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string message_;
  std::string reason_;
  std::string what_;
};

// True for the failures Google asks clients to retry: 429, 500, 502, 503, 504, and 403 with
// reason "rateLimitExceeded" or "userRateLimitExceeded".
bool is_transient(long status, const std::string& reason);
// The first errors[].reason of a Google error body ("" when there is none).
std::string error_reason(const std::string& body);

using Params = std::vector<std::pair<std::string, std::string>>;
// `base` followed by "?" and the form-encoded params (nothing added when there are none).
std::string with_query(const std::string& base, const Params& params);

// Sends requests with "Authorization: Bearer <token>". Safe to share between threads.
class Caller {
 public:
  explicit Caller(google_auth::TokenSource token);

  // Sends `request`, retrying transient failures (see is_transient) and network failures up to
  // `retries` times, waiting min(2^n s + up to 1 s of jitter, MAX_BACKOFF_S) before retry n
  // (n = 0, 1, …). A 401 (the token was refused before its time) is answered once with a fresh
  // token (google_auth::token_rejected) and one more attempt. `before_attempt`, when given, runs before every attempt (to rewind a streamed
  // body or the file a response streams into). Returns the first response below 400 (so 3xx
  // answers such as the upload protocol's 308 come back); throws Error for an error status and
  // base::NetworkError when no response arrived, once the retries are spent.
  base::HttpResponse send(base::HttpRequest request, int retries = MAX_RETRIES,
                          const std::function<void()>& before_attempt = nullptr) const;

  // A JSON request: `body` (when not null) is sent as application/json. Returns the parsed
  // answer (null for an empty body).
  Json call(const std::string& method, const std::string& url, const Params& params = {},
            const Json* body = nullptr) const;

  // Replaces the back-off wait (tests make it instant and record the waits).
  void set_sleep(std::function<void(double seconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  google_auth::TokenSource token_;
  std::function<void(double)> sleep_;
};

}  // namespace google_api
