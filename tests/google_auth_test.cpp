/*
 * Tests Google sign-in in user mode and service-account mode against a fake Google reached through
 * a fake cloud. The fixture unsets the variables that choose the mode and scopes and works in a
 * temporary project holding the fake's Desktop OAuth client. It reloads config after every change.
 * sign_in runs the whole code flow: authorization_url, then consent standing in for the browser up
 * to the 302 back, then exchange_code with the same scopes and PKCE verifier. That writes the
 * token file which later steps read, refresh and remove. A fake xdg-open drives the interactive
 * flow, and a settable clock tests expiry.
 */
#include "google_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "fakes/fake_google_auth.h"
#include "google_api.h"
#include "support.h"

using namespace testing_support;
using fakes::FakeGoogleAuth;

namespace {

// BASE is the scope set requested without Tasks; BASE_AND_TASKS appends the Tasks scope.
// required_scopes is expected to return exactly these vectors, order included.
const std::string EMAIL_SCOPE = "https://www.googleapis.com/auth/userinfo.email";
const std::vector<std::string> BASE = {"openid", EMAIL_SCOPE, google_auth::DRIVE_SCOPE};
const std::vector<std::string> BASE_AND_TASKS = {"openid", EMAIL_SCOPE, google_auth::DRIVE_SCOPE,
                                                 google_auth::TASKS_SCOPE};

// Returns a decoded query parameter of url, or an empty string when the url has no query or lacks
// the name, so absent and empty read the same.
std::string query_of(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : base::form_decode(url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

// A user-mode project with the fake's Desktop client, pointed at the fake cloud.
class GoogleAuth : public ::testing::Test {
 protected:
  // cloud comes first because the google fake and the cloud variable take its URL at construction,
  // and project_env takes the temporary project's path.
  fakes::FakeCloud cloud;
  FakeGoogleAuth google{cloud};
  TempDir project;
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};
  // Guards owned by the test. SetUp fills them with unset guards first, and set appends more.
  std::vector<std::unique_ptr<ScopedEnv>> envs;

  // The five variables are unset first, so the surrounding environment cannot choose the mode,
  // Tasks or other file paths. Then local mode is set and the fake's client file is written into
  // the project.
  void SetUp() override {
    for (const char* k : {"ZOOM_APP_MODE", "GOOGLE_TASKS_FEATURE", "OAUTH_CREDENTIALS_FILE", "OAUTH_TOKEN_FILE",
                          "GOOGLE_SERVICE_ACCOUNT_FILE"})
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    set("ZOOM_APP_MODE", "local");
    project.write("oauth_credentials.json", google.desktop_client_json());
  }
  // The clock is released first, then the guards are dropped, which restores the variables. Only
  // then is config reloaded, so it sees the restored values.
  void TearDown() override {
    base::clock::set_now(std::nullopt);
    envs.clear();
    config::load();
  }
  // Each change is kept as its own guard, and config is reloaded at once so the code under test
  // sees it.
  void set(const char* k, const char* v) {
    envs.push_back(std::make_unique<ScopedEnv>(k, v));
    config::load();
  }
  std::filesystem::path token_file() const { return project / "oauth_token.json"; }
  // The far-future expiry means no refresh is triggered by time; only the scopes vary between
  // calls.
  void write_grant(const std::vector<std::string>& scopes) {
    Json j{{"token", "ya29.old"},       {"refresh_token", "1//r"}, {"token_uri", FakeGoogleAuth::TOKEN_URL},
           {"client_id", "id"},         {"client_secret", "s"},    {"scopes", scopes},
           {"expiry", "2999-01-01T00:00:00Z"}};
    project.write("oauth_token.json", j.dump());
  }

  // Plays the browser: follows Google's consent at `url` up to the redirect back to us, and
  // returns that redirect's address (code and state in its query).
  std::string consent(const std::string& url) {
    base::HttpRequest req;
    req.url = url;
    // Redirects are not followed, so the 302 itself is returned and its Location, carrying the
    // code and state, can be read.
    req.follow_redirects = false;
    auto r = base::http_request(req);
    EXPECT_EQ(r.status, 302) << r.body;
    return r.header("Location");
  }

  google_auth::Credentials sign_in(std::optional<bool> tasks = std::nullopt) {
    auto auth = google_auth::authorization_url("http://127.0.0.1:8080/auth/google/callback", tasks);
    std::string back = consent(auth.url);
    // The state that comes back must equal the one sent. The code is then exchanged with the same
    // redirect, scopes and verifier, because the verifier must match the challenge sent in the
    // consent.
    EXPECT_EQ(query_of(back, "state"), auth.state);
    return google_auth::exchange_code(query_of(back, "code"), "http://127.0.0.1:8080/auth/google/callback",
                                      auth.scopes, auth.code_verifier);
  }
};

TEST_F(GoogleAuth, ScopeChoiceFollowsTheFeatureTheFlagAndTheGrant) {
  // The first three columns are GOOGLE_TASKS_FEATURE on or off, the scopes already in the token
  // file, and the flag passed to required_scopes. The last two are the expected request and
  // whether Tasks counts as enabled. With the feature off nothing brings Tasks in. A flag of true
  // asks for Tasks but does not enable it until it is granted (fifth case). A flag of false drops
  // Tasks from the request, yet Tasks stays enabled while the grant holds it (sixth case). No flag
  // follows the grant.
  struct Case {
    bool feature;
    std::optional<std::vector<std::string>> grant;  // absent: no token file
    std::optional<bool> flag;
    std::vector<std::string> expected;
    bool tasks_enabled;
  } cases[] = {
      {false, BASE_AND_TASKS, true, BASE, false},  // a stale link cannot bring Tasks back
      {false, std::nullopt, std::nullopt, BASE, false},
      {true, BASE_AND_TASKS, std::nullopt, BASE_AND_TASKS, true},  // re-consent keeps Tasks
      {true, BASE, std::nullopt, BASE, false},
      {true, BASE, true, BASE_AND_TASKS, false},
      {true, BASE_AND_TASKS, false, BASE, true},
      {true, std::nullopt, std::nullopt, BASE, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    set("GOOGLE_TASKS_FEATURE", c.feature ? "1" : "0");
    // The token file is removed each round so that a grant from the case before never leaks into a
    // case with no grant.
    std::filesystem::remove(token_file());
    if (c.grant) write_grant(*c.grant);
    EXPECT_EQ(google_auth::required_scopes(c.flag), c.expected) << "case " << i;
    EXPECT_EQ(google_auth::tasks_enabled(), c.tasks_enabled) << "case " << i;
    EXPECT_EQ(google_auth::tasks_feature_available(), c.feature);
    ++i;
  }
}

TEST_F(GoogleAuth, NoTokenFileMeansNotAuthorisedEverywhere) {
  EXPECT_FALSE(google_auth::is_authorised());
  EXPECT_FALSE(google_auth::has_all_scopes());
  EXPECT_FALSE(google_auth::tasks_enabled());
  EXPECT_TRUE(google_auth::granted_scopes().empty());
  // The client still counts as configured because SetUp wrote the client file.
  EXPECT_TRUE(google_auth::client_configured());
  try {
    google_auth::credentials();
    FAIL() << "no NotAuthorised";
  } catch (const NotAuthorised& e) {
    EXPECT_STREQ(e.what(), "Google account not authorised yet — complete it once on /settings");
  }
  EXPECT_THROW(google_auth::token_source()(), NotAuthorised);
  // Without a grant, credentials() and the token source throw NotAuthorised, while forget()
  // accepts the missing file.
  EXPECT_NO_THROW(google_auth::forget());  // a missing file is not an error
}

TEST_F(GoogleAuth, MalformedTokenFileReadsAsNoGrantButStillCountsAsAuthorised) {
  // Each body cannot be read as a grant: it is bad JSON, not an object, or missing a required
  // field, or has a field of the wrong type. Reading credentials throws NotAuthorised and no
  // scopes count as granted, yet is_authorised stays true while a file is present. No request goes
  // to the token host.
  const char* bodies[] = {
      "not json {",
      "[1, 2]",
      "{}",
      R"({"token":"t","client_id":"i","client_secret":"s"})",                      // no refresh token
      R"({"token":"t","refresh_token":"r","client_secret":"s"})",                  // no client id
      R"({"token":"t","refresh_token":"r","client_id":"i"})",                      // no client secret
      R"({"token":"t","refresh_token":7,"client_id":"i","client_secret":"s"})",    // wrong type
  };
  for (const char* body : bodies) {
    project.write("oauth_token.json", body);
    EXPECT_THROW(google_auth::user_credentials(), NotAuthorised) << body;
    EXPECT_TRUE(google_auth::granted_scopes().empty()) << body;
    EXPECT_TRUE(google_auth::is_authorised()) << body;
    EXPECT_FALSE(google_auth::has_all_scopes()) << body;
  }
  EXPECT_EQ(cloud.count("oauth2.googleapis.com"), 0u);
}

TEST_F(GoogleAuth, GrantWithoutDriveFileNeedsReconsent) {
  // A grant of the broader drive scope lacks the one in DRIVE_SCOPE, so has_all_scopes stays false
  // until the grant lists BASE.
  write_grant({"openid", "https://www.googleapis.com/auth/drive"});
  EXPECT_TRUE(google_auth::is_authorised());
  EXPECT_FALSE(google_auth::has_all_scopes());
  write_grant(BASE);
  EXPECT_TRUE(google_auth::has_all_scopes());
  // A grant that records no scopes is taken as the base scopes.
  project.write("oauth_token.json", R"({"token":"t","refresh_token":"r","client_id":"i","client_secret":"s"})");
  EXPECT_EQ(google_auth::granted_scopes(), std::set<std::string>(BASE.begin(), BASE.end()));
}

TEST_F(GoogleAuth, AuthorizationUrlCarriesPkceAndOfflineConsent) {
  // The explicit state is used as given, and asking for Tasks adds its scope. code_challenge must
  // be the base64url SHA-256 of the verifier with method S256. access_type offline together with
  // prompt consent asks Google to return a refresh token.
  auto auth = google_auth::authorization_url("http://127.0.0.1:8080/auth/google/callback", true, "st-1");
  EXPECT_EQ(auth.url.rfind("https://accounts.google.com/o/oauth2/auth?", 0), 0u) << auth.url;
  EXPECT_EQ(auth.state, "st-1");
  EXPECT_EQ(auth.scopes, BASE_AND_TASKS);
  struct {
    const char* name;
    std::string value;
  } expected[] = {{"response_type", "code"},
                  {"client_id", FakeGoogleAuth::DESKTOP_CLIENT_ID},
                  {"redirect_uri", "http://127.0.0.1:8080/auth/google/callback"},
                  {"scope", base::join(BASE_AND_TASKS, " ")},
                  {"state", "st-1"},
                  {"code_challenge", base::base64url_encode(base::sha256(auth.code_verifier))},
                  {"code_challenge_method", "S256"},
                  {"access_type", "offline"},
                  {"prompt", "consent"},
                  {"include_granted_scopes", "true"}};
  for (const auto& e : expected) EXPECT_EQ(query_of(auth.url, e.name), e.value) << e.name;
  // The verifier must be 43 to 128 characters long and use only letters, digits and the four marks
  // - . _ ~.
  EXPECT_GE(auth.code_verifier.size(), 43u);
  EXPECT_LE(auth.code_verifier.size(), 128u);
  EXPECT_EQ(auth.code_verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  // Without a state one is made, and never the same twice.
  auto a = google_auth::authorization_url("http://x/cb");
  auto b = google_auth::authorization_url("http://x/cb");
  EXPECT_FALSE(a.state.empty());
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.code_verifier, b.code_verifier);

  // A client file whose installed entry has no client id fails with a message naming the problem.
  // A missing file makes client_configured false, and the error names the expected path.
  project.write("oauth_credentials.json", R"({"installed":{"client_secret":"x"}})");
  try {
    google_auth::authorization_url("http://x/cb");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a Google OAuth client"), std::string::npos) << e.what();
  }
  std::filesystem::remove(project / "oauth_credentials.json");
  EXPECT_FALSE(google_auth::client_configured());
  try {
    google_auth::authorization_url("http://x/cb");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "OAuth client file not found: " + (project / "oauth_credentials.json").string());
  }
}

TEST_F(GoogleAuth, CodeExchangeSavesAnOwnerOnlyGrantThatRefreshesWhenExpired) {
  auto creds = sign_in();
  EXPECT_TRUE(google.valid_token(creds.token));
  EXPECT_FALSE(creds.refresh_token.empty());
  // The saved grant is readable by its owner only (0600), and no temporary file remains beside it.
  EXPECT_EQ(testing_support::file_mode(token_file()), 0600u);
  EXPECT_TRUE(google_auth::is_authorised());
  EXPECT_TRUE(google_auth::has_all_scopes());
  EXPECT_FALSE(std::filesystem::exists(project / "oauth_token.json.tmp"));
  // The PKCE verifier travelled with the exchange.
  auto exchange = cloud.requests().back();
  EXPECT_NE(exchange.body.find("code_verifier="), std::string::npos);

  // Fresh: no request to Google.
  size_t before = cloud.count("oauth2.googleapis.com", "/token");
  // Before expiry the saved token is returned without any request.
  EXPECT_EQ(google_auth::user_credentials().token, creds.token);
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), before);

  // Within the margin before expiry: refreshed with the refresh token, and the file rewritten.
  base::clock::set_now(creds.expiry - google_auth::EXPIRY_MARGIN_S + 1);
  auto fresh = google_auth::user_credentials();
  EXPECT_NE(fresh.token, creds.token);
  EXPECT_EQ(fresh.refresh_token, creds.refresh_token);  // Google sends none back: the old one is kept
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), before + 1);
  EXPECT_NE(cloud.requests().back().body.find("grant_type=refresh_token"), std::string::npos);
  Json saved = base::read_json_tolerant(token_file());
  EXPECT_EQ(saved["token"], fresh.token);
  EXPECT_EQ(testing_support::file_mode(token_file()), 0600u);
  EXPECT_EQ(google_auth::token_source()(), fresh.token);
}

// Google refuses a token before its time (revoked, or the clock is off): one refresh and one more
// attempt; a token that is still refused is the caller's error, without a loop.
TEST_F(GoogleAuth, ARefusedTokenIsRefreshedOnceAndTheRequestTriedOnceMore) {
  auto creds = sign_in();
  google_api::Caller drive(google_auth::token_source());
  drive.set_sleep([](double) {});
  // The fake now refuses the current token. The caller refreshes once and repeats, so there are
  // two about requests in all.
  google.expire_access_tokens();  // the token file still says it is good for an hour
  size_t refreshes = cloud.count("oauth2.googleapis.com", "/token");
  Json about = drive.call("GET", google_auth::ABOUT_URL);
  EXPECT_EQ(about["user"]["emailAddress"], "ada@example.com");
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), refreshes + 1);
  EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/about"), 2u);
  EXPECT_NE(base::read_json_tolerant(token_file())["token"], creds.token);  // the new one is kept

  // This source always returns a token the fake never issued. After the first 401 there is one
  // more attempt, bringing the count to four, and then the 401 reaches the caller.
  google_api::Caller stale([] { return std::string("ya29.never-issued"); });
  stale.set_sleep([](double) {});
  try {
    stale.call("GET", google_auth::ABOUT_URL);
    FAIL();
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/about"), 4u);  // one more attempt only

  // After revoke_all the refresh itself is refused, so the first 401 gets no second attempt. That
  // makes five about requests in total, and the token host's error is thrown.
  google.revoke_all();  // the refresh is refused too: Google's answer reaches the caller
  EXPECT_THROW(drive.call("GET", google_auth::ABOUT_URL), google_auth::GoogleError);
  EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/about"), 5u);
}

TEST_F(GoogleAuth, ExchangeWithTheWrongVerifierIsRefusedWithGooglesError) {
  auto auth = google_auth::authorization_url("http://127.0.0.1:8080/cb", false);
  std::string back = consent(auth.url);
  try {
    // The verifier is random and does not match the challenge sent with the consent. Google's 400
    // invalid_grant comes back as a GoogleError with status, code and message split out, and no
    // grant is saved.
    google_auth::exchange_code(query_of(back, "code"), "http://127.0.0.1:8080/cb", auth.scopes,
                               base::random_token(48));
    FAIL() << "exchange accepted";
  } catch (const google_auth::GoogleError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.code(), "invalid_grant");
    EXPECT_EQ(e.message(), "Invalid code verifier.");
    EXPECT_EQ(std::string(e.what()), "Google error 400 invalid_grant: Invalid code verifier.");
  }
  EXPECT_FALSE(google_auth::is_authorised());
}

TEST_F(GoogleAuth, UntickedPermissionStillSucceedsAndTheStoredGrantSaysSo) {
  set("GOOGLE_TASKS_FEATURE", "1");
  // The user unticks Tasks and Drive on the consent page. The exchange still succeeds and the
  // token works, but the saved grant records only what was granted, so has_all_scopes and
  // tasks_enabled are false.
  google.untick_scope(google_auth::TASKS_SCOPE);
  google.untick_scope(google_auth::DRIVE_SCOPE);
  auto creds = sign_in(true);
  EXPECT_TRUE(google.valid_token(creds.token));
  EXPECT_TRUE(google_auth::is_authorised());
  EXPECT_FALSE(google_auth::has_all_scopes());
  EXPECT_FALSE(google_auth::tasks_enabled());
}

TEST_F(GoogleAuth, RefusedRefreshReachesTheCallerAsGooglesError) {
  auto creds = sign_in();
  google.revoke_all();
  // Past expiry with the grant revoked, the refused refresh surfaces as GoogleError, not as
  // NotAuthorised. The token file stays until forget() removes it.
  base::clock::set_now(creds.expiry + 10);
  try {
    google_auth::user_credentials();
    FAIL() << "refresh accepted";
  } catch (const NotAuthorised&) {
    FAIL() << "a refused refresh must not read as NotAuthorised";
  } catch (const google_auth::GoogleError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.code(), "invalid_grant");
    EXPECT_EQ(e.message(), "Token has been expired or revoked.");
  }
  EXPECT_TRUE(google_auth::is_authorised());  // the grant stays until forgotten
  google_auth::forget();
  EXPECT_FALSE(google_auth::is_authorised());
}

TEST_F(GoogleAuth, TransientTokenFailureIsRetried) {
  // The first token request fails with 503 and is retried, so the exchange makes two token
  // requests and still returns a working token.
  google.fail_token_requests(1, 503);
  auto creds = sign_in();
  EXPECT_TRUE(google.valid_token(creds.token));
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), 2u);
}

TEST(GoogleErrorBody, BecomesStatusCodeAndMessage) {
  // Each body has a shape google_error must read: OAuth's flat error with a description, a flat
  // error without one, an API error whose reason comes from its errors list, one with only a
  // status name, and a non-JSON body. For the non-JSON body the code is empty and the whole text
  // becomes the message. what() always contains the status.
  struct Case {
    long status;
    std::string body, code, message;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", "invalid_grant",
       "Token has been expired or revoked."},
      {401, R"({"error":"invalid_client"})", "invalid_client", ""},
      {403,
       R"({"error":{"code":403,"message":"User rate limit exceeded.","errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded","message":"User rate limit exceeded."}]}})",
       "userRateLimitExceeded", "User rate limit exceeded."},
      {400, R"({"error":{"code":400,"message":"Unable to parse range: My Sheet!A:Z","status":"INVALID_ARGUMENT"}})",
       "INVALID_ARGUMENT", "Unable to parse range: My Sheet!A:Z"},
      {502, "<html>Bad Gateway</html>", "", "<html>Bad Gateway</html>"},
  };
  for (const auto& c : cases) {
    auto e = google_auth::google_error(c.status, c.body);
    EXPECT_EQ(e.status(), c.status) << c.body;
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos);
  }
}

TEST_F(GoogleAuth, IdentityComesFromTheIdTokenElseFromDrive) {
  // sign_in saves an ID token. account_identity reads the email from it without calling Drive.
  sign_in();
  // The user-mode scopes carry no profile, so the ID token has no name: the local part stands in.
  EXPECT_EQ(google_auth::account_identity(), std::make_pair(std::string("ada@example.com"), std::string("ada")));
  EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/about"), 0u);

  // With the ID token removed from the grant, identity comes from Drive's about endpoint. The
  // request asks for email and display name and uses the saved access token.
  Json grant = base::read_json_tolerant(token_file());
  grant.erase("id_token");
  base::write_json_atomically(token_file(), grant, 2, 0600);
  EXPECT_EQ(google_auth::account_identity(),
            std::make_pair(std::string("ada@example.com"), std::string("Ada Lovelace")));
  auto about = cloud.requests().back();
  EXPECT_EQ(about.path, "/drive/v3/about");
  EXPECT_EQ(about.header("Authorization"), "Bearer " + grant["token"].get<std::string>());
  bool has_fields = false;
  for (const auto& [k, v] : about.query) has_fields |= k == "fields" && v == "user(emailAddress,displayName)";
  EXPECT_TRUE(has_fields);

  // Drive's error body reaches the caller with its status and message.
  google.revoke_all();
  try {
    google_auth::account_identity();
    FAIL();
  } catch (const google_auth::GoogleError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.code(), "authError");
    EXPECT_EQ(e.message().rfind("Request had invalid authentication credentials.", 0), 0u);
  }
}

TEST(IdTokenClaims, MiddlePartDecodesWithOrWithoutPadding) {
  // The three claim sets are 17, 18 and 19 bytes long, one for each remainder mod 3, so the
  // encoded middle part covers every padding case.
  for (std::string claims : {"{\"email\":\"a@b.c\"}", "{\"email\":\"ab@b.c\"}", "{\"email\":\"abc@b.c\"}"}) {
    std::string token = "h." + base::base64url_encode(claims) + ".s";
    EXPECT_EQ(google_auth::_id_token_claims(token), claims);
  }
  // A token without dots, or one whose middle part has characters outside base64url, yields an
  // empty string.
  EXPECT_EQ(google_auth::_id_token_claims("garbage"), "");
  EXPECT_EQ(google_auth::_id_token_claims("a.!!!.c"), "");
}

// The installed-application flow: a fake xdg-open records the address it was asked to open; the
// test plays the browser.
class InteractiveConsent : public GoogleAuth {
 protected:
  // bin holds the fake xdg-open, and path_env puts that directory on PATH so the script is used.
  TempDir bin;
  std::unique_ptr<ScopedEnv> path_env;
  void SetUp() override {
    GoogleAuth::SetUp();
    // The script appends each address it is asked to open as a line of the "opened" file, which
    // the tests read in order to act as the browser.
    write_script(bin.path(), "xdg-open", "printf '%s\\n' \"$1\" >> '" + (bin / "opened").string() + "'");
    path_env = std::make_unique<ScopedEnv>("PATH", testing_support::path_with(bin.path()));
  }
  // Polls for the nth opened address for up to 500 × 20 ms = 10 s and returns an empty string on
  // timeout, which the tests check for.
  std::string wait_opened(size_t n = 1) {
    for (int i = 0; i < 500; ++i) {
      auto lines = base::split_list(slurp(bin / "opened"), '\n');
      if (lines.size() >= n) return lines[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
};

TEST_F(InteractiveConsent, BrowserConsentReachesTheLoopbackListenerAndSavesTheGrant) {
  // The flow runs on another thread because it blocks on its loopback listener until the browser
  // comes back.
  auto future = std::async(std::launch::async, [] { return google_auth::authorise_interactive(false); });
  std::string url = wait_opened();
  ASSERT_FALSE(url.empty());
  std::string redirect = query_of(url, "redirect_uri");
  // The redirect goes to a loopback address on a port the flow chooses.
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  EXPECT_EQ(query_of(url, "access_type"), "offline");

  // A stray request without the state is turned away and the flow keeps waiting.
  EXPECT_EQ(base::http_get(redirect + "?code=forged&state=wrong").status, 400);
  // browser_get follows the consent through to the listener, which answers 200 with a page asking
  // the user to close the tab.
  auto page = testing_support::browser_get(url);  // Google consents and sends the browser back
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("close this tab"), std::string::npos);

  auto creds = future.get();
  EXPECT_TRUE(google.valid_token(creds.token));
  EXPECT_TRUE(google_auth::has_all_scopes());
  EXPECT_EQ(testing_support::file_mode(token_file()), 0600u);
  // One-shot: the listener is gone.
  EXPECT_THROW(base::http_get(redirect), base::NetworkError);
}

TEST_F(InteractiveConsent, InteractiveCallerWithoutGrantRunsTheConsent) {
  // With interactive set and no token file, user_credentials runs the browser consent itself
  // instead of throwing NotAuthorised.
  auto future = std::async(std::launch::async, [] { return google_auth::user_credentials(true); });
  std::string url = wait_opened();
  ASSERT_FALSE(url.empty());
  testing_support::browser_get(url);
  EXPECT_TRUE(google.valid_token(future.get().token));
}

TEST_F(InteractiveConsent, RefusedConsentFailsAndConsentsAreSerialised) {
  // The fake refuses consent with access_denied for the first flow.
  google.set_consent_error("access_denied");
  auto first = std::async(std::launch::async, [] { return google_auth::authorise_interactive(); });
  std::string url = wait_opened();
  ASSERT_FALSE(url.empty());
  // A second consent waits for the first: its browser is not opened yet.
  auto second = std::async(std::launch::async, [] { return google_auth::authorise_interactive(); });
  // The second flow gets 200 ms. Had it not been waiting, its browser would have opened and a
  // second line would have appeared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(base::split_list(slurp(bin / "opened"), '\n').size(), 1u);
  testing_support::browser_get(url);
  // The refusal reaches the first caller as a runtime_error carrying Google's error code.
  try {
    first.get();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("access_denied"), std::string::npos);
  }
  // Consent is allowed again. Only now does the second flow open its browser, with a new state,
  // and complete.
  google.set_consent_error("");
  std::string url2 = wait_opened(2);
  ASSERT_FALSE(url2.empty());
  EXPECT_NE(query_of(url2, "state"), query_of(url, "state"));
  testing_support::browser_get(url2);
  EXPECT_TRUE(google.valid_token(second.get().token));
}

TEST_F(InteractiveConsent, MissingClientFileSaysHowToMakeOne) {
  std::filesystem::remove(project / "oauth_credentials.json");
  // The error's first line gives the missing path, and later lines explain how to make a Desktop
  // app client. No browser is opened.
  try {
    google_auth::authorise_interactive();
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("OAuth client file not found: " + (project / "oauth_credentials.json").string() + "\n", 0), 0u);
    EXPECT_NE(msg.find("-> Credentials -> OAuth client ID -> Desktop app, and save it there."), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(bin / "opened"));
}

// Service-account mode.
class ServiceAccount : public GoogleAuth {
 protected:
  void SetUp() override {
    // s2s mode reads service_account.json. The token cache is cleared because tokens minted by
    // another test's fake are not valid for this one.
    GoogleAuth::SetUp();
    set("ZOOM_APP_MODE", "s2s");
    google_auth::_clear_token_cache();  // tokens of another test's fake are no good here
    project.write("service_account.json", google.service_account_key_json());
  }
};

TEST_F(ServiceAccount, JwtBearerGrantIsSignedAndTheTokenKeptUntilNearExpiry) {
  // A token file, even a broken one, is never read in this mode.
  project.write("oauth_token.json", "not json");
  // credentials() trades a JWT for a token using the jwt-bearer grant type. The token belongs to
  // the service account and carries exactly SERVICE_ACCOUNT_SCOPES.
  auto creds = google_auth::credentials();
  EXPECT_TRUE(creds.service_account);
  EXPECT_EQ(creds.client_email, FakeGoogleAuth::SERVICE_ACCOUNT_EMAIL);
  EXPECT_TRUE(google.valid_token(creds.token));
  EXPECT_EQ(google.token_account(creds.token), std::optional<std::string>(FakeGoogleAuth::SERVICE_ACCOUNT_EMAIL));
  EXPECT_EQ(google.token_scopes(creds.token),
            std::set<std::string>(google_auth::SERVICE_ACCOUNT_SCOPES.begin(), google_auth::SERVICE_ACCOUNT_SCOPES.end()));
  auto grant = cloud.requests().back();
  EXPECT_NE(grant.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"), std::string::npos);

  // The token is cached: one token request until the clock is one second inside the expiry margin,
  // when a second request renews it.
  EXPECT_EQ(google_auth::token_source()(), creds.token);  // kept
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), 1u);
  base::clock::set_now(creds.expiry - google_auth::EXPIRY_MARGIN_S + 1);
  std::string renewed = google_auth::token_source()();
  EXPECT_NE(renewed, creds.token);
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), 2u);
  EXPECT_TRUE(google.valid_token(renewed));
}

TEST_F(ServiceAccount, UnknownKeyIsRefusedAndAMissingKeyIsNotAuthorised) {
  // The fake does not know this key, so Google refuses the JWT with 400 "Invalid JWT Signature.".
  // A private key that cannot be used at all, and a missing key file, give NotAuthorised instead.
  project.write("service_account.json", google.foreign_service_account_key_json());
  try {
    google_auth::service_account_credentials();
    FAIL();
  } catch (const google_auth::GoogleError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.message(), "Invalid JWT Signature.");
  }
  project.write("service_account.json", R"({"type":"service_account","client_email":"x@y","private_key":"nope"})");
  EXPECT_THROW(google_auth::service_account_credentials(), NotAuthorised);
  std::filesystem::remove(project / "service_account.json");
  EXPECT_THROW(google_auth::credentials(), NotAuthorised);
}

}  // namespace

namespace {

TEST_F(GoogleAuth, IdTokenForReportsIsRefreshedWhenMissingOrExpiredAndKeptWhenRefreshFails) {
  // user_id_token returns nullopt with no grant, and the saved ID token unchanged while it is
  // fresh.
  EXPECT_EQ(google_auth::user_id_token(), std::nullopt);  // no grant at all
  auto creds = sign_in();
  size_t before = cloud.count("oauth2.googleapis.com", "/token");
  EXPECT_EQ(google_auth::user_id_token(), creds.id_token);  // fresh: used as it is
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), before);

  Json grant = base::read_json_tolerant(token_file());
  grant.erase("id_token");
  base::write_json_atomically(token_file(), grant, 2, 0600);
  // When the ID token is missing from the grant, one refresh mints a new one and saves it into the
  // grant.
  auto minted = google_auth::user_id_token();
  ASSERT_TRUE(minted);
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token"), before + 1);
  EXPECT_EQ(base::read_json_tolerant(token_file())["id_token"], *minted);  // saved with the grant

  // Expired, and Google refuses the refresh: the token held before is still offered.
  google.revoke_all();
  // Two hours later, with the refresh refused, the token held before is returned rather than an
  // error.
  base::clock::set_now(base::clock::now() + 7200);
  EXPECT_EQ(google_auth::user_id_token(), minted);
  base::clock::set_now(std::nullopt);
}

}  // namespace
