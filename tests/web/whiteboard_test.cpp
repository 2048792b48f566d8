#include "web/whiteboard.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fakes/fake_whiteboard.h"
#include "tsy_tasks.h"
#include "web/app.h"
#include "web/tasks_fixture.h"

namespace {

class Whiteboard : public tasks_fixture::TaskRoutes {
 protected:
  std::unique_ptr<fakes::FakeWhiteboard> board;

  void SetUp() override {
    TaskRoutes::SetUp();
    board = std::make_unique<fakes::FakeWhiteboard>(g.cloud, "wb-key");
    set("WHITEBOARD_URL", std::string(fakes::FakeWhiteboard::URL) + "/");
    set("WHITEBOARD_API_KEY", "wb-key");
    set("WHITEBOARD_PUBLIC_URL", "");
    set("LOCAL_PORT", "8765");
    set("BASE_URL", "https://meet.example.org/app");
    set("ANTHROPIC_API_KEY", "sk-ant-configured");
    config::load();
    own_settings = Json{{"anthropic_api_key", ""}};
  }
  void TearDown() override {
    web::whiteboard::for_testing_set_timeout_ms(web::whiteboard::TIMEOUT_MS);
    TaskRoutes::TearDown();
  }
};

TEST_F(Whiteboard, ExportingTwiceToANewBoardImportsOnceThenSkipsEverything) {
  Json saved = tsy_tasks::upsert(Json::parse(R"([
    {"title": "Send the budget", "owner": "Ann", "due": "2026-04-01", "status": "in_progress"},
    {"title": "Book the room"},
    {"title": "Not exported"}])"));
  Json ids = {saved[0]["id"], saved[1]["id"]};

  auto first = call("POST", "/api/whiteboard/export", {{"task_ids", ids}, {"new_board_name", "  Q2 board "}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json a = json_of(first);
  std::string board_id = a["board_id"];
  EXPECT_EQ(board->board_names(), (std::vector<std::string>{"Q2 board"}));
  EXPECT_EQ(a["imported"], 2);
  EXPECT_EQ(a["skipped_existing"], 0);
  // Without a public address the browser is sent to the API address.
  EXPECT_EQ(a["board_url"], std::string(fakes::FakeWhiteboard::URL) + "/#/b/" + board_id);
  auto items = board->items(board_id);
  ASSERT_EQ(items.size(), 2u);
  Json sent_budget = items[0]["sourceId"] == saved[0]["id"] ? items[0] : items[1];
  Json sent_room = items[0]["sourceId"] == saved[1]["id"] ? items[0] : items[1];
  EXPECT_EQ(sent_budget, (Json{{"title", "Send the budget"}, {"due", "2026-04-01"}, {"owner", "Ann"},
                               {"status", "in_progress"}, {"sourceId", saved[0]["id"]}}));
  EXPECT_TRUE(sent_room["due"].is_null());
  EXPECT_EQ(sent_room["owner"], "");

  set("WHITEBOARD_PUBLIC_URL", "https://board->example.org/");
  Json b = json_of(call("POST", "/api/whiteboard/export", {{"task_ids", ids}, {"board_id", board_id}}));
  EXPECT_EQ(b["imported"], 0);
  EXPECT_EQ(b["skipped_existing"], 2);
  EXPECT_EQ(b["board_url"], "https://board->example.org/#/b/" + board_id);
  EXPECT_EQ(board->items(board_id).size(), 2u);
  EXPECT_EQ(board->board_names().size(), 1u);

  Json list = json_of(call("GET", "/api/whiteboard/boards"));
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["url"], fakes::FakeWhiteboard::URL);
  EXPECT_EQ(list["boards"][0]["id"], board_id);
}

TEST_F(Whiteboard, BadRequestsAndAnUnusableWhiteboardAreReported) {
  std::string id = tsy_tasks::upsert(Json::parse(R"([{"title": "x"}])"))[0]["id"];
  struct Case {
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"task_ids", {"tsy-deleted"}}, {"board_id", "b1"}}, 400, "No matching tasks"},
      {{{"task_ids", {id}}, {"new_board_name", "   "}}, 400, "Pick a board or name a new one"},
      {{{"task_ids", {id}}, {"board_id", "b404"}}, 502, "The whiteboard answered HTTP 404"},
  };
  for (const auto& c : cases) {
    g.cloud.clear_requests();
    auto res = call("POST", "/api/whiteboard/export", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(json_of(res), (Json{{"ok", false}, {"error", c.error}})) << c.body.dump();
    if (c.status == 400) {
      EXPECT_EQ(g.cloud.count(fakes::FakeWhiteboard::HOST), 0u);  // refused without calling the whiteboard
    }
  }

  board->answer_html = true;
  Json html = json_of(call("GET", "/api/whiteboard/boards"));
  EXPECT_EQ(html["ok"], false);
  EXPECT_EQ(html["configured"], true);
  EXPECT_NE(html["error"].get<std::string>().find("not JSON"), std::string::npos);
  EXPECT_EQ(html["error"].get<std::string>().find("nginx"), std::string::npos);  // the page never reaches the browser
  auto export_html = call("POST", "/api/whiteboard/export", {{"task_ids", {id}}, {"new_board_name", "New"}});
  EXPECT_EQ(export_html.status, 502);
  board->answer_html = false;

  web::whiteboard::for_testing_set_timeout_ms(300);
  board->delay_ms = 1500;
  auto slow = call("POST", "/api/whiteboard/export", {{"task_ids", {id}}, {"new_board_name", "Slow"}});
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(json_of(slow)["error"], "The whiteboard did not answer within 1 second");
  board->delay_ms = 0;

  set("WHITEBOARD_API_KEY", "wrong");
  EXPECT_EQ(json_of(call("GET", "/api/whiteboard/boards"))["error"], "The whiteboard answered HTTP 401");
  set("WHITEBOARD_API_KEY", "");
  EXPECT_EQ(json_of(call("GET", "/api/whiteboard/boards")),
            (Json{{"ok", false}, {"configured", false}, {"error", "Set WHITEBOARD_URL and WHITEBOARD_API_KEY in .env"}}));
  auto unconfigured = call("POST", "/api/whiteboard/export", {{"task_ids", {id}}, {"board_id", "b1"}});
  EXPECT_EQ(unconfigured.status, 502);
  EXPECT_EQ(json_of(unconfigured)["error"], "Set WHITEBOARD_URL and WHITEBOARD_API_KEY in .env");
}

TEST_F(Whiteboard, TheModelKeyGoesOnlyToASignedInPersonOnThisAppsOwnOrigin) {
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"", 200},
      {"http://127.0.0.1:8765", 200},
      {"http://localhost:8765", 200},
      {"https://meet.example.org", 200},
      {"http://127.0.0.1:9999", 403},
      {"https://evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    web::Pairs headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto res = call("GET", "/api/llm-key", nullptr, headers);
    EXPECT_EQ(res.status, c.status) << c.origin;
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << c.origin;
    if (c.status == 200) {
      EXPECT_EQ(json_of(res), (Json{{"ok", true}, {"hasKey", true}, {"key", "sk-ant-configured"}}));
    } else {
      EXPECT_EQ(res.body.find("sk-ant"), std::string::npos);
    }
  }
  own_settings = Json{{"anthropic_api_key", "sk-ant-own"}};
  EXPECT_EQ(json_of(call("GET", "/api/llm-key"))["key"], "sk-ant-own");  // the person's own key first
  own_settings = Json{{"anthropic_api_key", ""}};
  set("ANTHROPIC_API_KEY", "your_anthropic_key_here");
  config::load();
  EXPECT_EQ(json_of(call("GET", "/api/llm-key")), (Json{{"ok", true}, {"hasKey", false}, {"key", ""}}));

  cookie.clear();
  auto anonymous = call("GET", "/api/llm-key");
  EXPECT_EQ(anonymous.status, 307);
  EXPECT_EQ(anonymous.body.find("your_"), std::string::npos);
}

}  // namespace
