#include "web/roles.h"

#include <gtest/gtest.h>

#include "config.h"
#include "support.h"

using namespace testing_support;

namespace {

class Roles : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv file{"ROLES_FILE", (dir / "roles.json").string()};
  std::unique_ptr<ScopedEnv> mode;
  void SetUp() override { use_mode("s2s"); }
  void TearDown() override {
    mode.reset();
    config::load();
  }
  void use_mode(const char* m) {
    mode.reset();
    mode = std::make_unique<ScopedEnv>("ZOOM_APP_MODE", m);
    config::load();
  }
  void roles(const std::string& json) { dir.write("roles.json", json); }
};

const char* FILE_TEXT = R"({
  "users": {"ann@x.com": {"display_name": "Ann", "roles": ["staff"]},
            "exec@x.com": ["exec"], "boss@x.com": {"roles": ["admin"]}},
  "meeting_access": {"Board": ["exec", "admin"], "review": ["staff"]},
  "_locked_down": false})";

TEST_F(Roles, NoFileInServiceAccountModeHidesEverything) {
  // A first start has chosen no account mode yet: nothing to warn about, and still nothing shown.
  mode.reset();
  mode = std::make_unique<ScopedEnv>("ZOOM_APP_MODE", std::nullopt);
  config::load();
  testing::internal::CaptureStdout();
  web::RoleManager before_choosing;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(before_choosing.can_access_meeting("ann@x.com", "2026-01-05 0900 Standup"));

  use_mode("s2s");
  testing::internal::CaptureStdout();
  web::RoleManager rm;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  Warning: "), std::string::npos);
  EXPECT_NE(out.find(" not found — no meetings will be shown until roles.json is configured"), std::string::npos);
  EXPECT_FALSE(rm.can_access_meeting("ann@x.com", "2026-01-05 0900 Standup"));
  EXPECT_TRUE(rm.get_user_roles("ann@x.com").empty());
  EXPECT_FALSE(rm.is_admin("ann@x.com"));
}

TEST_F(Roles, FirstMatchingRuleDecidesAndUnmatchedMeetingsAreOpen) {
  roles(FILE_TEXT);
  web::RoleManager rm;
  EXPECT_TRUE(rm.can_access_meeting("exec@x.com", "2026-01-05 0900 Board review"));
  // Board matches first: staff's "review" rule is never consulted.
  EXPECT_FALSE(rm.can_access_meeting("ann@x.com", "2026-01-05 0900 Board review"));
  EXPECT_FALSE(rm.can_access_meeting("nobody@x.com", "2026-01-05 0900 board"));
  EXPECT_TRUE(rm.can_access_meeting("nobody@x.com", "2026-01-05 0900 Standup"));
  EXPECT_EQ(rm.classify_meeting("2026-01-05 0900 BOARD review"), "Board");
  EXPECT_EQ(rm.classify_meeting("2026-01-05 0900 Standup"), "general");
  EXPECT_EQ(rm.get_user_roles("exec@x.com"), std::vector<std::string>{"exec"});
  EXPECT_EQ(rm.get_display_name("exec@x.com"), "exec@x.com");
  EXPECT_EQ(rm.get_display_name("ann@x.com"), "Ann");
  EXPECT_TRUE(rm.is_admin("boss@x.com"));
  EXPECT_FALSE(rm.is_admin("Boss@x.com"));  // e-mail keys are exact
}

TEST_F(Roles, SegmentsByKeyAttendeesUnlessAdminOrExec) {
  roles(FILE_TEXT);
  web::RoleManager rm;
  std::map<std::string, std::string> with_ann{{"Key Attendees", "ann lee, bob"}}, bob_only{{"Key Attendees", "bob"}};
  EXPECT_TRUE(rm.can_access_segment("ann@x.com", "x", with_ann));
  EXPECT_FALSE(rm.can_access_segment("ann@x.com", "x", bob_only));
  EXPECT_FALSE(rm.can_access_segment("ann@x.com", "x", {}));
  EXPECT_TRUE(rm.can_access_segment("exec@x.com", "x", bob_only));
  EXPECT_TRUE(rm.can_access_segment("boss@x.com", "x", bob_only));
}

TEST_F(Roles, UserModeIsTheOwnerButStillReadsNamesAndTypes) {
  roles(FILE_TEXT);
  use_mode("local");
  web::RoleManager rm;
  EXPECT_TRUE(rm.can_access_meeting("someone@x.com", "2026-01-05 0900 Board review"));
  EXPECT_TRUE(rm.can_access_segment("someone@x.com", "x", {}));
  EXPECT_EQ(rm.get_user_roles("someone@x.com"), std::vector<std::string>{"admin"});
  EXPECT_EQ(rm.get_display_name("ann@x.com"), "Ann");
  EXPECT_EQ(rm.classify_meeting("board"), "Board");
}

TEST_F(Roles, BrokenFileStopsCreationAndAFailedReloadKeepsTheRules) {
  roles("{broken");
  EXPECT_THROW(web::RoleManager(), std::runtime_error);
  roles(FILE_TEXT);
  web::RoleManager rm;
  roles("{broken");
  EXPECT_THROW(rm.reload(), std::runtime_error);
  EXPECT_TRUE(rm.is_admin("boss@x.com"));
  roles(R"({"users": {"new@x.com": ["admin"]}})");
  rm.reload();
  EXPECT_TRUE(rm.is_admin("new@x.com"));
  EXPECT_FALSE(rm.is_admin("boss@x.com"));
}

}  // namespace
