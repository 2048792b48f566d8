#include "web/support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "config.h"
#include "fakes/fake_reports.h"
#include "support.h"
#include "web/app.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// What a report says of the system: copies for macOS and Windows are installed packages.
std::string platform_line() {
  switch (base::this_platform()) {
    case base::Platform::MacOS: return "darwin, packaged";
    case base::Platform::Windows: return "win32, packaged";
    case base::Platform::Linux: break;
  }
  return "linux, built from source";
}

TEST(SupportPreview, LabelsLineUpAndAnEmptyNoteReadsNone) {
  std::string text = web::support::preview_text("  \n ", "LOGS");
  std::string expected = std::string("To            : the app's author (") + web::support::REPORT_CONTACT + ")\n" +
                         "Identifies you: your signed-in Google account (sent as a secure\n"
                         "                token; the server derives the address from it)\n"
                         "App version   : " + config::APP_VERSION + "\n" +
                         "Platform      : " + platform_line() + "\n"
                         "\n"
                         "Note:\n"
                         "(none)\n"
                         "\n"
                         "Logs included:\n" +
                         std::string(70, '=') + "\nLOGS";
  EXPECT_EQ(text, expected);
  EXPECT_NE(web::support::preview_text("  the run stopped \n", "x").find("\nNote:\nthe run stopped\n"), std::string::npos);
  // The demo's report goes to its own stand-in server and names no Google account.
  std::string demo = web::support::preview_text("", "LOGS", true);
  EXPECT_EQ(demo.rfind("To            : the demo's own report server, on this computer\n"
                       "Identifies you: the demo's sample person (nothing leaves this computer)\n"
                       "App version   : ", 0), 0u) << demo;
  EXPECT_EQ(demo.find("Google"), std::string::npos);
}

TEST(SupportRedact, SecretsInLogsBecomeRemoved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: [removed]"},
      {R"({"Authorization": "Bearer abc", "Accept": "json"})", R"({"Authorization": "[removed]", "Accept": "json"})"},
      {"retrying with bearer ya29.A0AfH6SMBxyz", "retrying with bearer [removed]"},
      {R"({"access_token":"ya29.a0Af","expires_in":3599,"refresh_token":"1//0gabc"})",
       R"({"access_token":"[removed]","expires_in":3599,"refresh_token":"[removed]"})"},
      {"GET https://zoom.us/rec/download/x?access_token=eyJhbGc&type=mp4",
       "GET https://zoom.us/rec/download/x?access_token=[removed]&type=mp4"},
      {"share link https://zoom.us/rec/share/abc?pwd=Zm9vYmFy end", "share link https://zoom.us/rec/share/abc?pwd=[removed] end"},
      {"ANTHROPIC_API_KEY=sk-ant-api03-abcdefgh", "ANTHROPIC_API_KEY=[removed]"},
      {"client_secret: 'GOCSPX-zzzz'", "client_secret: '[removed]'"},
      {"headers={'authorization': 'Basic dXNlcjpwYXNz'}", "headers={'authorization': '[removed]'}"},
      {"a key sk-ant-api03-AAAABBBBCCCC in a message", "a key [removed] in a message"},
      {"token eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl here", "token [removed] here"},
      {"key gAAAAABmZXJuZXQtdG9rZW4tdGV4dC0xMjM0NTY3", "key [removed]"},
      {"-----BEGIN PRIVATE KEY-----\nMIIEv\nQ==\n-----END PRIVATE KEY-----!", "[removed]!"},
      {"fetch https://ann:Hunter2pass@proxy.example:8080/x failed", "fetch https://ann:[removed]@proxy.example:8080/x failed"},
      {"next=%2Fcb%3Faccess%5Ftoken%3Dya29-abc%26x%3D1 done", "next=%2Fcb%3Faccess%5Ftoken%3D[removed]%26x%3D1 done"},
      {"refresh failed: token=three word secret\nnext line", "refresh failed: token=[removed]\nnext line"},
      {"GITHUB_TOKEN = ghx tail words", "GITHUB_TOKEN = [removed]"},
      // Ordinary text stays as it is.
      {R"({"output_tokens": 20, "tokens": 5, "user_key": "ann@example.com"})",
       R"({"output_tokens": 20, "tokens": 5, "user_key": "ann@example.com"})"},
      {"[1/3] Weekly sync — Token ring design review", "[1/3] Weekly sync — Token ring design review"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::support::redact(c.in), c.out) << c.in;
  // Known values go wherever they stand; short ones are not taken for secrets.
  EXPECT_EQ(web::support::redact("key plainsecretvalue in abc", {"plainsecretvalue", "abc"}), "key [removed] in abc");
}

// The report routes without sockets, in a temporary project directory, with the report server
// on the fake cloud. People arrive through the suite gateway, which forwards their ID token.
class Support : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  fakes::FakeReportServer server{cloud};
  TempDir project;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  const std::string api_key = "sk-ant-api03-the-real-key-0123456789";

  void SetUp() override {
    set("TESSARY_PROJECT_DIR", project.path().string());
    set("TESSARY_CLOUD_URL", cloud.url());
    set("TRUST_PROXY_AUTH", "1");
    set("GATEWAY_SECRET", "gw-secret-0123");
    set("ANTHROPIC_API_KEY", api_key);
    for (const char* k : {"STATE_DIR", "ZOOM_APP_MODE", "BASE_PATH", "ERROR_REPORT_URL", "ROLES_FILE", "GATEWAY_URL"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
  }
  void TearDown() override {
    app.reset();
    while (!envs.empty()) envs.pop_back();
    config::load();
  }
  void set(const std::string& k, const std::optional<std::string>& v) { envs.push_back(std::make_unique<ScopedEnv>(k, v)); }
  void start() {
    config::load();
    app = web::create_app();
  }
  web::Response call(const std::string& path, const std::string& body, const std::string& id_token = "eyJ.id.token") {
    web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers = {{"x-lm-gateway", "gw-secret-0123"}, {"x-lm-user-email", "ann@example.com"}};
    if (!id_token.empty()) req.headers.emplace_back("x-lm-id-token", id_token);
    web::Response res;
    app->handle(req, res);
    return res;
  }
  Json json(const std::string& path, const std::string& body, const std::string& id_token = "eyJ.id.token") {
    return Json::parse(call(path, body, id_token).body);
  }
};

TEST_F(Support, LogsAreTheTailsOfServerUpdateTwoNewestRunsAndStatus) {
  start();
  EXPECT_EQ(web::support::log_block(web::support::gather_logs()), web::support::NO_LOGS);
  EXPECT_TRUE(json("/api/support/preview", "")["text"].get<std::string>().ends_with("\n(no logs found)"));
  EXPECT_EQ(call("/api/support/preview", "not json").status, 400);

  project.write("logs/run_20261212_070000.log", "oldest run\n");
  project.write("logs/run_20261213_070000.log", "middle run\n");
  project.write("logs/run_20261214_070000.log", "newest run\n");
  project.write("logs/update.log", "");  // empty: no section
  project.write("logs/notes.txt", "not a log of ours\n");
  project.write("pipeline_status.json", R"({"current": null, "runs": []})");
  // Longer than the tail: only its end, from a whole line on.
  std::string early = "early line that is cut away\n";
  std::string line = std::string(99, 'x') + "\n";
  std::string big = early;
  while (big.size() < web::support::TAIL_BYTES + 5000) big += line;
  big += "the last line\n";
  project.write("logs/server.log", big);

  auto logs = web::support::gather_logs();
  std::vector<std::string> labels;
  for (const auto& [label, tail] : logs) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"server.log", "run_20261214_070000.log", "run_20261213_070000.log",
                                              "pipeline_status.json"}));
  const std::string& tail = logs[0].second;
  EXPECT_LE(tail.size(), web::support::TAIL_BYTES);
  EXPECT_GT(tail.size(), web::support::TAIL_BYTES - line.size());
  EXPECT_TRUE(tail.ends_with("the last line\n"));
  EXPECT_EQ(tail.substr(0, line.size()), line);  // starts on a whole line
  std::string block = web::support::log_block(logs);
  EXPECT_TRUE(block.starts_with("===== server.log (last 30000 bytes) =====\n" + line));
  // Sections are joined by an empty line: a tail's own last line end comes before it.
  EXPECT_NE(block.find("newest run\n\n\n===== run_20261213_070000.log (last 30000 bytes) =====\nmiddle run\n\n\n"
                       "===== pipeline_status.json (last 30000 bytes) =====\n{"),
            std::string::npos);
}

TEST_F(Support, PreviewAndReportCarryTheSameLogsWithSecretsRemoved) {
  project.write("logs/server.log", "[2026-12-14 07:00:01] using key " + api_key +
                                       "\n[2026-12-14 07:00:02] GET https://api.zoom.us/v2/x?access_token=zt-123456\n"
                                       "[2026-12-14 07:00:03] Phase 1 complete\n");
  project.write("oauth_token.json", R"({"token": "tok-held-in-the-grant", "refresh_token": "r-held-in-the-grant",
      "client_id": "cid", "client_secret": "grant-client-secret"})");
  project.write("logs/run_20261214_070000.log", "refreshed with r-held-in-the-grant and grant-client-secret\n");
  start();
  std::string preview = json("/api/support/preview", R"({"note": "  "})")["text"];
  EXPECT_NE(preview.find("\nNote:\n(none)\n"), std::string::npos);
  for (const auto& secret : {api_key, std::string("zt-123456"), std::string("r-held-in-the-grant"),
                             std::string("grant-client-secret")}) {
    EXPECT_EQ(preview.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(preview.find("[2026-12-14 07:00:01] using key [removed]\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("Phase 1 complete"), std::string::npos);

  std::string note = "  the run " + std::string(2100, 'n');
  Json answer = json("/api/support/report", Json{{"note", note}}.dump());
  EXPECT_EQ(answer, (Json{{"ok", true}, {"report_id", "r-1"}}));
  ASSERT_EQ(server.reports().size(), 1u);
  Json sent = server.reports()[0];
  EXPECT_EQ(sent["id_token"], "eyJ.id.token");
  EXPECT_EQ(sent["app_version"], config::APP_VERSION);
  EXPECT_EQ(sent["platform"], platform_line());
  EXPECT_EQ(sent["note"], note.substr(0, web::support::NOTE_CHARS));  // as typed, cut
  // Exactly what the preview showed below its rule.
  EXPECT_EQ(sent["logs"], preview.substr(preview.find(std::string(70, '=')) + 71));
  EXPECT_EQ(cloud.requests().back().header("Content-Type"), "application/json");
}

TEST_F(Support, EveryFailureOfTheSendIsAnAnswerForThePage) {
  start();
  struct Case {
    int status;
    const char* body;
    const char* type;
    Json answer;
  } cases[] = {
      {503, "<html>busy</html>", "text/html", Json{{"ok", false}, {"error", "Server answered 503"}}},
      {422, R"({"ok": false, "error": "Logs too large"})", "application/json",
       Json{{"ok", false}, {"error", "Logs too large"}}},
      {200, "OK", "text/plain", Json{{"ok", false}, {"error", "Could not reach the server: the answer (status 200) is not JSON"}}},
  };
  for (const auto& c : cases) {
    server.answer_next(c.status, c.body, c.type);
    web::Response res = call("/api/support/report", "{}");
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(Json::parse(res.body), c.answer) << c.body;
  }

  // Signed in without an ID token and with no stored Google grant: nothing is sent.
  size_t before = cloud.count(fakes::FakeReportServer::HOST);
  EXPECT_EQ(json("/api/support/report", "{}", ""), (Json{{"ok", false}, {"error", web::support::SIGN_IN_FIRST}}));
  EXPECT_EQ(cloud.count(fakes::FakeReportServer::HOST), before);

  set("ERROR_REPORT_URL", "http://127.0.0.1:1/v1/report");
  start();
  std::string error = json("/api/support/report", "{}")["error"];
  EXPECT_TRUE(error.starts_with("Could not reach the server: Cannot reach http://127.0.0.1:1/v1/report")) << error;
  EXPECT_LE(error.size(), 200u);

  set("ERROR_REPORT_URL", "");
  start();
  web::Response res = call("/api/support/report", "{}");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body), (Json{{"ok", false}, {"error", "This build has no report server configured."}}));
}

}  // namespace
