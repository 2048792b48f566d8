#include "web/setup_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fernet.h"
#include "base/http.h"
#include "base/text.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "google_auth.h"
#include "processed_state.h"
#include "user_store.h"
#include "web/app.h"
#include "zoom_fixture.h"

namespace fs = std::filesystem;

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
    SKIP_WITHOUT_POSIX_SHELL();  // the machine's cron is played by shell scripts
    ZoomProject::SetUp();
    testing_support::install_fake_cron(bin.path());
    set("HOME", home.path().string());
    set("PATH", testing_support::path_with(bin.path()));
    app = testing_support::test_app();
    cookie = testing_support::sign_in(*app);
  }

  web::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const web::Pairs& query = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.query = query;
    return testing_support::handle(*app, std::move(req), cookie);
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
              (Json{{"ok", false}, {"error", "Time must be HH:MM (24h)"}, {"field", "time"}}))
        << body;
  }
  EXPECT_EQ(crontab().find("# tessary-daily"), std::string::npos);
  cookie.clear();
  EXPECT_EQ(call("POST", "/api/setup/schedule", R"({"enabled": true, "time": "06:15"})").header("Location"), "/login");
}

TEST_F(SetupFlow, EveryValueIsCheckedBeforeAnythingIsSaved) {
  struct Case {
    const char* field;
    const char* label;  // how the message names the field
    std::vector<Json> good, bad;
  } cases[] = {
      {"days_to_look_back", "Days to look back", {"14", 30, " 7 ", ""}, {"lots", "0", "-3", "1.5", "99999", true}},
      {"min_duration_minutes", "Shortest meeting", {"0", "5", 10}, {"five", "-1", "2000", "3.5"}},
      {"media_cache_gb", "Local recording cache", {"5", "2.5", "0", 8}, {"5GB", "-1", "lots", "1e9"}},
      {"drive_folder_id", "Drive folder",
       {"1AbCdEfGhIjKlM", "https://drive.google.com/drive/folders/1AbCdEfGhIjKlM?usp=sharing"},
       {"my folder", "short", "https://example.com/nothing-here"}},
      {"master_sheet_id", "Master log spreadsheet",
       {"1SheetIdAbcdef", "https://docs.google.com/spreadsheets/d/1SheetIdAbcdef/edit#gid=0"}, {"sheet 1", "abc"}},
      {"anthropic_api_key", "Anthropic API key", {"sk-ant-api03-abcdefgh_12-XY"}, {"hello", "sk-ant-", "sk-ant-abc def ghi"}},
      {"my_name", "Your name", {"Ann Example"}, {"Ann\nExample", std::string(201, 'a')}},
      {"meeting_types", "Meeting types", {"board, standup"}, {"board\nstandup"}},
  };
  const std::string who = "ann@example.com";
  for (const auto& c : cases) {
    for (const auto& v : c.good) {
      auto res = call("POST", "/api/settings", Json{{c.field, v}}.dump());
      EXPECT_EQ(res.status, 200) << c.field << " " << v << ": " << res.body;
    }
    for (const auto& v : c.bad) {
      Json before = user_store::effective_settings(who);
      // A good value beside the bad one is not saved either.
      auto res = call("POST", "/api/settings", Json{{"split_keywords", "Changed"}, {c.field, v}}.dump());
      EXPECT_EQ(res.status, 400) << c.field << " " << v;
      Json answer = Json::parse(res.body);
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["field"], c.field) << v;
      EXPECT_NE(answer.value("error", "").find(c.label), std::string::npos) << answer;
      EXPECT_EQ(user_store::effective_settings(who), before) << c.field << " " << v;
    }
  }
}

TEST_F(SetupFlow, SavingSettingsClearsTheLedgerOnlyWhenSplitOrFolderChange) {
  auto res = call("POST", "/api/settings", R"({"colour": "blue"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", false}, {"error", "Nothing to save"}}));
  EXPECT_EQ(call("POST", "/api/settings", "not json").status, 400);

  res = call("POST", "/api/settings",
             R"({"split_keywords": "Workshop, Review", "colour": "ignored", "anthropic_api_key": "sk-ant-api03-k1", "my_name": null})");
  ASSERT_EQ(res.status, 200) << res.body;
  Json saved = Json::parse(res.body);
  EXPECT_EQ(saved["settings"]["split_keywords"], "Workshop, Review");
  EXPECT_EQ(saved["settings"]["anthropic_api_key_set"], true);
  EXPECT_FALSE(saved["settings"].contains("anthropic_api_key"));

  processed_state::mark_done("folder-a", processed_state::NAMED);
  call("POST", "/api/settings", R"({"split_keywords": "Workshop, Review", "my_name": "Ann"})");
  EXPECT_TRUE(processed_state::is_done("folder-a", processed_state::NAMED)) << "same keywords cleared the ledger";
  call("POST", "/api/settings", R"({"split_keywords": "Workshop"})");
  EXPECT_FALSE(processed_state::is_done("folder-a", processed_state::NAMED));
  processed_state::mark_done("folder-a", processed_state::NAMED);
  call("POST", "/api/settings", R"({"drive_folder_id": "https://drive.google.com/drive/folders/1NewRootFolder"})");
  EXPECT_FALSE(processed_state::is_done("folder-a", processed_state::NAMED));
  EXPECT_EQ(user_store::effective_settings("ann@example.com")["drive_folder_id"], "1NewRootFolder");
}

TEST_F(SetupFlow, SetupAndSettingsPagesShowTheStateWithoutSecrets) {
  auto page = call("GET", "/setup");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Setup cannot go on."), std::string::npos);  // no Google grant yet
  EXPECT_EQ(page.body.find("Connect Zoom"), std::string::npos);

  project.write("oauth_token.json",
                Json{{"token", "t"}, {"refresh_token", "r"}, {"token_uri", "https://oauth2.googleapis.com/token"},
                     {"client_id", "c"}, {"client_secret", "s"},
                     {"scopes", {"openid", "https://www.googleapis.com/auth/drive.file"}}}
                    .dump());
  page = call("GET", "/setup", "", {{"zoom_error", "access_denied"}});
  EXPECT_EQ(page.body.find("Setup cannot go on."), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/zoom/connect\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"step-zoom\" aria-current=\"step\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("(access_denied)"), std::string::npos);
  // Scopes in plain words, the scope itself on hover.
  EXPECT_NE(page.body.find("<li title=\"cloud_recording:read:list_user_recordings\">list and download your cloud "
                           "recordings</li>"),
            std::string::npos);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");

  user_store::save_grant("ann@example.com", Json{{"access_token", "a"}, {"refresh_token", "r"}},
                         Json{{"display_name", "Ann <Zoom>"}, {"email", "ann@zoom.example"}});
  user_store::update_settings("ann@example.com", Json{{"anthropic_api_key", "sk-secret-key"},
                                                      {"drive_folder_id", "folder-id-123"}});
  page = call("GET", "/setup");
  EXPECT_NE(page.body.find("id=\"step-schedule\" aria-current=\"step\""), std::string::npos);
  EXPECT_NE(page.body.find("Connected as <strong>Ann &lt;Zoom&gt;</strong>"), std::string::npos);
  // The folder links to Drive; the page puts its name in place of the id when Drive tells it.
  EXPECT_NE(page.body.find("href=\"https://drive.google.com/drive/folders/folder-id-123\" target=\"_blank\" "
                           "rel=\"noopener\">folder-id-123</a>"),
            std::string::npos);

  page = call("GET", "/settings", "", {{"zoom_connected", "1"}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Zoom is connected."), std::string::npos);
  EXPECT_NE(page.body.find("value=\"Ann &lt;Zoom&gt;\""), std::string::npos);
  EXPECT_NE(page.body.find("one is saved"), std::string::npos);
  EXPECT_EQ(page.body.find("sk-secret-key"), std::string::npos);
  EXPECT_NE(page.body.find("Remove my data"), std::string::npos);
  cookie.clear();
  EXPECT_EQ(call("GET", "/settings").header("Location"), "/login");
}

// Given a stored Zoom grant whose tokens were made under a key this copy no longer has, then
// settings and setup say it cannot be read and offer to connect again, as the live view does.
TEST_F(SetupFlow, AGrantThatCannotBeDecryptedIsShownAsNotConnected) {
  const std::string ann = "ann@example.com";
  project.write("oauth_token.json",
                Json{{"token", "t"}, {"refresh_token", "r"}, {"token_uri", "https://oauth2.googleapis.com/token"},
                     {"client_id", "c"}, {"client_secret", "s"},
                     {"scopes", {"openid", "https://www.googleapis.com/auth/drive.file"}}}
                    .dump());
  user_store::save_grant(ann, Json{{"access_token", "a"}, {"refresh_token", "r"}},
                         Json{{"display_name", "Ann Zoom"}, {"email", "ann@zoom.example"}});
  user_store::update_settings(ann, Json{{"drive_folder_id", "folder-id-123"}, {"my_name", "Ann"}});
  EXPECT_EQ(web::setup_flow::current_step(ann), "schedule");
  base::Fernet other(base::Fernet::generate_key());
  Json store = user_store::_load();
  store["users"][ann]["zoom"]["access_token"] = other.encrypt("zat");
  store["users"][ann]["zoom"]["refresh_token"] = other.encrypt("zrt");
  user_store::_save(store);

  EXPECT_EQ(web::setup_flow::current_step(ann), "zoom");
  EXPECT_FALSE(web::setup_flow::is_complete(ann));
  Json status = user_store::public_status(ann);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["unreadable"], true);
  EXPECT_EQ(status["zoom_email"], "");
  for (const char* path : {"/settings", "/setup"}) {
    std::string page = call("GET", path).body;
    EXPECT_EQ(page.find("Connected as"), std::string::npos) << path;
    EXPECT_NE(page.find("The stored Zoom connection cannot be read — reconnect."), std::string::npos) << path;
  }
  EXPECT_NE(call("GET", "/settings").body.find("href=\"/zoom/connect\""), std::string::npos);
  EXPECT_TRUE(user_store::is_connected(ann));  // kept: the old key may come back
}

TEST_F(SetupFlow, TheRootFolderIsFoundOrCreatedOnceAndReplacesAnOldFolderAndItsLog) {
  fakes::FakeDrive drive(cloud);
  EXPECT_EQ(Json::parse(call("GET", "/api/drive/root-folder").body),
            (Json{{"ok", true}, {"found", false}, {"folder_id", ""}}));  // not authorised: none found
  auto res = call("POST", "/api/drive/create-folder");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body)["error"], "Authorise Google first.");

  project.write("oauth_token.json",
                Json{{"token", "ya29.granted"}, {"expiry", "2099-01-01T00:00:00Z"}, {"refresh_token", "r"},
                     {"token_uri", "https://oauth2.googleapis.com/token"}, {"client_id", "c"}, {"client_secret", "s"},
                     {"scopes", {"openid", "https://www.googleapis.com/auth/drive.file"}}}
                    .dump());
  std::string existing = drive.add_folder("Zoom Recordings");
  EXPECT_EQ(Json::parse(call("GET", "/api/drive/root-folder").body),
            (Json{{"ok", true}, {"found", true}, {"folder_id", existing}}));

  user_store::update_settings("ann@example.com", Json{{"drive_folder_id", "old-folder-id"}, {"master_sheet_id", "old-log"}});
  size_t folders_before = drive.files().size();
  res = call("POST", "/api/drive/create-folder");
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = Json::parse(res.body);
  EXPECT_EQ(answer["folder_id"], existing);
  EXPECT_EQ(drive.files().size(), folders_before);  // reused, nothing created
  Json settings = user_store::get_user("ann@example.com")["settings"];
  EXPECT_EQ(settings["drive_folder_id"], existing);
  EXPECT_EQ(settings["master_sheet_id"], "");

  // The same folder again keeps the log.
  user_store::update_settings("ann@example.com", Json{{"master_sheet_id", "kept-log"}});
  call("POST", "/api/drive/create-folder");
  EXPECT_EQ(user_store::get_user("ann@example.com")["settings"]["master_sheet_id"], "kept-log");
}

TEST_F(SetupFlow, BlockedReasonsInTheirOrder) {
  EXPECT_EQ(web::setup_flow::blocked_reason(),
            "Your Google sign-in did not include Drive, Sheets and Tasks. Sign out and back in to grant them.");
  // A grant without the Drive file scope is no better.
  auto write_grant = [&](const std::string& scopes) {
    project.write("oauth_token.json",
                  Json{{"token", "t"}, {"refresh_token", "r"}, {"token_uri", "https://oauth2.googleapis.com/token"},
                       {"client_id", "c"}, {"client_secret", "s"}, {"scopes", base::split(scopes, ' ')}}
                      .dump());
  };
  write_grant("openid");
  EXPECT_EQ(web::setup_flow::blocked_reason(),
            "Your Google sign-in did not include Drive, Sheets and Tasks. Sign out and back in to grant them.");
  write_grant("openid https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(web::setup_flow::blocked_reason(), std::nullopt);
  set("ZOOM_PUBLIC_CLIENT_ID", "");
  config::load();
  EXPECT_EQ(web::setup_flow::blocked_reason(),
            "ZOOM_PUBLIC_CLIENT_ID is not set in .env, so this copy cannot connect to Zoom. Enter your Zoom app's "
            "client id on the welcome page.");
  set("ZOOM_APP_MODE", "s2s");
  config::load();
  EXPECT_EQ(web::setup_flow::blocked_reason(),
            "This copy is set up to read one fixed Zoom account rather than yours, so there is nothing to set up "
            "here.");
}

TEST_F(SetupFlow, GoogleConsentFromTheSettingsPageAndForgetting) {
  fakes::FakeGoogleAuth google(cloud);
  auto res = call("POST", "/api/google/authorise", R"({"include_tasks": true})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body)["error"],
            "The Google client file is missing: " + (project / "oauth_credentials.json").string() +
                " (OAUTH_CREDENTIALS_FILE). Add your \"Desktop app\" OAuth client there, or upload it on the welcome "
                "page.");

  project.write("oauth_credentials.json", google.desktop_client_json());
  write_script(bin.path(), "xdg-open", "printf '%s\\n' \"$1\" >> '" + (bin / "opened").string() + "'");
  // The consent starts on its own thread and the request answers at once; a second one is told
  // that a sign-in is already open.
  res = call("POST", "/api/google/authorise", R"({"include_tasks": true})");
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", true}, {"pending", true}}));
  res = call("POST", "/api/google/authorise", "{}");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", false}, {"error", google_auth::CONSENT_OPEN_MESSAGE}}));
  EXPECT_EQ(Json::parse(call("GET", "/api/google/authorise").body)["running"], true);
  std::string url;
  for (int i = 0; i < 500 && url.empty(); ++i) {
    url = base::trim(slurp(bin / "opened"));
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(url.empty());
  testing_support::browser_get(url);  // the person consents in the browser
  Json state;
  for (int i = 0; i < 500; ++i) {
    state = Json::parse(call("GET", "/api/google/authorise").body);
    if (!state["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, (Json{{"running", false}, {"result", "ok"}, {"failure", ""}, {"ok", true}, {"tasks_enabled", true}}));
  EXPECT_NE(url.find("auth%2Ftasks"), std::string::npos) << url;
  EXPECT_TRUE(google_auth::has_all_scopes());

  // A consent nobody finishes ends when the server stops, with the reason.
  fs::remove(bin / "opened");
  EXPECT_EQ(Json::parse(call("POST", "/api/google/authorise", "{}").body)["ok"], true);
  for (int i = 0; i < 500 && !fs::exists(bin / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  google_auth::stop_consent();
  state = Json::parse(call("GET", "/api/google/authorise").body);
  EXPECT_EQ(state["result"], "error");
  EXPECT_NE(state["failure"].get<std::string>().find("shutting down"), std::string::npos);

  EXPECT_EQ(Json::parse(call("POST", "/api/google/forget").body), (Json{{"ok", true}}));
  EXPECT_FALSE(google_auth::is_authorised());
}

}  // namespace
