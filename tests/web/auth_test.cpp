/*
 * Tests sign-in and sessions at three levels. The first is pure rules: gateway headers, whether
 * login is configured, safe next paths, error redirects and pending sign-in maps. The second is an
 * App on a real socket, backed by a fake cloud and fake Google endpoints, with the test acting as
 * the browser. The third is the built executable run as a separate process. AuthSettings clears
 * every setting these tests touch and reloads config after each change. SignInFlow adds the fakes,
 * a fixed port and a cookie jar, and start() must follow the test's settings.
 */
#include "web/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "web/frame/session_cookie.h"
#include "errors.h"
#include "fakes/fake_google_auth.h"
#include "google_auth.h"
#include "support.h"
#include "web/app.h"

using namespace testing_support;
using fakes::FakeGoogleAuth;

namespace {

// Returns the decoded value of one query parameter, or an empty string when there is no query or
// no such name.
std::string query_of(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : base::form_decode(url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

// Returns the path between host and query. Without a scheme the search starts at the beginning,
// and with no slash the path is "/". With no '?', find gives npos and the substring runs to the
// end.
std::string path_of(const std::string& url) {
  size_t start = url.find("://");
  start = url.find('/', start == std::string::npos ? 0 : start + 3);
  if (start == std::string::npos) return "/";
  return url.substr(start, url.find('?', start) - start);
}

// Settings are read from the environment: each test sets its own and reloads.
class AuthSettings : public ::testing::Test {
 protected:
  TempDir project;
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  void SetUp() override {
    // Every setting these tests read is cleared, so the host's environment cannot leak in.
    for (const char* k : {"ZOOM_APP_MODE", "BASE_PATH", "BASE_URL", "TRUST_PROXY_AUTH", "GATEWAY_SECRET",
                          "GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET", "GOOGLE_REDIRECT_URI",
                          "SESSION_SECRET_KEY", "OAUTH_CREDENTIALS_FILE", "OAUTH_TOKEN_FILE", "GOOGLE_TASKS_FEATURE",
                          "LOCAL_PORT"})
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    config::load();
  }
  void TearDown() override {
    // The clock is released here too, so an assertion that ended a test before its own reset
    // cannot leave time frozen for later tests.
    base::clock::set_now(std::nullopt);
    envs.clear();
    config::load();
  }
  // Unlike the web frame fixture's set, each change here reloads config at once.
  void set(const char* k, const std::string& v) {
    envs.push_back(std::make_unique<ScopedEnv>(k, v));
    config::load();
  }
  void unset(const char* k) {
    envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    config::load();
  }
};

web::Request request_with(const web::Pairs& headers) {
  web::Request r;  // only the headers matter to the identity
  r.headers = headers;
  return r;
}

TEST_F(AuthSettings, GatewayIdentityNeedsTheSecretAndWinsOverTheSession) {
  set("TRUST_PROXY_AUTH", "1");
  set("GATEWAY_SECRET", "s3cret");
  struct Case {
    const char* what;
    web::Pairs headers;
    std::optional<std::string> email, name, id_token;
  } cases[] = {
      {"mixed-case e-mail, no name", {{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "Ann.Lee@Example.COM"}},
       "ann.lee@example.com", "Ann.Lee@Example.COM", std::nullopt},
      {"encoded name and id token",
       {{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "ann@example.com"}, {"x-lm-user-name", "Ann%20Lee"},
        {"x-lm-id-token", "eyJ.x.y"}},
       "ann@example.com", "Ann Lee", "eyJ.x.y"},
      {"UTF-8 name", {{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "z@e.com"}, {"x-lm-user-name", "Zo%C3%AB"}},
       "z@e.com", "Zoë", std::nullopt},
      {"invalid UTF-8 name, repaired",
       {{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "z@e.com"}, {"x-lm-user-name", "Zo%FF%C3"}},
       "z@e.com", "Zo\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
      {"wrong secret", {{"x-lm-gateway", "s3cre"}, {"x-lm-user-email", "ann@example.com"}}, std::nullopt, {}, {}},
      {"missing secret", {{"x-lm-user-email", "ann@example.com"}}, std::nullopt, {}, {}},
      {"empty e-mail", {{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", ""}}, std::nullopt, {}, {}},
  };
  // The email is lowercased, and the name falls back to the email as sent and is percent-decoded.
  // Invalid UTF-8 in the name becomes replacement characters, and the id token is passed on. A
  // wrong or absent gateway value, or an empty email, gives no user.
  for (const auto& c : cases) {
    auto u = web::gateway_user(request_with(c.headers));
    ASSERT_EQ(u.has_value(), c.email.has_value()) << c.what;
    if (!u) continue;
    EXPECT_EQ(u->email, *c.email) << c.what;
    EXPECT_EQ(u->name, *c.name) << c.what;
    EXPECT_EQ(u->picture, "") << c.what;
    EXPECT_EQ(u->id_token, c.id_token) << c.what;
  }

  // Gateway first, session second.
  auto req = request_with({{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "gw@example.com"}});
  // The request now carries both a valid gateway identity and a session user, and the gateway one
  // must win.
  web::sign_in(req, web::User{"session@example.com", "S", "", std::nullopt});
  EXPECT_EQ(web::require_user(req).email, "gw@example.com");
  // With a wrong gateway value the session user is used; with neither identity, require_user
  // throws.
  req.headers = {{"x-lm-gateway", "nope"}, {"x-lm-user-email", "gw@example.com"}};
  EXPECT_EQ(web::require_user(req).email, "session@example.com");
  req.session.clear();
  EXPECT_THROW(web::require_user(req), NotAuthenticatedException);

  // With no secret configured no header identity is ever accepted, even one naming an empty secret.
  set("GATEWAY_SECRET", "");
  // An empty GATEWAY_SECRET accepts no header identity, even one whose gateway value is also
  // empty.
  EXPECT_FALSE(web::gateway_user(request_with({{"x-lm-gateway", ""}, {"x-lm-user-email", "a@b.c"}})));
  set("GATEWAY_SECRET", "s3cret");
  // "yes", "TRUE" and "0" all leave gateway trust off, whereas "1" above and lowercase "true" in
  // the gateway-mode test turn it on.
  for (const char* off : {"yes", "TRUE", "0"}) {
    set("TRUST_PROXY_AUTH", off);
    EXPECT_FALSE(web::gateway_user(request_with({{"x-lm-gateway", "s3cret"}, {"x-lm-user-email", "a@b.c"}}))) << off;
  }
}

TEST_F(AuthSettings, LoginConfiguredNamesTheFirstProblem) {
  struct Case {
    std::optional<std::string> id, secret;
    bool ok;
    std::string reason;
  } cases[] = {
      {std::nullopt, "x", false, "GOOGLE_OAUTH_CLIENT_ID is not set in .env"},
      {"", "x", false, "GOOGLE_OAUTH_CLIENT_ID is not set in .env"},
      {"your_client_id", "x", false, "GOOGLE_OAUTH_CLIENT_ID/SECRET are still the .env.example placeholders"},
      {"1-a.apps.googleusercontent.com", "your_secret", false,
       "GOOGLE_OAUTH_CLIENT_ID/SECRET are still the .env.example placeholders"},
      {"1234-abc", "x", false, "GOOGLE_OAUTH_CLIENT_ID does not look like a Google client id"},
      {"1-a.apps.googleusercontent.com", std::nullopt, false, "GOOGLE_OAUTH_CLIENT_SECRET is not set in .env"},
      {"1-a.apps.googleusercontent.com", "GOCSPX-x", true, ""},
  };
  // Only the first failing check is reported, in this order: an unset or empty id, placeholder
  // values in either field, an id not in Google's form, then a missing secret.
  for (const auto& c : cases) {
    if (c.id) set("GOOGLE_OAUTH_CLIENT_ID", *c.id);
    else unset("GOOGLE_OAUTH_CLIENT_ID");
    if (c.secret) set("GOOGLE_OAUTH_CLIENT_SECRET", *c.secret);
    else unset("GOOGLE_OAUTH_CLIENT_SECRET");
    EXPECT_EQ(web::login_configured(), std::make_pair(c.ok, c.reason)) << c.id.value_or("(unset)");
  }
  set("ZOOM_APP_MODE", "local");
  // In local mode the check is instead the client file in the project folder, whose path appears
  // in the message. Any file there, even "{}", passes.
  EXPECT_EQ(web::login_configured(),
            std::make_pair(false, "The Google client file is missing: " + (project / "oauth_credentials.json").string() +
                                      " (OAUTH_CREDENTIALS_FILE). Add your \"Desktop app\" OAuth client there, or "
                                      "upload it on the welcome page."));
  project.write("oauth_credentials.json", "{}");
  EXPECT_EQ(web::login_configured(), std::make_pair(true, std::string()));
}

TEST_F(AuthSettings, SuiteLoginUrlEncodesTheSlashes) {
  set("BASE_URL", "https://suite.example/meet");
  set("BASE_PATH", "/meet");
  // next is BASE_PATH with a trailing slash, percent-encoded slashes included.
  EXPECT_EQ(web::suite_login_url(), "https://suite.example/auth/login?next=%2Fmeet%2F");
}

TEST(SignInRules, NextMustBeALocalPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/tasks", "/tasks"},
               {"/meetings/abc?x=1", "/meetings/abc?x=1"},
               {"", "/"},
               {"https://evil.example/", "/"},
               {"//evil.example/x", "/"},
               {"/\\evil.example", "/"},
               {"tasks", "/"},
               {"javascript:alert(1)", "/"},
               {"/\t/evil.example", "/"},  // browsers drop the tab: "//evil.example"
               {"/\n/evil.example", "/"},
               {"/a\\b", "/"},
               {"/a\x7f", "/"}};
  // Only a path starting with a single slash passes. Absolute and scheme-relative addresses,
  // backslashes, control characters and DEL all give "/".
  for (const auto& c : cases) EXPECT_EQ(web::_safe_next(c.in), c.out) << c.in;
  // A path of exactly NEXT_MAX_BYTES is kept; one byte more gives "/".
  EXPECT_EQ(web::_safe_next("/" + std::string(web::NEXT_MAX_BYTES - 1, 'a')).size(), web::NEXT_MAX_BYTES);
  EXPECT_EQ(web::_safe_next("/" + std::string(web::NEXT_MAX_BYTES, 'a')), "/");
}

TEST(SignInRules, ErrorRedirectCutsTo160CharactersThenEncodes) {
  EXPECT_EQ(web::_login_error_location("Sign-in took too long — please try again"),
            "/login?error=Sign-in%20took%20too%20long%20%E2%80%94%20please%20try%20again");
  // Slashes stay as they are, while space, & and = are percent-encoded, so the message cannot add
  // query parameters.
  EXPECT_EQ(web::_login_error_location("a/b c&d=e"), "/login?error=a/b%20c%26d%3De");
  std::string longer(200, 'x');
  EXPECT_EQ(web::_login_error_location(longer), "/login?error=" + std::string(160, 'x'));
  // Characters, not bytes: 170 two-byte letters keep 160 of them whole.
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "é";
  std::string loc = web::_login_error_location(accents);
  // Skips the 13 characters of "/login?error=" and counts decoded bytes: 160 two-byte letters make
  // 320.
  EXPECT_EQ(base::percent_decode(loc.substr(13)).size(), 320u);
}

TEST(SignInRules, PendingSignInsExpireAndAreTakenOnce) {
  web::PendingSignIns map;
  // An entry added at 1000 is still held when another is added at 1300, and is gone at 1601.
  base::clock::set_now(1000);
  map.remember("old", {{"openid"}, "/a", "v1"});
  base::clock::set_now(1000 + 300);
  map.remember("mid", {{"openid"}, "/b", "v2"});
  // take returns the entry and removes it, so a second take finds nothing.
  auto taken = map.take("mid");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->next, "/b");
  EXPECT_EQ(taken->verifier, "v2");
  EXPECT_FALSE(map.take("mid"));  // once only

  // Past its time: gone, and gone from the map too.
  base::clock::set_now(1000 + 601);
  EXPECT_FALSE(map.take("old"));
  EXPECT_FALSE(map.contains("old"));

  // Remembering purges what has expired.
  base::clock::set_now(5000);
  // Adding "b" 601 seconds after "a" purges "a" with no take involved.
  map.remember("a", {{}, "/", ""});
  base::clock::set_now(5000 + 601);
  map.remember("b", {{}, "/", ""});
  EXPECT_FALSE(map.contains("a"));
  EXPECT_EQ(map.size(), 1u);
  base::clock::set_now(std::nullopt);
}

// A flood of starts keeps at most the cap, dropping the oldest; taken entries leave nothing behind.
TEST(SignInRules, PendingEntriesAreCappedOldestFirst) {
  // Entries last 600 seconds, and at most three are held.
  web::PendingMap<int> map(600, 3);
  base::clock::set_now(1000);
  // Five entries added at once leave the newest three, s2 to s4.
  for (int i = 0; i < 5; ++i) map.remember("s" + std::to_string(i), i);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains("s0"));
  EXPECT_FALSE(map.contains("s1"));
  EXPECT_EQ(map.take("s4"), 4);
  // After s4 is taken, s2 and s3 remain. Remembering s2 again replaces its value without adding a
  // second entry.
  map.remember("s2", 22);  // a state used again counts once, with its new entry
  // A taken entry leaves nothing behind, so a thousand start-and-finish rounds neither grow the
  // map nor push out s2 or s3.
  for (int i = 0; i < 1000; ++i) {  // start and finish, over and over
    map.remember("t", i);
    EXPECT_EQ(map.take("t"), i);
  }
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.take("s2"), 22);
  EXPECT_EQ(map.take("s3"), 3);
  base::clock::set_now(std::nullopt);
}

// The application on a real socket, the fake cloud behind it; the test plays the browser.
class SignInFlow : public AuthSettings {
 protected:
  // Declaration order matters: the fake Google refers to the cloud, and the cloud's URL is
  // exported before any App is built.
  fakes::FakeCloud cloud;
  FakeGoogleAuth google{cloud};
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};
  // Chosen up front so that LOCAL_PORT, set in SetUp, and the server in start() use the same port.
  int port = free_port();
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  base::CookieJar jar;

  void SetUp() override {
    AuthSettings::SetUp();
    set("LOCAL_PORT", std::to_string(port));
  }
  void TearDown() override {
    // The server is stopped before the base tear-down restores the settings it runs under.
    if (server) server->stop();
    AuthSettings::TearDown();
  }
  // Reloads config and builds the App, so a test calls it only after choosing its settings.
  void start() {
    config::load();
    app = web::create_app();
    testing_support::add_test_route(app->router(), "GET", "/test/whoami", [](web::Request& req, web::Response& res) {
      res.json(web::user_to_json(web::require_user(req)));
    });
    server = std::make_unique<web::HttpServer>(app->handler());
    ASSERT_TRUE(server->start_background("127.0.0.1", port));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  base::HttpResponse browse(const std::string& url, bool follow = true, const base::Headers& headers = {}) {
    // Each redirect is a request of its own, as in a browser: Google's answer sends it back to
    // this server over plain http, which the program's own client never follows from https.
    std::string at = url.rfind("http", 0) == 0 ? url : base() + url;
    // Follows up to ten redirects, resolving each Location against the current address and sending
    // the jar's cookies every time. A non-3xx answer, a missing Location or follow=false ends the
    // walk.
    for (int hop = 0;; ++hop) {
      base::HttpRequest req;
      req.url = at;
      req.follow_redirects = false;
      req.cookies = &jar;
      req.headers = headers;
      base::HttpResponse res = base::http_request(req);
      std::string location = res.header("Location");
      if (!follow || res.status < 300 || res.status >= 400 || location.empty() || hop == 10) return res;
      at = base::resolve_url(at, location);
    }
  }
  // Signs out as the menu's Sign out button does: a form POST from `origin` (this app's own).
  base::HttpResponse sign_out(base::Headers headers = {}, const std::string& origin = "") {
    base::HttpRequest req;
    req.method = "POST";
    req.url = base() + "/logout";
    req.follow_redirects = false;
    req.cookies = &jar;
    req.headers = std::move(headers);
    // The Origin defaults to the app's own address, as a form posted from its own page would send.
    req.headers.emplace_back("Origin", origin.empty() ? base() : origin);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return base::http_request(req);
  }
  Json whoami() {
    auto r = browse("/test/whoami", false);
    // Null for any answer other than 200, which is how the tests see that nobody is signed in.
    return r.status == 200 ? base::parse_json_tolerant(r.body) : Json();
  }
  // A user-mode copy with what sign-in needs (a desktop client file and the Zoom app's id).
  void user_mode() {
    set("ZOOM_APP_MODE", "local");
    set("ZOOM_PUBLIC_CLIENT_ID", "tsy-public-client");
    // Sign-in in local mode needs the desktop client file, written here from the fake.
    project.write("oauth_credentials.json", google.desktop_client_json());
  }
};

TEST_F(SignInFlow, UserModeSignsInThroughGoogleAndReturnsToNext) {
  user_mode();
  start();
  auto page = browse("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Sign in with Google"), std::string::npos);
  EXPECT_NE(page.body.find("/auth/google"), std::string::npos);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);  // no error, no alert

  // Runs the whole sign-in through the fake consent screen and back, ending on the requested next
  // path.
  auto done = browse("/auth/google?next=/tasks");
  EXPECT_EQ(path_of(done.url), "/tasks");
  EXPECT_EQ(whoami(), (Json{{"email", "ada@example.com"}, {"name", "ada"}, {"picture", ""}}));
  // The grant is kept with every scope, in a file only its owner can read.
  EXPECT_TRUE(google_auth::has_all_scopes());
  EXPECT_OWNER_ONLY(project / "oauth_token.json");
  // Signed in: the login page sends on to the meetings.
  auto again = browse("/login", false);
  EXPECT_EQ(again.status, 307);
  EXPECT_EQ(again.header("Location"), "/meetings");

  // Opening the sign-out address (a link on another site) only asks; the page's own button
  // signs out.
  auto ask = browse("/logout", false);
  EXPECT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("Sign out of Tessary?"), std::string::npos);
  EXPECT_FALSE(whoami().is_null());
  // The form post answers 303 to the login page and ends the session.
  auto out = sign_out();
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_TRUE(whoami().is_null());
}

// A cookie copied before signing out is refused afterwards, and no sign-in outlives 14 days
// however often it is used.
TEST_F(SignInFlow, SigningOutEndsTheSessionAndSessionsHaveAnAbsoluteLifetime) {
  user_mode();
  start();
  browse("/auth/google");
  // Moving past SESSION_RESIGN_AFTER_S makes the next answer carry a freshly signed cookie, which
  // is copied from it.
  base::clock::advance(web::SESSION_RESIGN_AFTER_S + 1);  // old enough to be signed again
  std::string cookie = browse("/test/whoami", false).header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto with_copy = [&] {
    base::HttpRequest req;
    req.url = base() + "/test/whoami";
    req.follow_redirects = false;
    req.headers = {{"Cookie", cookie}};
    return base::http_request(req);
  };
  // The copy works while signed in, but after sign-out it is refused and deleted even though its
  // age is still within limits.
  EXPECT_EQ(with_copy().status, 200);
  sign_out();
  auto after = with_copy();
  EXPECT_EQ(after.status, 307);
  EXPECT_EQ(after.header("Location"), "/login");
  EXPECT_NE(after.header("Set-Cookie").find("Max-Age=0"), std::string::npos);  // and it is deleted

  browse("/auth/google");  // a new sign-in works again
  EXPECT_EQ(whoami()["email"], "ada@example.com");
  double moved = web::SESSION_RESIGN_AFTER_S + 1;
  // Twenty-seven uses twelve hours apart take the sign-in to 13.5 days old; each gap is within the
  // one-day cookie lifetime, so each use passes.
  for (int half_days = 1; half_days < 28; ++half_days) {  // used twice a day, the cookie keeps sliding …
    base::clock::advance(12 * 3600);
    moved += 12 * 3600;
    ASSERT_FALSE(whoami().is_null()) << half_days;
  }
  base::clock::advance(12 * 3600 + 60);  // … until the sign-in is 14 days old
  moved += 12 * 3600 + 60;
  EXPECT_TRUE(whoami().is_null());
  // Undoes every move, including the first step of the test, so the clock returns to real time.
  base::clock::advance(-moved);
}

TEST_F(SignInFlow, TasksChoiceAndNextAreHonouredWhenStarting) {
  user_mode();
  set("GOOGLE_TASKS_FEATURE", "1");
  start();
  const std::string tasks = google_auth::TASKS_SCOPE;
  // Returns the scope parameter of the redirect to Google for a given query string.
  auto scope_for = [&](const std::string& query) {
    auto r = browse("/auth/google" + query, false);
    EXPECT_EQ(r.status, 307) << query;
    return query_of(r.header("Location"), "scope");
  };
  // tasks=0, and an empty query with no existing grant, leave the Tasks scope out, while tasks=1
  // asks for it.
  EXPECT_EQ(scope_for("?tasks=0").find(tasks), std::string::npos);
  EXPECT_NE(scope_for("?tasks=1").find(tasks), std::string::npos);
  EXPECT_EQ(scope_for("").find(tasks), std::string::npos);  // no grant yet: no Tasks
  browse("/auth/google?tasks=1");
  EXPECT_TRUE(google_auth::tasks_enabled());
  // After a grant that includes Tasks, an empty query keeps it; only "1" counts as asking, so
  // "yes" leaves it out.
  EXPECT_NE(scope_for("").find(tasks), std::string::npos);  // keeps the grant's choice
  EXPECT_EQ(scope_for("?tasks=yes").find(tasks), std::string::npos);

  // An absolute next returns to "/", never to the other site.
  auto done = browse("/auth/google?next=https://evil.example/steal");
  EXPECT_EQ(done.url.find("evil"), std::string::npos) << done.url;
  // The flow must end back on this server.
  EXPECT_EQ(done.url.rfind(base(), 0), 0u) << done.url;
}

TEST_F(SignInFlow, CallbackFailuresEndOnTheLoginPageWithTheirMessage) {
  user_mode();
  start();
  // Expects a 307 to the login page and returns the decoded error text.
  auto login_error = [&](const base::HttpResponse& r) {
    EXPECT_EQ(r.status, 307);
    std::string loc = r.header("Location");
    EXPECT_EQ(loc.rfind("/login?error=", 0), 0u) << loc;
    return base::percent_decode(query_of(loc, "error"));
  };
  // Start, consent, and hold the callback address.
  auto start_and_consent = [&] {
    // Two unfollowed steps: to Google, then Google's 302 back, whose Location is the callback
    // address carrying code and state.
    auto to_google = browse("/auth/google", false);
    auto back = browse(to_google.header("Location"), false);
    EXPECT_EQ(back.status, 302);
    return back.header("Location");
  };

  // A Google error code is passed on as it stands.
  EXPECT_EQ(login_error(browse("/auth/google/callback?error=access_denied&state=x", false)), "access_denied");
  // The page says it in words, with what to do; other texts stand as they are.
  EXPECT_NE(browse("/login?error=access_denied").body.find("You cancelled the Google sign-in"), std::string::npos);
  EXPECT_NE(browse("/login?error=weird_code").body.find("Google did not sign you in (weird_code). Try again"), std::string::npos);
  EXPECT_NE(browse("/login?error=Sign-in%20took%20too%20long").body.find("Sign-in took too long"), std::string::npos);
  // A missing code and an unknown state each give their own message.
  EXPECT_EQ(login_error(browse("/auth/google/callback?state=x", false)), "Google returned no code");
  EXPECT_EQ(login_error(browse("/auth/google/callback?code=c&state=unknown", false)),
            "Sign-in took too long — please try again");

  // The same state twice: the second finds nothing.
  std::string callback = start_and_consent();
  // The first use signs in and goes to "/", which spends the state.
  EXPECT_EQ(browse(callback, false).header("Location"), "/");
  EXPECT_EQ(login_error(browse(callback, false)), "Sign-in took too long — please try again");
  sign_out();

  // Too late: the entry is gone.
  callback = start_and_consent();
  std::string state = query_of(callback, "state");
  EXPECT_TRUE(web::pending_sign_ins().contains(state));
  // 601 seconds later the callback fails, and the entry is removed as well.
  base::clock::set_now(base::clock::now() + 601);
  EXPECT_EQ(login_error(browse(callback, false)), "Sign-in took too long — please try again");
  EXPECT_FALSE(web::pending_sign_ins().contains(state));
  base::clock::set_now(std::nullopt);

  // Google refuses the code: its error reaches the page.
  callback = start_and_consent();
  // One extra character in the code makes the fake refuse the exchange, and its error text reaches
  // the page.
  size_t at = callback.find("code=") + 5;
  callback.insert(at, "x");
  EXPECT_EQ(login_error(browse(callback, false)), "Google error 400 invalid_grant: Malformed auth code.");
  EXPECT_TRUE(whoami().is_null());

  // The refusal on the consent screen, all the way to the page the person sees.
  google.set_consent_error("access_denied");
  auto page = browse("/auth/google");
  EXPECT_EQ(path_of(page.url), "/login");
  EXPECT_NE(page.body.find("You cancelled the Google sign-in"), std::string::npos);
  EXPECT_NE(page.body.find("role=\"alert\""), std::string::npos);
}

TEST_F(SignInFlow, UnconfiguredSignInShowsTheReasonAndRefusesToStart) {
  user_mode();
  // Without the client file, login is not configured in local mode.
  std::filesystem::remove(project / "oauth_credentials.json");
  start();
  // On this computer the sign-in page leads to the welcome page, which adds the file.
  auto page = browse("/login");
  EXPECT_EQ(path_of(page.url), "/welcome");
  EXPECT_NE(page.body.find("Google client file"), std::string::npos);
  auto r = browse("/auth/google", false);
  EXPECT_EQ(r.header("Location"), "/login");
  // Starting is refused before any request reaches the fake accounts host.
  EXPECT_EQ(cloud.count("accounts.google.com"), 0u);
}

class OidcSignIn : public SignInFlow {
 protected:
  // Sets a web client and registers this server's callback address with the fake, which the OpenID
  // path redirects to.
  void SetUp() override {
    SignInFlow::SetUp();
    set("GOOGLE_OAUTH_CLIENT_ID", FakeGoogleAuth::WEB_CLIENT_ID);
    set("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogleAuth::WEB_CLIENT_SECRET);
    google.allow_web_redirect(base() + "/auth/callback");
  }
};

TEST_F(OidcSignIn, ServiceAccountModeSignsInWithOpenIdConnect) {
  start();
  auto to_google = browse("/auth/google", false);
  std::string url = to_google.header("Location");
  // Checks the authorization request: identity scopes only, the account chooser, a callback to
  // this server and a nonce.
  EXPECT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << url;
  EXPECT_EQ(query_of(url, "scope"), "openid email profile");
  EXPECT_EQ(query_of(url, "prompt"), "select_account");
  EXPECT_EQ(query_of(url, "redirect_uri"), base() + "/auth/callback");
  EXPECT_FALSE(query_of(url, "nonce").empty());

  auto done = browse(url);
  EXPECT_EQ(path_of(done.url), "/meetings");
  EXPECT_EQ(whoami(), (Json{{"email", "ada@example.com"},
                            {"name", "Ada Lovelace"},
                            {"picture", "https://lh3.googleusercontent.com/a/ada"}}));
  EXPECT_FALSE(std::filesystem::exists(project / "oauth_token.json"));  // identity only, no grant kept

  // An address Google has not verified signs nobody in.
  sign_out();
  // The fake's next account has an address marked unverified.
  google.set_account({"eve@example.org", "Eve", "", "999", false});
  auto unverified = browse("/auth/google");
  EXPECT_EQ(path_of(unverified.url), "/login");
  EXPECT_NE(unverified.body.find("not verified"), std::string::npos);
  EXPECT_TRUE(whoami().is_null());

  // A callback with someone else's state signs nobody in.
  sign_out();
  browse("/auth/google", false);
  // A state that matches no pending sign-in is refused and leaves nobody signed in.
  auto forged = browse("/auth/callback?code=abc&state=forged", false);
  EXPECT_EQ(forged.header("Location").rfind("/login?error=", 0), 0u);
  EXPECT_TRUE(whoami().is_null());
}

TEST_F(OidcSignIn, IdTokenIsCheckedBeforeAnyoneIsSignedIn) {
  // Tokens are signed by the fake for this client with nonce "n-1", and each case changes one
  // thing.
  const std::string client = FakeGoogleAuth::WEB_CLIENT_ID;
  auto good = google.id_token_claims(client, "n-1");
  struct Case {
    const char* what;
    std::string token;
    bool ok;
  };
  auto with = [&](const char* key, const Json& value) {
    Json c = good;
    c[key] = value;
    return google.sign_id_token(c);
  };
  std::string valid = google.sign_id_token(good);
  std::string tampered = valid;
  // Changes one character near the end, inside the signature.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  std::string parts1 = valid.substr(0, valid.find('.'));
  auto swapped = [&] {  // claims of another token under this token's signature
    Json c = good;
    c["email"] = "eve@example.com";
    return parts1 + "." + base::base64url_encode(c.dump()) + valid.substr(valid.rfind('.'));
  }();
  // A header asking for no signature, with an empty signature field.
  std::string alg_none = base::base64url_encode(R"({"alg":"none"})") + "." + base::base64url_encode(good.dump()) + ".";
  Case cases[] = {
      {"valid", valid, true},
      {"tampered signature", tampered, false},
      {"claims swapped under a signature", swapped, false},
      {"alg none", alg_none, false},
      {"other audience", with("aud", "someone-else.apps.googleusercontent.com"), false},
      {"audience list with us", with("aud", Json::array({"x", client})), true},
      {"other issuer", with("iss", "https://evil.example"), false},
      {"short issuer", with("iss", "accounts.google.com"), true},
      {"expired", with("exp", static_cast<long>(base::clock::now()) - 10), false},
      {"other nonce", with("nonce", "n-2"), false},
      {"not a token", "abc", false},
  };
  // An audience list containing the client and an issuer without a scheme are accepted. Another
  // audience, another issuer, expiry, a nonce mismatch, any signature change and input that is not
  // a token throw.
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(web::_verify_id_token(c.token, client, "n-1")) << c.what;
    } else {
      EXPECT_THROW(web::_verify_id_token(c.token, client, "n-1"), std::runtime_error) << c.what;
    }
  }
  EXPECT_THROW(web::_verify_id_token(valid, client, ""), std::runtime_error);  // no nonce kept
}

TEST_F(SignInFlow, GatewayModeTakesTheHeadersAndSendsEveryoneElseToTheSuite) {
  set("TRUST_PROXY_AUTH", "true");
  set("GATEWAY_SECRET", "gw-secret");
  set("BASE_URL", "https://suite.example/meet");
  set("BASE_PATH", "/meet");
  start();
  // A mixed-case email and a percent-encoded name, carried with the right gateway value.
  base::Headers gw{{"x-lm-gateway", "gw-secret"}, {"x-lm-user-email", "Bo@Example.com"}, {"x-lm-user-name", "Bo%20B"}};
  auto in = browse("/login", false, gw);
  // With these headers the login page sends on to the meetings, and the redirect carries
  // BASE_PATH.
  EXPECT_EQ(in.header("Location"), "/meet/meetings");
  auto who = browse("/test/whoami", false, gw);
  EXPECT_EQ(base::parse_json_tolerant(who.body), (Json{{"email", "bo@example.com"}, {"name", "Bo B"}, {"picture", ""}}));
  // A wrong gateway value counts as nobody, who is sent to the suite's login with next set to this
  // app's path.
  auto anon = browse("/login", false, {{"x-lm-gateway", "guess"}, {"x-lm-user-email", "bo@example.com"}});
  EXPECT_EQ(anon.header("Location"), "https://suite.example/auth/login?next=%2Fmeet%2F");
  auto out = sign_out(gw);
  // Signing out in gateway mode hands over to the suite's sign-out.
  EXPECT_EQ(out.header("Location"), "https://suite.example/auth/logout");
}

// The real executable, signing in through the fake cloud.
TEST(SignInEndToEnd, RealTessarySignsAUserInThroughTheFakeGoogle) {
  fakes::FakeCloud cloud;
  FakeGoogleAuth google(cloud);
  TempDir project;
  project.write("oauth_credentials.json", google.desktop_client_json());
  ScopedEnv cloud_env("TESSARY_CLOUD_URL", cloud.url());  // this test's own requests too
  int port = free_port();
  // Starts the executable on a free port in local mode with an empty BASE_URL, its cloud requests
  // going to the fake.
  TessaryProcess tessary(project.path(), port,
                         {{"TESSARY_CLOUD_URL", cloud.url()}, {"ZOOM_APP_MODE", "local"}, {"BASE_URL", ""}});
  ASSERT_TRUE(tessary.wait_ready()) << tessary.output();

  base::CookieJar jar;
  base::HttpRequest req;
  req.cookies = &jar;
  req.url = tessary.base_url() + "/auth/google?next=/tasks";
  // This request follows redirects through the fake consent screen and back to the next path.
  auto done = base::http_request(req);
  EXPECT_EQ(path_of(done.url), "/tasks") << done.url << " " << done.body;
  // The grant file must hold a token the fake accepts, readable by its owner only.
  Json grant = base::read_json_tolerant(project / "oauth_token.json");
  EXPECT_TRUE(google.valid_token(grant.value("token", std::string())));
  EXPECT_OWNER_ONLY(project / "oauth_token.json");

  req.url = tessary.base_url() + "/login";
  req.follow_redirects = false;
  auto login = base::http_request(req);
  EXPECT_EQ(login.status, 307);
  EXPECT_EQ(login.header("Location"), "/meetings");
  // Exactly one token exchange over the whole run: the later login check is answered from the
  // session.
  EXPECT_EQ(cloud.count("oauth2.googleapis.com", "/token", "POST"), 1u);
  // The process must exit with status 0 when stopped.
  EXPECT_EQ(tessary.stop(), 0) << tessary.output();
}

}  // namespace
