#include "anthropic_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_anthropic.h"
#include "support.h"

using testing_support::ScopedEnv;

namespace {

class Anthropic : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  fakes::FakeAnthropic model{cloud};
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};
  ScopedEnv key{"ANTHROPIC_API_KEY", fakes::FakeAnthropic::KEY};
  std::vector<double> waits;

  anthropic::Client client(const std::string& api_key = "") {
    anthropic::Client c(api_key);
    c.sleep = [this](double s) { waits.push_back(s); };
    return c;
  }
  static Json ask(const std::string& text) {
    return Json{{"model", "claude-opus-4-6"}, {"max_tokens", 256},
                {"system", Json::array({anthropic::Client::cached_text_block("You are terse.")})},
                {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  }
};

TEST_F(Anthropic, PlainAndStreamedAnswersAssembleToTheSameMessage) {
  model.set_responder([](const Json& req) { return "echo: " + req["messages"][0]["content"].get<std::string>(); });
  auto c = client();
  Json plain = c.create(ask("a fairly long question to split into deltas"));
  Json streamed = c.create(ask("a fairly long question to split into deltas"), true);
  EXPECT_EQ(anthropic::Client::text_of(plain), "echo: a fairly long question to split into deltas");
  EXPECT_EQ(anthropic::Client::text_of(streamed), anthropic::Client::text_of(plain));
  EXPECT_EQ(streamed["stop_reason"], "end_turn");
  EXPECT_EQ(streamed["usage"]["output_tokens"], 20);
  auto sent = model.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_FALSE(sent[0].contains("stream"));
  EXPECT_EQ(sent[1]["stream"], true);
  EXPECT_EQ(cloud.requests()[0].header("anthropic-version"), anthropic::API_VERSION);
}

TEST_F(Anthropic, StructuredOutputSendsTheSchemaAndParsesTheAnswer) {
  model.set_responder([](const Json&) { return std::string(R"({"topics":["budget"]})"); });
  Json schema{{"type", "object"}, {"properties", {{"topics", {{"type", "array"}}}}}};
  Json out = client().create_structured(ask("topics?"), schema, true);
  EXPECT_EQ(out["topics"][0], "budget");
  EXPECT_EQ(model.requests()[0]["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(model.requests()[0]["output_config"]["format"]["schema"], schema);

  model.set_responder([](const Json&) { return std::string("not json"); });
  EXPECT_THROW(client().create_structured(ask("x"), schema), anthropic::AnthropicError);
  model.set_responder([](const Json&) { return std::string("{\"topics\":"); });
  model.set_stop_reason("max_tokens");
  try {
    client().create_structured(ask("x"), schema);
    FAIL();
  } catch (const anthropic::AnthropicError& e) {
    EXPECT_NE(std::string(e.what()).find("max_tokens"), std::string::npos);
  }
}

TEST_F(Anthropic, RateLimitAndOverloadAreRetriedHonouringRetryAfter) {
  model.fail_next(429, "rate_limit_error", 7);
  model.fail_next(529, "overloaded_error");
  model.fail_next(529, "overloaded_error", -1, /*in_stream=*/true);
  Json msg = client().create(ask("hi"), true);
  EXPECT_EQ(anthropic::Client::text_of(msg), "ok");
  EXPECT_EQ(waits, (std::vector<double>{7, 4, 8}));  // retry-after, then the doubling back-off
}

TEST_F(Anthropic, ErrorsAreClearAndOnlyTransientOnesRetried) {
  struct Case {
    int status;
    const char* type;
    const char* words;
    size_t attempts;
  } cases[] = {{401, "authentication_error", "key was rejected", 1},
               {400, "invalid_request_error", "invalid_request_error", 1},
               {529, "overloaded_error", "overloaded", 5},
               {429, "rate_limit_error", "rate limit", 5}};
  for (const auto& c : cases) {
    cloud.clear_requests();
    for (size_t i = 0; i < c.attempts; ++i) model.fail_next(c.status, c.type);
    try {
      client().create(ask("x"));
      FAIL() << c.status;
    } catch (const anthropic::AnthropicError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
    EXPECT_EQ(cloud.count(fakes::FakeAnthropic::HOST), c.attempts) << c.status;
  }
}

TEST_F(Anthropic, WrongKeyMissingKeyAndUnreachableService) {
  try {
    client("sk-wrong").create(ask("x"));
    FAIL();
  } catch (const anthropic::AnthropicError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  {
    ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
    EXPECT_THROW(anthropic::Client(), anthropic::AnthropicError);
  }
  ScopedEnv dead("TESSARY_CLOUD_URL", "http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  auto c = client();
  c.max_retries = 1;
  try {
    c.create(ask("x"));
    FAIL();
  } catch (const anthropic::AnthropicError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(std::string(e.what()).find("Cannot reach the Anthropic API"), std::string::npos);
  }
  EXPECT_EQ(waits.size(), 1u);
}

}  // namespace
