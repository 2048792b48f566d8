#include "web/helper_relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace {

using web::HelperRelay;

// A poll as the route adapter makes one: what it was handed, and whether its client is still there.
struct Poll {
  std::vector<std::optional<Json>> got;
  bool client_there = true;
  HelperRelay::Deliver deliver() {
    return [this](const std::optional<Json>& c) {
      if (!client_there) return false;
      got.push_back(c);
      return true;
    };
  }
};

class Relay : public ::testing::Test {
 protected:
  std::vector<std::string> known;
  HelperRelay relay{"test-key", [this] { return known; }};
  void TearDown() override { base::clock::set_now(std::nullopt); }
};

TEST(PairingCode, IsTheKeyedDigestOfTheLowerCasedEmailInTheAlphabet) {
  EXPECT_EQ(web::pairing_code("test-key", "Ann@Example.com"), "VA4DFK");
  EXPECT_EQ(web::pairing_code("test-key", "ann@example.com"), "VA4DFK");
  EXPECT_EQ(web::pairing_code("other-key", "ann@example.com"), "K9LESJ");
  EXPECT_EQ(web::pairing_code("test-key", "ZOË@example.com"), "KA7LMC");  // Unicode lower-casing
}

TEST_F(Relay, CodesAreFoundInAnyCaseAndAKnownPersonIsRecognisedAfterARestart) {
  EXPECT_FALSE(relay.resolve("VA4DFK"));  // nobody paired, nobody known
  known = {"Ann@Example.com"};
  EXPECT_EQ(relay.resolve("va4dfk"), "VA4DFK");  // as if the server had restarted
  EXPECT_EQ(relay.paired_code("ann@example.com"), "VA4DFK");
  EXPECT_EQ(relay.email_of("VA4DFK"), "ann@example.com");
  EXPECT_FALSE(relay.resolve("VA4DFL"));
  EXPECT_EQ(relay.pair("bob@example.com"), web::pairing_code("test-key", "bob@example.com"));
}

TEST_F(Relay, OnlyTheNewestOfTwoOverlappingPollsGetsTheCommand) {
  std::string code = relay.pair("ann@example.com");
  Poll older, newer;
  relay.begin_poll(code, older.deliver());
  relay.begin_poll(code, newer.deliver());
  ASSERT_EQ(older.got.size(), 1u);  // answered at once, without a command
  EXPECT_FALSE(older.got[0].has_value());
  Json result;
  relay.ask(code, Json{{"action", "chat"}, {"args", {{"text", "hi"}}}}, [&](const Json& r) { result = r; });
  ASSERT_EQ(newer.got.size(), 1u);
  EXPECT_EQ(*newer.got[0], (Json{{"action", "chat"}, {"args", {{"text", "hi"}}}, {"id", 1}}));
  EXPECT_EQ(older.got.size(), 1u);
  EXPECT_TRUE(relay.report_result(code, 1, Json{{"ok", true}}));
  EXPECT_EQ(result, (Json{{"ok", true}}));
}

TEST_F(Relay, ACommandNobodyWaitsForAnyMoreIsDroppedAndALateResultIgnored) {
  std::string code = relay.pair("ann@example.com");
  int answers = 0;
  int64_t timed_out = *relay.ask(code, Json{{"action", "chat"}}, [&](const Json&) { ++answers; });
  int64_t collected = *relay.ask(code, Json{{"action", "spotlight"}}, [&](const Json&) { ++answers; });
  relay.stop_waiting(code, timed_out);  // the page was told "the helper did not answer in time"
  EXPECT_EQ(relay.queued(code), 1u);
  Poll poll;
  relay.begin_poll(code, poll.deliver());
  ASSERT_EQ(poll.got.size(), 1u);
  EXPECT_EQ((*poll.got[0])["id"], collected);  // the timed-out one never reaches the helper
  relay.stop_waiting(code, collected);
  EXPECT_FALSE(relay.report_result(code, collected, Json{{"ok", true}}));
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(relay.queued(code), 0u);
}

TEST_F(Relay, AtMostQueueLimitCommandsWaitForOneHelper) {
  std::string code = relay.pair("ann@example.com");
  for (size_t i = 0; i < HelperRelay::QUEUE_LIMIT; ++i) ASSERT_TRUE(relay.ask(code, Json{{"action", "chat"}}, [](const Json&) {}));
  EXPECT_FALSE(relay.ask(code, Json{{"action", "chat"}}, [](const Json&) {}));
  EXPECT_EQ(relay.queued(code), HelperRelay::QUEUE_LIMIT);
}

TEST_F(Relay, ACommandWhosePollClientWentAwayGoesBackToTheEndOfTheQueue) {
  std::string code = relay.pair("ann@example.com");
  relay.ask(code, Json{{"action", "a"}}, [](const Json&) {});
  relay.ask(code, Json{{"action", "b"}}, [](const Json&) {});
  Poll gone, next, timed_out;
  gone.client_there = false;
  relay.begin_poll(code, gone.deliver());  // takes "a", cannot hand it over
  EXPECT_EQ(relay.queued(code), 2u);
  relay.begin_poll(code, next.deliver());
  ASSERT_EQ(next.got.size(), 1u);
  EXPECT_EQ((*next.got[0])["action"], "b");
  uint64_t n = relay.begin_poll(code, timed_out.deliver());
  ASSERT_EQ(timed_out.got.size(), 1u);
  EXPECT_EQ((*timed_out.got[0])["action"], "a");
  // A poll that ended (its time ran out) takes nothing more.
  Poll ended;
  n = relay.begin_poll(code, ended.deliver());
  relay.end_poll(code, n);
  relay.ask(code, Json{{"action", "c"}}, [](const Json&) {});
  EXPECT_TRUE(ended.got.empty());
  EXPECT_EQ(relay.queued(code), 1u);
}

TEST_F(Relay, AHelperLastSeenThirtyOneSecondsAgoIsNotConnected) {
  std::string code = relay.pair("ann@example.com");
  EXPECT_FALSE(relay.view(code)->connected);  // never seen
  double t0 = 1'800'000'000;
  base::clock::set_now(t0);
  relay.report_state(code, Json{{"inMeeting", true}, {"participants", Json::array()}});
  base::clock::set_now(t0 + 29);
  EXPECT_TRUE(relay.view(code)->connected);
  EXPECT_EQ(relay.state(code)["inMeeting"], true);
  base::clock::set_now(t0 + 31);
  EXPECT_FALSE(relay.view(code)->connected);
  relay.report_state(code, Json("not an object"));
  EXPECT_TRUE(relay.view(code)->connected);
  EXPECT_EQ(relay.state(code), Json::object());
}

// Given bad codes from one address, from many addresses on one prefix, and from many addresses on
// many prefixes: each count locks what it counts for a minute, and a code in use from its own
// address is never locked out.
TEST(CodeAttempts, FailuresCountPerAddressPerPrefixAndOverallButACodeInUseStillPasses) {
  using web::CodeAttempts;
  double t0 = 1'800'000'000;
  base::clock::set_now(t0);
  {
    CodeAttempts a;
    a.succeeded("127.0.0.1", "VA4DFK");
    for (int i = 0; i < 20; ++i) a.failed("127.0.0.1", "Z" + std::to_string(i % 10) + "AAAA");
    EXPECT_FALSE(a.allowed("127.0.0.1", "QQAAAA"));  // the address is over its limit
    EXPECT_TRUE(a.allowed("127.0.0.2", "QQAAAA"));
    EXPECT_TRUE(a.in_use("127.0.0.1", "VA4DFK"));    // the paired helper goes on
    EXPECT_FALSE(a.in_use("127.0.0.2", "VA4DFK"));   // only from where it succeeded
    base::clock::set_now(t0 + 61);
    EXPECT_TRUE(a.allowed("127.0.0.1", "QQAAAA"));
  }
  base::clock::set_now(t0);
  {
    CodeAttempts a;
    for (int i = 0; i < 20; ++i) a.failed("127.0.0." + std::to_string(2 + i), "vaAAA" + std::to_string(i % 9));
    EXPECT_FALSE(a.allowed("127.0.0.99", "VA0000"));  // that prefix, in any case, from anywhere
    EXPECT_TRUE(a.allowed("127.0.0.99", "VB0000"));
  }
  {
    CodeAttempts a;
    const std::string alphabet = web::PAIRING_ALPHABET;
    for (size_t i = 0; i < CodeAttempts::GLOBAL_LIMIT; ++i) {
      a.failed("127.0.0." + std::to_string(i % 6 + 2), std::string(1, alphabet[i % 32]) + alphabet[i / 32] + "AAAA");
    }
    EXPECT_FALSE(a.allowed("127.0.0.50", "99AAAA"));  // every caller together
  }
  base::clock::set_now(std::nullopt);
}

}  // namespace
