#include "config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/platform.h"
#include "support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const char* KEYS[] = {"ZOOM_APP_MODE", "LOCAL_HOSTNAME", "LOCAL_PORT", "BASE_URL", "BASE_PATH",
                      "ZOOM_REDIRECT_URI", "GOOGLE_REDIRECT_URI", "TRUST_PROXY_AUTH", "GOOGLE_TASKS_FEATURE",
                      "SPLIT_KEYWORDS", "MEETING_TYPES", "GOOGLE_DRIVE_FOLDER_ID", "ZOOM_ACCOUNT_ID",
                      "ZOOM_CLIENT_ID", "ZOOM_CLIENT_SECRET", "ANTHROPIC_API_KEY", "MY_NAME",
                      "GOOGLE_SERVICE_ACCOUNT_FILE", "ZOOM_PUBLIC_CLIENT_ID", "STATE_DIR",
                      "DAYS_TO_LOOK_BACK", "MIN_MEETING_DURATION_MINUTES", "TESSARY_DOTENV_A",
                      "TESSARY_DOTENV_B", "TESSARY_DOTENV_C", "TESSARY_DOTENV_D", "USER_STORE_FILE"};

// Every test starts from a clean environment and an empty project directory.
class Config : public ::testing::Test {
 protected:
  TempDir project;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  void SetUp() override {
    envs.push_back(std::make_unique<ScopedEnv>("TESSARY_PROJECT_DIR", project.path().string()));
    for (const char* k : KEYS) envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
  }
  void TearDown() override { envs.clear(); config::load(); }
  void set(const std::string& k, const std::string& v) { base::set_env(k, v); }
};

TEST_F(Config, DefaultsWithNothingSet) {
  const auto& s = config::load();
  EXPECT_EQ(s.BASE_URL, "http://127.0.0.1:8080");
  EXPECT_EQ(s.ZOOM_REDIRECT_URI, "http://127.0.0.1:8080/zoom/callback");
  EXPECT_EQ(s.GOOGLE_REDIRECT_URI, "http://127.0.0.1:8080/auth/google/callback");
  EXPECT_EQ(s.SUITE_URL, s.BASE_URL);
  EXPECT_EQ(s.LOCAL_PORT, 8080);
  EXPECT_EQ(s.DAYS_TO_LOOK_BACK, 30);
  EXPECT_EQ(s.MIN_MEETING_DURATION_MINUTES, 5);
  EXPECT_EQ(s.MEDIA_CACHE_GB, "5");
  EXPECT_TRUE(s.GOOGLE_TASKS_FEATURE);
  EXPECT_FALSE(s.TRUST_PROXY_AUTH);
  EXPECT_FALSE(s.GOOGLE_DRIVE_FOLDER_ID.has_value());
  EXPECT_EQ(s.GOOGLE_SERVICE_ACCOUNT_FILE, project.path() / "service_account.json");
  EXPECT_EQ(s.USER_STORE_FILE, project.path() / "user_store.json");
  EXPECT_FALSE(config::user_mode());
}

TEST_F(Config, BasePathIsStrippedFromTheSuiteAddress) {
  struct Case {
    std::string base_url, base_path, want_base, want_path, want_suite;
  } cases[] = {
      {"https://suite.example/meet/", "/meet/", "https://suite.example/meet", "/meet", "https://suite.example"},
      {"https://suite.example/other", "/meet", "https://suite.example/other", "/meet", "https://suite.example/other"},
      {"https://suite.example/meet", "", "https://suite.example/meet", "", "https://suite.example/meet"},
  };
  for (const auto& c : cases) {
    set("BASE_URL", c.base_url);
    set("BASE_PATH", c.base_path);
    const auto& s = config::load();
    EXPECT_EQ(s.BASE_URL, c.want_base);
    EXPECT_EQ(s.BASE_PATH, c.want_path);
    EXPECT_EQ(s.SUITE_URL, c.want_suite);
    EXPECT_EQ(s.ZOOM_REDIRECT_URI, c.want_base + "/zoom/callback");
  }
}

TEST_F(Config, ModesAndFlagsFollowTheirOwnRules) {
  set("ZOOM_APP_MODE", " Local ");
  config::load();
  EXPECT_TRUE(config::user_mode());
  set("ZOOM_APP_MODE", "user");
  config::load();
  EXPECT_FALSE(config::user_mode());

  struct Case {
    const char* trust;
    bool want_trust;
    const char* tasks;
    bool want_tasks;
  } cases[] = {{"TRUE", false, "Yes", true}, {"yes", false, "", false}, {"1", true, " on ", true},
               {"true", true, "0", false}};
  for (const auto& c : cases) {
    set("TRUST_PROXY_AUTH", c.trust);
    set("GOOGLE_TASKS_FEATURE", c.tasks);
    const auto& s = config::load();
    EXPECT_EQ(s.TRUST_PROXY_AUTH, c.want_trust) << c.trust;
    EXPECT_EQ(s.GOOGLE_TASKS_FEATURE, c.want_tasks) << c.tasks;
  }
}

TEST_F(Config, NonNumericWholeNumberStopsLoadingNamingTheKey) {
  for (const char* key : {"LOCAL_PORT", "DAYS_TO_LOOK_BACK", "MIN_MEETING_DURATION_MINUTES"}) {
    ScopedEnv bad(key, "12a");
    try {
      config::load();
      FAIL() << key;
    } catch (const config::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos);
    }
  }
}

TEST_F(Config, LocalPortMustBeAPortNumber) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"1", true}, {"65535", true}, {"0", false}, {"-80", false}, {"65536", false}, {"83947", false}};
  for (const auto& c : cases) {
    ScopedEnv port("LOCAL_PORT", c.value);
    if (c.ok) {
      EXPECT_EQ(config::load().LOCAL_PORT, std::stoi(c.value));
      continue;
    }
    try {
      config::load();
      FAIL() << c.value;
    } catch (const config::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Configuration error: LOCAL_PORT must be a port number from 1 to 65535, not '") + c.value + "'");
    }
  }
}

TEST_F(Config, DotenvStartingWithAByteOrderMarkKeepsItsFirstLine) {
  auto pairs = config::parse_dotenv("\xEF\xBB\xBFLOCAL_PORT=9123\nMY_NAME=Ann\n");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"LOCAL_PORT", "9123"}));
}

TEST_F(Config, DotenvFillsOnlyUnsetKeysAndSkipsMalformedLines) {
  project.write(".env",
                "# comment\n\nTESSARY_DOTENV_A=\"quoted value\"\nexport TESSARY_DOTENV_B='single'\n"
                "this line is wrong\n=novalue\nTESSARY_DOTENV_C=plain # trailing\nTESSARY_DOTENV_D=from file\n"
                "SPLIT_KEYWORDS= exec, , Board \n");
  set("TESSARY_DOTENV_D", "from process");
  const auto& s = config::load();
  EXPECT_EQ(base::get_env("TESSARY_DOTENV_A"), "quoted value");
  EXPECT_EQ(base::get_env("TESSARY_DOTENV_B"), "single");
  EXPECT_EQ(base::get_env("TESSARY_DOTENV_C"), "plain");
  EXPECT_EQ(base::get_env("TESSARY_DOTENV_D"), "from process");
  EXPECT_EQ(s.SPLIT_KEYWORDS, (std::vector<std::string>{"exec", "Board"}));

  std::vector<int> bad;
  config::parse_dotenv("A=1\nno equals\n1X=2\n", &bad);
  EXPECT_EQ(bad, (std::vector<int>{2, 3}));
}

TEST_F(Config, ClassifyMeetingTakesTheFirstLabelInOrder) {
  EXPECT_EQ(config::classify_meeting("2026-03-10 0930 Weekly Board Review", {"Board", "weekly"}), "board");
  EXPECT_EQ(config::classify_meeting("2026-03-10 0930 Weekly Board Review", {"weekly", "Board"}), "weekly");
  EXPECT_EQ(config::classify_meeting("2026-03-10 0930 Standup", {"Board"}), "general");
  EXPECT_EQ(config::classify_meeting("2026-03-10 0930 ÉQUIPE", {"équipe"}), "équipe");
}

TEST_F(Config, SplitOverrideWinsOverKeywords) {
  config::load();
  EXPECT_TRUE(config::is_split_meeting("2026-03-10 0930 Exec sync", {"exec"}));
  EXPECT_FALSE(config::is_split_meeting("2026-03-10 0930 Exec sync", {}));
  config::set_split_override("folderA", false);
  config::set_split_override("folderB", true);
  EXPECT_FALSE(config::is_split_meeting("2026-03-10 0930 Exec sync", {"exec"}, "folderA"));
  EXPECT_TRUE(config::is_split_meeting("2026-03-10 0930 Standup", {}, "folderB"));
  EXPECT_FALSE(config::split_override("never").has_value());
  auto file = base::read_json_tolerant(config::_split_overrides_path());
  EXPECT_EQ(file, Json({{"folderA", false}, {"folderB", true}}));
}

TEST_F(Config, UnreadableSplitOverridesCountAsEmpty) {
  config::load();
  project.write("split_overrides.json", "{not json");
  EXPECT_FALSE(config::split_override("x").has_value());
  EXPECT_TRUE(config::is_split_meeting("Exec", {"exec"}, "x"));
  config::set_split_override("x", false);  // a fresh file; the damaged one was set aside
  EXPECT_EQ(config::split_override("x"), std::optional<bool>(false));
  Json aside = base::damaged_state_files(config::_split_overrides_path().parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0]["file"], "split_overrides.json");
}

TEST_F(Config, ValidateConfigListsMissingKeysInOrder) {
  config::load();
  try {
    config::validate_config(3);
    FAIL();
  } catch (const config::ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Missing required config: GOOGLE_DRIVE_FOLDER_ID, ZOOM_ACCOUNT_ID, ZOOM_CLIENT_ID, "
              "ZOOM_CLIENT_SECRET, ANTHROPIC_API_KEY, MY_NAME, GOOGLE_SERVICE_ACCOUNT_FILE (not found: " +
                  (project.path() / "service_account.json").string() + ")");
  }
  set("ZOOM_APP_MODE", "local");
  config::load();
  set("GOOGLE_DRIVE_FOLDER_ID", "root");
  try {
    config::validate_config(1);
    FAIL();
  } catch (const config::ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing required config: ZOOM_PUBLIC_CLIENT_ID");
  }
  set("ZOOM_PUBLIC_CLIENT_ID", "pub");
  EXPECT_NO_THROW(config::validate_config(1));
}

TEST_F(Config, FindFfmpegPrefersTheShippedCopy) {
  config::load();
  testing_support::write_script(project.path() / "bin", "ffmpeg", "exit 0");
  EXPECT_EQ(config::find_ffmpeg(), (project.path() / "bin" / "ffmpeg").string());
  ScopedEnv path("PATH", "/nonexistent");
  ScopedEnv home("HOME", project.path().string());
  std::filesystem::remove(project.path() / "bin" / "ffmpeg");
  EXPECT_FALSE(config::find_ffmpeg().has_value());
  testing_support::write_script(project.path() / ".local" / "bin", "ffmpeg", "exit 0");
  EXPECT_EQ(config::find_ffmpeg(), (project.path() / ".local/bin/ffmpeg").string());
}

// Given each system and a home directory, then ffmpeg is looked for in that system's places, in
// order: the shipped copy, the search path (the empty entry), then the manual installs.
TEST(FfmpegCandidates, EachSystemHasItsOwnPlacesInOrder) {
  using base::Platform;
  namespace fs = std::filesystem;
  const fs::path project = "/opt/tessary", home = "/home/ann";
  struct Case {
    Platform platform;
    std::vector<fs::path> expected;
  } cases[] = {
      {Platform::Linux, {project / "bin/ffmpeg", "", home / ".local/bin/ffmpeg"}},
      {Platform::MacOS,
       {project / "bin/ffmpeg", "", home / "Downloads/ffmpeg", home / "bin/ffmpeg", home / ".local/bin/ffmpeg"}},
      {Platform::Windows,
       {project / "bin/ffmpeg.exe", "", "C:\\ffmpeg\\bin\\ffmpeg.exe", home / "ffmpeg/bin/ffmpeg.exe",
        home / "Downloads/ffmpeg.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::ffmpeg_candidates(c.platform, project, home), c.expected) << base::platform_name(c.platform);
  }
  // Without a home directory only the places that do not depend on it remain.
  EXPECT_EQ(config::ffmpeg_candidates(Platform::Linux, project, "").size(), 2u);
  EXPECT_EQ(config::ffmpeg_candidates(Platform::Windows, project, "").size(), 3u);
}

// The certificate bundle, driven with a stand-in for the system stores.
class CaBundle : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv ssl{"SSL_CERT_FILE", std::nullopt}, curl{"CURL_CA_BUNDLE", std::nullopt};
  std::filesystem::path shipped = dir.path() / "cacert.pem";
  static std::string pem(const std::string& der) {
    return "-----BEGIN CERTIFICATE-----\n" + base::base64_encode(der) + "\n-----END CERTIFICATE-----\n";
  }
  void TearDown() override { config::load(); }
};

// Given a shipped bundle and stores holding one of its certificates, a new one twice and a long
// one, then on Windows ".ca_bundle.pem" holds the shipped text and each new certificate once (as
// 64-column PEM), and its path is exported.
TEST_F(CaBundle, OnWindowsTheSystemStoresAreAddedOnceEach) {
  const std::string shipped_text = "# roots\n" + pem("shipped-der");
  base::write_file_atomically(shipped, shipped_text);
  const std::string long_der(100, 'x');
  auto stores = [&] { return std::vector<std::string>{"shipped-der", "store-der", long_der, "store-der"}; };
  std::string bundle = config::ca_bundle_for(base::Platform::Windows, shipped, dir.path(), stores);
  EXPECT_EQ(bundle, base::path_to_utf8(dir.path() / ".ca_bundle.pem"));
  std::string b64 = base::base64_encode(long_der);
  ASSERT_EQ(b64.size(), 136u);  // two full lines of 64 and the rest
  EXPECT_EQ(base::read_file(bundle), shipped_text + pem("store-der") + "-----BEGIN CERTIFICATE-----\n" +
                                         b64.substr(0, 64) + "\n" + b64.substr(64, 64) + "\n" + b64.substr(128) +
                                         "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(base::get_env("SSL_CERT_FILE"), bundle);
  EXPECT_EQ(base::get_env("CURL_CA_BUNDLE"), bundle);
}

// Given a store that cannot be read, a non-Windows system, or no shipped bundle: the shipped
// bundle stands (nothing written), or there is no bundle at all.
TEST_F(CaBundle, FailuresAndOtherSystemsUseTheShippedBundle) {
  base::write_file_atomically(shipped, pem("shipped-der"));
  auto failing = []() -> std::vector<std::string> { throw std::runtime_error("store closed"); };
  auto one = [] { return std::vector<std::string>{"store-der"}; };
  EXPECT_EQ(config::ca_bundle_for(base::Platform::Windows, shipped, dir.path(), failing), base::path_to_utf8(shipped));
  EXPECT_EQ(config::ca_bundle_for(base::Platform::Linux, shipped, dir.path(), one), base::path_to_utf8(shipped));
  EXPECT_EQ(config::ca_bundle_for(base::Platform::MacOS, shipped, dir.path(), one), base::path_to_utf8(shipped));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".ca_bundle.pem"));
  EXPECT_EQ(config::ca_bundle_for(base::Platform::Windows, dir.path() / "missing.pem", dir.path(), one), "");
}

}  // namespace
