// Google's OAuth 2.0 and OpenID Connect services on the fake cloud, plus Drive's about.get:
//
//   GET  accounts.google.com/o/oauth2/auth, /o/oauth2/v2/auth   consents at once: redirects to
//        redirect_uri with code and state (or error=access_denied when told to refuse)
//   POST oauth2.googleapis.com/token   authorization_code (PKCE checked), refresh_token and the
//        JWT-bearer grant (assertion's RS256 signature checked against the service account's key)
//   GET  accounts.google.com/.well-known/openid-configuration   the discovery document
//   GET  www.googleapis.com/oauth2/v3/certs                    the JWKS of the ID-token key
//   GET  www.googleapis.com/drive/v3/about                     the token's account
//
// Errors use Google's bodies: {"error": code, "error_description": text} at the token endpoint,
// {"error": {"code", "message", "errors": [...], "status"}} from Drive. Keys are RSA keys made at
// test time. Other fakes ask valid_token() whether a Bearer token is one this fake issued.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

struct GoogleAccount {
  std::string email;
  std::string name;
  std::string picture;
  std::string sub;
  bool email_verified = true;
};

class FakeGoogleAuth {
 public:
  static constexpr const char* DESKTOP_CLIENT_ID = "1044-desktop.apps.googleusercontent.com";
  static constexpr const char* DESKTOP_CLIENT_SECRET = "GOCSPX-desktop-secret";
  static constexpr const char* WEB_CLIENT_ID = "1044-web.apps.googleusercontent.com";
  static constexpr const char* WEB_CLIENT_SECRET = "GOCSPX-web-secret";
  static constexpr const char* SERVICE_ACCOUNT_EMAIL = "tessary@tessary-test.iam.gserviceaccount.com";
  static constexpr const char* SERVICE_ACCOUNT_KEY_ID = "5a1e0f0c0ffee";
  static constexpr const char* TOKEN_URL = "https://oauth2.googleapis.com/token";

  // Registers the routes on `cloud`. The signed-in account is ada@example.com until changed.
  explicit FakeGoogleAuth(FakeCloud& cloud);

  // The Desktop-app client-secrets file ("installed").
  std::string desktop_client_json() const;
  // The service account's key file, with its private key.
  std::string service_account_key_json() const;
  // A key file of the same account holding a key Google does not know.
  std::string foreign_service_account_key_json() const;

  // The web client accepts only registered redirect addresses.
  void allow_web_redirect(const std::string& uri);
  // The account that consents on the authorize endpoint.
  void set_account(const GoogleAccount& account);
  // Non-empty: the authorize endpoint answers with this error instead of a code.
  void set_consent_error(const std::string& error);
  // The person unticks this scope on the consent screen: it is not granted.
  void untick_scope(const std::string& scope);
  // Every refresh token and access token issued so far stops working.
  void revoke_all();
  // Every access token issued so far has expired.
  void expire_access_tokens();
  // The next `n` token-endpoint requests answer `status` with a backend error.
  void fail_token_requests(int n, int status);

  // True when `token` (a bare access token or "Bearer <token>") was issued here, is not revoked
  // and has not expired.
  bool valid_token(const std::string& token) const;
  // The e-mail address and the scopes of a valid access token.
  std::optional<std::string> token_account(const std::string& token) const;
  std::set<std::string> token_scopes(const std::string& token) const;
  // Issues an access token directly (for tests of the clients that use one).
  std::string issue_access_token(const std::string& email, const std::vector<std::string>& scopes);
  // Signs `claims` with the ID-token key (RS256, kid of the JWKS).
  std::string sign_id_token(const Json& claims) const;
  // Standard ID-token claims for the current account, issued now to `client_id`.
  Json id_token_claims(const std::string& client_id, const std::string& nonce = "") const;

 private:
  struct Code {
    std::string client_id, redirect_uri, challenge, method, nonce;
    std::vector<std::string> scopes;
    GoogleAccount account;
    bool offline = false;
    double expires = 0;
  };
  struct Refresh {
    std::string client_id;
    std::vector<std::string> scopes;
    GoogleAccount account;
    bool revoked = false;
  };
  struct Access {
    std::string email;
    std::set<std::string> scopes;
    double expires = 0;
    bool revoked = false;
  };

  void authorize(web::Request& req, web::Response& res);
  void token(web::Request& req, web::Response& res);
  void about(web::Request& req, web::Response& res);
  Json grant_tokens(const std::string& client_id, const std::vector<std::string>& scopes,
                    const GoogleAccount& account, const std::string& nonce, bool with_refresh);
  const Access* find_access(const std::string& token) const;

  mutable std::mutex mutex_;
  GoogleAccount account_;
  std::string consent_error_;
  std::set<std::string> unticked_;
  std::set<std::string> web_redirects_;
  int failures_left_ = 0;
  int failure_status_ = 0;
  std::map<std::string, Code> codes_;
  std::map<std::string, Refresh> refresh_;
  std::map<std::string, Access> access_;
};

}  // namespace fakes
