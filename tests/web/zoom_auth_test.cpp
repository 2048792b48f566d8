#include "web/zoom_auth.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "user_store.h"
#include "web/app.h"
#include "web/frame/session_cookie.h"
#include "zoom_fixture.h"

using testing_support::ZoomProject;

namespace {

web::Pairs query_of(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? web::Pairs{} : base::form_decode(url.substr(q + 1));
}

std::string value_of(const web::Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

class ZoomConnection : public ZoomProject {
 protected:
  std::unique_ptr<web::App> app;
  std::string cookie;

  void SetUp() override {
    ZoomProject::SetUp();
    app = testing_support::test_app();
    cookie = testing_support::sign_in(*app);
  }

  web::Response call(const std::string& method, const std::string& path, const web::Pairs& query = {},
                     const std::string& body = "", bool signed_in = true) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.query = query;
    req.body = body;
    return testing_support::handle(*app, std::move(req), signed_in ? cookie : "");
  }

  // /zoom/connect, then the browser's visit to Zoom, which consents and redirects back; returns
  // the query Zoom sends to the callback.
  web::Pairs connect_and_consent() {
    auto res = call("GET", "/zoom/connect");
    EXPECT_EQ(res.status, 307);
    base::HttpRequest visit;
    visit.url = res.header("Location");
    visit.follow_redirects = false;
    auto back = base::http_request(visit);
    EXPECT_EQ(back.status, 302) << back.body;
    return query_of(back.header("Location"));
  }
};

TEST_F(ZoomConnection, ConnectSendsThePersonToZoomWithAPkceChallengeOnly) {
  auto res = call("GET", "/zoom/connect");
  ASSERT_EQ(res.status, 307);
  std::string location = res.header("Location");
  EXPECT_EQ(location.rfind("https://zoom.us/oauth/authorize?", 0), 0u) << location;
  auto q = query_of(location);
  std::vector<std::string> keys;
  for (const auto& [k, v] : q) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(value_of(q, "client_id"), zoom.public_client_id);
  EXPECT_EQ(value_of(q, "redirect_uri"), config::settings().ZOOM_REDIRECT_URI);
  EXPECT_EQ(value_of(q, "scope"), config::settings().ZOOM_OAUTH_SCOPES);
  EXPECT_EQ(value_of(q, "state").size(), 32u);
  EXPECT_EQ(value_of(q, "code_challenge").size(), 43u);
  EXPECT_EQ(value_of(q, "code_challenge_method"), "S256");
  // Not signed in: to sign-in first.
  EXPECT_EQ(call("GET", "/zoom/connect", {}, "", false).header("Location"), "/login");
}

TEST_F(ZoomConnection, TheCallbackCompletesWithoutTheSessionAndOnlyOncePerState) {
  auto back = connect_and_consent();
  // Zoom's return may arrive on the other host name, where the session cookie is not sent. The
  // person has no Drive folder yet, so the setup page comes next.
  auto res = call("GET", "/zoom/callback", back, "", /*signed_in=*/false);
  EXPECT_EQ(res.header("Location"), "/setup?zoom_connected=1");
  EXPECT_TRUE(user_store::is_connected("ann@example.com"));
  EXPECT_EQ(user_store::effective_settings("ann@example.com")["my_name"], zoom.profile.display_name);
  EXPECT_EQ(call("GET", "/zoom/callback", back).header("Location"), "/settings?zoom_error=state_expired");

  // With the setup complete, a reconnection ends on the settings page.
  user_store::update_settings("ann@example.com", Json{{"drive_folder_id", "root-folder-1"}});
  EXPECT_EQ(call("GET", "/zoom/callback", connect_and_consent()).header("Location"), "/settings?zoom_connected=1");
}

TEST_F(ZoomConnection, EveryCallbackFailureEndsOnTheSettingsPageWithAReason) {
  double t0 = base::clock::now();
  base::clock::set_now(t0);
  auto late = connect_and_consent();
  base::clock::set_now(t0 + 601);
  EXPECT_EQ(call("GET", "/zoom/callback", late).header("Location"), "/settings?zoom_error=state_expired");

  EXPECT_EQ(call("GET", "/zoom/callback", {{"error", "access_denied"}, {"state", "x"}}).header("Location"),
            "/settings?zoom_error=access_denied");
  EXPECT_EQ(call("GET", "/zoom/callback", {{"state", "x"}}).header("Location"), "/settings?zoom_error=missing_code");
  EXPECT_EQ(call("GET", "/zoom/callback", {{"code", "c"}, {"state", "unknown"}}).header("Location"),
            "/settings?zoom_error=state_expired");

  auto back = connect_and_consent();
  for (auto& [k, v] : back) {
    if (k == "code") v = "zc-forged";
  }
  EXPECT_EQ(call("GET", "/zoom/callback", back).header("Location"), "/settings?zoom_error=token_exchange_failed");
  EXPECT_FALSE(user_store::is_connected("ann@example.com"));
}

TEST_F(ZoomConnection, DisconnectDropsTheGrantAndWithForgetTheWholeRecord) {
  call("GET", "/zoom/callback", connect_and_consent(), "", false);
  ASSERT_TRUE(user_store::is_connected("ann@example.com"));
  // A body that is not JSON changes nothing; no body at all is a plain disconnect.
  auto refused = call("POST", "/zoom/disconnect", {}, "not json");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(user_store::is_connected("ann@example.com"));
  auto res = call("POST", "/zoom/disconnect", {}, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", true}}));
  EXPECT_FALSE(user_store::is_connected("ann@example.com"));
  EXPECT_EQ(user_store::get_user("ann@example.com")["settings"]["my_name"], zoom.profile.display_name);
  EXPECT_EQ(cloud.count("zoom.us", "/oauth/revoke"), 1u);

  call("POST", "/zoom/disconnect", {}, R"({"forget": true})");
  EXPECT_TRUE(user_store::get_user("ann@example.com").is_null());
}

TEST_F(ZoomConnection, ConnectExplainsWhyItCannotStart) {
  set("ZOOM_PUBLIC_CLIENT_ID", "");
  config::load();
  auto res = call("GET", "/zoom/connect");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Json::parse(res.body),
            (Json{{"detail", "ZOOM_PUBLIC_CLIENT_ID is not set in .env, so this copy cannot connect to Zoom. Enter your Zoom app's client id on the welcome page (/welcome)."}}));
  set("ZOOM_APP_MODE", "s2s");
  config::load();
  res = call("GET", "/zoom/connect");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body),
            (Json{{"detail", "This copy reads a fixed Zoom account, so there is nothing to connect."}}));
}

// The real executable: consent starts on 127.0.0.1 and Zoom's return arrives on localhost,
// where the browser sends no session cookie.
TEST(ZoomConnectionEndToEnd, RealTessaryConnectsZoomAcrossHostNames) {
  fakes::FakeCloud cloud;
  fakes::FakeZoom zoom(cloud);
  testing_support::TempDir project;
  testing_support::ScopedEnv cloud_env("TESSARY_CLOUD_URL", cloud.url());
  int port = testing_support::free_port();
  testing_support::TessaryProcess tessary(project.path(), port,
                                          {{"TESSARY_CLOUD_URL", cloud.url()},
                                           {"ZOOM_APP_MODE", "local"},
                                           {"ZOOM_PUBLIC_CLIENT_ID", zoom.public_client_id},
                                           {"SESSION_SECRET_KEY", "e2e-session-secret"},
                                           {"BASE_URL", ""}});
  ASSERT_TRUE(tessary.wait_ready()) << tessary.output();
  double now = static_cast<double>(std::time(nullptr));
  std::string session = web::sign_session(
      R"({"user":{"email":"ann@example.com","name":"Ann"},"signed_in_at":)" + std::to_string(now) + "}",
      "e2e-session-secret", now);

  base::HttpRequest connect;
  connect.url = tessary.base_url() + "/zoom/connect";
  connect.headers = {{"Cookie", std::string(web::SESSION_COOKIE) + "=" + session}};
  connect.follow_redirects = false;
  auto to_zoom = base::http_request(connect);
  ASSERT_EQ(to_zoom.status, 307) << to_zoom.body;
  base::HttpRequest consent;
  consent.url = to_zoom.header("Location");
  consent.follow_redirects = false;
  std::string back = base::http_request(consent).header("Location");
  ASSERT_EQ(back.rfind(tessary.base_url() + "/zoom/callback?", 0), 0u) << back;

  base::HttpRequest callback;
  callback.url = "http://localhost:" + std::to_string(port) + back.substr(tessary.base_url().size());
  callback.follow_redirects = false;
  auto done = base::http_request(callback);
  EXPECT_EQ(done.header("Location"), "/setup?zoom_connected=1") << done.body;
  Json store = base::read_json_tolerant(project / "user_store.json");
  EXPECT_TRUE(store["users"]["ann@example.com"]["zoom"].is_object()) << store.dump();
  EXPECT_EQ(store["users"]["ann@example.com"]["settings"]["my_name"], zoom.profile.display_name);
  EXPECT_EQ(tessary.stop(), 0) << tessary.output();
}

}  // namespace
