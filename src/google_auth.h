// Google credentials: which Google identity the application acts as, and access tokens for it.
//
// User mode acts as the person's own Google account through one consent given to the Desktop-app
// OAuth client in OAUTH_CREDENTIALS_FILE; the grant lives in OAUTH_TOKEN_FILE (owner-only, written
// whole then renamed, rewritten on every refresh). Service-account mode acts as the service
// account of GOOGLE_SERVICE_ACCOUNT_FILE through the JWT-bearer grant; its access token is kept in
// memory until shortly before it expires.
//
// Any thread may call these operations. Only interactive consent is serialised (`_auth_lock`);
// token-file reads, refreshes and writes are not locked.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "errors.h"
#include "google_token.h"

namespace google_auth {

inline constexpr const char* DRIVE_SCOPE = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char* TASKS_SCOPE = "https://www.googleapis.com/auth/tasks";
inline const std::vector<std::string> BASE_SCOPES = {
    "openid", "https://www.googleapis.com/auth/userinfo.email", DRIVE_SCOPE};
inline const std::vector<std::string> SERVICE_ACCOUNT_SCOPES = {
    "https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/spreadsheets"};

inline constexpr const char* DEFAULT_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* ABOUT_URL =
    "https://www.googleapis.com/drive/v3/about?fields=user(emailAddress,displayName)";

// An access token counts as expired this many seconds before Google's expiry time.
inline constexpr double EXPIRY_MARGIN_S = 300;
// How long authorise_interactive waits for the browser before giving up.
inline constexpr double CONSENT_TIMEOUT_S = 900;

inline constexpr const char* NOT_AUTHORISED_MESSAGE =
    "Google account not authorised yet — complete it once on /settings";

// An error answer from Google (token endpoint or a REST API), with its HTTP status, Google's
// error code ("invalid_grant", "authError", …) and its human message. what() is
// "Google error <status>: <message>" (the code is added when there is no message).
class GoogleError : public std::runtime_error {
 public:
  GoogleError(long status, std::string code, std::string message);
  long status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  long status_;
  std::string code_;
  std::string message_;
};

// Builds the GoogleError for an error answer: OAuth's {"error": code, "error_description": text}
// or the REST APIs' {"error": {"code", "message", "status", "errors": [{"reason"}]}}. A body of
// neither shape keeps its first 300 bytes as the message.
GoogleError google_error(long status, const std::string& body);

// Credentials for one Google identity. `token` is the current access token.
struct Credentials {
  bool service_account = false;
  std::string token;
  double expiry = 0;  // seconds since the epoch; 0 when unknown
  std::vector<std::string> scopes;
  // User grant.
  std::string refresh_token, token_uri, client_id, client_secret;
  std::string id_token;  // the OpenID ID token from the last exchange or refresh, when any
  // Service account.
  std::string client_email;

  // True when there is no access token, or it expires within EXPIRY_MARGIN_S of `now`.
  bool expired(double now) const;
};

// The OAuth client of OAUTH_CREDENTIALS_FILE.
struct OAuthClient {
  std::string client_id, client_secret, auth_uri, token_uri;
};

// What the web sign-in keeps between its two requests.
struct AuthorizationRequest {
  std::string url;
  std::string state;
  std::vector<std::string> scopes;
  std::string code_verifier;  // empty when none was made
};

// The process-wide lock that serialises interactive consent flows.
extern std::mutex _auth_lock;

// User mode: user_credentials; service-account mode: service_account_credentials.
Credentials credentials(bool interactive = false);

// The user grant, fresh: loads the token file, refreshes (and rewrites the file) when the access
// token has expired. No usable grant: NotAuthorised with NOT_AUTHORISED_MESSAGE, or, when
// `interactive`, authorise_interactive(). A refresh Google refuses throws GoogleError.
Credentials user_credentials(bool interactive = false);

// The service account of GOOGLE_SERVICE_ACCOUNT_FILE with SERVICE_ACCOUNT_SCOPES and a valid
// access token. The key file is read on every call; a token minted earlier for the same key is
// reused until EXPIRY_MARGIN_S before it expires. A missing or unusable key file: NotAuthorised.
Credentials service_account_credentials();

// The access token source for the Drive, Sheets and Tasks clients: each call gives a currently
// valid token of the account mode's identity (never interactive).
TokenSource token_source();

// The scopes a consent asks for; see the rules in google_auth.cpp. `include_tasks` absent keeps
// the current grant's choice.
std::vector<std::string> required_scopes(std::optional<bool> include_tasks = std::nullopt);

// The Google authorisation address for the Desktop client, with PKCE (S256), offline access,
// prompt=consent and include_granted_scopes=true. A missing client file throws
// std::runtime_error "OAuth client file not found: <path>".
AuthorizationRequest authorization_url(const std::string& redirect_uri,
                                       std::optional<bool> include_tasks = std::nullopt,
                                       std::optional<std::string> state = std::nullopt);

// Redeems `code` at the client's token endpoint and saves the grant. The scope list saved is the
// one Google reports as granted (the requested list when it reports none).
Credentials exchange_code(const std::string& code, const std::string& redirect_uri,
                          const std::vector<std::string>& scopes, const std::string& code_verifier);

// Runs the installed-application consent: a one-shot listener on 127.0.0.1 at a port the system
// picks, the browser opened at Google's consent page, and blocks (holding `_auth_lock`) until
// Google redirects back, CONSENT_TIMEOUT_S passes or stop_consent() is called. Saves and returns
// the grant.
Credentials authorise_interactive(std::optional<bool> include_tasks = std::nullopt);

// The consent started from the web app: at most one at a time, on a thread of its own (never a
// serving thread), ended when Google answers, the person refuses, CONSENT_TIMEOUT_S passes or
// stop_consent() is called. The page polls consent_status() to see it finish.
inline constexpr const char* CONSENT_OPEN_MESSAGE =
    "A Google sign-in is already open in your browser — finish it there, or close it and try again in a few minutes.";
// Starts authorise_interactive(include_tasks) on its own thread; false, and nothing started, when
// one is still running.
bool start_consent(std::optional<bool> include_tasks);
// {"running": bool, "result": null (none finished yet), "ok" or "error", "failure": text ("" unless
// the last consent failed)}.
Json consent_status();
// Ends a running consent at once (it fails with "stopped") and waits for its thread; used when
// the server stops. Never throws.
void stop_consent();
// The OpenID ID token of the stored user grant, to prove who the person is (error reports). When
// the grant holds none, or its access or ID token has expired, the grant is refreshed first
// (minting a new ID token) and saved; when that refresh fails, the token held before is used.
// Absent without a grant or without any token. Never interactive.
std::optional<std::string> user_id_token();

// (email, display name) of the user grant: from the ID token when it carries an email, else
// from Drive's about.get. May throw NotAuthorised.
std::pair<std::string, std::string> account_identity();

// Deletes the token file; never fails. The grant is not revoked at Google.
void forget();

std::set<std::string> granted_scopes();
bool tasks_feature_available();
bool tasks_enabled();
bool is_authorised();
bool client_configured();
bool has_all_scopes();

// Why `text` cannot serve as the OAuth client file, in words that say what to do instead; absent
// when it is the JSON Google gives for an OAuth client of type "Desktop app" (an "installed"
// section with a Google client id and a client secret, and Google's own https endpoints —
// accounts.google.com, oauth2.googleapis.com or www.googleapis.com — when it names them).
std::optional<std::string> desktop_client_problem(std::string_view text);

// Writes the grant to the token file (whole, then renamed) with owner-only permissions.
void _save(const Credentials& creds);
// The grant in the token file; absent when the file is missing, malformed, or lacks the refresh
// token, client id or client secret.
std::optional<Credentials> _load();
// The OAuth client file; absent when it is missing or unreadable.
std::optional<OAuthClient> _client();
// The claims of a JWT's middle part as JSON text; empty when it cannot be decoded.
std::string _id_token_claims(const std::string& id_token);
// Sends a request to Google, retrying up to 5 times on a network failure or a transient status
// (429, 500, 502, 503, 504) with exponential back-off; an error status that remains throws
// GoogleError.
base::HttpResponse _google_request(const base::HttpRequest& req);
// POSTs `fields` as a form to a token endpoint through _google_request; the parsed answer, which
// always holds an access token (std::runtime_error otherwise).
Json _token_request(const std::string& token_uri, const std::vector<std::pair<std::string, std::string>>& fields);
// Drops every service-account token kept in memory (tests).
void _clear_token_cache();
// The browser opener used by authorise_interactive: xdg-open (open on macOS) from PATH.
void _open_browser(const std::string& url);

}  // namespace google_auth
