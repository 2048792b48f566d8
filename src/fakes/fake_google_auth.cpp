/*
 * Imitates Google's OAuth sign-in for tests. It serves the consent step, which redirects back with
 * a one-time code, and a token endpoint for code, refresh and service-account JWT grants. It also
 * serves the discovery document, the signing keys and Drive's about call. Codes, refresh tokens,
 * access tokens, the account and the injected consent errors, unticked scopes and token failures
 * all live in members guarded by mutex_. A user token travels authorize → codes_ → token →
 * grant_tokens, which fills access_ and refresh_, and valid_token, token_account and token_scopes
 * then read access_ for the other fakes. The RSA keys are process-wide statics.
 */
#include "fakes/fake_google_auth.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace fakes {

namespace {

constexpr const char* ISSUER = "https://accounts.google.com";
// The same kid appears in the published JWKS and in every ID token header, so a verifier can match
// the two.
constexpr const char* ID_TOKEN_KID = "fake-google-2026";
// long_scope maps "email" and "profile" to these long forms, and grant_tokens checks for the long
// forms, not the short ones.
constexpr const char* USERINFO_EMAIL = "https://www.googleapis.com/auth/userinfo.email";
constexpr const char* USERINFO_PROFILE = "https://www.googleapis.com/auth/userinfo.profile";

// An RSA key made at test time; the ID-token key and the service account's key are made once
// per test process.
struct TestKey {
  // The key is owned by this TestKey and freed in its destructor.
  EVP_PKEY* key = nullptr;
  TestKey() {
    // Generation failure throws, so a TestKey never holds a null key.
    key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("fake google: cannot make an RSA key");
  }
  ~TestKey() { EVP_PKEY_free(key); }

  // Writes the private key as unencrypted PEM (no cipher, no password) into a memory BIO and
  // copies the bytes out before the BIO is freed.
  std::string private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }

  // Returns one RSA parameter, such as N or E, as its minimal big-endian bytes in base64url, the
  // form a JWKS uses. A 2048-bit modulus gives 256 bytes before encoding.
  std::string component(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("fake google: key component");
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return base::base64url_encode(out);
  }

  // RS256 signing. The first DigestSign call, with a null buffer, only reports the size; the
  // second writes the signature, and resize keeps what was written (256 bytes for this key size).
  std::string sign(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    return sig;
  }

  // Any init or verify failure, including a malformed signature, yields false rather than
  // throwing.
  bool verify(const std::string& input, const std::string& sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  }
};

// Function-local statics: each key is generated once, on first use, and shared by every
// FakeGoogleAuth in the process. The three functions hold three different keys.
const TestKey& id_token_key() {
  static TestKey k;
  return k;
}
const TestKey& service_account_key() {
  static TestKey k;
  return k;
}
const TestKey& foreign_key() {
  static TestKey k;
  return k;
}

// Returns an empty string for a non-object, a missing key or a non-string value, so unparsable JWT
// parts fall through to the equality checks below and fail there.
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Google answers with long scope names for the OpenID short ones.
std::string long_scope(const std::string& s) {
  if (s == "email") return USERINFO_EMAIL;
  if (s == "profile") return USERINFO_PROFILE;
  return s;
}

// Splits on spaces and drops empty pieces, so "openid  email" gives openid plus the long email
// scope.
std::vector<std::string> scopes_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& s : base::split(text, ' ')) {
    if (!s.empty()) out.push_back(long_scope(s));
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

// The token endpoint's flat error shape (error plus error_description), unlike the nested API body
// that api_error builds.
void oauth_error(web::Response& res, int status, const std::string& error, const std::string& description) {
  res.json(Json{{"error", error}, {"error_description", description}}, status);
}

// An empty status_text leaves "status" out. location and locationType are added together, and only
// when location is given.
void api_error(web::Response& res, int status, const std::string& reason, const std::string& message,
               const std::string& status_text, const std::string& location = "", const std::string& location_type = "") {
  Json item{{"message", message}, {"domain", "global"}, {"reason", reason}};
  if (!location.empty()) {
    item["location"] = location;
    item["locationType"] = location_type;
  }
  Json e{{"code", status}, {"message", message}, {"errors", Json::array({item})}};
  if (!status_text.empty()) e["status"] = status_text;
  res.json(Json{{"error", e}}, status);
}

bool loopback_redirect(const std::string& uri) {
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "http://127.0.0.1/", "http://localhost/"}) {
    if (uri.rfind(prefix, 0) == 0) return true;
  }
  return uri == "http://127.0.0.1" || uri == "http://localhost";
}

// Uses "&" when the address already has a query, so an address ending "cb?x=1" becomes
// "cb?x=1&code=…".
std::string with_query(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& q) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + base::form_encode(q);
}

// Accepts either a raw token or an Authorization header value, matching the "Bearer " prefix in
// any case. The value must be longer than 7 characters, so a lone "Bearer" comes back unchanged
// and matches no issued token.
std::string bare_token(const std::string& token) {
  std::string t = base::trim(token);
  if (t.size() > 7 && base::lower(t.substr(0, 7)) == "bearer ") t = base::trim(t.substr(7));
  return t;
}

}  // namespace

// The default account has email_verified set, and set_account replaces it. The v1 and v2
// authorization paths share one handler. Drive's about route is answered here from access_.
FakeGoogleAuth::FakeGoogleAuth(FakeCloud& cloud) {
  account_ = {"ada@example.com", "Ada Lovelace", "https://lh3.googleusercontent.com/a/ada", "1100234567890", true};
  id_token_key();  // made before any request arrives
  service_account_key();
  auto authorize = [this](web::Request& req, web::Response& res) { this->authorize(req, res); };
  cloud.on("GET", "accounts.google.com", "/o/oauth2/auth", authorize);
  cloud.on("GET", "accounts.google.com", "/o/oauth2/v2/auth", authorize);
  cloud.on("POST", "oauth2.googleapis.com", "/token", [this](web::Request& req, web::Response& res) { token(req, res); });
  cloud.on("GET", "accounts.google.com", "/.well-known/openid-configuration", [](web::Request&, web::Response& res) {
    res.json(Json{
        {"issuer", ISSUER},
        {"authorization_endpoint", "https://accounts.google.com/o/oauth2/v2/auth"},
        {"device_authorization_endpoint", "https://oauth2.googleapis.com/device/code"},
        {"token_endpoint", "https://oauth2.googleapis.com/token"},
        {"userinfo_endpoint", "https://openidconnect.googleapis.com/v1/userinfo"},
        {"revocation_endpoint", "https://oauth2.googleapis.com/revoke"},
        {"jwks_uri", "https://www.googleapis.com/oauth2/v3/certs"},
        {"response_types_supported", {"code", "token", "id_token", "code token", "code id_token", "token id_token",
                                      "code token id_token", "none"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"RS256"}},
        {"scopes_supported", {"openid", "email", "profile"}},
        {"token_endpoint_auth_methods_supported", {"client_secret_post", "client_secret_basic"}},
        {"claims_supported", {"aud", "email", "email_verified", "exp", "family_name", "given_name", "iat", "iss",
                              "name", "picture", "sub"}},
        {"code_challenge_methods_supported", {"plain", "S256"}},
        {"grant_types_supported", {"authorization_code", "refresh_token", "urn:ietf:params:oauth:grant-type:device_code",
                                   "urn:ietf:params:oauth:grant-type:jwt-bearer"}}});
  });
  // Publishes only the public half of the ID-token key, under ID_TOKEN_KID, so tokens from
  // sign_id_token verify against it. The service-account key is never published.
  cloud.on("GET", "www.googleapis.com", "/oauth2/v3/certs", [](web::Request&, web::Response& res) {
    const TestKey& k = id_token_key();
    res.json(Json{{"keys", Json::array({Json{{"kty", "RSA"},
                                             {"alg", "RS256"},
                                             {"use", "sig"},
                                             {"kid", ID_TOKEN_KID},
                                             {"n", k.component(OSSL_PKEY_PARAM_RSA_N)},
                                             {"e", k.component(OSSL_PKEY_PARAM_RSA_E)}}})}});
  });
  cloud.on("GET", "www.googleapis.com", "/drive/v3/about", [this](web::Request& req, web::Response& res) { about(req, res); });
}

// The installed-app client file. Its loopback redirect passes loopback_redirect, and its id and
// secret are the pair the token endpoint requires for the desktop client.
std::string FakeGoogleAuth::desktop_client_json() const {
  return Json{{"installed",
               {{"client_id", DESKTOP_CLIENT_ID},
                {"project_id", "tessary-test"},
                {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                {"token_uri", TOKEN_URL},
                {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
                {"client_secret", DESKTOP_CLIENT_SECRET},
                {"redirect_uris", {"http://localhost"}}}}}
      .dump(2);
}

namespace {
// Wraps a PEM in a service-account key file. The key inside decides whether the jwt-bearer check
// accepts assertions signed with it.
std::string key_file(const std::string& pem) {
  return Json{{"type", "service_account"},
              {"project_id", "tessary-test"},
              {"private_key_id", FakeGoogleAuth::SERVICE_ACCOUNT_KEY_ID},
              {"private_key", pem},
              {"client_email", FakeGoogleAuth::SERVICE_ACCOUNT_EMAIL},
              {"client_id", "104400000000000000001"},
              {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
              {"token_uri", FakeGoogleAuth::TOKEN_URL},
              {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
              {"client_x509_cert_url", "https://www.googleapis.com/robot/v1/metadata/x509/tessary"},
              {"universe_domain", "googleapis.com"}}
      .dump(2);
}
}  // namespace

std::string FakeGoogleAuth::service_account_key_json() const { return key_file(service_account_key().private_pem()); }
// Same email and key id as the real service-account file, but a different key. Assertions signed
// with it fail at the signature check with "Invalid JWT Signature."
std::string FakeGoogleAuth::foreign_service_account_key_json() const { return key_file(foreign_key().private_pem()); }

// A web client's redirect must equal one of these addresses exactly; none are allowed by default.
void FakeGoogleAuth::allow_web_redirect(const std::string& uri) {
  std::lock_guard lock(mutex_);
  web_redirects_.insert(uri);
}
void FakeGoogleAuth::set_account(const GoogleAccount& account) {
  std::lock_guard lock(mutex_);
  account_ = account;
}
// When non-empty, every authorization that passes the client, redirect and parameter checks is
// sent back with this error instead of a code. An empty string turns it off.
void FakeGoogleAuth::set_consent_error(const std::string& error) {
  std::lock_guard lock(mutex_);
  consent_error_ = error;
}
// Unticked scopes are left out of what authorize grants. This setter only adds to the set.
void FakeGoogleAuth::untick_scope(const std::string& scope) {
  std::lock_guard lock(mutex_);
  unticked_.insert(scope);
}
// Revokes every token issued so far, so find_access and the refresh grant refuse them. Tokens
// issued later are unaffected.
void FakeGoogleAuth::revoke_all() {
  std::lock_guard lock(mutex_);
  for (auto& [k, r] : refresh_) r.revoked = true;
  for (auto& [k, a] : access_) a.revoked = true;
}
// expires 0 lies in the past, so find_access rejects every existing access token. Refresh tokens
// keep working and can fetch new ones.
void FakeGoogleAuth::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [k, a] : access_) a.expires = 0;
}
// The next n token requests, of any grant type, fail with this status before any other check. n 0
// stops the failures.
void FakeGoogleAuth::fail_token_requests(int n, int status) {
  std::lock_guard lock(mutex_);
  failures_left_ = n;
  failure_status_ = status;
}

// The caller holds mutex_. Rejects unknown, revoked and expired tokens; a token that expires
// exactly now already counts as expired, because the test is <=.
const FakeGoogleAuth::Access* FakeGoogleAuth::find_access(const std::string& token) const {
  auto it = access_.find(bare_token(token));
  if (it == access_.end() || it->second.revoked || it->second.expires <= base::clock::now()) return nullptr;
  return &it->second;
}

bool FakeGoogleAuth::valid_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return find_access(token) != nullptr;
}

std::optional<std::string> FakeGoogleAuth::token_account(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const Access* a = find_access(token);
  if (!a) return std::nullopt;
  return a->email;
}

// An unusable token yields an empty set, so any scope check on it fails.
std::set<std::string> FakeGoogleAuth::token_scopes(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const Access* a = find_access(token);
  return a ? a->scopes : std::set<std::string>{};
}

// Issues a token without a code exchange, valid for 3599 seconds. Its scopes are stored exactly as
// given, without short-name expansion.
std::string FakeGoogleAuth::issue_access_token(const std::string& email, const std::vector<std::string>& scopes) {
  std::lock_guard lock(mutex_);
  std::string t = "ya29.fake-" + base::random_token(24);
  access_[t] = Access{email, {scopes.begin(), scopes.end()}, base::clock::now() + 3599, false};
  return t;
}

// Builds a compact JWT: the base64url of each JSON dump joined by a dot, then the base64url of the
// RS256 signature over that string.
std::string FakeGoogleAuth::sign_id_token(const Json& claims) const {
  Json header{{"alg", "RS256"}, {"kid", ID_TOKEN_KID}, {"typ", "JWT"}};
  std::string input = base::base64url_encode(header.dump()) + "." + base::base64url_encode(claims.dump());
  return input + "." + base::base64url_encode(id_token_key().sign(input));
}

// Copies the account under the lock and builds the claims outside it. Unlike grant_tokens, it
// always includes email and email_verified, whatever the scopes. exp is 3600 seconds after iat.
Json FakeGoogleAuth::id_token_claims(const std::string& client_id, const std::string& nonce) const {
  GoogleAccount a;
  {
    std::lock_guard lock(mutex_);
    a = account_;
  }
  long now = static_cast<long>(base::clock::now());
  Json c{{"iss", ISSUER}, {"azp", client_id}, {"aud", client_id}, {"sub", a.sub},
         {"email", a.email}, {"email_verified", a.email_verified}, {"iat", now}, {"exp", now + 3600}};
  if (!nonce.empty()) c["nonce"] = nonce;
  if (!a.name.empty()) c["name"] = a.name;
  if (!a.picture.empty()) c["picture"] = a.picture;
  return c;
}

// Issues an access token (and a refresh token and an ID token when asked for); the caller holds
// mutex_.
Json FakeGoogleAuth::grant_tokens(const std::string& client_id, const std::vector<std::string>& scopes,
                                  const GoogleAccount& account, const std::string& nonce, bool with_refresh) {
  // The access token lives 3599 seconds. The scope text is the granted scopes joined by spaces,
  // e.g. openid and the long email scope give "openid <long email scope>".
  std::string access = "ya29.fake-" + base::random_token(24);
  access_[access] = Access{account.email, {scopes.begin(), scopes.end()}, base::clock::now() + 3599, false};
  Json r{{"access_token", access}, {"expires_in", 3599}, {"scope", base::join(scopes, " ")}, {"token_type", "Bearer"}};
  // A refresh token is issued only for offline codes. The refresh grant passes false, so
  // refreshing never issues a new refresh token, and the old one keeps working.
  if (with_refresh) {
    std::string rt = "1//0fake-" + base::random_token(24);
    refresh_[rt] = Refresh{client_id, scopes, account, false};
    r["refresh_token"] = rt;
  }
  // An ID token comes only when openid was granted, and its email claims only with the long email
  // scope.
  if (has(scopes, "openid")) {
    long now = static_cast<long>(base::clock::now());
    Json c{{"iss", ISSUER}, {"azp", client_id}, {"aud", client_id}, {"sub", account.sub}, {"iat", now}, {"exp", now + 3600}};
    if (has(scopes, USERINFO_EMAIL)) {
      c["email"] = account.email;
      c["email_verified"] = account.email_verified;
    }
    // Name and picture come only with the profile scope.
    if (has(scopes, USERINFO_PROFILE)) {
      if (!account.name.empty()) c["name"] = account.name;
      if (!account.picture.empty()) c["picture"] = account.picture;
    }
    if (!nonce.empty()) c["nonce"] = nonce;
    r["id_token"] = sign_id_token(c);
  }
  return r;
}

// Check order matters. An unknown client or a refused redirect gets an error page, because nothing
// is redirected before the redirect address passes. Every later error goes back to redirect_uri,
// with state.
void FakeGoogleAuth::authorize(web::Request& req, web::Response& res) {
  std::string client_id = req.query_param("client_id");
  std::string redirect_uri = req.query_param("redirect_uri");
  std::string state = req.query_param("state");
  std::lock_guard lock(mutex_);
  // The desktop client is recognised by id alone here; its secret is checked only at the token
  // endpoint.
  bool desktop = client_id == DESKTOP_CLIENT_ID;
  if (!desktop && client_id != WEB_CLIENT_ID) {
    return res.html("<h1>Access blocked: Authorization Error</h1><p>The OAuth client was not found.</p>"
                    "<p>Error 401: invalid_client</p>", 401);
  }
  bool redirect_ok = desktop ? loopback_redirect(redirect_uri) : web_redirects_.count(redirect_uri) > 0;
  if (!redirect_ok) {
    return res.html("<h1>Access blocked: This app's request is invalid</h1><p>Error 400: redirect_uri_mismatch</p>",
                    400);
  }
  // state is echoed whenever the request carried the parameter, even with an empty value.
  auto back = [&](std::vector<std::pair<std::string, std::string>> q) {
    if (req.has_query("state")) q.emplace_back("state", state);
    res.redirect(with_query(redirect_uri, q), 302);
  };
  if (req.query_param("response_type") != "code") return back({{"error", "unsupported_response_type"}});
  std::vector<std::string> asked = scopes_of(req.query_param("scope"));
  if (asked.empty()) return back({{"error", "invalid_request"}, {"error_description", "Missing required parameter: scope"}});
  std::string method = req.query_param("code_challenge_method");
  std::string challenge = req.query_param("code_challenge");
  // A challenge without a method counts as plain, and any method other than S256 or plain is
  // refused. A method sent without a challenge is stored but not checked at exchange.
  if (!challenge.empty() && method.empty()) method = "plain";
  if (!challenge.empty() && method != "S256" && method != "plain") {
    return back({{"error", "invalid_request"}, {"error_description", "Invalid code_challenge_method"}});
  }
  // The consent error comes after parameter validation, so a malformed request still reports its
  // own error.
  if (!consent_error_.empty()) return back({{"error", consent_error_}});

  // Unticking every asked scope leaves granted empty, yet a code is still issued.
  std::vector<std::string> granted;
  for (const auto& s : asked) {
    if (!unticked_.count(s)) granted.push_back(s);
  }
  std::string code = "4/0fake-" + base::random_token(24);
  // The code records everything the exchange must match or reuse: client, redirect, PKCE challenge
  // and method, nonce, granted scopes, a snapshot of the account and the offline flag. It is valid
  // for 600 seconds.
  codes_[code] = Code{client_id, redirect_uri, challenge, method, req.query_param("nonce"), granted, account_,
                      req.query_param("access_type") == "offline", base::clock::now() + 600};
  back({{"code", code}, {"scope", base::join(granted, " ")}, {"authuser", "0"}, {"prompt", "consent"}});
}

void FakeGoogleAuth::token(web::Request& req, web::Response& res) {
  auto field = [&](const char* name) { return req.form_value(name); };
  std::string client_id = field("client_id"), client_secret = field("client_secret");
  // client_secret_basic
  std::string auth = req.header("Authorization");
  // Basic credentials are read only when the form lacks client_id. The split is at the first colon
  // and both halves are percent-decoded, so a secret may contain colons.
  if (client_id.empty() && auth.rfind("Basic ", 0) == 0) {
    std::string decoded;
    if (base::base64_decode(auth.substr(6), decoded) && decoded.find(':') != std::string::npos) {
      client_id = base::percent_decode(decoded.substr(0, decoded.find(':')), true);
      client_secret = base::percent_decode(decoded.substr(decoded.find(':') + 1), true);
    }
  }
  std::string grant = field("grant_type");
  std::lock_guard lock(mutex_);
  // Injected failures come before even the grant_type check, so while any remain, malformed
  // requests fail with them too.
  if (failures_left_ > 0) {
    --failures_left_;
    return oauth_error(res, failure_status_, "internal_failure", "Backend Error");
  }
  if (grant.empty()) return oauth_error(res, 400, "invalid_request", "Missing required parameter: grant_type");

  // The service-account grant needs no client credentials. Its checks run in order: shape, alg,
  // issuer, signature, audience, times and scope, each failure giving a 400.
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    std::string assertion = field("assertion");
    if (assertion.empty()) return oauth_error(res, 400, "invalid_request", "Missing required parameter: assertion");
    auto parts = base::split(assertion, '.');
    std::string header_text, claims_text, sig;
    if (parts.size() != 3 || !base::base64_decode(parts[0], header_text) ||
        !base::base64_decode(parts[1], claims_text) || !base::base64_decode(parts[2], sig)) {
      return oauth_error(res, 400, "invalid_grant", "Invalid JWT: Malformed.");
    }
    Json header = base::parse_json_tolerant(header_text);
    Json claims = base::parse_json_tolerant(claims_text);
    if (text_of(header, "alg") != "RS256") return oauth_error(res, 400, "invalid_grant", "Invalid JWT Signature.");
    if (text_of(claims, "iss") != SERVICE_ACCOUNT_EMAIL) {
      return oauth_error(res, 400, "invalid_grant", "Invalid grant: account not found");
    }
    // The signature is checked over the first two parts exactly as sent, not re-encoded.
    if (!service_account_key().verify(parts[0] + "." + parts[1], sig)) {
      return oauth_error(res, 400, "invalid_grant", "Invalid JWT Signature.");
    }
    if (text_of(claims, "aud") != TOKEN_URL) {
      return oauth_error(res, 400, "invalid_grant",
                         std::string("Invalid JWT: Failed audience check. The expected value was ") + TOKEN_URL);
    }
    // The lifetime may be at most 3600 seconds, exp must not have passed, and iat may lie at most
    // 300 seconds ahead. For example, iat now with exp now+3600 passes, while exp now+3601 fails.
    double now = base::clock::now();
    if (!claims["iat"].is_number() || !claims["exp"].is_number() ||
        claims["exp"].get<double>() - claims["iat"].get<double>() > 3600 || claims["exp"].get<double>() < now ||
        claims["iat"].get<double>() > now + 300) {
      return oauth_error(res, 400, "invalid_grant",
                         "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
                         "Check your iat and exp values in the JWT claim.");
    }
    std::vector<std::string> scopes = scopes_of(text_of(claims, "scope"));
    if (scopes.empty()) return oauth_error(res, 400, "invalid_scope", "Invalid OAuth scope or ID token audience provided.");
    // Only an access token comes back; there is no refresh token, ID token or scope echo.
    std::string access = "ya29.fake-sa-" + base::random_token(24);
    access_[access] = Access{SERVICE_ACCOUNT_EMAIL, {scopes.begin(), scopes.end()}, now + 3599, false};
    return res.json(Json{{"access_token", access}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }

  // Code and refresh grants need a matching id and secret pair for one of the two clients.
  bool desktop = client_id == DESKTOP_CLIENT_ID && client_secret == DESKTOP_CLIENT_SECRET;
  bool web_client = client_id == WEB_CLIENT_ID && client_secret == WEB_CLIENT_SECRET;
  if (!desktop && !web_client) return oauth_error(res, 401, "invalid_client", "Unauthorized");

  if (grant == "authorization_code") {
    std::string code = field("code");
    if (code.empty()) return oauth_error(res, 400, "invalid_request", "Missing required parameter: code");
    auto it = codes_.find(code);
    if (it == codes_.end()) return oauth_error(res, 400, "invalid_grant", "Malformed auth code.");
    Code c = it->second;
    codes_.erase(it);  // a code is good for one exchange, whatever its outcome
    if (c.expires < base::clock::now() || c.client_id != client_id) return oauth_error(res, 400, "invalid_grant", "Bad Request");
    // redirect_uri must equal the one given at authorize exactly, an empty one included.
    if (field("redirect_uri") != c.redirect_uri) return oauth_error(res, 400, "redirect_uri_mismatch", "Bad Request");
    if (!c.challenge.empty()) {
      std::string verifier = field("code_verifier");
      if (verifier.empty()) return oauth_error(res, 400, "invalid_grant", "Missing code verifier.");
      // S256 compares base64url(SHA-256(verifier)) with the stored challenge; plain compares the
      // verifier itself, in constant time either way.
      std::string expect = c.method == "S256" ? base::base64url_encode(base::sha256(verifier)) : verifier;
      if (!base::constant_time_equal(expect, c.challenge)) return oauth_error(res, 400, "invalid_grant", "Invalid code verifier.");
    }
    return res.json(grant_tokens(client_id, c.scopes, c.account, c.nonce, c.offline));
  }
  if (grant == "refresh_token") {
    auto it = refresh_.find(field("refresh_token"));
    if (it == refresh_.end() || it->second.revoked) {
      return oauth_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
    }
    // A refresh token works only for the client it was issued to.
    if (it->second.client_id != client_id) return oauth_error(res, 400, "unauthorized_client", "Unauthorized");
    Refresh r = it->second;
    // Reuses the original grant's scopes and its account snapshot, so set_account after issue does
    // not change refreshed tokens. No nonce is carried over.
    Json answer = grant_tokens(client_id, r.scopes, r.account, "", false);
    return res.json(answer);
  }
  oauth_error(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
}

// Refuses in order: a missing or unusable token gets 401, a token with no scope starting with the
// Drive scope prefix gets 403 (any drive.* scope passes), and a missing fields parameter gets 400.
void FakeGoogleAuth::about(web::Request& req, web::Response& res) {
  std::lock_guard lock(mutex_);
  const Access* a = find_access(req.header("Authorization"));
  if (req.header("Authorization").empty() || !a) {
    return api_error(res, 401, "authError",
                     "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                     "other valid authentication credential. See "
                     "https://developers.google.com/identity/sign-in/web/devconsole-project.",
                     "UNAUTHENTICATED", "Authorization", "header");
  }
  bool drive_scope = false;
  for (const auto& s : a->scopes) drive_scope = drive_scope || s.rfind("https://www.googleapis.com/auth/drive", 0) == 0;
  if (!drive_scope) {
    return api_error(res, 403, "insufficientPermissions", "Request had insufficient authentication scopes.",
                     "PERMISSION_DENIED");
  }
  std::string fields = req.query_param("fields");
  if (fields.empty()) {
    return api_error(res, 400, "required", "The 'fields' parameter is required for this method.", "", "fields",
                     "parameter");
  }
  // The display name is the current account's name when the emails match and a fixed name for the
  // service account; otherwise it stays empty.
  std::string name;
  if (a->email == account_.email) name = account_.name;
  else if (a->email == SERVICE_ACCOUNT_EMAIL) name = "tessary";
  Json user{{"kind", "drive#user"}, {"displayName", name}, {"emailAddress", a->email}};
  Json out = Json::object();
  // Selection works by substring: "user" keeps all three keys, "user(emailAddress)" keeps only
  // emailAddress, and fields not mentioning user yield an empty object.
  if (fields.find("user") != std::string::npos) {
    Json picked = Json::object();
    bool all = fields == "user" || fields == "*";
    for (const char* k : {"kind", "displayName", "emailAddress"}) {
      if (all || fields.find(k) != std::string::npos) picked[k] = user[k];
    }
    out["user"] = picked;
  }
  res.json(out);
}

}  // namespace fakes
