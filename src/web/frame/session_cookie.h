// The signed session cookie: "<payload>.<issued>.<signature>", where payload is the session's
// JSON in base64url, issued the Unix time of signing, and signature the base64url HMAC-SHA256 of
// both under the server's secret. A cookie older than the maximum age, or whose signature does
// not match, is no session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr const char* SESSION_COOKIE = "tessary_session";
inline constexpr int SESSION_MAX_AGE = 86400;
// An unchanged session's cookie is signed again only once it is this old: the sliding expiry
// then moves by more than this, and the answers in between carry no Set-Cookie (signing costs
// an HMAC per answer and a header every cache and proxy has to pass along).
inline constexpr double SESSION_RESIGN_AFTER_S = 300;

std::string sign_session(std::string_view json_text, std::string_view secret, double now);
// The session JSON carried by `cookie`, or absent when it is forged, damaged or expired. The
// signature is compared in constant time. On success `issued_at`, when given, receives the time
// the cookie was signed.
std::optional<std::string> verify_session(std::string_view cookie, std::string_view secret, double now,
                                          int max_age = SESSION_MAX_AGE, double* issued_at = nullptr);
// Whether the answer to a request carries the session cookie again, signed afresh: a session
// that holds data and was changed by the request, or whose cookie was signed at `issued_at`
// more than SESSION_RESIGN_AFTER_S before `now` (or came without one: `issued_at` 0).
bool session_needs_signing(bool changed, double issued_at, double now);
// The value of cookie `name` in a Cookie header, or absent.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace web
