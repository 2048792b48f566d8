/*
 * Obtains Google OAuth access tokens either for a signed-in user or for a service account, and
 * keeps the user grant in a token file. The user path reads the client file and the saved grant,
 * and refreshes through the token endpoint when the token is near expiry or was rejected. It can
 * also run a browser consent with PKCE through a loopback listener, either on the caller's thread
 * or on one background runner that consent_status reports on. The service-account path signs an
 * RS256 assertion and caches tokens in memory. Every token request goes through _google_request,
 * which retries network failures and 429/5xx with back-off and turns any other error into
 * GoogleError.
 */
#include "google_auth.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/jwt.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "web/frame/http_server.h"

namespace google_auth {
namespace fs = std::filesystem;

// authorise_interactive holds this lock for its whole consent, so a second consent in the process
// waits for the first one to finish.
std::mutex _auth_lock;

namespace {
// Set by stop_consent(): every consent waiting for the browser gives up.
std::atomic<bool> g_consent_stop{false};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

namespace {
// For example, (400, "invalid_grant", "Bad Request") gives "Google error 400 invalid_grant: Bad
// Request". An empty code or message leaves out its part.
std::string describe(long status, const std::string& code, const std::string& message) {
  std::string out = "Google error " + std::to_string(status);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  return out;
}

// Returns "" for a non-object, a missing key or a non-string value, so callers can read optional
// fields without type checks.
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

GoogleError::GoogleError(long status, std::string code, std::string message)
    : std::runtime_error(describe(status, code, message)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

// Two body shapes are handled. The OAuth shape has a string "error" with an "error_description".
// The API shape has an object whose code is the first errors[].reason, or else its "status". Any
// other body becomes the message, cut to the prefix length that base::utf8_prefix_len picks for
// 300.
GoogleError google_error(long status, const std::string& body) {
  Json j = base::parse_json_tolerant(body);
  if (j.is_object() && j.contains("error")) {
    const Json& e = j["error"];
    if (e.is_string()) return GoogleError(status, e.get<std::string>(), text_of(j, "error_description"));
    if (e.is_object()) {
      std::string code;
      if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty()) {
        code = text_of(e["errors"][0], "reason");
      }
      if (code.empty()) code = text_of(e, "status");
      return GoogleError(status, code, text_of(e, "message"));
    }
  }
  return GoogleError(status, "", body.substr(0, base::utf8_prefix_len(body, 300)));
}

// ---------------------------------------------------------------------------------------------
// HTTP with Google's retry rule

namespace {

// Unlike google_api::is_transient, this never retries a 403, whatever its reason.
bool transient(long status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

void back_off(int attempt) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // The cap applies before the jitter is added, so the waits run from 1–2 s at attempt 0 up to
  // 32–33 s from attempt 5 on.
  double wait = std::min(std::pow(2.0, attempt), 32.0) + std::uniform_real_distribution<double>(0, 1)(rng);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(wait * 1000)));
}

}  // namespace

// Makes at most six attempts. It returns the first response that r.ok() accepts, rethrows the last
// NetworkError, and throws the GoogleError built from any other final status.
base::HttpResponse _google_request(const base::HttpRequest& req) {
  constexpr int RETRIES = 5;
  for (int attempt = 0;; ++attempt) {
    base::HttpResponse r;
    try {
      r = base::http_request(req);
    } catch (const base::NetworkError&) {
      if (attempt >= RETRIES) throw;
      back_off(attempt);
      continue;
    }
    if (r.ok()) return r;
    if (transient(r.status) && attempt < RETRIES) {
      back_off(attempt);
      continue;
    }
    throw google_error(r.status, r.body);
  }
}

Json _token_request(const std::string& token_uri, const std::vector<std::pair<std::string, std::string>>& fields) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = base::form_encode(fields);
  auto r = _google_request(req);
  Json j = base::parse_json_tolerant(r.body);
  // Callers can rely on a non-empty access_token in the object they get back.
  if (!j.is_object() || text_of(j, "access_token").empty()) {
    throw std::runtime_error("Google's token endpoint answered without an access token");
  }
  return j;
}

namespace {

// Accepts the space-separated string of a token response or the array of the saved file, and drops
// empty entries. For example, "a  b" gives {"a","b"}, and any other JSON type gives an empty list.
std::vector<std::string> scope_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    for (auto& s : base::split(value.get<std::string>(), ' ')) {
      if (!s.empty()) out.push_back(s);
    }
  } else if (value.is_array()) {
    for (const auto& s : value) {
      if (s.is_string() && !s.get<std::string>().empty()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

double expiry_from(const Json& response) {
  auto it = response.find("expires_in");
  if (it == response.end()) return 0;
  double secs = 0;
  if (it->is_number()) secs = it->get<double>();
  else if (it->is_string()) secs = std::atof(it->get<std::string>().c_str());
  // expires_in may be a number or a string. For example, "3599" at now = 1000.7 gives 1000 + 3599
  // = 4599. A missing or non-positive value gives 0, which expired() reads as an unknown expiry.
  return secs > 0 ? std::floor(base::clock::now()) + secs : 0;
}

std::string iso_utc(double t) { return base::clock::format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

double parse_iso_utc(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  // Only the layout that iso_utc writes is read. Any other text, including "", gives 0, meaning no
  // known expiry.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // The fields are converted as UTC by base::clock::utc_seconds, matching the "Z" that iso_utc
  // writes.
  return static_cast<double>(base::clock::utc_seconds(tm));
}

// Takes what a token response carries into `c`.
void apply_token_response(Credentials& c, const Json& r) {
  // The access token and expiry are always replaced. The refresh token, ID token and scopes keep
  // their old values when the response leaves them out or empty.
  c.token = text_of(r, "access_token");
  c.expiry = expiry_from(r);
  if (!text_of(r, "refresh_token").empty()) c.refresh_token = text_of(r, "refresh_token");
  if (!text_of(r, "id_token").empty()) c.id_token = text_of(r, "id_token");
  auto granted = scope_list(r.contains("scope") ? r["scope"] : Json());
  if (!granted.empty()) c.scopes = granted;
}

// Refreshes the user grant `c` (from _load(), so it holds a refresh token) and saves it.
void refresh_and_save(Credentials& c) {
  Json r = _token_request(c.token_uri, {{"grant_type", "refresh_token"},
                                        {"refresh_token", c.refresh_token},
                                        {"client_id", c.client_id},
                                        {"client_secret", c.client_secret}});
  apply_token_response(c, r);
  // The grant is saved before returning, so the next _load, in this thread or any other, sees the
  // new token instead of refreshing again.
  _save(c);
}

}  // namespace

bool Credentials::expired(double now) const {
  // An empty token is always expired. An expiry of 0 means unknown and is treated as still valid.
  // Otherwise the token counts as expired EXPIRY_MARGIN_S seconds early.
  if (token.empty()) return true;
  if (expiry <= 0) return false;
  return now >= expiry - EXPIRY_MARGIN_S;
}

// ---------------------------------------------------------------------------------------------
// Files

std::optional<OAuthClient> _client() {
  Json j = base::read_json_tolerant(config::settings().OAUTH_CREDENTIALS_FILE);
  if (!j.is_object()) return std::nullopt;
  const Json* c = nullptr;
  // An "installed" section is preferred over "web". Missing endpoints fall back to the defaults,
  // and a missing client_id means there is no client.
  if (j.contains("installed") && j["installed"].is_object()) c = &j["installed"];
  else if (j.contains("web") && j["web"].is_object()) c = &j["web"];
  if (!c) return std::nullopt;
  OAuthClient out{text_of(*c, "client_id"), text_of(*c, "client_secret"), text_of(*c, "auth_uri"),
                  text_of(*c, "token_uri")};
  if (out.client_id.empty()) return std::nullopt;
  if (out.auth_uri.empty()) out.auth_uri = DEFAULT_AUTH_URI;
  if (out.token_uri.empty()) out.token_uri = DEFAULT_TOKEN_URI;
  return out;
}

std::optional<Credentials> _load() {
  Json j = base::read_json_tolerant(config::settings().OAUTH_TOKEN_FILE);
  if (!j.is_object()) return std::nullopt;
  Credentials c;
  c.token = text_of(j, "token");
  c.refresh_token = text_of(j, "refresh_token");
  c.token_uri = text_of(j, "token_uri");
  c.client_id = text_of(j, "client_id");
  c.client_secret = text_of(j, "client_secret");
  c.id_token = text_of(j, "id_token");
  c.expiry = parse_iso_utc(text_of(j, "expiry"));
  // A file without a refresh token, client id or client secret counts as no grant, so
  // user_credentials moves on to NotAuthorised or to consent.
  if (c.refresh_token.empty() || c.client_id.empty() || c.client_secret.empty()) return std::nullopt;
  if (c.token_uri.empty()) c.token_uri = DEFAULT_TOKEN_URI;
  c.scopes = scope_list(j.contains("scopes") ? j["scopes"] : Json());
  // A saved grant without scopes is taken to hold BASE_SCOPES.
  if (c.scopes.empty()) c.scopes = BASE_SCOPES;
  return c;
}

void _save(const Credentials& c) {
  Json j{{"token", c.token},
         {"refresh_token", c.refresh_token},
         {"token_uri", c.token_uri},
         {"client_id", c.client_id},
         {"client_secret", c.client_secret},
         {"scopes", c.scopes}};
  if (c.expiry > 0) j["expiry"] = iso_utc(c.expiry);
  if (!c.id_token.empty()) j["id_token"] = c.id_token;
  fs::path path = config::settings().OAUTH_TOKEN_FILE;
  // The file is written with mode 0600, and the owner-only permissions are then applied again
  // explicitly.
  base::write_json_atomically(path, j, 2, 0600);
  std::error_code ec;  // a file system without permissions is not an error
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

void forget() {
  std::error_code ec;
  // A missing file is not an error, so forgetting twice is harmless.
  fs::remove(config::settings().OAUTH_TOKEN_FILE, ec);
}

// ---------------------------------------------------------------------------------------------
// Scopes and state

std::set<std::string> granted_scopes() {
  // The token file is read on every call. No usable grant gives an empty set.
  auto c = _load();
  if (!c) return {};
  return {c->scopes.begin(), c->scopes.end()};
}

bool tasks_feature_available() { return config::settings().GOOGLE_TASKS_FEATURE; }

// Both conditions are needed: the feature flag and a grant that includes TASKS_SCOPE.
bool tasks_enabled() { return tasks_feature_available() && granted_scopes().count(TASKS_SCOPE) > 0; }

bool is_authorised() {
  std::error_code ec;
  // Only checks that the file exists. A file that _load rejects still counts as authorised here.
  return fs::exists(config::settings().OAUTH_TOKEN_FILE, ec);
}

bool client_configured() {
  std::error_code ec;
  return fs::exists(config::settings().OAUTH_CREDENTIALS_FILE, ec);
}

// Returns the message for the first problem found, in the order of the checks below, or nullopt
// for a usable desktop client file.
std::optional<std::string> desktop_client_problem(std::string_view text) {
  static const std::string download =
      " Download the client again: Google Cloud console, APIs & Services, Credentials, the download button of "
      "your \"Desktop app\" OAuth client.";
  Json j;
  if (!base::parse_json_checked(text, j) || !j.is_object()) {
    return "That file is not a Google OAuth client file (it is not JSON)." + download;
  }
  if (text_of(j, "type") == "service_account") {
    return "That is a service-account key, which only a shared server uses (GOOGLE_SERVICE_ACCOUNT_FILE). For "
           "\"Just me, on this computer\" upload the JSON of an OAuth client of type \"Desktop app\".";
  }
  if (!j.contains("installed") && j.contains("web")) {
    return "That is the client of a \"Web application\". Tessary on your own computer needs an OAuth client of "
           "type \"Desktop app\": Google Cloud console, APIs & Services, Credentials, Create credentials, OAuth "
           "client ID, Desktop app; then upload its JSON file.";
  }
  if (!j.contains("installed") || !j["installed"].is_object()) {
    return "That JSON file is not a Google OAuth client: it has no \"installed\" section." + download;
  }
  const Json& c = j["installed"];
  static const std::string suffix = ".apps.googleusercontent.com";
  std::string id = text_of(c, "client_id");
  // The id must be longer than the suffix and end with it, so an id that is only the suffix is
  // rejected.
  if (id.size() <= suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "The file's client_id does not look like a Google client id (one ends in " + suffix + ")." + download;
  }
  if (text_of(c, "client_secret").empty()) {
    return "The file has no client_secret." + download;
  }
  // The consent page and the token exchange are Google's own: a file naming another server would
  // hand it the person's codes and refresh tokens.
  auto google_endpoint = [](const std::string& url) {
    for (const char* host : {"https://accounts.google.com/", "https://oauth2.googleapis.com/", "https://www.googleapis.com/"}) {
      // rfind with position 0 is a prefix test, so the URL must start with one of these https
      // origins and their path slash.
      if (url.rfind(host, 0) == 0) return true;
    }
    return false;
  };
  for (const char* key : {"auth_uri", "token_uri"}) {
    // Both keys are optional, but when one is present it must be a string that starts with a
    // listed endpoint.
    if (c.contains(key) && (!c[key].is_string() || !google_endpoint(c[key].get<std::string>()))) {
      return std::string("The file's ") + key + " is not a Google https address." + download;
    }
  }
  return std::nullopt;
}

// Only DRIVE_SCOPE decides this; the other base scopes are not checked.
bool has_all_scopes() { return is_authorised() && granted_scopes().count(DRIVE_SCOPE) > 0; }

// Scope choice: with the Tasks feature off the base scopes, whatever was asked (a stale link can
// never put Tasks back on the consent screen); with the flag absent, the current grant's choice.
std::vector<std::string> required_scopes(std::optional<bool> include_tasks) {
  std::vector<std::string> scopes = BASE_SCOPES;
  if (!tasks_feature_available()) return scopes;
  // For example, with the feature on and the flag absent, a grant that already holds TASKS_SCOPE
  // keeps Tasks. With the flag set to false, the base scopes are returned even if the grant has
  // Tasks.
  bool tasks = include_tasks ? *include_tasks : tasks_enabled();
  if (tasks) scopes.push_back(TASKS_SCOPE);
  return scopes;
}

// ---------------------------------------------------------------------------------------------
// User grant

namespace {
// The OAuth client, or the error every caller gives when there is none.
OAuthClient require_client() {
  std::string path = config::settings().OAUTH_CREDENTIALS_FILE.string();
  // The two failures get separate messages: the file is missing, or it has no usable client
  // section.
  if (!client_configured()) throw std::runtime_error("OAuth client file not found: " + path);
  auto client = _client();
  if (!client) throw std::runtime_error("OAuth client file is not a Google OAuth client (no client_id): " + path);
  return *client;
}
}  // namespace

AuthorizationRequest authorization_url(const std::string& redirect_uri, std::optional<bool> include_tasks,
                                       std::optional<std::string> state) {
  auto client = require_client();
  AuthorizationRequest out;
  out.scopes = required_scopes(include_tasks);
  // A caller-supplied state is kept so the caller can check it on the redirect. Without one, a
  // random token is used.
  out.state = state && !state->empty() ? *state : base::random_token(24);
  out.code_verifier = base::random_token(48);  // 64 characters of [A-Za-z0-9_-]
  // PKCE with S256: the challenge is the base64url SHA-256 of the verifier, and the verifier
  // itself is only sent later in exchange_code.
  std::string challenge = base::base64url_encode(base::sha256(out.code_verifier));
  // Lets an auth_uri that already has a query keep it.
  std::string sep = client.auth_uri.find('?') == std::string::npos ? "?" : "&";
  out.url = client.auth_uri + sep +
            base::form_encode({{"response_type", "code"},
                               {"client_id", client.client_id},
                               {"redirect_uri", redirect_uri},
                               {"scope", base::join(out.scopes, " ")},
                               {"state", out.state},
                               {"code_challenge", challenge},
                               {"code_challenge_method", "S256"},
                               {"access_type", "offline"},
                               {"prompt", "consent"},
                               {"include_granted_scopes", "true"}});
  return out;
}

Credentials exchange_code(const std::string& code, const std::string& redirect_uri,
                          const std::vector<std::string>& scopes, const std::string& code_verifier) {
  auto client = require_client();
  std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "authorization_code"},
                                                          {"code", code},
                                                          {"client_id", client.client_id},
                                                          {"client_secret", client.client_secret},
                                                          {"redirect_uri", redirect_uri}};
  // The verifier is sent only when one is given, so a code obtained without PKCE can still be
  // exchanged.
  if (!code_verifier.empty()) fields.emplace_back("code_verifier", code_verifier);
  Json r = _token_request(client.token_uri, fields);
  Credentials c;
  c.token_uri = client.token_uri;
  c.client_id = client.client_id;
  c.client_secret = client.client_secret;
  // These scopes are only a starting value. A "scope" field in the token response replaces them in
  // apply_token_response.
  c.scopes = scopes.empty() ? BASE_SCOPES : scopes;
  apply_token_response(c, r);
  _save(c);
  return c;
}

namespace {
// Access tokens Google refused before they expired (revoked, or the clock is off). Few: each is
// replaced at the next request for a token.
std::mutex g_rejected_mutex;
// Both credential paths check this set, so a token that a 401 reported is replaced at the next
// request instead of being reused until it expires.
std::set<std::string> g_rejected;  // guarded by g_rejected_mutex

bool was_rejected(const std::string& token) {
  std::lock_guard lock(g_rejected_mutex);
  return g_rejected.count(token) > 0;
}
}  // namespace

void token_rejected(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(g_rejected_mutex);
  // The set is kept small by clearing it completely when it reaches 64 entries.
  if (g_rejected.size() >= 64) g_rejected.clear();
  g_rejected.insert(token);
}

Credentials user_credentials(bool interactive) {
  if (auto c = _load()) {
    // A saved token is returned only while it is unexpired and not rejected. Otherwise it is
    // refreshed and saved, and refresh errors propagate.
    if (!c->expired(base::clock::now()) && !was_rejected(c->token)) return *c;
    refresh_and_save(*c);
    return *c;
  }
  // Without a usable grant, a non-interactive caller gets NotAuthorised, and an interactive one
  // gets a browser consent.
  if (!interactive) throw NotAuthorised(NOT_AUTHORISED_MESSAGE);
  return authorise_interactive(std::nullopt);
}

std::optional<std::string> user_id_token() {
  auto c = _load();
  if (!c) return std::nullopt;
  double now = base::clock::now();
  bool stale = c->id_token.empty() || c->expired(now);
  if (!stale) {
    // The ID token carries its own expiry, which may differ from the access token's.
    Json claims = base::parse_json_tolerant(_id_token_claims(c->id_token));
    stale = !claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number() ||
            claims["exp"].get<double>() <= now + 60;
  }
  if (stale) {
    try {
      refresh_and_save(*c);
    } catch (const std::exception&) {
      // Keep the token held before: the report server may still accept it.
    }
  }
  // When the refresh failed, this is the ID token held before, which may be empty.
  if (c->id_token.empty()) return std::nullopt;
  return c->id_token;
}

void _open_browser(const std::string& url) { base::open_in_browser(url); }

Credentials authorise_interactive(std::optional<bool> include_tasks) {
  if (!client_configured()) {
    std::string path = config::settings().OAUTH_CREDENTIALS_FILE.string();
    throw std::runtime_error(
        "OAuth client file not found: " + path +
        "\nCreate an OAuth client ID of type Desktop app in the Google Cloud console: APIs & Services "
        "-> Credentials -> OAuth client ID -> Desktop app, and save it there.");
  }
  // The check above runs before this lock, so a missing client file fails at once instead of
  // waiting behind another consent.
  std::lock_guard consent(_auth_lock);

  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string code, error;
  };
  // The handler runs on the listener's threads. Shared ownership keeps the outcome and the
  // expected state valid for as long as either the handler or this frame holds them.
  auto outcome = std::make_shared<Outcome>();
  // The state stays empty until the URL is built, and the handler rejects every request while it
  // is empty.
  auto expected_state = std::make_shared<std::string>();

  web::HttpServer listener([outcome, expected_state](web::Request& req, web::Response& res) {
    if (req.path != "/") return res.text("Not found", 404);
    std::string state = req.query_param("state");
    {
      std::lock_guard lock(outcome->m);
      if (outcome->done) return res.html("<p>This sign-in has already finished. You can close this tab.</p>");
      // Any request whose state does not match gets a 400 and leaves the outcome unset, so only
      // the redirect of this consent can finish it.
      if (expected_state->empty() || !base::constant_time_equal(state, *expected_state)) {
        return res.html("<p>This sign-in link is not valid. Start again from Tessary.</p>", 400);
      }
      outcome->error = req.query_param("error");
      outcome->code = req.query_param("code");
      // A redirect with neither an error nor a code is still recorded as a failure, so the wait
      // ends.
      if (outcome->error.empty() && outcome->code.empty()) outcome->error = "Google returned no code";
      outcome->done = true;
    }
    outcome->cv.notify_all();
    bool ok = outcome->error.empty();
    res.html(std::string("<!doctype html><meta charset=\"utf-8\"><title>Tessary</title>"
                         "<p style=\"font-family:system-ui,sans-serif\">") +
             (ok ? "Tessary is now connected to your Google account."
                 : "Google did not give Tessary access, so nothing was changed.") +
             " You can close this tab and return to the app.</p>");
  });
  std::string error;
  if (!listener.start_background("127.0.0.1", 0, &error)) {
    throw std::runtime_error("Cannot listen for Google's answer: " + error);
  }
  // The redirect URI names the chosen port and must be passed unchanged to exchange_code.
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  AuthorizationRequest auth;
  try {
    auth = authorization_url(redirect_uri, include_tasks);
  } catch (...) {
    // The listener is stopped before rethrowing, so a missing or invalid client file does not
    // leave it running.
    listener.stop();
    throw;
  }
  {
    std::lock_guard lock(outcome->m);
    *expected_state = auth.state;
  }
  std::cout << "Please visit this URL to authorise Tessary: " << auth.url << std::endl;
  _open_browser(auth.url);

  bool finished = false;
  {
    // Woken every 200 ms to notice stop_consent(), which has no handle on this wait.
    double deadline = base::clock::monotonic() + CONSENT_TIMEOUT_S;
    std::unique_lock lock(outcome->m);
    // The wait ends on a finished redirect, on stop_consent(), or at the deadline, whichever comes
    // first.
    while (!finished && !g_consent_stop && base::clock::monotonic() < deadline) {
      finished = outcome->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return outcome->done; });
    }
  }
  // The listener is stopped before the outcome is examined, so the port is closed on every path
  // out.
  listener.stop();
  if (!finished && g_consent_stop) throw std::runtime_error("Google sign-in stopped: the app is shutting down");
  if (!finished) {
    throw std::runtime_error("Google consent was not completed within " +
                             std::to_string(static_cast<int>(CONSENT_TIMEOUT_S / 60)) + " minutes");
  }
  if (!outcome->error.empty()) throw std::runtime_error("Google sign-in did not complete: " + outcome->error);
  // The code is exchanged with the same redirect URI, scopes and verifier that the authorization
  // URL used.
  return exchange_code(outcome->code, redirect_uri, auth.scopes, auth.code_verifier);
}

namespace {
// The web app's consent thread and what it last gave.
struct ConsentRunner {
  std::mutex m;
  std::thread thread;    // guarded by m
  bool running = false;  // guarded by m
  Json result;           // guarded by m: null, "ok" or "error"
  std::string error;     // guarded by m

  // The thread is moved out under the lock and joined without it, because the finishing thread
  // locks m to record its result.
  void stop() {
    std::thread finishing;
    {
      std::lock_guard lock(m);
      if (!thread.joinable()) return;
      g_consent_stop = true;
      finishing = std::move(thread);
    }
    finishing.join();
    // The flag is cleared after the join, so the next consent is not stopped at once.
    g_consent_stop = false;
  }
  // Runs at static destruction, so a consent still running at exit is told to stop and is joined.
  ~ConsentRunner() { stop(); }
};
ConsentRunner& consent_runner() {
  static ConsentRunner runner;
  return runner;
}
}  // namespace

// Returns false while a consent is running. A finished thread is joined first, and the previous
// result is cleared before the new thread starts.
bool start_consent(std::optional<bool> include_tasks) {
  ConsentRunner& r = consent_runner();
  std::lock_guard lock(r.m);
  if (r.running) return false;
  if (r.thread.joinable()) r.thread.join();  // the last one has finished
  g_consent_stop = false;
  r.running = true;
  r.result = nullptr;
  r.error.clear();
  // The runner is a function-local static, so capturing it by reference stays valid for the
  // thread's whole life.
  r.thread = std::thread([&r, include_tasks] {
    std::string error;
    try {
      authorise_interactive(include_tasks);
    } catch (const std::exception& e) {
      error = e.what();
      // An exception with an empty what() still marks the result as an error.
      if (error.empty()) error = "Google sign-in failed";
    }
    std::lock_guard done(r.m);
    r.running = false;
    r.result = error.empty() ? "ok" : "error";
    r.error = error;
  });
  return true;
}

Json consent_status() {
  ConsentRunner& r = consent_runner();
  std::lock_guard lock(r.m);
  // "result" is null before the first consent finishes, then "ok" or "error", with the message in
  // "failure".
  return Json{{"running", r.running}, {"result", r.result}, {"failure", r.error}};
}

void stop_consent() { consent_runner().stop(); }

std::string _id_token_claims(const std::string& id_token) {
  auto parts = base::split(id_token, '.');
  if (parts.size() < 2) return "";
  std::string middle = parts[1];
  while (middle.size() % 4 != 0) middle += '=';
  std::string out;
  if (!base::base64_decode(middle, out)) return "";
  return out;
}

// Uses the ID token's email and name when present. Otherwise it falls back to a Drive "about"
// request. It throws NotAuthorised when there is no saved grant.
std::pair<std::string, std::string> account_identity() {
  Credentials c = user_credentials(false);
  if (!c.id_token.empty()) {
    // Read without verifying the signature: it came straight from Google's token endpoint.
    Json claims = base::parse_json_tolerant(_id_token_claims(c.id_token));
    std::string email = text_of(claims, "email");
    if (!email.empty()) {
      std::string name = text_of(claims, "name");
      if (name.empty()) name = email.substr(0, email.find('@'));
      return {email, name};
    }
  }
  base::HttpRequest req;
  req.url = "https://www.googleapis.com/drive/v3/about?fields=" +
            base::percent_encode("user(emailAddress,displayName)");
  req.headers = {{"Authorization", "Bearer " + c.token}, {"Accept", "application/json"}};
  auto r = _google_request(req);
  Json j = base::parse_json_tolerant(r.body);
  Json user = j.is_object() && j.contains("user") ? j["user"] : Json();
  return {text_of(user, "emailAddress"), text_of(user, "displayName")};
}

// ---------------------------------------------------------------------------------------------
// Service account

namespace {
struct CachedToken {
  std::string token;
  double expiry = 0;
};
std::mutex g_sa_mutex;
// The key includes a SHA-256 of the private key, so replacing the key file misses the cache and
// gets a new token.
std::map<std::string, CachedToken> g_sa_tokens;  // key: token endpoint, account, key digest
}  // namespace

Credentials service_account_credentials() {
  fs::path path = config::settings().GOOGLE_SERVICE_ACCOUNT_FILE;
  auto text = base::read_file(path);
  if (!text) throw NotAuthorised("Google service account key file not found: " + path.string());
  Json key = base::parse_json_tolerant(*text);
  std::string email = text_of(key, "client_email");
  std::string pem = text_of(key, "private_key");
  if (email.empty() || pem.empty()) {
    throw NotAuthorised("Google service account key file is not usable (no client_email or private_key): " +
                        path.string());
  }
  Credentials c;
  c.service_account = true;
  c.client_email = email;
  c.scopes = SERVICE_ACCOUNT_SCOPES;
  c.token_uri = text_of(key, "token_uri");
  if (c.token_uri.empty()) c.token_uri = DEFAULT_TOKEN_URI;
  // Fields are joined with "\n", so different endpoint and account pairs cannot produce the same
  // key.
  std::string cache_key = c.token_uri + "\n" + email + "\n" + base::hex_encode(base::sha256(pem));
  double now = base::clock::now();
  {
    std::lock_guard lock(g_sa_mutex);
    auto it = g_sa_tokens.find(cache_key);
    if (it != g_sa_tokens.end()) {
      c.token = it->second.token;
      c.expiry = it->second.expiry;
      // A cached token is reused only while it is unexpired and not rejected. Otherwise a new
      // assertion is signed below.
      if (!c.expired(now) && !was_rejected(c.token)) return c;
    }
  }
  Json header{{"alg", "RS256"}, {"typ", "JWT"}};
  // kid is only added when the key file names its key id.
  if (!text_of(key, "private_key_id").empty()) header["kid"] = text_of(key, "private_key_id");
  long iat = static_cast<long>(now);
  Json claims{{"iss", email},
              {"scope", base::join(SERVICE_ACCOUNT_SCOPES, " ")},
              {"aud", c.token_uri},
              {"iat", iat},
              {"exp", iat + 3600}};
  std::string assertion;
  try {
    assertion = base::jwt::sign_rs256(header.dump(), claims.dump(), pem);
  } catch (const std::exception& e) {
    // A key that cannot sign is reported as NotAuthorised, like a missing or incomplete key file.
    throw NotAuthorised("Google service account key file is not usable (" + std::string(e.what()) +
                        "): " + path.string());
  }
  Json r = _token_request(c.token_uri,
                         {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
  c.token = text_of(r, "access_token");
  c.expiry = expiry_from(r);
  if (c.expiry <= 0) c.expiry = iat + 3600;  // the assertion's own lifetime bounds the token's
  {
    std::lock_guard lock(g_sa_mutex);
    // Replaces any older entry for the same key.
    g_sa_tokens[cache_key] = {c.token, c.expiry};
  }
  return c;
}

// Empties the service-account cache, so the next call signs a new assertion.
void _clear_token_cache() {
  std::lock_guard lock(g_sa_mutex);
  g_sa_tokens.clear();
}

Credentials credentials(bool interactive) {
  // config::user_mode() chooses the grant. The interactive flag only matters on the user path.
  return config::user_mode() ? user_credentials(interactive) : service_account_credentials();
}

TokenSource token_source() {
  // Each call resolves the credentials again, so a refresh or a cache hit happens here and not in
  // the caller. Without a grant, this throws NotAuthorised instead of opening a browser.
  return [] { return credentials(false).token; };
}

}  // namespace google_auth
