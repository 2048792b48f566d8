// Who is signed in, and signing in and out.
//
// Three identity sources: the suite gateway's headers (when TRUST_PROXY_AUTH and GATEWAY_SECRET
// are set and the request proves it came through the gateway), else the session's "user", set
// by one of two sign-ins: user mode's Google consent through the Desktop OAuth client (the same
// consent grants Drive and Sheets), or service-account mode's OpenID Connect sign-in through the
// web OAuth client (GOOGLE_OAUTH_CLIENT_ID/SECRET), which grants nothing but identity. Every other
// route gets the signed-in user through require_user() and never looks at the session or headers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/http_server.h"

namespace web {

class App;

struct User {
  std::string email;
  std::string name;
  std::string picture;
  std::optional<std::string> id_token;  // only from the suite gateway
};

Json user_to_json(const User& user);
// The user as page templates read it: user_to_json with an empty name made null (the template
// engine counts every text, even an empty one, as true).
Json user_view(const User& user);
// A user record from JSON; absent when it has no e-mail address.
std::optional<User> user_from_json(const Json& j);

// The gateway identity of this request, or absent: needs TRUST_PROXY_AUTH on, a non-empty
// GATEWAY_SECRET equal to the "x-lm-gateway" header (compared in constant time) and a non-empty
// "x-lm-user-email" header. E-mail lower-cased; name from "x-lm-user-name" percent-decoded, else
// the e-mail as received; id_token from "x-lm-id-token" when non-empty.
std::optional<User> gateway_user(const Request& req);
// The signed-in user of this request: the gateway identity, else the session's "user"; absent
// when neither exists.
std::optional<User> current_user(const Request& req);
// The signed-in user; throws NotAuthenticatedException when there is none.
User require_user(const Request& req);

// Signs `user` in for this browser session.
void sign_in(Request& req, const User& user);

// (ok, reason): whether this copy can sign anyone in, and when not, why (first failure wins).
std::pair<bool, std::string> login_configured();
// SUITE_URL + "/auth/login?next=" + the encoded BASE_PATH + "/".
std::string suite_login_url();

// The sign-in routes: GET /login, /auth/google, /auth/google/callback, /auth/callback, /logout.
void add_auth_routes(App& app);

// ----- Parts exposed for tests -----

inline constexpr double PENDING_TTL_S = 600;

// A user-mode sign-in between /auth/google and its callback, keyed by OAuth state.
struct PendingSignIn {
  std::vector<std::string> scopes;
  std::string next;
  std::string verifier;
  double expires = 0;
};

// The process-wide pending sign-in map. Remembering (with its purge of expired entries) and
// taking are atomic under one lock.
class PendingSignIns {
 public:
  // Drops every expired entry, then stores `entry` under `state` with expires = now + TTL.
  void remember(const std::string& state, PendingSignIn entry);
  // Removes the entry for `state` and returns it; absent when missing or expired.
  std::optional<PendingSignIn> take(const std::string& state);
  size_t size() const;
  bool contains(const std::string& state) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PendingSignIn> entries_;  // guarded by mutex_
};
PendingSignIns& pending_sign_ins();

// Checks an ID token from Google's token endpoint: its RS256 signature against Google's published
// keys (the JWKS named by the discovery document), the issuer, the audience `client_id`, the
// expiry and the `nonce` kept for this sign-in. Returns its claims; throws std::runtime_error
// naming the check that failed.
Json _verify_id_token(const std::string& id_token, const std::string& client_id, const std::string& nonce);

// `next` when it is a local path (starts with "/" but not "//" or "/\"), else "/".
std::string _safe_next(const std::string& next);
// "/login?error=" + the message cut to 160 characters, percent-encoded ("/" kept).
std::string _login_error_location(const std::string& message);

}  // namespace web
