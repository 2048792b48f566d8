#include "web/setup_flow.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "user_store.h"
#include "web/app.h"
#include "zoom_fixture.h"

using testing_support::slurp;
using testing_support::TempDir;
using testing_support::write_script;
using testing_support::ZoomProject;

namespace {

// A user-mode project whose machine has cron (fake crontab and pgrep first on PATH, a private
// HOME) and no user systemd instance.
class SetupFlow : public ZoomProject {
 protected:
  TempDir home, bin;
  std::unique_ptr<web::App> app;
  std::string cookie;

  void SetUp() override {
    ZoomProject::SetUp();
    std::string tab = (bin / "crontab.txt").string();
    write_script(bin.path(), "crontab",
                 "if [ \"$1\" = -l ]; then [ -e '" + tab + "' ] && exec cat '" + tab + "'; exit 1; fi\n"
                 "cat > '" + tab + "'");
    write_script(bin.path(), "pgrep", "exit 0");
    write_script(bin.path(), "systemctl", "exit 1");
    set("HOME", home.path().string());
    set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    app = web::create_app();
    app->router().get("/test/signin", [](web::Request& req, web::Response& res) {
      web::sign_in(req, web::User{"ann@example.com", "Ann", "", std::nullopt});
      res.json({{"ok", true}});
    });
    std::string set_cookie = call("GET", "/test/signin").header("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }

  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    web::Response res;
    app->handle(req, res);
    return res;
  }
  std::string crontab() const { return slurp(bin / "crontab.txt"); }
};

TEST_F(SetupFlow, StepsFollowTheActualStateAndTheScheduleIsOptional) {
  const std::string ann = "ann@example.com";
  Json state = Json::parse(call("GET", "/api/setup/state").body);
  EXPECT_EQ(state["current"], "zoom");
  EXPECT_EQ(state["complete"], false);
  ASSERT_EQ(state["steps"].size(), 4u);
  EXPECT_EQ(state["steps"][3], (Json{{"id", "schedule"}, {"title", "Daily run"},
                                     {"blurb", "When to check for new recordings."}, {"done", false},
                                     {"optional", true}}));

  // A name alone does not move the person past Zoom.
  user_store::update_settings(ann, Json{{"my_name", "Ann"}});
  EXPECT_EQ(web::setup_flow::current_step(ann), "zoom");
  user_store::save_grant(ann, Json{{"access_token", "a"}, {"refresh_token", "r"}}, Json::object());
  EXPECT_EQ(web::setup_flow::current_step(ann), "folder");
  user_store::update_settings(ann, Json{{"drive_folder_id", "folder-id-123"}});
  EXPECT_EQ(web::setup_flow::current_step(ann), "schedule");
  EXPECT_TRUE(web::setup_flow::is_complete(ann));

  EXPECT_EQ(Json::parse(call("POST", "/api/setup/schedule", R"({"enabled": true, "time": " 07:30 "})").body),
            (Json{{"ok", true}, {"error", nullptr}}));
  EXPECT_NE(crontab().find("30 7 * * * cd "), std::string::npos);
  EXPECT_EQ(web::setup_flow::current_step(ann), std::nullopt);
  state = Json::parse(call("GET", "/api/setup/state").body);
  EXPECT_TRUE(state["current"].is_null());
  EXPECT_EQ(state["complete"], true);

  // A grant that goes away puts Zoom back first.
  user_store::disconnect(ann);
  EXPECT_EQ(web::setup_flow::current_step(ann), "zoom");
}

TEST_F(SetupFlow, DeploymentValuesCountForEveryone) {
  set("GOOGLE_DRIVE_FOLDER_ID", "shared-root");
  set("MY_NAME", "Team");
  config::load();
  Json steps = web::setup_flow::step_states("anyone@example.com");
  EXPECT_EQ(steps[1]["done"], true);
  EXPECT_EQ(steps[2]["done"], true);
  EXPECT_EQ(steps[0]["done"], false);
}

TEST_F(SetupFlow, ScheduleRouteRemovesUnlessEnabledAndRefusesBadTimes) {
  call("POST", "/api/setup/schedule", R"({"enabled": true, "time": "06:15"})");
  ASSERT_NE(crontab().find("# tessary-daily"), std::string::npos);
  // No "enabled": removed, even with a valid time.
  EXPECT_EQ(Json::parse(call("POST", "/api/setup/schedule", R"({"time": "08:00"})").body),
            (Json{{"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(crontab().find("# tessary-daily"), std::string::npos);
  for (const char* body : {R"({"enabled": true, "time": "8:00"})", R"({"enabled": "on", "time": "24:00"})",
                           R"({"enabled": 1})"}) {
    EXPECT_EQ(Json::parse(call("POST", "/api/setup/schedule", body).body),
              (Json{{"ok", false}, {"error", "Time must be HH:MM (24h)"}}))
        << body;
  }
  EXPECT_EQ(crontab().find("# tessary-daily"), std::string::npos);
  cookie.clear();
  EXPECT_EQ(call("POST", "/api/setup/schedule", R"({"enabled": true, "time": "06:15"})").header("Location"), "/login");
}

}  // namespace
