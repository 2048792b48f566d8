#include "web/auth.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/kept_file.h"
#include "base/http.h"
#include "base/jwt.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "google_auth.h"
#include "runtime_paths.h"
#include "user_store.h"
#include "web/app.h"
#include "web/welcome.h"

namespace web {

namespace {

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `n` code points of `s`.
std::string cut_chars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

bool gateway_mode() { return config::settings().TRUST_PROXY_AUTH; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Users

Json user_to_json(const User& user) {
  Json j{{"email", user.email}, {"name", user.name}, {"picture", user.picture}};
  if (user.id_token) j["id_token"] = *user.id_token;
  return j;
}

Json user_view(const User& user) {
  Json u = user_to_json(user);
  if (u.value("name", "").empty()) u["name"] = nullptr;
  return u;
}

std::optional<User> user_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  User u{text_of(j, "email"), text_of(j, "name"), text_of(j, "picture"), std::nullopt};
  if (u.email.empty()) return std::nullopt;
  if (j.contains("id_token") && j["id_token"].is_string()) u.id_token = j["id_token"].get<std::string>();
  return u;
}

std::optional<User> gateway_user(const Request& req) {
  const config::Settings& s = config::settings();
  if (!s.TRUST_PROXY_AUTH || s.GATEWAY_SECRET.empty()) return std::nullopt;
  // Only the gateway knows the secret; it strips any x-lm- header that arrives from outside.
  if (!base::constant_time_equal(req.header("x-lm-gateway"), s.GATEWAY_SECRET)) return std::nullopt;
  // Headers are bytes: repaired to UTF-8 here, so no page or JSON answer fails on them later.
  std::string email = base::repair_utf8(req.header("x-lm-user-email"));
  if (email.empty()) return std::nullopt;
  std::string name = base::repair_utf8(base::percent_decode(req.header("x-lm-user-name")));
  if (name.empty()) name = email;
  User u{base::lower(email), name, "", std::nullopt};
  std::string id_token = req.header("x-lm-id-token");
  if (!id_token.empty()) u.id_token = id_token;
  return u;
}

std::optional<User> current_user(const Request& req) {
  if (auto g = gateway_user(req)) return g;
  return user_from_json(req.session.get("user"));
}

User require_user(const Request& req) {
  auto u = current_user(req);
  if (!u) throw NotAuthenticatedException();
  return *u;
}

void sign_in(Request& req, const User& user) {
  req.session.set("user", user_to_json(user));
  req.session.set("signed_in_at", base::clock::now());
}

namespace {
std::mutex g_sign_out_mutex;  // the service-account mode's file: one read-modify-write at a time
std::filesystem::path sign_out_file() { return runtime_paths::app_dir() / "signed_out.json"; }
}  // namespace

void record_sign_out(const std::string& email, double at) {
  if (email.empty()) return;
  if (config::user_mode()) return user_store::set_signed_out_at(email, at);
  std::lock_guard lock(g_sign_out_mutex);
  Json all = base::read_json_state(sign_out_file(), base::is_json_object);
  if (!all.is_object()) all = Json::object();
  all[base::lower(email)] = at;
  base::ensure_dir(runtime_paths::app_dir());
  base::write_json_atomically(sign_out_file(), all, 2, 0600);
}

double signed_out_at(const std::string& email) {
  Json at;
  if (config::user_mode()) {
    Json rec = user_store::get_user(email);
    if (rec.is_object()) at = rec.value("signed_out_at", Json());
  } else {
    // Read on every signed-in request: kept, and read again only when the file changes.
    std::shared_ptr<const Json> all = base::read_json_kept(sign_out_file(), base::is_json_object);
    if (all->is_object()) at = all->value(base::lower(email), Json());
  }
  return at.is_number() ? at.get<double>() : 0;
}

bool sign_in_stands(const Session& session, double now) {
  Json at = session.get("signed_in_at");
  auto user = user_from_json(session.get("user"));
  if (!user || !at.is_number()) return false;
  double since = at.get<double>();
  if (now - since > SESSION_LIFETIME_S || since - now > 300) return false;
  return since > signed_out_at(user->email);
}

// ---------------------------------------------------------------------------------------------
// Configuration checks

std::pair<bool, std::string> login_configured() {
  if (config::user_mode()) {
    if (!google_auth::client_configured()) {
      return {false, "The Google client file is missing: " + config::settings().OAUTH_CREDENTIALS_FILE.string() +
                         " (OAUTH_CREDENTIALS_FILE). Add your \"Desktop app\" OAuth client there, or upload it on "
                         "the welcome page."};
    }
    return {true, ""};
  }
  const config::Settings& s = config::settings();
  std::string id = s.GOOGLE_OAUTH_CLIENT_ID.value_or("");
  std::string secret = s.GOOGLE_OAUTH_CLIENT_SECRET.value_or("");
  if (id.empty()) return {false, "GOOGLE_OAUTH_CLIENT_ID is not set in .env"};
  if (id.rfind("your_", 0) == 0 || secret.rfind("your_", 0) == 0) {
    return {false, "GOOGLE_OAUTH_CLIENT_ID/SECRET are still the .env.example placeholders"};
  }
  static const std::string suffix = ".apps.googleusercontent.com";
  if (id.size() <= suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {false, "GOOGLE_OAUTH_CLIENT_ID does not look like a Google client id"};
  }
  if (secret.empty()) return {false, "GOOGLE_OAUTH_CLIENT_SECRET is not set in .env"};
  return {true, ""};
}

std::string suite_login_url() {
  const config::Settings& s = config::settings();
  return s.SUITE_URL + "/auth/login?next=" + base::percent_encode(s.BASE_PATH + "/");
}

// ---------------------------------------------------------------------------------------------
// Pending user-mode sign-ins

PendingSignIns& pending_sign_ins() {
  static PendingSignIns map;
  return map;
}

std::string _safe_next(const std::string& next) {
  if (next.empty() || next[0] != '/' || next.size() > NEXT_MAX_BYTES) return "/";
  // "//host" and "/\host" are taken by browsers as addresses on another host.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  return next;
}

std::string _login_error_location(const std::string& message) {
  return "/login?error=" + base::percent_encode(cut_chars(message, 160), "/");
}

std::string refusal_in_words(const std::string& error) {
  static const std::pair<const char*, const char*> KNOWN[] = {
      {"access_denied",
       "You cancelled the Google sign-in, or Google did not let this account allow Tessary. Choose "
       "\"Sign in with Google\" to try again, and allow what Tessary asks for."},
      {"admin_policy_enforced",
       "Your organisation's Google administrator does not allow this account to use Tessary. Ask them to "
       "allow it, or sign in with another account."},
      {"org_internal",
       "This Google sign-in is limited to another organisation's accounts. Sign in with an account of that "
       "organisation, or ask whoever runs Tessary."},
      {"invalid_scope", "Google did not accept what Tessary asked for. Whoever runs Tessary should check its Google settings."},
      {"invalid_client", "Google does not know this copy of Tessary. Whoever runs Tessary should check its Google client file."},
      {"server_error", "Google had a problem signing you in. Wait a moment and try again."},
      {"temporarily_unavailable", "Google's sign-in is busy right now. Wait a moment and try again."}};
  for (const auto& [code, words] : KNOWN) {
    if (error == code) return words;
  }
  // Another code in OAuth's form ("lower_case_words"): named after a plain sentence.
  if (!error.empty() && error.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
    return "Google did not sign you in (" + error + "). Try again; if it keeps happening, tell whoever runs Tessary.";
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// OpenID Connect sign-in (service-account mode)

namespace {

constexpr const char* DISCOVERY_URL = "https://accounts.google.com/.well-known/openid-configuration";
constexpr double METADATA_TTL_S = 3600;

std::mutex g_oidc_mutex;
Json g_discovery;  // guarded by g_oidc_mutex
double g_discovery_at = 0;
Json g_jwks;
double g_jwks_at = 0;

Json get_json(const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto r = google_auth::_google_request(req);
  Json j = base::parse_json_tolerant(r.body);
  if (!j.is_object()) throw std::runtime_error("Google answered " + url + " with something other than JSON");
  return j;
}

Json discovery() {
  double now = base::clock::monotonic();
  {
    std::lock_guard lock(g_oidc_mutex);
    if (g_discovery.is_object() && now - g_discovery_at < METADATA_TTL_S) return g_discovery;
  }
  Json d = get_json(DISCOVERY_URL);
  for (const char* key : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    if (text_of(d, key).empty()) throw std::runtime_error(std::string("Google's sign-in metadata has no ") + key);
  }
  std::lock_guard lock(g_oidc_mutex);
  g_discovery = d;
  g_discovery_at = now;
  return d;
}

Json jwks(const std::string& uri, bool fresh) {
  double now = base::clock::monotonic();
  if (!fresh) {
    std::lock_guard lock(g_oidc_mutex);
    if (g_jwks.is_object() && now - g_jwks_at < METADATA_TTL_S) return g_jwks;
  }
  Json k = get_json(uri);
  std::lock_guard lock(g_oidc_mutex);
  g_jwks = k;
  g_jwks_at = now;
  return k;
}

bool signature_matches(const base::jwt::Jws& jws, const Json& keys, const std::string& kid) {
  if (!keys.is_object() || !keys.contains("keys") || !keys["keys"].is_array()) return false;
  for (const auto& k : keys["keys"]) {
    if (text_of(k, "kty") != "RSA") continue;
    if (!kid.empty() && text_of(k, "kid") != kid) continue;
    if (base::jwt::verify_rs256_jwk(jws, text_of(k, "n"), text_of(k, "e"))) return true;
  }
  return false;
}

// The absolute address of /auth/callback as this request sees it.
std::string callback_url(const Request& req) {
  std::string proto = base::lower(req.header("X-Forwarded-Proto"));
  std::string scheme = proto == "https" ? "https" : "http";
  std::string host = req.header("Host");
  if (host.empty()) host = "127.0.0.1:" + std::to_string(config::settings().LOCAL_PORT);
  return scheme + "://" + host + config::settings().BASE_PATH + "/auth/callback";
}

}  // namespace

Json _verify_id_token(const std::string& id_token, const std::string& client_id, const std::string& nonce) {
  auto jws = base::jwt::split(id_token);
  if (!jws) throw std::runtime_error("Google's ID token is malformed");
  Json header = base::parse_json_tolerant(jws->header_json);
  Json claims = base::parse_json_tolerant(jws->claims_json);
  if (!header.is_object() || !claims.is_object()) throw std::runtime_error("Google's ID token is malformed");
  if (text_of(header, "alg") != "RS256") throw std::runtime_error("Google's ID token is not signed with RS256");
  Json d = discovery();
  std::string kid = text_of(header, "kid");
  if (!signature_matches(*jws, jwks(text_of(d, "jwks_uri"), false), kid) &&
      !signature_matches(*jws, jwks(text_of(d, "jwks_uri"), true), kid)) {  // Google rotates its keys
    throw std::runtime_error("Google's ID token signature does not verify");
  }
  std::string iss = text_of(claims, "iss");
  std::string issuer = text_of(d, "issuer");
  if (iss != "https://accounts.google.com" && iss != "accounts.google.com" && (issuer.empty() || iss != issuer)) {
    throw std::runtime_error("Google's ID token has an unexpected issuer");
  }
  bool aud_ok = false;
  if (claims.contains("aud") && claims["aud"].is_string()) {
    aud_ok = claims["aud"].get<std::string>() == client_id;
  } else if (claims.contains("aud") && claims["aud"].is_array()) {
    for (const auto& a : claims["aud"]) aud_ok = aud_ok || (a.is_string() && a.get<std::string>() == client_id);
  }
  if (!aud_ok) throw std::runtime_error("Google's ID token was issued to another client");
  if (!claims.contains("exp") || !claims["exp"].is_number() || claims["exp"].get<double>() <= base::clock::now()) {
    throw std::runtime_error("Google's ID token has expired");
  }
  if (nonce.empty() || !base::constant_time_equal(text_of(claims, "nonce"), nonce)) {
    throw std::runtime_error("Google's ID token does not answer this sign-in");
  }
  return claims;
}

namespace {

void start_oidc_sign_in(Request& req, Response& res) {
  const config::Settings& s = config::settings();
  Json d = discovery();
  std::string state = base::random_token(24);
  std::string nonce = base::random_token(24);
  std::string redirect_uri = callback_url(req);
  req.session.set("oidc", Json{{"state", state}, {"nonce", nonce}, {"redirect_uri", redirect_uri}});
  std::string endpoint = text_of(d, "authorization_endpoint");
  std::string sep = endpoint.find('?') == std::string::npos ? "?" : "&";
  res.redirect(endpoint + sep +
               base::form_encode({{"response_type", "code"},
                                  {"client_id", s.GOOGLE_OAUTH_CLIENT_ID.value_or("")},
                                  {"redirect_uri", redirect_uri},
                                  {"scope", "openid email profile"},
                                  {"state", state},
                                  {"nonce", nonce},
                                  {"prompt", "select_account"}}));
}

// Completes the OpenID sign-in; returns the ID token's claims or throws with a text for the person.
Json finish_oidc_sign_in(Request& req) {
  Json pending = req.session.get("oidc");
  req.session.erase("oidc");
  std::string error = req.query_param("error");
  if (!error.empty()) throw std::runtime_error(error);
  std::string state = req.query_param("state");
  if (!pending.is_object() || text_of(pending, "state").empty() ||
      !base::constant_time_equal(state, text_of(pending, "state"))) {
    throw std::runtime_error("Sign-in could not be matched to this browser — please try again");
  }
  std::string code = req.query_param("code");
  if (code.empty()) throw std::runtime_error("Google returned no code");
  const config::Settings& s = config::settings();
  std::string client_id = s.GOOGLE_OAUTH_CLIENT_ID.value_or("");
  Json d = discovery();
  Json tokens = google_auth::_token_request(text_of(d, "token_endpoint"),
                                            {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"client_id", client_id},
                                             {"client_secret", s.GOOGLE_OAUTH_CLIENT_SECRET.value_or("")},
                                             {"redirect_uri", text_of(pending, "redirect_uri")}});
  std::string id_token = text_of(tokens, "id_token");
  if (id_token.empty()) throw std::runtime_error("Google returned no ID token");
  return _verify_id_token(id_token, client_id, text_of(pending, "nonce"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Routes

void add_auth_routes(App& app) {
  Router& r = app.router();

  r.get("/login", [&app](Request& req, Response& res) {
    if (gateway_mode()) return res.redirect(gateway_user(req) ? "/meetings" : suite_login_url());
    if (current_user(req)) return res.redirect("/meetings");
    if (welcome::diverts(req)) return res.redirect("/welcome");
    auto [ok, reason] = login_configured();
    res.html(app.templates().page("login.html", Json{{"title", "Sign in"},
                                                     {"login_ok", ok},
                                                     {"login_error", reason},
                                                     {"error", refusal_in_words(req.query_param("error"))},
                                                     {"has_error", !req.query_param("error").empty()},
                                                     {"local_mode", config::user_mode()}}));
  });

  r.get("/auth/google", [](Request& req, Response& res) {
    if (!login_configured().first) return res.redirect("/login");
    if (!config::user_mode()) {
      try {
        start_oidc_sign_in(req, res);
      } catch (const std::exception& e) {
        res.redirect(_login_error_location(e.what()));
      }
      return;
    }
    std::optional<bool> tasks;
    if (req.has_query("tasks")) tasks = req.query_param("tasks") == "1";
    google_auth::AuthorizationRequest auth;
    try {
      auth = google_auth::authorization_url(config::settings().GOOGLE_REDIRECT_URI, tasks);
    } catch (const std::exception& e) {
      return res.redirect(_login_error_location(e.what()));
    }
    pending_sign_ins().remember(auth.state,
                                PendingSignIn{auth.scopes, _safe_next(req.query_param("next", "/")), auth.code_verifier});
    res.redirect(auth.url);
  });

  // Authenticated by its state, not by the session: the browser may come back on another
  // loopback host name than the one that started the sign-in.
  r.get("/auth/google/callback", [](Request& req, Response& res) {
    std::string error = req.query_param("error");
    if (!error.empty()) return res.redirect(_login_error_location(error));
    std::string code = req.query_param("code"), state = req.query_param("state");
    if (code.empty() || state.empty()) return res.redirect(_login_error_location("Google returned no code"));
    auto entry = pending_sign_ins().take(state);
    if (!entry) return res.redirect(_login_error_location("Sign-in took too long — please try again"));
    std::pair<std::string, std::string> identity;
    try {
      google_auth::exchange_code(code, config::settings().GOOGLE_REDIRECT_URI, entry->scopes, entry->verifier);
      identity = google_auth::account_identity();
    } catch (const std::exception& e) {
      return res.redirect(_login_error_location(e.what()));
    }
    if (identity.first.empty()) return res.redirect(_login_error_location("Google did not return an account"));
    sign_in(req, User{identity.first, identity.second, "", std::nullopt});
    res.redirect(entry->next.empty() ? "/" : entry->next);
  });

  r.get("/auth/callback", [](Request& req, Response& res) {
    Json claims;
    try {
      claims = finish_oidc_sign_in(req);
    } catch (const std::exception& e) {
      return res.redirect(_login_error_location(e.what()));
    }
    std::string email = text_of(claims, "email");
    if (email.empty()) return res.redirect(_login_error_location("Google did not return an account"));
    const Json verified = claims.contains("email_verified") ? claims["email_verified"] : Json(true);
    if (verified == false || verified == "false") {
      return res.redirect(_login_error_location("Google has not verified the e-mail address of this account"));
    }
    sign_in(req, User{email, text_of(claims, "name"), text_of(claims, "picture"), std::nullopt});
    res.redirect("/meetings");
  });

  // Signing out changes something, so it is a POST from the app's own pages (the Origin check
  // keeps other sites from signing a person out); the address itself asks first. The demo keeps
  // its one sample person signed in and says so.
  r.get("/logout", [&app](Request& req, Response& res) {
    if (!app.templates().demo() && !current_user(req)) return res.redirect("/login");
    res.html(app.templates().page("logout.html", Json{{"title", "Sign out"}, {"user", nullptr}}));
  });

  r.post("/logout", [&app](Request& req, Response& res) {
    // 303: the browser follows with a GET (a 307 would send the POST on).
    if (app.templates().demo()) return res.redirect("/logout", 303);
    if (auto user = user_from_json(req.session.get("user"))) record_sign_out(user->email, base::clock::now());
    req.session.clear();
    if (gateway_mode()) return res.redirect(config::settings().SUITE_URL + "/auth/logout", 303);
    res.redirect("/login", 303);
  });
}

}  // namespace web
