#include "web/welcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_google_auth.h"
#include "google_auth.h"
#include "support.h"
#include "web/app.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

TEST(Dotenv, RewritesOneLineAndKeepsTheRest) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text, key, value, expected;
  } cases[] = {
      {"", "ZOOM_APP_MODE", "local", "ZOOM_APP_MODE=local\n"},
      // Comments, other lines, their quoting and the blank line stay; the key's own comment goes.
      {"# Tessary\n\nZOOM_APP_MODE=s2s  # shared\nOTHER='x y'\n", "ZOOM_APP_MODE", "local",
       "# Tessary\n\nZOOM_APP_MODE=local\nOTHER='x y'\n"},
      {"  export ZOOM_APP_MODE = s2s\n", "ZOOM_APP_MODE", "local", "  export ZOOM_APP_MODE=local\n"},
      // Windows editors: the byte-order mark and CRLF line ends stay, and an added line follows them.
      {bom + "A=1\r\nB=2", "C", "3", bom + "A=1\r\nB=2\r\nC=3\r\n"},
      {bom + "ZOOM_APP_MODE=s2s\r\nB=2\r\n", "ZOOM_APP_MODE", "local", bom + "ZOOM_APP_MODE=local\r\nB=2\r\n"},
      {bom, "K", "v", bom + "K=v\n"},
      // Only the first assignment counts when loading, so only it changes.
      {"K=1\nK=2\n", "K", "9", "K=9\nK=2\n"},
      {"#K=1\nKEY2=1\n", "K", "9", "#K=1\nKEY2=1\nK=9\n"},
      // Values the reader would misread are quoted and escaped.
      {"", "K", "a b \"c\" \\ #x", "K=\"a b \\\"c\\\" \\\\ #x\"\n"},
      {"", "K", "", "K=\n"},
  };
  for (const auto& c : cases) {
    std::string out = config::dotenv_with(c.text, c.key, c.value);
    EXPECT_EQ(out, c.expected) << c.text;
    auto pairs = config::parse_dotenv(out);
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == c.key; });
    ASSERT_NE(it, pairs.end()) << c.text;
    EXPECT_EQ(it->second, c.value) << "read back from: " << out;
  }
}

TEST(Dotenv, WritesTheFileWholeAndNeverOverAnUnreadableOne) {
  TempDir project;
  ScopedEnv dir("TESSARY_PROJECT_DIR", project.path().string());
  fs::path env = project / ".env";
  config::set_dotenv_value("ZOOM_APP_MODE", "local");
  EXPECT_EQ(slurp(env), "ZOOM_APP_MODE=local\n");
  EXPECT_OWNER_ONLY(env);  // a new file may come to hold secrets

  project.write(".env", "# mine\nA=1\n", 0640);
  config::set_dotenv_value("ZOOM_PUBLIC_CLIENT_ID", "AbC123xyz");
  EXPECT_EQ(slurp(env), "# mine\nA=1\nZOOM_PUBLIC_CLIENT_ID=AbC123xyz\n");
  for (const auto& entry : fs::directory_iterator(project.path())) {
    EXPECT_EQ(entry.path().filename(), ".env") << "left behind: " << entry.path();
  }

  // Windows keeps no such mode bits: there they are only a read-only flag.
  if (base::this_platform() == base::Platform::Windows) return;
  EXPECT_EQ(testing_support::file_mode(env), 0640u);
  if (base::user_id() != "0") {  // root reads any file
    fs::permissions(env, fs::perms::none);
    EXPECT_THROW(config::set_dotenv_value("A", "2"), std::runtime_error);
    fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(env), "# mine\nA=1\nZOOM_PUBLIC_CLIENT_ID=AbC123xyz\n");
  }
}

TEST(WelcomeChecks, DesktopClientFileAndZoomClientId) {
  fakes::FakeCloud cloud;
  fakes::FakeGoogleAuth google(cloud);
  EXPECT_EQ(google_auth::desktop_client_problem(google.desktop_client_json()), std::nullopt);
  auto installed = [](const nlohmann::json& fields) { return nlohmann::json{{"installed", fields}}.dump(); };
  const nlohmann::json good{{"client_id", "12-ab.apps.googleusercontent.com"}, {"client_secret", "GOCSPX-x"}};
  struct Case {
    std::string text, says;
  } cases[] = {
      {"not json", "it is not JSON"},
      {"[1]", "it is not JSON"},
      {R"({"type": "service_account", "client_email": "x@y"})", "service-account key"},
      {nlohmann::json{{"web", good}}.dump(), "\"Web application\""},
      {R"({"other": {}})", "no \"installed\" section"},
      {installed({{"client_id", "12-ab"}, {"client_secret", "s"}}), "client_id does not look like"},
      {installed({{"client_id", "12-ab.apps.googleusercontent.com"}}), "no client_secret"},
      {installed({{"client_id", "12-ab.apps.googleusercontent.com"}, {"client_secret", "s"}, {"token_uri", "http://x"}}),
       "token_uri is not a Google https address"},
      {installed({{"client_id", "12-ab.apps.googleusercontent.com"}, {"client_secret", "s"},
                  {"token_uri", "https://collector.example/token"}}),
       "token_uri is not a Google https address"},
      {installed({{"client_id", "12-ab.apps.googleusercontent.com"}, {"client_secret", "s"},
                  {"auth_uri", "https://accounts.google.com.evil.example/o/oauth2/auth"}}),
       "auth_uri is not a Google https address"},
  };
  for (const auto& c : cases) {
    auto problem = google_auth::desktop_client_problem(c.text);
    ASSERT_TRUE(problem) << c.text;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
  }
  EXPECT_EQ(google_auth::desktop_client_problem(installed(good)), std::nullopt);

  for (const char* ok : {"AbCdEfGhIjKlMnOpQrSt", "abc_DEF-123"}) {
    EXPECT_EQ(web::welcome::zoom_client_id_problem(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"", "short", "has space inside", "12-ab.apps.googleusercontent.com", "id\n2345678"}) {
    EXPECT_TRUE(web::welcome::zoom_client_id_problem(bad)) << bad;
  }
}

// A fresh project with nothing configured, and the web application serving it.
class Welcome : public ::testing::Test {
 protected:
  TempDir project;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  int restarts = 0;
  std::string cookie;

  void SetUp() override {
    set("TESSARY_PROJECT_DIR", project.path().string());
    // Unset here, so that whatever loading takes from the project's .env goes again afterwards.
    for (const char* k : {"ZOOM_APP_MODE", "ZOOM_PUBLIC_CLIENT_ID", "OAUTH_CREDENTIALS_FILE", "GOOGLE_OAUTH_CLIENT_ID",
                          "GOOGLE_OAUTH_CLIENT_SECRET", "TRUST_PROXY_AUTH", "GATEWAY_SECRET", "STATE_DIR", "WELCOME_TEST_NOTE",
                          "ROLES_FILE"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    reload();
  }
  void TearDown() override {
    app.reset();
    while (!envs.empty()) envs.pop_back();
    config::load();
  }
  void set(const std::string& key, const std::string& value) {
    envs.push_back(std::make_unique<ScopedEnv>(key, value));
  }
  // What a restart does: settings read afresh, a new application.
  void reload() {
    config::load();
    web::AppCollaborators parts;
    parts.restart_later = [this](double) { ++restarts; };
    app = testing_support::test_app(std::move(parts));
  }
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& peer = "127.0.0.1", web::Pairs headers = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.remote_addr = peer;
    req.headers = std::move(headers);
    return testing_support::handle(*app, std::move(req), cookie);
  }
  web::Response upload(const std::string& text) {
    fs::path part = project / "upload.part";
    project.write("upload.part", text);
    web::Request req;
    req.method = "POST";
    req.path = "/api/welcome/google-client";
    req.remote_addr = "127.0.0.1";
    req.files.push_back(web::UploadedFile{"client_file", "client_secret.json", "application/json", part, text.size()});
    return testing_support::handle(*app, std::move(req), "");
  }
  static std::string error_of(const web::Response& res) { return nlohmann::json::parse(res.body).value("error", ""); }
};

TEST_F(Welcome, OnlyThisComputerWhileUnconfigured) {
  // Every page leads a visitor on this computer to the welcome page.
  for (const char* page : {"/", "/login", "/meetings", "/settings"}) {
    auto res = call("GET", page);
    EXPECT_EQ(res.status, 307) << page;
    EXPECT_EQ(res.header("Location"), "/welcome") << page;
  }
  auto res = call("GET", "/welcome");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Just me, on this computer"), std::string::npos);
  EXPECT_NE(res.body.find("A shared server for a team"), std::string::npos);
  EXPECT_EQ(call("GET", "/welcome", "", "::1").status, 200);

  // Anyone else, or a request a proxy passed on, is refused, and their sign-in page says why.
  struct Case {
    std::string peer;
    web::Pairs headers;
  } refused[] = {{"10.0.0.5", {}}, {"192.168.1.20", {}}, {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}},
                 {"127.0.0.1", {{"Forwarded", "for=203.0.113.9"}}}, {"", {}}};
  for (const auto& c : refused) {
    EXPECT_EQ(call("GET", "/welcome", "", c.peer, c.headers).status, 403) << c.peer;
    EXPECT_EQ(call("POST", "/api/welcome/mode", R"({"mode": "local"})", c.peer, c.headers).status, 403) << c.peer;
    auto login = call("GET", "/login", "", c.peer, c.headers);
    EXPECT_EQ(login.status, 200) << c.peer;
    EXPECT_NE(login.body.find("GOOGLE_OAUTH_CLIENT_ID is not set in .env"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_EQ(restarts, 0);
}

TEST_F(Welcome, OnePersonPathWritesEnvAndClientFileThenCloses) {
  project.write(".env", "# my settings\nWELCOME_TEST_NOTE=1\n");
  EXPECT_EQ(call("POST", "/api/welcome/mode", R"({"mode": "everyone"})").status, 400);
  // The Google client and the Zoom id belong to the one-person way only.
  EXPECT_EQ(upload("{}").status, 409);
  EXPECT_EQ(call("POST", "/api/welcome/zoom", R"({"client_id": "AbCdEfGhIjKlMnOp"})").status, 409);

  auto res = call("POST", "/api/welcome/mode", R"({"mode": "local"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body)["restarting"], true);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(slurp(project / ".env"), "# my settings\nWELCOME_TEST_NOTE=1\nZOOM_APP_MODE=local\n");
  reload();

  // A file that is not a desktop client is refused and nothing is stored.
  res = upload(R"({"web": {"client_id": "1-a.apps.googleusercontent.com", "client_secret": "s"}})");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(error_of(res).find("\"Desktop app\""), std::string::npos);
  EXPECT_FALSE(fs::exists(project / "oauth_credentials.json"));

  fakes::FakeCloud cloud;
  fakes::FakeGoogleAuth google(cloud);
  res = upload(google.desktop_client_json());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(slurp(project / "oauth_credentials.json"), google.desktop_client_json());
  EXPECT_OWNER_ONLY(project / "oauth_credentials.json");
  EXPECT_EQ(restarts, 1);  // the file is looked at when used: no restart needed
  EXPECT_EQ(call("GET", "/").header("Location"), "/welcome");  // the Zoom id is still missing

  res = call("POST", "/api/welcome/zoom", R"({"client_id": "not an id"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(error_of(res).find("App Credentials"), std::string::npos);
  res = call("POST", "/api/welcome/zoom", R"({"client_id": " AbCdEfGhIjKlMnOp "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(slurp(project / ".env"),
            "# my settings\nWELCOME_TEST_NOTE=1\nZOOM_APP_MODE=local\nZOOM_PUBLIC_CLIENT_ID=AbCdEfGhIjKlMnOp\n");
  reload();

  // Configured: sign-in is next, and the welcome page is for the administrator only.
  EXPECT_TRUE(web::welcome::copy_configured());
  EXPECT_EQ(call("GET", "/").header("Location"), "/login");
  EXPECT_EQ(call("GET", "/login").status, 200);
  EXPECT_EQ(call("GET", "/welcome").header("Location"), "/login");
  EXPECT_EQ(call("POST", "/api/welcome/mode", R"({"mode": "s2s"})").status, 403);
  cookie = testing_support::sign_in(*app);
  EXPECT_EQ(call("GET", "/welcome").status, 200);  // in user mode the one person is the administrator
  EXPECT_EQ(call("GET", "/welcome", "", "10.0.0.5").status, 403);
}

TEST_F(Welcome, ProcessEnvironmentWinsAndIsNamed) {
  set("ZOOM_APP_MODE", "s2s");
  reload();
  auto res = call("POST", "/api/welcome/mode", R"({"mode": "local"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(error_of(res),
            "ZOOM_APP_MODE is set to \"s2s\" in the environment Tessary was started with, and that wins over .env. "
            "Remove it there and start Tessary again.");
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_EQ(restarts, 0);
  // The shared-server way is explained with every setting it needs.
  auto page = call("GET", "/welcome");
  for (const char* key : {"GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_SERVICE_ACCOUNT_FILE", "ZOOM_ACCOUNT_ID", "SESSION_SECRET_KEY"}) {
    EXPECT_NE(page.body.find(key), std::string::npos) << key;
  }
}

}  // namespace
