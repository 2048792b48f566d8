#include "web/golinks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "web/helper_relay.h"

namespace {

using web::HelperRelay;

const std::vector<std::string> HOSTS = {"127.0.0.1:8080"};
std::string link(const std::string& path) { return "http://127.0.0.1:8080/go/" + path; }

Json participants() {
  return Json::array({Json{{"userId", 1}, {"name", "Ann Helper"}, {"video", true}, {"me", true}},
                      Json{{"userId", 2}, {"name", "Ann"}, {"video", true}},
                      Json{{"userId", 3}, {"name", "Annabel Lee"}, {"video", true}},
                      Json{{"userId", 4}, {"name", "First Last"}, {"video", true}},
                      Json{{"userId", 5}, {"name", "Bob Stone"}, {"video", false}},
                      Json{{"userId", 6}, {"name", "Sam"}, {"video", true}},
                      Json{{"userId", 7}, {"name", "sam"}, {"video", true}},
                      Json{{"userId", 8}, {"name", "Zoë Ōtani"}, {"video", true}}});
}

TEST(MatchParticipant, EqualBeforeStartsWithBeforeContainsAndNeverTheHelperItself) {
  struct Case {
    std::string who;
    std::optional<int> user_id;
  };
  for (const auto& c : std::vector<Case>{
           {"Ann", 2},                             // equal beats "Annabel Lee" starting with it
           {"annabel", 3},                         // starts with
           {"lee", 3},                             // contains
           {"first.last@example.com", 4},          // the email's local part, dots as spaces
           {"Someone <first.last@example.com>", 4},// the name matches nobody, the email does
           {" Bob Stone  <b@x.org> ", 5},
           {"Sam", std::nullopt},                  // two equal names: nobody
           {"Ann Helper", std::nullopt},           // the helper's own entry
           {"ZOË", 8},                             // Unicode lower-casing
           {"nobody", std::nullopt},
       }) {
    auto p = web::match_participant(c.who, participants());
    if (c.user_id) {
      ASSERT_TRUE(p) << c.who;
      EXPECT_EQ((*p)["userId"], *c.user_id) << c.who;
    } else {
      EXPECT_FALSE(p) << c.who << " matched " << p->dump();
    }
  }
}

class GoRoute : public ::testing::Test {
 protected:
  HelperRelay relay{"key", [] { return std::vector<std::string>{}; }};
  const std::string email = "ann@example.com";
  double t0 = 1'800'000'000;

  void SetUp() override { base::clock::set_now(t0); }
  void TearDown() override { base::clock::set_now(std::nullopt); }
  void helper_in_meeting(bool in_meeting = true) {
    relay.report_state(relay.pair(email), Json{{"inMeeting", in_meeting}, {"participants", participants()}});
  }
  web::GoPlan go(const std::string& path, const std::string& name = "") {
    return web::plan_go(relay, email, link(path), HOSTS, name, "/meet");
  }
  Json stage() { return relay.stage(relay.pair(email)); }
};

TEST_F(GoRoute, EveryAnswerThatNeedsNoHelperResult) {
  const std::string not_connected = "The helper is not connected: open the facilitation view and bring the helper in.";
  EXPECT_EQ(*web::plan_go(relay, email, "https://elsewhere.example/go/chat/hi", HOSTS, "", "").answer,
            (Json{{"ok", false}, {"error", "That is not a meeting action link."}}));
  EXPECT_EQ((*go("chat/hi").answer)["error"], not_connected);  // never paired
  helper_in_meeting(false);
  EXPECT_EQ((*go("chat/hi").answer)["error"], "The helper is not in the meeting yet.");
  helper_in_meeting();
  struct Case {
    std::string path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"spotlight/Sam", "Nobody matching \u201cSam\u201d is in the meeting."},
           {"spotlight/Ann%20Helper", "Nobody matching \u201cAnn Helper\u201d is in the meeting."},
           {"unspotlight/nobody", "Nobody matching \u201cnobody\u201d is in the meeting."},
           {"spotlight/Bob", "Bob Stone has no video on; Zoom only spotlights a video that is on."},
       }) {
    auto plan = go(c.path);
    EXPECT_FALSE(plan.command) << c.path;
    ASSERT_TRUE(plan.answer) << c.path;
    EXPECT_EQ(*plan.answer, (Json{{"ok", false}, {"error", c.error}})) << c.path;
  }
  // 31 seconds without contact: meeting actions are refused, the stage still works.
  base::clock::set_now(t0 + 31);
  EXPECT_EQ((*go("chat/hi").answer)["error"], not_connected);
  EXPECT_EQ(*go("timer/90").answer, (Json{{"ok", true}, {"said", "Timer started on the stage."}}));
  EXPECT_EQ(stage()["timer"], (Json{{"until", static_cast<int64_t>((t0 + 31 + 90) * 1000)}}));
}

TEST_F(GoRoute, MeetingActionsBecomeHelperCommandsWordedFromTheResult) {
  helper_in_meeting();
  struct Case {
    std::string path;
    Json command;
    std::string success, failure;
  };
  for (const auto& c : std::vector<Case>{
           {"chat/a%2Fb", {{"action", "chat"}, {"args", {{"text", "a/b"}}}}, "Sent to everyone in the chat.",
            "The chat was not sent: "},
           {"unspotlight", {{"action", "unspotlightAll"}, {"args", Json::object()}}, "Every spotlight removed.",
            "Could not remove the spotlights: "},
           {"spotlight/First%20Last%20%3Cfirst.last%40example.com%3E",
            {{"action", "spotlight"}, {"args", {{"userId", 4}, {"name", "First Last"}, {"replace", true}}}},
            "First Last spotlighted for everyone.", "Could not spotlight First Last: "},
           {"unspotlight/ann", {{"action", "unspotlight"}, {"args", {{"userId", 2}, {"name", "Ann"}}}},
            "Spotlight removed from Ann.", "Could not remove the spotlight from Ann: "},
       }) {
    auto plan = go(c.path);
    ASSERT_TRUE(plan.command) << c.path;
    EXPECT_EQ(*plan.command, c.command);
    EXPECT_EQ(plan.word(Json{{"ok", true}}), (Json{{"ok", true}, {"said", c.success}}));
    EXPECT_EQ(plan.word(Json{{"ok", false}, {"error", "Zoom said no"}}), (Json{{"ok", false}, {"said", c.failure + "Zoom said no"}}));
    EXPECT_EQ(plan.word(Json{{"ok", false}}), (Json{{"ok", false}, {"said", c.failure + "no reason given"}}));
  }
}

TEST_F(GoRoute, StageActionsChangeTheStage) {
  EXPECT_EQ(*go("slide/g/deck1/p3", "Quarterly").answer, (Json{{"ok", true}, {"said", "The stage shows that slide."}, {"stage", true}}));
  go("slide/g/deck2/p4");  // no name: the earlier deck name stays
  EXPECT_EQ(stage()["name"], "Quarterly");
  EXPECT_EQ(stage()["slide"], "p4");
  go("slide/l/Lumo/f9");
  Json s = stage();
  EXPECT_EQ(s["provider"], "lumaro");
  EXPECT_EQ(s["frameId"], "f9");
  EXPECT_EQ(s["n"], 0);
  EXPECT_FALSE(s.contains("name"));
  EXPECT_FALSE(s.contains("slide"));
  go("slide/g/deck3/p1");
  EXPECT_FALSE(stage().contains("frameId"));
  EXPECT_FALSE(stage().contains("n"));
  EXPECT_FALSE(stage().contains("name"));

  EXPECT_EQ((*go("video/g/1AbCdEfGhIjK").answer)["said"], "The video plays on the stage.");
  EXPECT_EQ(stage()["video"], (Json{{"src", "/meet/api/media/drive/1AbCdEfGhIjK?code=" + relay.pair(email)},
                                    {"name", ""}, {"startedAt", static_cast<int64_t>(t0 * 1000)}, {"paused", false}}));
  go("video/u/https%3A%2F%2Fv.example%2Fa.mp4");
  EXPECT_EQ(stage()["video"]["src"], "https://v.example/a.mp4");
  EXPECT_EQ((*go("music/https%3A%2F%2Fm.example%2Fa.mp3").answer)["said"], "Music playing on the stage.");
  EXPECT_EQ(stage()["music"]["href"], "https://m.example/a.mp3");
  EXPECT_EQ((*go("music/stop").answer)["said"], "Music stopped.");
  EXPECT_FALSE(stage().contains("music"));
  go("timer/1:30");
  EXPECT_EQ((*go("timer/stop").answer)["said"], "Timer stopped.");
  EXPECT_FALSE(stage().contains("timer"));
  EXPECT_EQ(stage()["at"], t0);
}

TEST(DriveProxyChecks, FileIdsAndRedirectHosts) {
  EXPECT_TRUE(web::is_drive_file_id("1AbCdEfGh-_"));
  EXPECT_FALSE(web::is_drive_file_id("1AbCdEfGh"));  // nine characters
  EXPECT_FALSE(web::is_drive_file_id("1AbCdEfGh.jk"));
  EXPECT_FALSE(web::is_drive_file_id("../../etc/passwd"));
  EXPECT_TRUE(web::is_google_url("https://drive.usercontent.google.com/download?id=x"));
  EXPECT_TRUE(web::is_google_url("https://ACCOUNTS.GOOGLE.COM/ServiceLogin"));
  EXPECT_TRUE(web::is_google_url("https://doc-0s-1c-docs.googleusercontent.com/docs/x"));
  EXPECT_FALSE(web::is_google_url("http://drive.google.com/x"));
  EXPECT_FALSE(web::is_google_url("https://evilgoogle.com/x"));
  EXPECT_FALSE(web::is_google_url("https://google.com.evil.example/x"));
  EXPECT_FALSE(web::is_google_url("https://drive.google.com@evil.example/x"));
}

}  // namespace
