/*
 * Tests the live-meeting module against the fake Zoom from ZoomProject. Signature,
 * upcoming-meeting and expected-people answers are checked by calling web::live functions
 * directly. Route behaviour is checked through the in-process app via testing_support::handle.
 * signature_answer takes a body, a callback that yields the user's bearer headers or nullopt, and
 * an out status. upcoming_meetings and expected_people take the optional headers themselves. Route
 * tests share one signed-in cookie, which is cleared where a caller must rely on a pairing code,
 * and they vary remote_addr to show that guess limits are kept per address.
 */
#include "web/live.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/jwt.h"
#include "base/text.h"
#include "user_store.h"
#include "support.h"
#include "web/app.h"
#include "zoom_fixture.h"

using testing_support::ZoomProject;

namespace {

// The full scope set. Tests pass a narrower one to provoke the refusal messages.
constexpr const char* ALL_SCOPES = "user:read:user meeting:read:list_meetings user:read:token";

class Live : public ZoomProject {
 protected:
  std::unique_ptr<web::App> app;
  std::string cookie;

  void SetUp() override {
    ZoomProject::SetUp();
    set("ZOOM_SDK_KEY", "sdk-key");
    set("ZOOM_SDK_SECRET", "sdk-secret");
    set("HELPER_DIST", (project / "dist").string());
    config::load();
    app = testing_support::test_app();
    cookie = testing_support::sign_in(*app);
  }

  // Builds a request with a loopback address by default and the current cookie, which may have
  // been cleared.
  web::Response call(const std::string& method, const std::string& path, const web::Pairs& query = {},
                     const std::string& body = "", const std::string& addr = "127.0.0.1") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.query = query;
    req.body = body;
    req.remote_addr = addr;
    return testing_support::handle(*app, std::move(req), cookie);
  }

  // Each call asks the fake for a fresh grant with the given scopes.
  std::optional<base::Headers> bearer(const std::string& scope = ALL_SCOPES) {
    return base::Headers{{"Authorization", "Bearer " + zoom.issue_grant(scope).access_token}};
  }
};

TEST_F(Live, TheSignatureIsAnHs256TokenWithItsClaimsInOrderAndTwoHoursToLive) {
  // The fraction .7 is dropped: iat is 1,800,000,000 − 30 = 1,799,999,970, and exp and tokenExp
  // are 7200 s (two hours) later.
  double t = 1'800'000'000.7;
  base::clock::set_now(t);
  struct Case {
    Json body;
    std::string mn;
    int role;
  };
  // Spaces and dashes are stripped from the meeting number, and a numeric one is accepted. Role
  // "1" is read as 1, while role 2 or a missing role becomes 0.
  for (const auto& c : std::vector<Case>{{{{"meetingNumber", "123 4567 890"}, {"role", 1}}, "1234567890", 1},
                                         {{{"meetingNumber", 987654321}, {"role", "1"}}, "987654321", 1},
                                         {{{"meetingNumber", "555-1212"}, {"role", 2}}, "5551212", 0},
                                         {{{"meetingNumber", "42"}}, "42", 0}}) {
    int status = 0;
    Json out = web::live::signature_answer(c.body, [&] { return bearer(); }, status);
    ASSERT_EQ(status, 200) << out;
    EXPECT_EQ(out["role"], c.role);
    EXPECT_EQ(out["sdkKey"], "sdk-key");
    auto jws = base::jwt::split(out["signature"].get<std::string>());
    ASSERT_TRUE(jws);
    // Compared as exact JSON text, so both key order and spacing are fixed.
    EXPECT_EQ(jws->header_json, R"({"alg":"HS256","typ":"JWT"})");
    int64_t iat = 1'800'000'000 - 30;
    EXPECT_EQ(jws->claims_json, R"({"sdkKey":"sdk-key","appKey":"sdk-key","mn":")" + c.mn + R"(","role":)" +
                                    std::to_string(c.role) + R"(,"iat":)" + std::to_string(iat) + R"(,"exp":)" +
                                    std::to_string(iat + 7200) + R"(,"tokenExp":)" + std::to_string(iat + 7200) + "}");
    // The signature is HMAC-SHA256 of the signing input under the SDK secret.
    EXPECT_EQ(jws->signature, base::hmac_sha256("sdk-secret", jws->signing_input));
    // A host key (zak) is attached only when the role is 1.
    EXPECT_EQ(out.contains("zak"), c.role == 1);
  }
}

TEST_F(Live, AHostKeyComesWithTheUsersGrantOrSaysWhyNot) {
  Json start{{"meetingNumber", "1234567890"}, {"role", 1}};
  int status = 0;
  EXPECT_EQ(web::live::signature_answer(start, [&] { return bearer(); }, status)["zak"], zoom.zak);
  // Without user:read:token there is no zak but a zakError, and the signature is still returned.
  Json out = web::live::signature_answer(start, [&] { return bearer("user:read:user"); }, status);
  EXPECT_EQ(out["zakError"],
            "Zoom would not give a host key — reconnect Zoom in Settings to grant user:read:token, or join as a participant");
  EXPECT_TRUE(out.contains("signature"));
  // With no Zoom connection, starting is refused in words and zoomConnected is false.
  out = web::live::signature_answer(start, [] { return std::nullopt; }, status);
  EXPECT_EQ(out["zakError"], "Zoom is not connected, so the meeting can only be joined, not started");
  EXPECT_EQ(out["zoomConnected"], false);

  // A number with no digits is refused with 400 before any signing.
  EXPECT_EQ(web::live::signature_answer(Json{{"meetingNumber", "no digits"}}, [] { return std::nullopt; }, status),
            (Json{{"ok", false}, {"error", "A meeting number is required"}}));
  EXPECT_EQ(status, 400);
  set("ZOOM_SDK_SECRET", "");
  config::load();
  out = web::live::signature_answer(start, [] { return std::nullopt; }, status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(out["error"], "Set ZOOM_SDK_KEY and ZOOM_SDK_SECRET (a Meeting SDK app, or a General app with the Meeting SDK feature) in .env");
}

TEST_F(Live, UpcomingMeetingsWithThePersonalRoomOrTheScopeToAskFor) {
  zoom.add_upcoming(Json{{"uuid", "u1"}, {"id", 81234567890LL}, {"topic", "Board"}, {"type", 2},
                         {"start_time", "2026-12-15T10:00:00Z"}, {"duration", 60}, {"join_url", "https://zoom.us/j/81234567890"}});
  // pmi comes from the user record. Each meeting keeps id, topic, duration and the renamed start
  // and joinUrl, and drops uuid and type.
  EXPECT_EQ(web::live::upcoming_meetings(bearer()),
            (Json{{"ok", true}, {"pmi", 4155550123LL}, {"meetings", {{{"id", 81234567890LL}, {"topic", "Board"},
                                                                     {"start", "2026-12-15T10:00:00Z"}, {"duration", 60},
                                                                     {"joinUrl", "https://zoom.us/j/81234567890"}}}}}));
  // When listing is refused, pmi is still returned next to the error.
  EXPECT_EQ(web::live::upcoming_meetings(bearer("user:read:user")),
            (Json{{"ok", false}, {"pmi", 4155550123LL},
                  {"error", "Zoom refused to list meetings — reconnect Zoom in Settings to grant the meeting:read:list_meetings scope"}}));
  EXPECT_EQ(web::live::upcoming_meetings(std::nullopt),
            (Json{{"ok", false}, {"error", "Zoom is not connected — connect it in Settings"}}));
  // The HTML failure body is not parsed. The error text carries the HTTP status instead.
  zoom.fail_next("api.zoom.us", "/v2/users/me", 500, "<html>down</html>");
  Json out = web::live::upcoming_meetings(bearer());
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"].get<std::string>().find("HTTP 500"), std::string::npos) << out;
}

TEST_F(Live, TheExpectedPeopleOfAWebinarEachOnceInTheirFirstRole) {
  zoom.add_webinar("88812345678", Json{{"topic", "Launch"}, {"host_email", "Host@Example.com"}, {"host_name", "Hal Host"}},
                   Json::array({Json{{"email", "pam@example.com"}, {"name", "Pam Panel"}}}),
                   Json::array({Json{{"email", "PAM@example.com"}, {"first_name", "Pam"}, {"last_name", "Again"}},
                                Json{{"email", "ray@example.com"}, {"first_name", "Ray"}, {"last_name", " "}},
                                Json{{"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", "L"}}}));
  // The spaced webinar number is accepted like the digits alone.
  Json out = web::live::expected_people("888 1234 5678", bearer());
  // Entries are ordered by email and lower-cased, each address once. The PAM duplicate keeps
  // panelist, its first role. A blank last name leaves just "Ray". The notes are an empty array on
  // full success.
  EXPECT_EQ(out, (Json{{"ok", true},
                       {"people", {{{"email", "ada@example.com"}, {"name", "Ada Lovelace"}, {"role", "host"}},
                                   {{"email", "host@example.com"}, {"name", "Hal Host"}, {"role", "host"}},
                                   {{"email", "pam@example.com"}, {"name", "Pam Panel"}, {"role", "panelist"}},
                                   {{"email", "ray@example.com"}, {"name", "Ray"}, {"role", "registrant"}}}},
                       {"notes", Json::array()}}));
  // A meeting: its registrants; a refused call is a note and the rest goes on.
  zoom.add_meeting("777", Json{{"host_email", "ada@example.com"}, {"host_name", "Ada"}},
                   Json::array({Json{{"email", ""}, {"first_name", "No"}, {"last_name", "Mail"}}}));
  // A failing users/me call becomes a note, and the meeting's host and registrants are still
  // listed.
  zoom.fail_next("api.zoom.us", "/v2/users/me", 401, R"({"code":124,"message":"Invalid access token."})", "application/json");
  out = web::live::expected_people("777", bearer());
  EXPECT_EQ(out["people"], (Json{{{"email", "ada@example.com"}, {"name", "Ada"}, {"role", "host"}},
                                 {{"email", ""}, {"name", "No Mail"}, {"role", "registrant"}}}));
  EXPECT_EQ(out["notes"], (Json{"Zoom did not answer every question about who is expected; try again in a moment."}));
  // A number Zoom does not know, and a text that is no number, are said in words.
  EXPECT_EQ(web::live::expected_people("999", bearer())["notes"],
            (Json{"Zoom knows no meeting or webinar 999 of your account: check the number, or ask its host for the list "
                  "of who is invited."}));
  EXPECT_EQ(web::live::expected_people("next tuesday", bearer())["notes"],
            (Json{"“next tuesday” is not a meeting number: it has only digits, like 123 4567 8901."}));
  // Without a connection the answer is ok false with an empty people array.
  EXPECT_EQ(web::live::expected_people("777", std::nullopt),
            (Json{{"ok", false}, {"error", "Zoom is not connected"}, {"people", Json::array()}}));
}

TEST_F(Live, SettingTheStageChangesOnlyWhatTheBodyNames) {
  // Reads the stage the way the stage window does: pair, then GET with the returned code.
  auto stage = [&] {
    std::string code = Json::parse(call("POST", "/api/live/helper/pair").body)["code"];
    return Json::parse(call("GET", "/api/live/stage", {{"code", code}}).body)["stage"];
  };
  // The string n "3" is stored as the number 3.
  auto res = call("POST", "/api/live/stage", {},
                  R"({"deck": "D1", "n": "3", "video": {"src": "v.mp4"}, "timer": {"until": 5}, "music": {"href": "m.mp3"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The returned code equals pairing_code of the SDK secret and the user's email, so it can be
  // derived without pairing.
  EXPECT_EQ(Json::parse(res.body)["code"], web::pairing_code("sdk-secret", "ann@example.com"));
  // A null video removes it. A music value that is not an object is ignored, leaving the earlier
  // music. Unnamed keys keep their values.
  call("POST", "/api/live/stage", {}, R"({"video": null, "music": "not an object"})");
  Json s = stage();
  EXPECT_FALSE(s.contains("video"));
  EXPECT_EQ(s["deck"], "D1");
  // frameId defaults to "" when never set.
  EXPECT_EQ(s["frameId"], "");
  EXPECT_EQ(s["n"], 3);
  EXPECT_EQ(s["timer"], (Json{{"until", 5}}));
  EXPECT_EQ(s["music"], (Json{{"href", "m.mp3"}}));
  EXPECT_TRUE(s["at"].is_number());
  // A body that is not a JSON object is refused with 400.
  EXPECT_EQ(call("POST", "/api/live/stage", {}, "[1]").status, 400);
}

TEST_F(Live, CodeRoutesRefuseUnknownCodesAndThenTheGuessingAddress) {
  std::string code = web::pairing_code("sdk-secret", "ann@example.com");
  cookie.clear();  // the stage window does not sign in
  // Ann is in the user store, so her code is known even before she paired on this run.
  user_store::update_settings("ann@example.com", Json{{"my_name", "Ann"}});
  // The lower-cased code is accepted, and a stage that was never set reads as an empty object.
  auto res = call("GET", "/api/live/stage", {{"code", base::lower(code)}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", true}, {"stage", Json::object()}}));
  // The poll route and the state route below also count wrong codes against 10.0.0.9.
  res = call("GET", "/api/live/helper/poll", {{"code", "ZZZZZZ"}}, "", "10.0.0.9");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Json::parse(res.body)["error"], "unknown pairing code — open the facilitation view once so it is paired");
  EXPECT_EQ(call("POST", "/api/live/helper/state", {}, R"({"code": "ZZZZZZ"})", "10.0.0.9").status, 404);
  // 1 + 1 + 18 = 20 wrong codes from one address. The next request is refused with 429 even though
  // its code is right.
  for (int i = 0; i < 18; ++i) call("GET", "/api/live/stage", {{"code", "ZZZZZZ"}}, "", "10.0.0.9");
  res = call("GET", "/api/live/stage", {{"code", code}}, "", "10.0.0.9");
  EXPECT_EQ(res.status, 429);
  // The limit is per address: a neighbouring address still gets 200.
  EXPECT_EQ(call("GET", "/api/live/stage", {{"code", code}}, "", "10.0.0.8").status, 200);
  // A request without any code is refused with 400.
  EXPECT_EQ(call("GET", "/api/live/stage").status, 400);
}

TEST_F(Live, HelperStatusOffersThePackagesPresentAndTheDownloadServesThem) {
  // Before pairing, and with no packages present, status lists no downloads.
  auto status = Json::parse(call("GET", "/api/live/helper/status").body);
  EXPECT_EQ(status, (Json{{"ok", true}, {"paired", false}, {"connected", false}, {"downloads", Json::object()}, {"zoomConnected", false}}));
  project.write("dist/Lumaro-Meet-Helper-macos.zip", "PK-zip");
  call("POST", "/api/live/helper/pair");
  status = Json::parse(call("GET", "/api/live/helper/status").body);
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["downloads"]["macos"]["name"], "Lumaro-Meet-Helper-macos.zip");
  // The size is the byte length of the package, which is 6 for "PK-zip".
  EXPECT_EQ(status["downloads"]["macos"]["size"], 6);
  EXPECT_FALSE(status["downloads"].contains("windows"));
  auto res = call("GET", "/helper/download/macos");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/zip");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"Lumaro-Meet-Helper-macos.zip\"");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox; default-src 'none'");
  // Platforms without a package get 404 and a message naming the platform.
  for (const char* platform : {"windows", "linux"}) {
    res = call("GET", std::string("/helper/download/") + platform);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(Json::parse(res.body)["error"],
              std::string("no helper package for ") + platform + " on this server (see helper/README.md)");
  }
  // A command to a helper that never polled is refused at once.
  EXPECT_EQ(Json::parse(call("POST", "/api/live/helper/command", {}, R"({"action": "chat"})").body),
            (Json{{"ok", false}, {"error", "the helper is not connected"}}));
}

TEST_F(Live, TheFacilitationPageIsCrossOriginIsolatedUnlessPlain) {
  // The facilitation page is served cross-origin isolated and carries the SDK key in its markup.
  auto res = call("GET", "/facilitate");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(res.header("Cross-Origin-Embedder-Policy"), "require-corp");
  EXPECT_NE(res.body.find("data-sdk-key=\"sdk-key\""), std::string::npos);
  // plain=1 drops the isolation headers.
  res = call("GET", "/facilitate", {{"plain", "1"}});
  EXPECT_EQ(res.header("Cross-Origin-Opener-Policy"), "");
  cookie.clear();  // nobody can sign in to this test copy yet: a visitor is shown the welcome page
  // Without a session the visitor is redirected to /welcome.
  EXPECT_EQ(call("GET", "/facilitate").header("Location"), "/welcome");
}

}  // namespace
