// The live routes through real HTTP: a scripted helper paired with the relay, and the Drive
// proxy streaming from the fake Drive.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "google_auth.h"
#include "helper_client.h"
#include "support.h"
#include "web/app.h"
#include "web/frame/http_server.h"

namespace {

// The real application on a loopback port, in user mode against the fake Google cloud, with a
// signed-in browser session for ann@example.com.
class LiveServer : public ::testing::Test {
 protected:
  // Holds the grant file and project state for the in-process app.
  testing_support::TempDir project;
  fakes::FakeGoogle google;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  // Serves app on a background listener, so the tests can use real HTTP and still reach the fakes
  // directly.
  std::unique_ptr<web::HttpServer> server;
  std::string base, cookie;

  void SetUp() override {
    // Ann's grant is written before the environment and config load, so the app starts with a user
    // grant in place.
    google.write_user_grant(project.path(), "ann@example.com");
    for (const auto& [k, v] : google.user_mode_env(project.path())) set(k, v);
    for (const char* k : {"ZOOM_SDK_KEY", "ZOOM_SDK_SECRET", "BASE_PATH", "STATE_DIR", "ACTION_LINK_HOSTS", "BASE_URL"}) {
      envs.push_back(std::make_unique<testing_support::ScopedEnv>(k, std::nullopt));
    }
    set("SESSION_SECRET_KEY", "live-test-secret");
    config::load();
    // Empties the Google token cache, so each test starts with no cached token. TearDown does the
    // same.
    google_auth::_clear_token_cache();
    app = testing_support::test_app();
    server = std::make_unique<web::HttpServer>(*app);
    // Port 0 lets the system pick a free port, which port() then reports.
    ASSERT_TRUE(server->start_background("127.0.0.1", 0));
    base = "http://127.0.0.1:" + std::to_string(server->port());
    // The sign-in route's Set-Cookie value, cut at the first ';', is the name=value pair that
    // later requests send back as Cookie.
    std::string set_cookie = get("/test/signin").header("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
  void TearDown() override {
    server->stop();
    while (!envs.empty()) envs.pop_back();
    config::load();
    google_auth::_clear_token_cache();
  }
  void set(const std::string& k, const std::string& v) { envs.push_back(std::make_unique<testing_support::ScopedEnv>(k, v)); }

  // signed_in=false sends no cookie, for callers such as the helper or stage window that rely on a
  // pairing code. Redirects are not followed, so a redirect to /login can be checked.
  base::HttpResponse get(const std::string& path, base::Headers headers = {}, bool signed_in = true) {
    base::HttpRequest r;
    r.url = base + path;
    r.headers = std::move(headers);
    if (signed_in && !cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    r.follow_redirects = false;
    return base::http_request(r);
  }
  // Expects 200 and parses with exceptions enabled, so a non-JSON body throws. The 40 s timeout is
  // longer than the default request time.
  Json post(const std::string& path, const Json& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = base + path;
    r.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", base}};
    r.body = body.dump();
    r.timeout_ms = 40000;
    auto res = base::http_request(r);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return Json::parse(res.body);
  }
};

TEST_F(LiveServer, AScriptedHelperCarriesOutCommandsFromThePageAndFromGoLinks) {
  std::string code = post("/api/live/helper/pair", Json::object())["code"];
  Json state{{"inMeeting", true},
             {"participants", Json::array({Json{{"userId", 16778240}, {"name", "Helper"}, {"video", false}, {"me", true}},
                                           Json{{"userId", 16779264}, {"name", "First Last"}, {"video", true}}})}};
  // The helper gets the lower-cased code, so code matching must ignore case. Its handler answers
  // every spotlight with a refusal and every other command with success.
  testing_support::ScriptedHelper helper(base, base::lower(code), state, [](const Json& command) {
    if (command["action"] == "spotlight") return Json{{"ok", false}, {"error", "Zoom refused"}};
    return Json{{"ok", true}};
  });
  Json status;
  // Polls for up to 100 × 50 ms = 5 s until the helper's first poll marks it connected.
  for (int i = 0; i < 100; ++i) {
    status = Json::parse(get("/api/live/helper/status").body);
    if (status["connected"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status["connected"], true) << status;
  // The status reports exactly the state the helper sent.
  EXPECT_EQ(status["state"], state);

  EXPECT_EQ(post("/api/live/helper/command", Json{{"action", "chat"}, {"args", {{"text", "hi"}}}}),
            (Json{{"ok", true}, {"result", {{"ok", true}}}}));
  // The %2F in the go link decodes to a slash in the chat text, as commands[1] shows.
  EXPECT_EQ(post("/api/live/go", Json{{"href", base + "/go/chat/hello%2Fthere"}}),
            (Json{{"ok", true}, {"said", "Sent to everyone in the chat."}}));
  // The encoded address resolves to the participant First Last. That participant's userId goes
  // into the spotlight command, and the helper's refusal text is put into the sentence.
  EXPECT_EQ(post("/api/live/go", Json{{"href", base + "/go/spotlight/first.last%40example.com"}}),
            (Json{{"ok", false}, {"said", "Could not spotlight First Last: Zoom refused"}}));
  server->stop();  // ends the helper's last poll
  auto commands = helper.commands();
  // Page commands and go links share one counter, so ids run 1, 2, 3 in sending order.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (Json{{"action", "chat"}, {"args", {{"text", "hi"}}}, {"id", 1}}));
  EXPECT_EQ(commands[1], (Json{{"action", "chat"}, {"args", {{"text", "hello/there"}}}, {"id", 2}}));
  EXPECT_EQ(commands[2], (Json{{"action", "spotlight"}, {"args", {{"userId", 16779264}, {"name", "First Last"}, {"replace", true}}}, {"id", 3}}));
}

TEST_F(LiveServer, TheDriveProxyPassesRangesAndFallsBackToThePublicDownload) {
  std::string content;
  // 1000 bytes cycling a to z, so bytes 5–14 are "fghijklmno".
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  std::string id = google.drive.add_file("clip.mp4", {"root"}, content, "video/mp4");

  // The range is inclusive: 5-14 is 10 bytes, matching substr(5, 10) and the /1000 total.
  auto res = get("/api/media/drive/" + id, {{"Range", "bytes=5-14"}});
  EXPECT_EQ(res.status, 206) << res.body;
  EXPECT_EQ(res.header("Content-Range"), "bytes 5-14/1000");
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.header("Content-Type"), "video/mp4");
  EXPECT_EQ(res.body, content.substr(5, 10));
  // Read with the grant, the public download host is never contacted.
  EXPECT_EQ(google.cloud.count("drive.usercontent.google.com"), 0u);

  // The install's grant cannot read it, but it is shared by link; the stage window names a code.
  google.drive.hide_from_api(id);
  google.drive.share_by_link(id);
  std::string code = post("/api/live/helper/pair", Json::object())["code"];
  // A pairing code stands in for the session. The file is read once through the public download,
  // as the count of 1 shows.
  res = get("/api/media/drive/" + id + "?code=" + code, {}, /*signed_in=*/false);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, content);
  EXPECT_EQ(google.cloud.count("drive.usercontent.google.com", "/download"), 1u);
  // The open range 990- returns the last 10 bytes through the public path too.
  res = get("/api/media/drive/" + id + "?code=" + code, {{"Range", "bytes=990-"}}, false);
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, content.substr(990));

  const std::string unreadable =
      R"({"ok":false,"error":"That video can't be read: choose it in the picker, or share it with anyone who has the link."})";
  // Neither readable nor shared: Google's sign-in page is never passed on.
  std::string secret = google.drive.add_file("secret.mp4", {"root"}, "x", "video/mp4");
  google.drive.hide_from_api(secret);
  res = get("/api/media/drive/" + secret);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, unreadable);
  // Exactly one request reached the sign-in page, and the 404 body is the fixed message rather
  // than that page.
  EXPECT_EQ(google.cloud.count("accounts.google.com", "/ServiceLogin"), 1u);
  // A redirect away from Google is not followed.
  google.drive.redirect_public_download(secret, "https://evil.example/steal");
  res = get("/api/media/drive/" + secret);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(google.cloud.count("evil.example"), 0u);

  // A purely numeric id is refused with 400.
  EXPECT_EQ(get("/api/media/drive/123456789").status, 400);
  // A wrong code without a session is refused with 403.
  EXPECT_EQ(get("/api/media/drive/" + id + "?code=ZZZZZZ", {}, false).status, 403);
  // With neither a session nor a code, the answer is a redirect to /login.
  EXPECT_EQ(get("/api/media/drive/" + id, {}, false).header("Location"), "/login");
}

// Given another site's pages and a local guesser: cross-site requests never reach the code check,
// guesses are cut short, and the paired helper's code keeps working throughout.
TEST_F(LiveServer, PairingCodeRoutesRefuseOtherSitesAndGuessingNeverLocksOutThePairedHelper) {
  std::string code = post("/api/live/helper/pair", Json::object())["code"];
  // Stage requests never carry the cookie, so only the code and the given headers decide the
  // answer.
  auto stage = [&](const std::string& c, base::Headers h = {}) { return get("/api/live/stage?code=" + c, std::move(h), false); };
  EXPECT_EQ(stage(code).status, 200);  // the helper: no Origin, no Sec-Fetch-Site
  for (int i = 0; i < 30; ++i) {
    // A foreign Origin with a wrong code and a cross-site fetch with the right code both get 403.
    // These 30 rounds must not count as guesses, or the 429 below would arrive earlier.
    EXPECT_EQ(stage("BAD" + std::to_string(100 + i), {{"Origin", "https://evil.example"}}).status, 403);
    EXPECT_EQ(stage(code, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  }
  EXPECT_EQ(stage(code, {{"Origin", base}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);  // the stage window
  // 20 unknown codes from this address each get 404.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stage("ZZ" + std::to_string(1000 + i)).status, 404);
  // The 21st wrong code from the same address gets 429.
  EXPECT_EQ(stage("ZY9999").status, 429);  // this address used up its guesses
  EXPECT_EQ(stage(code).status, 200);      // but the code in use still passes

  base::HttpRequest big;
  big.method = "POST";
  big.url = base + "/api/live/helper/command";
  big.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", base}};
  // A chat text of 1,048,576 bytes is expected to be refused with 413.
  big.body = Json{{"action", "chat"}, {"args", {{"text", std::string(1 << 20, 'x')}}}}.dump();
  EXPECT_EQ(base::http_request(big).status, 413);
}

// Given files of every kind on Drive, read with the install's grant and through the public
// download: only media is served, with headers that keep it from running as this app's page.
TEST_F(LiveServer, TheDriveProxyServesOnlyMediaAndNeverAnythingThatCanCarryScript) {
  // SVG with an inline script that calls an app API. It serves as the body of every file, so any
  // type served must not let it run.
  const std::string script = "<svg xmlns='http://www.w3.org/2000/svg'><script>fetch('/api/llm-key')</script></svg>";
  struct Case {
    const char* type;
    bool served;
  } cases[] = {
      {"video/mp4", true},        {"audio/mpeg", true},           {"image/png", true},
      {"application/pdf", true},  {"image/svg+xml", false},       {"application/xhtml+xml", false},
      {"text/xml", false},        {"application/xml", false},     {"text/html; charset=utf-8", false},
      {"text/plain", false},      {"application/octet-stream", false}, {"image/SVG+XML", false},
  };
  std::string code = post("/api/live/helper/pair", Json::object())["code"];
  for (const auto& c : cases) {
    // Each type is tried both with the grant and through the public download, after hiding the
    // file from the API.
    for (bool public_link : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + (public_link ? " through the public download" : " with the grant"));
      // A fresh file per attempt, so one path's hiding does not affect the other.
      std::string id = google.drive.add_file("f", {"root"}, script, c.type);
      if (public_link) {
        google.drive.hide_from_api(id);
        google.drive.share_by_link(id);
      }
      auto res = get("/api/media/drive/" + id + "?code=" + code, {}, /*signed_in=*/false);
      if (!c.served) {
        EXPECT_EQ(res.status, 404);
        // Refused types return no part of the file body.
        EXPECT_EQ(res.body.find("<script>"), std::string::npos);
        continue;
      }
      EXPECT_EQ(res.status, 200);
      // Served types keep their own Content-Type, plus nosniff, a sandboxing CSP and an inline
      // disposition named by the id.
      EXPECT_EQ(res.header("Content-Type"), c.type);
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox; default-src 'none'");
      EXPECT_EQ(res.header("Content-Disposition"), "inline; filename=\"" + id + "\"");
    }
  }
}

}  // namespace
