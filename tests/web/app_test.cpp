/*
 * Tests the web frame at three levels. The first is pure helpers: route patterns, byte-range
 * plans, redirect prefixing, signed session cookies and gzip negotiation. The second is an App
 * driven in process through testing_support::handle with no socket, and the third is an HttpServer
 * on a loopback port reached by real HTTP requests. The Frame fixture clears the settings it
 * depends on, and each make() reloads config before building an App, so a test changes a setting
 * with set() and then builds a new App to see it. Sessions pass between calls as the name=value
 * part of the Set-Cookie header.
 */
#include "web/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "base/clock.h"
#include "base/http.h"
#include "config.h"
#include "errors.h"
#include "support.h"
#include "web/frame/compression.h"
#include "web/frame/session_cookie.h"

using namespace testing_support;

namespace {

TEST(Router, PatternsTakeOneSegmentOrTheRest) {
  struct Case {
    std::string pattern, path;
    bool match;
    std::string name, value;
  } cases[] = {
      {"/meetings/{folder_id}", "/meetings/abc", true, "folder_id", "abc"},
      {"/meetings/{folder_id}", "/meetings/abc/x", false, "", ""},
      {"/meetings/{folder_id}", "/meetings/", false, "", ""},
      {"/go/{rest:path}", "/go/a/b/c", true, "rest", "a/b/c"},
      {"/go/{rest:path}", "/go", false, "", ""},
      {"/api/media/{folder_id}/status", "/api/media/drive/status", true, "folder_id", "drive"},
  };
  // A {name} piece matches exactly one non-empty segment, so an extra segment or an empty one
  // fails. {rest:path} takes everything after its prefix, slashes included, but needs at least one
  // more segment.
  for (const auto& c : cases) {
    std::map<std::string, std::string> params;
    EXPECT_EQ(web::match_pattern(c.pattern, c.path, params), c.match) << c.pattern << " " << c.path;
    if (c.match) {
      EXPECT_EQ(params[c.name], c.value);
    }
  }
  // Both routes below match "/api/media/drive/status", so which handler runs shows the order in
  // which the router tries them.
  web::Router r;
  int hit = 0;
  r.get("/api/media/{id}/status", [&](web::Request&, web::Response&) { hit = 1; });
  r.get("/api/media/drive/{file_id}", [&](web::Request&, web::Response&) { hit = 2; });
  std::map<std::string, std::string> params;
  web::Request req;
  web::Response res;
  (*r.match("GET", "/api/media/drive/status", params))(req, res);
  EXPECT_EQ(hit, 1);  // the route added first wins
}

TEST(RangePlan, ValidatesClampsAndRefuses) {
  struct Case {
    std::string header;
    int status;
    uint64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, 1000, ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 416, 0, 0, "bytes */1000"},
      {"bytes=5-2", 416, 0, 0, "bytes */1000"},
      {"bytes=x-", 416, 0, 0, "bytes */1000"},
  };
  for (const auto& c : cases) {
    auto p = web::plan_range(c.header, 1000);
    EXPECT_EQ(p.status, c.status) << c.header;
    EXPECT_EQ(p.offset, c.offset) << c.header;
    EXPECT_EQ(p.length, c.length) << c.header;
    EXPECT_EQ(p.content_range, c.content_range) << c.header;
  }
}

TEST(PrefixRule, RedirectsGetTheGatewayPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/login", "/meet/login"},           {"/meet", "/meet"},
               {"/meet/meetings", "/meet/meetings"}, {"/meetings?x=1", "/meet/meetings?x=1"},
               {"/meetX", "/meet/meetX"},            {"https://accounts.example/x", "https://accounts.example/x"},
               {"//evil.example/x", "//evil.example/x"}};
  // The prefix is added only to paths that start with one slash and are not already under it,
  // judged by whole segment, so "/meetX" still gets it. Absolute addresses and ones starting "//"
  // pass unchanged, and an empty prefix changes nothing.
  for (const auto& c : cases) EXPECT_EQ(web::prefixed_location(c.in, "/meet"), c.out) << c.in;
  EXPECT_EQ(web::prefixed_location("/login", ""), "/login");
}

TEST(SessionCookie, SignedFreshWithinADayOnly) {
  // Signed at time 1000, the cookie is valid through 1000 + 86400 and refused one second later,
  // under another key, or after any edited character.
  std::string cookie = web::sign_session("{\"user\":1}", "secret", 1000);
  EXPECT_EQ(web::verify_session(cookie, "secret", 1000 + 86400), std::optional<std::string>("{\"user\":1}"));
  EXPECT_FALSE(web::verify_session(cookie, "secret", 1000 + 86401));
  EXPECT_FALSE(web::verify_session(cookie, "other", 1000));
  std::string tampered = cookie;
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(web::verify_session(tampered, "secret", 1000));
  // Pushing the issue time forward breaks the signature.
  auto parts = cookie.substr(0, cookie.find('.')) + ".999999." + cookie.substr(cookie.rfind('.') + 1);
  EXPECT_FALSE(web::verify_session(parts, "secret", 1000));
  EXPECT_FALSE(web::verify_session("garbage", "secret", 1000));
  // cookie_value picks one named value out of a Cookie header's semicolon-separated pairs.
  EXPECT_EQ(web::cookie_value("a=1; tessary_session=xyz; b=2", "tessary_session"), std::optional<std::string>("xyz"));
}

// The frame without sockets: each test builds an App under its own settings.
class Frame : public ::testing::Test {
 protected:
  // Each test gets its own project folder, exported as the project directory for as long as the
  // fixture lives.
  TempDir project;
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  // Clears these variables so values from the surrounding environment cannot change an App's
  // behaviour; set() pushes later overrides onto the same stack.
  void SetUp() override {
    for (const char* k : {"ZOOM_APP_MODE", "BASE_PATH", "BASE_URL", "SESSION_SECRET_KEY"})
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
  }
  void TearDown() override {
    // The variables are restored before config is reloaded, so the next test starts from the
    // settings as they were.
    envs.clear();
    config::load();
  }
  void set(const char* k, const char* v) { envs.push_back(std::make_unique<ScopedEnv>(k, v)); }

  // Config is reloaded first so variables set since the last App take effect. The routes added
  // here give tests a way to clear the session, a page and a JSON answer that need a user, and a
  // handler that throws a 400-character message.
  std::unique_ptr<web::App> make(web::AppCollaborators parts = {}) {
    config::load();
    auto app = testing_support::test_app(std::move(parts));
    testing_support::add_test_route(app->router(), "GET", "/test/signout", [](web::Request& req, web::Response& res) {
      req.session.clear();
      res.json({{"ok", true}});
    });
    testing_support::add_test_route(app->router(), "GET", "/test/page", [](web::Request& req, web::Response& res) {
      web::require_user(req);
      res.html("<p>hi</p>");
    });
    testing_support::add_test_route(app->router(), "GET", "/test/api", [](web::Request& req, web::Response& res) {
      auto u = web::require_user(req);
      res.json({{"ok", true}, {"email", u.email}});
    });
    testing_support::add_test_route(app->router(), "GET", "/test/fail", [](web::Request&, web::Response&) {
      throw std::runtime_error(std::string(400, 'x'));
    });
    return app;
  }
  static web::Response get(web::App& app, const std::string& path, const std::string& cookie = "") {
    web::Request req;
    req.method = "GET";
    req.path = path;
    return testing_support::handle(app, std::move(req), cookie);
  }
  // Keeps only the name=value part before the first semicolon, the form a browser sends back in a
  // Cookie header.
  static std::string session_cookie_of(const web::Response& res) {
    std::string set = res.header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
};

TEST_F(Frame, RootSendsVisitorsToLoginSetupOrMeetings) {
  auto app = make();
  // Without a session the root goes to the login page; with one it goes to the meetings list.
  EXPECT_EQ(get(*app, "/").header("Location"), "/login");
  std::string cookie = session_cookie_of(get(*app, "/test/signin"));
  EXPECT_EQ(get(*app, "/", cookie).header("Location"), "/meetings");

  set("ZOOM_APP_MODE", "local");
  web::AppCollaborators parts;
  // In local mode a user whose setup is incomplete is sent to setup instead, and this predicate
  // marks the signed-in test user as incomplete.
  parts.setup_complete = [](const std::string& email) { return email != "ann@example.com"; };
  auto local = make(std::move(parts));
  cookie = session_cookie_of(get(*local, "/test/signin"));
  auto res = get(*local, "/", cookie);
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("Location"), "/setup");
}

TEST_F(Frame, UnauthenticatedPagesAndJsonAlikeRedirectToLogin) {
  auto app = make();
  // Pages and JSON answers alike redirect with 307 to the login page when nobody is signed in.
  for (const char* path : {"/test/page", "/test/api"}) {
    auto res = get(*app, path);
    EXPECT_EQ(res.status, 307) << path;
    EXPECT_EQ(res.header("Location"), "/login") << path;
  }
  std::string cookie = session_cookie_of(get(*app, "/test/signin"));
  auto ok = get(*app, "/test/api", cookie);
  EXPECT_EQ(Json::parse(ok.body)["email"], "ann@example.com");
}

// Given an address that names nothing, then a browser gets a page in the layout with a way back
// (signed in: to the meetings), and a script the JSON error.
TEST_F(Frame, UnknownAddressesAnswerAPageForBrowsersAndJsonOtherwise) {
  auto app = make();
  std::string cookie = session_cookie_of(get(*app, "/test/signin"));
  // Runs once anonymously and once signed in; only the link back is expected to differ.
  for (const std::string& c : {std::string(), cookie}) {
    web::Request req;
    req.method = "GET";
    req.path = "/no/such/page";
    // The Accept header asking for HTML is what selects the page; the same path fetched below
    // without it gets JSON.
    req.headers = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
    web::Response res = testing_support::handle(*app, std::move(req), c);
    EXPECT_EQ(res.status, 404);
    EXPECT_NE(res.body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(res.body.find("<title>Page not found — Tessary</title>"), std::string::npos);
    EXPECT_NE(res.body.find(c.empty() ? "href=\"/\">Go to Tessary" : "href=\"/meetings\">Go to the meetings list"),
              std::string::npos)
        << res.body;
  }
  auto json = get(*app, "/no/such/page", cookie);
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(Json::parse(json.body)["error"], "Not found");
}

TEST_F(Frame, HtmlIsNeverCachedAndJsonIsLeftAlone) {
  auto app = make();
  std::string cookie = session_cookie_of(get(*app, "/test/signin"));
  // HTML answers carry no-store, while JSON answers get no Cache-Control header at all.
  EXPECT_EQ(get(*app, "/test/page", cookie).header("Cache-Control"), "no-store");
  EXPECT_EQ(get(*app, "/test/api", cookie).header("Cache-Control"), "");
}

TEST_F(Frame, SessionCookieCarriesItsAttributesAndIsDeletedWhenEmptied) {
  set("BASE_URL", "https://suite.example/meet");
  auto app = make();
  auto signin = get(*app, "/test/signin");
  std::string set_cookie = signin.header("Set-Cookie");
  for (const char* attr : {"Max-Age=86400", "SameSite=Lax", "HttpOnly", "Secure", "Path=/"})
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
  std::string cookie = session_cookie_of(signin);
  // Clearing the session makes the answer delete the cookie with Max-Age=0.
  auto out = get(*app, "/test/signout", cookie);
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(get(*app, "/test/api").header("Set-Cookie"), "");  // no session, no cookie
}

// The cookie slides (is signed again) only when its expiry would move by more than a few
// minutes; a sign-in past its lifetime or made before its person signed out is deleted; static
// files never read the session nor answer with a cookie.
TEST_F(Frame, SessionCookieSlidesOnlyWhenItsExpiryWouldMove) {
  set("SESSION_SECRET_KEY", "configured");
  set("ZOOM_APP_MODE", "s2s");
  auto app = make();
  const double now = base::clock::now();
  // Builds a cookie whose session records a sign-in signed_in_ago seconds back and whose signature
  // was issued issued_ago seconds back, so the two ages can vary separately.
  auto cookie = [&](double signed_in_ago, double issued_ago) {
    Json session = {{"user", {{"email", "ann@example.com"}, {"name", "Ann"}, {"picture", ""}}},
                    {"signed_in_at", now - signed_in_ago}};
    return std::string(web::SESSION_COOKIE) + "=" + web::sign_session(session.dump(), "configured", now - issued_ago);
  };
  enum Answer { Unchanged, SignedAgain, Deleted };
  struct Case {
    const char* name;
    const char* path;
    double signed_in_ago, issued_ago;
    bool signed_out_since;
    int status;
    Answer cookie;
  };
  const double hour = 3600, day = 86400;
  // A cookie issued more than SESSION_RESIGN_AFTER_S ago is signed again. A sign-in over 14 days
  // old, or a sign-out recorded after the sign-in, deletes the cookie and redirects. A request
  // that changes the session re-signs regardless, and static files are left alone in every case.
  const Case cases[] = {
      {"fresh", "/test/api", 60, 60, false, 200, Unchanged},
      {"a few minutes old", "/test/api", hour, web::SESSION_RESIGN_AFTER_S - 10, false, 200, Unchanged},
      {"past a few minutes", "/test/api", hour, web::SESSION_RESIGN_AFTER_S + 10, false, 200, SignedAgain},
      {"near its expiry", "/test/api", 2 * day, day - 60, false, 200, SignedAgain},
      {"changed by the request", "/test/signin", 60, 60, false, 200, SignedAgain},
      {"past 14 days of sign-in", "/test/api", 14 * day + 60, 60, false, 307, Deleted},
      {"signed out since", "/test/api", hour, 60, true, 307, Deleted},
      {"static file, near expiry", "/static/app.css", 2 * day, day - 60, false, 200, Unchanged},
      {"static file, signed out", "/static/app.css", hour, 60, true, 200, Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-out 30 seconds ago comes after every sign-in here. One ten days ago comes before
    // every sign-in in the cases expected to pass, so it has no effect on them.
    web::record_sign_out("ann@example.com", c.signed_out_since ? now - 30 : now - 10 * day);
    auto res = get(*app, c.path, cookie(c.signed_in_ago, c.issued_ago));
    EXPECT_EQ(res.status, c.status);
    std::string set_cookie = res.header("Set-Cookie");
    switch (c.cookie) {
      case Unchanged:
        EXPECT_EQ(set_cookie, "");
        break;
      case SignedAgain: {
        EXPECT_NE(set_cookie.find("Max-Age=86400"), std::string::npos);
        double issued = 0;
        // verify_session also reports the issue time, which for a freshly signed cookie must be
        // within two seconds of now.
        EXPECT_TRUE(web::verify_session(session_cookie_of(res).substr(std::string(web::SESSION_COOKIE).size() + 1),
                                        "configured", now, web::SESSION_MAX_AGE, &issued));
        EXPECT_NEAR(issued, now, 2);
        break;
      }
      case Deleted:
        EXPECT_NE(set_cookie.find("Max-Age=0"), std::string::npos);
        EXPECT_EQ(res.header("Location"), "/login");
        break;
    }
  }
}

TEST_F(Frame, GeneratedSecretDoesNotSurviveARestartButAConfiguredOneDoes) {
  // Without SESSION_SECRET_KEY each App makes its own key, so the second App refuses the first
  // App's cookie.
  auto first = make();
  std::string cookie = session_cookie_of(get(*first, "/test/signin"));
  auto second = make();
  EXPECT_EQ(get(*second, "/test/api", cookie).header("Location"), "/login");

  set("SESSION_SECRET_KEY", "configured");
  auto a = make();
  cookie = session_cookie_of(get(*a, "/test/signin"));
  auto b = make();
  EXPECT_EQ(get(*b, "/test/api", cookie).status, 200);
}

TEST_F(Frame, TamperedOrExpiredCookieIsNoSession) {
  set("SESSION_SECRET_KEY", "configured");
  auto app = make();
  std::string cookie = session_cookie_of(get(*app, "/test/signin"));
  std::string tampered = cookie;
  // Flips one character near the end of the cookie, which must make the signature fail.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(*app, "/test/api", tampered).header("Location"), "/login");
  // Moves the clock five seconds past the one-day lifetime; it is released afterwards so later
  // tests read real time.
  base::clock::set_now(base::clock::now() + 86400 + 5);
  EXPECT_EQ(get(*app, "/test/api", cookie).header("Location"), "/login");
  base::clock::set_now(std::nullopt);
}

TEST_F(Frame, BasePathPrefixesRedirectsOnTheWayOut) {
  set("BASE_PATH", "/meet/");
  auto app = make();
  EXPECT_EQ(get(*app, "/").header("Location"), "/meet/login");
  EXPECT_EQ(get(*app, "/test/page").header("Location"), "/meet/login");
}

TEST_F(Frame, FailuresAreJsonErrorsCutTo300Characters) {
  auto app = make();
  // The route throws a 400-character message. The answer is a 500 whose JSON has ok false and the
  // message cut to 300 characters.
  auto res = get(*app, "/test/fail");
  EXPECT_EQ(res.status, 500);
  auto j = Json::parse(res.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"].get<std::string>().size(), 300u);
  EXPECT_EQ(get(*app, "/no/such/route").status, 404);
}

TEST_F(Frame, TemplatesSeeBaseAndRenderInsideTheLayout) {
  set("BASE_PATH", "/meet");
  auto app = make();
  // The layout's static links carry BASE_PATH. A missing template and a name leaving the template
  // folder both throw.
  std::string html = app->templates().page("base.html", Json{{"title", "T"}, {"count", 0}});
  EXPECT_NE(html.find("href=\"/meet/static/app.css\""), std::string::npos);
  EXPECT_THROW(app->templates().render("missing.html", Json::object()), std::runtime_error);
  EXPECT_THROW(app->templates().render("../x", Json::object()), std::runtime_error);
}

TEST(Compression, AcceptEncodingIsNegotiated) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},          {"gzip, deflate, br", true}, {"GZip", true},          {"x-gzip", true},
      {"br;q=1, gzip;q=0.5", true}, {"*", true},            {"", false},             {"identity", false},
      {"deflate, br", false},  {"gzip;q=0", false},         {"gzip;q=0.000", false}, {"gzip;q=0, *", false},
      {"*;q=0", false},        {"gzip;q=nonsense", false},
  };
  // Matching ignores case and accepts x-gzip and "*". A zero weight refuses gzip whether written 0
  // or 0.000, an explicit "gzip;q=0" wins over a following "*", and a weight that is not a number
  // counts as a refusal.
  for (const auto& c : cases) EXPECT_EQ(web::accepts_gzip(c.header), c.gzip) << c.header;
  EXPECT_TRUE(web::compressible_type("text/html; charset=utf-8"));
  EXPECT_TRUE(web::compressible_type("application/json"));
  EXPECT_TRUE(web::compressible_type("text/javascript"));
  EXPECT_FALSE(web::compressible_type("video/mp4"));
  EXPECT_FALSE(web::compressible_type("image/png"));
}

// Inflates a complete gzip stream in 16 KB steps. Adding 16 to the window bits tells zlib to
// expect a gzip header rather than a zlib one.
std::string gunzip(const std::string& bytes) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // The loop stops on the first result other than Z_OK, and only Z_STREAM_END counts as the whole
  // stream having been read.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Through real HTTP, head admitted by the frame: text answers of 1 KB or more go out in gzip
// when the browser takes it, the same bytes otherwise; ranges and short answers never.
TEST(FrameHttp, AnswersAreGzippedOnlyWhenTheBrowserTakesIt) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  config::load();
  auto app = web::create_app();
  testing_support::add_test_route(app->router(), "GET", "/test/long", [](web::Request&, web::Response& res) {
    res.json({{"text", std::string(5000, 'a')}});
  });
  testing_support::add_test_route(app->router(), "GET", "/test/short", [](web::Request&, web::Response& res) {
    res.json({{"ok", true}});
  });
  web::HttpServer server(*app);
  // Port 0 lets the system choose a free port, which port() then reports.
  ASSERT_TRUE(server.start_background("127.0.0.1", 0));
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* path;
    const char* accept;
    const char* range;
    int status;
    bool gzipped;
  };
  const Case cases[] = {
      {"/static/app.css", "gzip, deflate, br", "", 200, true},
      {"/static/app.css", "", "", 200, false},
      {"/static/app.css", "gzip;q=0, *", "", 200, false},
      {"/static/app.css", "gzip", "bytes=0-99", 206, false},
      {"/test/long", "gzip", "", 200, true},
      {"/test/long", "identity", "", 200, false},
      {"/test/short", "gzip", "", 200, false},
  };
  // Each case is fetched twice, without and with Accept-Encoding. This lets a gzipped body be
  // compared with the plain one after inflating, and it must also be smaller.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.accept + " / " + c.range);
    base::Headers plain_headers;
    if (*c.range) plain_headers.emplace_back("Range", c.range);
    base::Headers headers = plain_headers;
    if (*c.accept) headers.emplace_back("Accept-Encoding", c.accept);
    auto plain = base::http_get(base + c.path, plain_headers);
    auto res = base::http_get(base + c.path, headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Encoding"), c.gzipped ? "gzip" : "");
    EXPECT_EQ(c.gzipped ? gunzip(res.body) : res.body, plain.body);
    if (c.gzipped) {
      EXPECT_LT(res.body.size(), plain.body.size());
    }
  }
  server.stop();
}

// Through real HTTP: static files with byte ranges.
TEST(FrameHttp, StaticFilesServeRangesAndRefuseBadOnes) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  config::load();
  auto app = web::create_app();
  web::HttpServer server(app->handler());
  ASSERT_TRUE(server.start_background("127.0.0.1", 0));
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The whole file is fetched first so the ranged answers can be checked against its bytes and
  // size.
  auto whole = base::http_get(base + "/static/app.css");
  ASSERT_EQ(whole.status, 200);
  EXPECT_NE(whole.header("Content-Type").find("text/css"), std::string::npos);
  // A satisfiable range answers 206 with exactly those bytes and a Content-Range naming the full
  // size.
  auto part = base::http_get(base + "/static/app.css", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(whole.body.size()));
  // A range starting past the end answers 416, with the full size in Content-Range.
  auto past = base::http_get(base + "/static/app.css", {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */" + std::to_string(whole.body.size()));
  // Paths leaving the static folder, written literally or with percent-encoded dots, answer 404.
  EXPECT_EQ(base::http_get(base + "/static/../../etc/passwd").status, 404);
  EXPECT_EQ(base::http_get(base + "/static/%2e%2e/templates/base.html").status, 404);
  server.stop();
}

}  // namespace
