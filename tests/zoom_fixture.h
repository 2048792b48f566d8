// A user-mode project in a temporary directory with Zoom played by the fake cloud: the shared
// setting of the user store and Zoom client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_zoom.h"
#include "support.h"

namespace testing_support {

class ZoomProject : public ::testing::Test {
 protected:
  TempDir project;
  fakes::FakeCloud cloud;
  fakes::FakeZoom zoom{cloud};
  std::vector<std::unique_ptr<ScopedEnv>> envs;

  void SetUp() override {
    set("TESSARY_PROJECT_DIR", project.path().string());
    set("TESSARY_CLOUD_URL", cloud.url());
    set("ZOOM_APP_MODE", "local");
    set("ZOOM_PUBLIC_CLIENT_ID", zoom.public_client_id);
    for (const char* k : {"USER_STORE_FILE", "ZOOM_TOKEN_KEY_FILE", "ZOOM_TOKEN_ENCRYPTION_KEY", "GOOGLE_DRIVE_FOLDER_ID",
                          "MASTER_SHEET_ID", "MY_NAME", "ANTHROPIC_API_KEY", "MIN_MEETING_DURATION_MINUTES",
                          "DAYS_TO_LOOK_BACK", "MEDIA_CACHE_GB", "MEETING_TYPES", "SPLIT_KEYWORDS", "STATE_DIR",
                          "ZOOM_ACCOUNT_ID", "ZOOM_CLIENT_ID", "ZOOM_CLIENT_SECRET", "ZOOM_USER_KEY",
                          "ZOOM_REDIRECT_URI", "BASE_URL", "OAUTH_CREDENTIALS_FILE", "OAUTH_TOKEN_FILE",
                          "GOOGLE_TASKS_FEATURE", "ZOOM_OAUTH_SCOPES"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    config::load();
  }
  void TearDown() override {
    base::clock::set_now(std::nullopt);
    while (!envs.empty()) envs.pop_back();  // newest first, so a key set twice comes back right
    config::load();
  }
  // Sets an environment variable for this test (config::load() makes it count).
  void set(const std::string& key, const std::string& value) {
    envs.push_back(std::make_unique<ScopedEnv>(key, value));
  }
};

}  // namespace testing_support
