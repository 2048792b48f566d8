/*
 * Tests tasks::TasksClient against a fake Google reached through TESSARY_CLOUD_URL. The fixture
 * issues a token with both the Drive file scope and the Tasks scope, builds a client for the
 * "@default" list that asks a callback for that token on use, and swaps the backoff sleep for one
 * that records each wait, so retries cost no time and can be counted. The tests check due-date
 * conversion, which keys are sent, list addressing, retry versus immediate failure, scope refusal,
 * and the default client built from configuration.
 */
#include "tasks_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "errors.h"
#include "fakes/fake_google.h"
#include "support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

TEST(TasksDue, DueDatesBecomeMidnightUtcOrNothing) {
  // Each pair is an input and the expected result: dates are trimmed and become midnight UTC with
  // milliseconds; "not specified" in any case or spacing, and blank input, give an empty string.
  std::pair<const char*, const char*> cases[] = {
      {"2026-04-01", "2026-04-01T00:00:00.000Z"},
      {"  2026-04-01 ", "2026-04-01T00:00:00.000Z"},
      {"Not specified", ""},
      {"NOT SPECIFIED", ""},
      {" not specified ", ""},
      {"", ""},
      {"   ", ""},
  };
  // Streaming the input after the check labels any failure with the case that caused it.
  for (const auto& [in, out] : cases) EXPECT_EQ(tasks::_due_rfc3339(in), out) << in;
}

class TasksClientTest : public ::testing::Test {
 protected:
  fakes::FakeGoogle google;
  // Members are built in declaration order, so google exists before its cloud URL is read here and
  // before the token is issued.
  ScopedEnv cloud{"TESSARY_CLOUD_URL", google.cloud.url()};
  std::string token = google.auth.issue_access_token(
      "ada@example.com", {"https://www.googleapis.com/auth/drive.file", "https://www.googleapis.com/auth/tasks"});
  std::vector<double> waits;
  // The lambda reads token at call time, so the client always uses the fixture's current token.
  tasks::TasksClient client{"@default", [this] { return token; }};

  void SetUp() override {
    // SetUp runs after the members exist; the recorded waits let tests count retries without
    // sleeping.
    client.set_backoff_sleep([this](double s) { waits.push_back(s); });
  }
};

TEST_F(TasksClientTest, CreateTaskSendsTitleNotesAndDueAndReturnsTheNewId) {
  std::string id = client.create_task("Send the figures", "Meeting: 2026-03-10 Budget", "2026-04-01");
  auto filed = google.tasks.tasks();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["id"], id);
  EXPECT_EQ(filed[0]["title"], "Send the figures");
  EXPECT_EQ(filed[0]["notes"], "Meeting: 2026-03-10 Budget");
  EXPECT_EQ(filed[0]["due"], "2026-04-01T00:00:00.000Z");
  // The last request the fake cloud saw is the create call just made.
  auto sent = google.cloud.requests().back();
  EXPECT_EQ(sent.path, "/tasks/v1/lists/@default/tasks");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + token);

  // No notes and no due date: neither key is sent.
  client.create_task("Book a room", "", "Not specified");
  Json body = Json::parse(google.cloud.requests().back().body);
  // With empty notes and a "Not specified" due date, the body holds only the title.
  EXPECT_EQ(body, Json({{"title", "Book a room"}}));
  EXPECT_FALSE(google.tasks.tasks()[1].contains("due"));
}

TEST_F(TasksClientTest, OtherListsAreAddressedByTheirId) {
  std::string list = google.tasks.add_list("Work");
  tasks::TasksClient work(list, [this] { return token; });
  work.create_task("Plan");
  EXPECT_EQ(google.tasks.tasks(list).size(), 1u);
  EXPECT_TRUE(google.tasks.tasks().empty());
}

TEST_F(TasksClientTest, TransientFailuresAreRetriedRefusalsAreNot) {
  // The next two requests under /tasks/v1 get 503; the client retries twice, recording two waits,
  // and the third attempt files the task.
  google.drive.fail_next(2, 503, "", "/tasks/v1");
  EXPECT_FALSE(client.create_task("Retry me").empty());
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(google.tasks.tasks().size(), 1u);

  // A due date Google cannot read is a 400, raised at once with Google's message.
  waits.clear();
  try {
    // The date is converted without checking, so the fake rejects "2026-02-30T00:00:00.000Z" with
    // a 400.
    client.create_task("Bad date", "", "2026-02-30");
    FAIL() << "a refused due date must throw";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(e.message().find("Invalid format: \"2026-02-30T00:00:00.000Z\""), std::string::npos) << e.message();
  }
  // No wait was recorded, so a 400 is not retried.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(google.tasks.tasks().size(), 1u);
}

TEST_F(TasksClientTest, AGrantWithoutTheTasksScopeIsRefused) {
  // This token lacks the Tasks scope, so the fake answers 403.
  std::string drive_only = google.auth.issue_access_token("ada@example.com", {"https://www.googleapis.com/auth/drive.file"});
  tasks::TasksClient c("@default", [&] { return drive_only; });
  try {
    c.create_task("x");
    FAIL();
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.message(), "Request had insufficient authentication scopes.");
  }
  EXPECT_TRUE(google.tasks.tasks().empty());
}

// The default client acts through the user grant in either mode: none is NotAuthorised before
// any request; with one (here in service-account mode) it files into the person's list.
TEST(TasksClientGrant, UsesTheUserGrantInEveryMode) {
  fakes::FakeGoogle google;
  TempDir project;
  ScopedEnv cloud("TESSARY_CLOUD_URL", google.cloud.url());
  ScopedEnv dir("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv mode("ZOOM_APP_MODE", "s2s");
  ScopedEnv file("OAUTH_TOKEN_FILE", (project / "oauth_token.json").string());
  config::load();
  // With no grant file at OAUTH_TOKEN_FILE, constructing the default client throws before any
  // request.
  EXPECT_THROW(tasks::TasksClient{}, NotAuthorised);
  google.write_user_grant(project.path(), "ada@example.com", /*with_tasks=*/true);
  tasks::TasksClient client;
  client.create_task("Filed as Ada");
  EXPECT_EQ(google.tasks.tasks().size(), 1u);
  config::load();
}

}  // namespace
