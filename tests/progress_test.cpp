/*
 * Tests the progress record a writer keeps in progress.json in the project directory, holding
 * item, total, stage and percent. A percent is written only when its whole number changes. A
 * reader returns nothing for a record older than its age limit, for a cleared record, or for a
 * damaged file.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support.h"

using namespace testing_support;

namespace {

TEST(Progress, WritesOncePerWholePercentAndAgesOut) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv state("STATE_DIR", std::nullopt);
  progress::Writer w;
  w.item(2, 5, "2026-03-10 Standup");
  w.stage("downloading video");
  int before = w.writes();
  for (double p : {12.2, 12.9, 13.0}) w.percent(p);
  // 12.2 writes 12 and 12.9 has the same whole percent, so it is skipped; 13.0 writes again,
  // giving two writes.
  EXPECT_EQ(w.writes() - before, 2);
  auto now = progress::read();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["item"], 2);
  EXPECT_EQ((*now)["total"], 5);
  EXPECT_EQ((*now)["stage"], "downloading video");
  EXPECT_EQ((*now)["percent"], 13);

  // Moving the clock 301 seconds ahead makes the record too old for the default limit, but it is
  // still within a limit of 400.
  base::clock::set_now(base::clock::now() + 301);
  EXPECT_FALSE(progress::read());
  EXPECT_TRUE(progress::read(400));
  base::clock::set_now(std::nullopt);

  w.clear();
  EXPECT_FALSE(progress::read());
  EXPECT_FALSE(std::filesystem::exists(project / "progress.json"));
  project.write("progress.json", "{\"item\":");  // damaged: absent
  EXPECT_FALSE(progress::read());
}

}  // namespace
