#include "web/drive_folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "google_auth.h"
#include "processed_state.h"
#include "support.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const std::string ADA = "ada@example.com";

// A user-mode person with a Google grant and a meetings folder on the fake Drive, signed in to
// an in-process App.
class DriveFolders : public ::testing::Test {
 protected:
  TempDir project;
  fakes::FakeGoogle google;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  std::string cookie, root;

  void SetUp() override {
    for (const char* k : {"USER_STORE_FILE", "ZOOM_TOKEN_KEY_FILE", "ZOOM_TOKEN_ENCRYPTION_KEY", "GOOGLE_DRIVE_FOLDER_ID",
                          "MASTER_SHEET_ID", "STATE_DIR", "GOOGLE_PICKER_API_KEY", "GOOGLE_CLOUD_PROJECT_NUMBER",
                          "OAUTH_CREDENTIALS_FILE", "TRUST_PROXY_AUTH", "BASE_PATH"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    for (const auto& [k, v] : google.user_mode_env(project.path())) set(k, v);
    set("SESSION_SECRET_KEY", "test-secret");
    config::load();
    google.write_user_grant(project.path());
    root = google.drive.add_folder("Zoom Recordings");
    user_store::update_settings(ADA, Json{{"drive_folder_id", root}, {"master_sheet_id", "log-1"}});
    start();
  }
  void TearDown() override {
    app.reset();
    while (!envs.empty()) envs.pop_back();
    config::load();
    google_auth::_clear_token_cache();
  }
  void set(const std::string& key, const std::string& value) { envs.push_back(std::make_unique<ScopedEnv>(key, value)); }
  void start() {
    config::load();
    app = testing_support::test_app();
    cookie = testing_support::sign_in(*app, ADA, "Ada");
  }
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return testing_support::handle(*app, std::move(req), cookie);
  }
  // (status, answer) of a JSON route.
  std::pair<int, Json> json(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto res = call(method, path, body.is_null() ? "" : body.dump());
    return {res.status, Json::parse(res.body)};
  }
  static std::pair<int, Json> refusal(int status, const std::string& error) {
    return {status, Json{{"ok", false}, {"error", error}}};
  }
  std::string category(const std::string& name, const std::string& keywords, const std::string& of = "") {
    return google.drive.add_folder(name, {root}, {{"ty_category_of", of.empty() ? root : of}, {"ty_keywords", keywords}});
  }
};

TEST_F(DriveFolders, GuardsRefuseOtherModesAndMissingGrantsButTheFolderStillAnswers) {
  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"POST", "/api/drive/use-folder"},          {"GET", "/api/drive/categories"},
      {"POST", "/api/drive/categories"},          {"POST", "/api/drive/categories/x"},
      {"DELETE", "/api/drive/categories/x"},      {"POST", "/api/meetings/x/move"}};
  size_t items = google.drive.files().size();
  // No stored grant.
  fs::remove(project / "oauth_token.json");
  for (const auto& [m, p] : guarded) EXPECT_EQ(json(m, p, Json::object()), refusal(400, "Authorise Google first.")) << p;
  EXPECT_EQ(json("GET", "/api/drive/folder"), (std::pair<int, Json>{200, {{"ok", true}, {"folder_id", root}, {"name", ""}}}));

  // Service-account mode: the deployment's folder, looked up with the service account.
  project.write("sa.json", google.auth.service_account_key_json());
  set("ZOOM_APP_MODE", "s2s");
  set("GOOGLE_SERVICE_ACCOUNT_FILE", (project / "sa.json").string());
  set("GOOGLE_DRIVE_FOLDER_ID", root);
  start();
  for (const auto& [m, p] : guarded) {
    EXPECT_EQ(json(m, p, Json::object()), refusal(400, web::FOLDERS_ADMIN_ONLY)) << p;
  }
  EXPECT_EQ(json("GET", "/api/drive/picker-config"), (std::pair<int, Json>{200, {{"ok", true}, {"available", false}}}));
  EXPECT_EQ(json("GET", "/api/drive/folder"),
            (std::pair<int, Json>{200, {{"ok", true}, {"folder_id", root}, {"name", "Zoom Recordings"}, {"missing", false},
                                        {"url", "https://drive.google.com/drive/folders/" + root}}}));
  set("GOOGLE_PICKER_API_KEY", "picker-key");
  set("GOOGLE_CLOUD_PROJECT_NUMBER", "1044");
  start();
  EXPECT_EQ(json("GET", "/api/drive/picker-config"), refusal(400, web::FOLDERS_ADMIN_ONLY));
  EXPECT_EQ(google.drive.files().size(), items);  // nothing was made
}

TEST_F(DriveFolders, PickerConfigCarriesThePersonsOwnToken) {
  EXPECT_EQ(json("GET", "/api/drive/picker-config").second, (Json{{"ok", true}, {"available", false}}));
  set("GOOGLE_PICKER_API_KEY", "picker-key");
  set("GOOGLE_CLOUD_PROJECT_NUMBER", "1044");
  start();
  auto [status, answer] = json("GET", "/api/drive/picker-config");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["apiKey"], "picker-key");
  EXPECT_EQ(answer["appId"], "1044");
  EXPECT_EQ(answer["token"], base::read_json_tolerant(project / "oauth_token.json")["token"]);
}

TEST_F(DriveFolders, UsingAFolderClearsTheLogPointerAndLedgerOnlyWhenTheRootChanges) {
  processed_state::mark_done("meeting-1", processed_state::NAMED);
  EXPECT_EQ(json("POST", "/api/drive/use-folder", {{"folder_id", "  "}}), refusal(400, "No folder chosen."));
  std::string file = google.drive.add_file("notes.txt", {root}, "x");
  for (const std::string& bad : {std::string("no-such-folder"), file}) {
    EXPECT_EQ(json("POST", "/api/drive/use-folder", {{"folder_id", bad}}),
              refusal(400, "That folder can't be opened — choose it again in the picker."));
  }
  // Something that is no folder id or address is refused naming the field, before asking Drive.
  auto [status, answer] = json("POST", "/api/drive/use-folder", {{"folder_id", "my meetings"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["field"], "folder_id");
  EXPECT_NE(answer.value("error", "").find("Drive folder"), std::string::npos) << answer;
  // The same folder again, pasted as its address: nothing else changes.
  EXPECT_EQ(json("POST", "/api/drive/use-folder",
                 {{"folder_id", " https://drive.google.com/drive/folders/" + root + "?usp=sharing "}}).second,
            (Json{{"ok", true}, {"folder_id", root}, {"name", "Zoom Recordings"}, {"account", ADA}}));
  EXPECT_EQ(user_store::effective_settings(ADA)["master_sheet_id"], "log-1");
  EXPECT_TRUE(processed_state::is_done("meeting-1", processed_state::NAMED));

  std::string other = google.drive.add_folder("Old meetings");
  EXPECT_EQ(json("POST", "/api/drive/use-folder", {{"folder_id", other}}).second["name"], "Old meetings");
  Json eff = user_store::effective_settings(ADA);
  EXPECT_EQ(eff["drive_folder_id"], other);
  EXPECT_EQ(eff["master_sheet_id"], "");
  EXPECT_FALSE(processed_state::is_done("meeting-1", processed_state::NAMED));

  google.drive.remove(other);
  EXPECT_EQ(json("GET", "/api/drive/folder").second,
            (Json{{"ok", true}, {"folder_id", other}, {"name", ""}, {"missing", true},
                  {"url", "https://drive.google.com/drive/folders/" + other}}));
}

TEST_F(DriveFolders, CategoriesAreAddedChangedAndDroppedWithinTheKeywordLimit) {
  std::string existing = google.drive.add_folder("Finance", {root});
  std::string elsewhere = google.drive.add_folder("Board papers");
  size_t items = google.drive.files().size();

  std::string k100 = std::string(49, 'a') + "," + std::string(50, 'b');  // 100 bytes
  std::string k101;
  for (int i = 0; i < 49; ++i) k101 += "é";  // 98 bytes in 49 letters
  k101 += " , xy";                           // stored "éé…,xy": 101 bytes
  EXPECT_EQ(json("POST", "/api/drive/categories", {{"name", "Ops"}, {"keywords", k101}}),
            refusal(400, "Keywords are limited to 100 characters."));
  EXPECT_EQ(json("POST", "/api/drive/categories", {{"name", " "}, {"keywords", "a"}}),
            refusal(400, "Give the category a name, or choose a folder."));
  EXPECT_EQ(json("POST", "/api/drive/categories", {{"folder_id", root}}), refusal(400, "That is the meetings folder itself."));
  EXPECT_EQ(json("POST", "/api/drive/categories", {{"folder_id", "gone"}}),
            refusal(400, "That folder can't be opened — choose it again in the picker."));
  EXPECT_EQ(google.drive.files().size(), items);  // refusals made and tagged nothing

  // A name that already names a subfolder tags that subfolder.
  auto [status, added] = json("POST", "/api/drive/categories", {{"name", "Finance"}, {"keywords", k100}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(added["folder_id"], existing);
  EXPECT_EQ(google.drive.files().size(), items);
  // A picked folder elsewhere qualifies; a name sent with it is ignored.
  added = json("POST", "/api/drive/categories", {{"name", "Ignored"}, {"folder_id", elsewhere}, {"keywords", " board , ,agm"}}).second;
  EXPECT_EQ(added["categories"], (Json{{{"id", elsewhere}, {"name", "Board papers"}, {"keywords", {"board", "agm"}}},
                                      {{"id", existing}, {"name", "Finance"}, {"keywords", {std::string(49, 'a'), std::string(50, 'b')}}}}));

  EXPECT_EQ(json("POST", "/api/drive/categories/" + existing, {{"keywords", k101}}),
            refusal(400, "Keywords are limited to 100 characters."));
  EXPECT_EQ(json("POST", "/api/drive/categories/" + existing, {{"keywords", "money"}}).second, (Json{{"ok", true}}));
  EXPECT_EQ(google.drive.file(existing)->appProperties.at("ty_keywords"), "money");

  std::string foreign = category("Theirs", "x", "another-root");
  EXPECT_EQ(json("POST", "/api/drive/categories/" + foreign, {{"keywords", "y"}}),
            refusal(404, "Not one of your category folders."));
  EXPECT_EQ(json("DELETE", "/api/drive/categories/" + foreign), refusal(404, "Not one of your category folders."));
  EXPECT_EQ(json("DELETE", "/api/drive/categories/" + existing).second, (Json{{"ok", true}}));
  EXPECT_TRUE(google.drive.file(existing)->appProperties.empty());
  EXPECT_EQ(json("GET", "/api/drive/categories").second["categories"].size(), 1u);
}

TEST_F(DriveFolders, MeetingsMoveOnlyBetweenTheRootAndItsCategories) {
  std::string cat = category("Finance", "budget");
  std::string meeting = google.drive.add_folder("2026-03-10 0930 Budget", {root});
  std::string elsewhere = google.drive.add_folder("Elsewhere");
  auto move = [&](const std::string& id, const std::string& target) {
    return json("POST", "/api/meetings/" + id + "/move", {{"target_id", target}});
  };
  EXPECT_EQ(move(meeting, ""), refusal(400, "Choose where to move it."));
  EXPECT_EQ(move(meeting, elsewhere), refusal(400, "Meetings can only move between the meetings folder and its categories."));
  EXPECT_EQ(move(cat, root), refusal(404, "Not one of your meetings."));
  EXPECT_EQ(move(elsewhere, root), refusal(404, "Not one of your meetings."));

  google.cloud.clear_requests();
  EXPECT_EQ(move(meeting, root).second, (Json{{"ok", true}, {"moved_to", "the meetings folder"}}));
  EXPECT_EQ(google.cloud.count("www.googleapis.com", "/drive/v3/files/" + meeting, "PATCH"), 0u);  // already there

  EXPECT_EQ(move(meeting, cat).second, (Json{{"ok", true}, {"moved_to", "Finance"}}));
  EXPECT_EQ(google.drive.file(meeting)->parents, std::vector<std::string>{cat});
  EXPECT_EQ(move(meeting, root).second["moved_to"], "the meetings folder");
  EXPECT_EQ(google.drive.file(meeting)->parents, std::vector<std::string>{root});
}

}  // namespace
