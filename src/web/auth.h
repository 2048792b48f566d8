// Who is signed in, and signing in and out.
//
// Three identity sources: the suite gateway's headers (when TRUST_PROXY_AUTH and GATEWAY_SECRET
// are set and the request proves it came through the gateway), else the session's "user", set
// by one of two sign-ins: user mode's Google consent through the Desktop OAuth client (the same
// consent grants Drive and Sheets), or service-account mode's OpenID Connect sign-in through the
// web OAuth client (GOOGLE_OAUTH_CLIENT_ID/SECRET), which grants nothing but identity. Every other
// route gets the signed-in user through require_user() and never looks at the session or headers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/frame/http_server.h"
#include "web/frame/pending_map.h"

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

// How long a sign-in lasts at most, however often the session is used (the cookie itself slides
// by SESSION_MAX_AGE on every answer).
inline constexpr double SESSION_LIFETIME_S = 14 * 86400;

// Signs `user` in for this browser session, noting when ("signed_in_at").
void sign_in(Request& req, const User& user);
// Whether the sign-in held by `session` still stands at `now`: it records when it was made, that
// was less than SESSION_LIFETIME_S ago, and it was made after its person last signed out.
bool sign_in_stands(const Session& session, double now);
// Remembers that `email` signed out at `at`: every session signed in before then is refused.
// User mode keeps it in the person's user-store record ("signed_out_at"); service-account mode
// in "signed_out.json" of the application directory (e-mail → time, written whole).
void record_sign_out(const std::string& email, double at);
// When `email` last signed out (seconds since the epoch), or 0.
double signed_out_at(const std::string& email);

// (ok, reason): whether this copy can sign anyone in, and when not, why (first failure wins).
std::pair<bool, std::string> login_configured();
// SUITE_URL + "/auth/login?next=" + the encoded BASE_PATH + "/".
std::string suite_login_url();

// The sign-in routes: GET /login, /auth/google, /auth/google/callback, /auth/callback, /logout.
void add_auth_routes(App& app);

// ----- Parts exposed for tests -----

inline constexpr double PENDING_TTL_S = 600;
// At most this many sign-ins wait for their callback; a new one drops the oldest beyond it.
inline constexpr size_t PENDING_MAX = 1000;
// The longest `next` (in bytes) kept for after a sign-in; a longer one becomes "/".
inline constexpr size_t NEXT_MAX_BYTES = 2048;

// A user-mode sign-in between /auth/google and its callback, keyed by OAuth state.
struct PendingSignIn {
  std::vector<std::string> scopes;
  std::string next;
  std::string verifier;
};

// The process-wide pending sign-in map (see PendingMap): remembering (with its purge of expired
// entries) and taking are atomic under one lock.
class PendingSignIns : public PendingMap<PendingSignIn> {
 public:
  PendingSignIns() : PendingMap(PENDING_TTL_S, PENDING_MAX) {}
};
PendingSignIns& pending_sign_ins();

// Checks an ID token from Google's token endpoint: its RS256 signature against Google's published
// keys (the JWKS named by the discovery document), the issuer, the audience `client_id`, the
// expiry and the `nonce` kept for this sign-in. Returns its claims; throws std::runtime_error
// naming the check that failed.
Json _verify_id_token(const std::string& id_token, const std::string& client_id, const std::string& nonce);

// `next` when it is a local path: one "/" followed by neither "/" nor a backslash, no backslash or
// control character anywhere (browsers drop tabs and newlines, so "/\t/host" is "//host"), and
// at most NEXT_MAX_BYTES long; else "/".
std::string _safe_next(const std::string& next);
// "/login?error=" + the message cut to 160 characters, percent-encoded ("/" kept).
std::string _login_error_location(const std::string& message);
// What the sign-in page says for `error`, the text its address carries: an OAuth error code that
// Google sends back instead of a sign-in becomes what happened, in words, and what to do next
// ("access_denied" is a cancelled consent; a code it does not know is named after a plain
// sentence); any other text is shown as it stands.
std::string refusal_in_words(const std::string& error);

}  // namespace web
