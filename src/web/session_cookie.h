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

std::string sign_session(std::string_view json_text, std::string_view secret, double now);
// The session JSON carried by `cookie`, or absent when it is forged, damaged or expired.
std::optional<std::string> verify_session(std::string_view cookie, std::string_view secret, double now,
                                          int max_age = SESSION_MAX_AGE);
// The value of cookie `name` in a Cookie header, or absent.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace web
