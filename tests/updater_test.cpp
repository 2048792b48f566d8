#include "updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/clock.h"
#include "base/process.h"
#include "config.h"
#include "fakes/fake_github.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using updater::Platform;
using updater::Target;

namespace {

TEST(UpdaterVersions, ComparePartByPartAndUnreadableIsNeverNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.1.10", "0.1.9", true},   {"0.1.9", "0.1.10", false},   {"0.2", "0.1.50", true},
      {"0.1.50.1", "0.1.50", true}, {"0.1.50", "0.1.50.1", false}, {"v0.1.51", "0.1.50", true},
      {"Vv1.0", "0.9", true},      {"0.1.50", "0.1.50", false},  {"nightly", "0.1.50", false},
      {"0.1.50", "nightly", false}, {"1.0-beta", "0.1", false},   {"1..2", "0.1", false},
      {"", "0.1", false},          {"1.2.", "0.1", false},       {"1.-2", "0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// The updater against GitHub on the fake cloud, in a temporary application and temp directory.
class Updater : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  fakes::FakeGitHub github{cloud};
  TempDir project, tmp;
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  ScopedEnv repo_env{"UPDATE_REPO", std::nullopt};
  ScopedEnv state_env{"STATE_DIR", std::nullopt};
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  std::vector<std::vector<std::string>> launched;

  void SetUp() override {
    config::load();
    updater::for_testing_forget_check();
  }
  void TearDown() override {
    updater::for_testing_forget_check();
    config::load();
  }
  static Target on(Platform p) { return Target{p, "0.1.50"}; }
  updater::Launch recorder(std::optional<std::string> error = std::nullopt) {
    return [this, error](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return error;
    };
  }
  size_t api_calls() const { return cloud.count(fakes::FakeGitHub::API); }
  size_t downloads() const { return cloud.count(fakes::FakeGitHub::OBJECTS); }
};

TEST_F(Updater, ProbeRedirectGivesTheVersionAndReleaseDataOnlyWhenBehind) {
  github.publish("v0.1.51", {fakes::FakeGitHub::asset("Tessary-0.1.51-windows.exe", "exe"),
                             fakes::FakeGitHub::asset("Tessary-0.1.51-macos.DMG", "dmg")});
  Json r = updater::check(false, on(Platform::MacOS));
  EXPECT_EQ(r["current"], "0.1.50");
  EXPECT_EQ(r["latest"], "0.1.51");
  EXPECT_EQ(r["behind"], true);
  EXPECT_EQ(r["installable"], true);
  EXPECT_EQ(r["notes_url"], "https://github.com/tessary/tessary/releases/tag/v0.1.51");
  EXPECT_EQ(r["asset"]["name"], "Tessary-0.1.51-macos.DMG");
  EXPECT_EQ(r["asset"]["url"], github.download_url("Tessary-0.1.51-macos.DMG"));
  EXPECT_EQ(r["asset"]["size"], 3);
  EXPECT_EQ(r["asset"]["digest"].get<std::string>().substr(0, 7), "sha256:");
  EXPECT_FALSE(r.contains("error"));
  auto probe = cloud.requests()[0];
  EXPECT_EQ(probe.host, "github.com");
  EXPECT_EQ(probe.header("User-Agent"), std::string("Tessary/") + config::APP_VERSION);
  EXPECT_EQ(cloud.requests()[1].header("Accept"), "application/vnd.github+json");

  EXPECT_EQ(updater::check(true, on(Platform::Windows))["asset"]["name"], "Tessary-0.1.51-windows.exe");

  // Up to date: the probe alone answers, and the notes page is the tag's.
  github.publish("v0.1.50", {});
  cloud.clear_requests();
  r = updater::check(true, on(Platform::MacOS));
  EXPECT_EQ(r["behind"], false);
  EXPECT_EQ(r["installable"], false);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_FALSE(r.contains("asset"));
  EXPECT_EQ(r["notes_url"], "https://github.com/tessary/tessary/releases/tag/v0.1.50");
  EXPECT_EQ(api_calls(), 0u);
}

TEST_F(Updater, WithoutTheRedirectTheReleaseDataNamesTheVersion) {
  github.set_web_redirects(false);
  github.publish("v0.1.52", {fakes::FakeGitHub::asset("setup.exe", "x")});
  Json r = updater::check(true, on(Platform::Windows));
  EXPECT_EQ(r["latest"], "0.1.52");
  EXPECT_EQ(r["behind"], true);
  EXPECT_EQ(api_calls(), 1u);  // fetched once, used for both the version and the assets

  github.publish("nightly", {fakes::FakeGitHub::asset("setup.exe", "x")});
  r = updater::check(true, on(Platform::Windows));
  EXPECT_EQ(r["latest"], "nightly");
  EXPECT_EQ(r["behind"], false);
  EXPECT_FALSE(r.contains("error"));
}

TEST_F(Updater, ANewerReleaseWithoutAnInstallerHere) {
  github.publish("v0.1.51", {fakes::FakeGitHub::asset("Tessary-0.1.51-macos.dmg", "dmg")});
  Json win = updater::check(true, on(Platform::Windows));
  EXPECT_EQ(win["behind"], false);
  EXPECT_EQ(win["error"], "v0.1.51 has no download for this platform yet");

  // Linux copies are built from source: behind, with the way to update, and nothing to download.
  Json lin = updater::check(true, on(Platform::Linux));
  EXPECT_EQ(lin["behind"], true);
  EXPECT_EQ(lin["installable"], false);
  EXPECT_FALSE(lin.contains("asset"));
  EXPECT_FALSE(lin.contains("error"));
  EXPECT_NE(lin["how_to_update"].get<std::string>().find("git pull, then ./run.sh"), std::string::npos);

  // macOS without release data: the conventional image, offered without a digest, never run.
  github.set_rate_limited(429);
  Json mac = updater::check(true, on(Platform::MacOS));
  EXPECT_EQ(mac["behind"], true);
  EXPECT_EQ(mac["installable"], false);
  EXPECT_EQ(mac["asset"], (Json{{"name", "Tessary-0.1.51-macos.dmg"},
                                {"url", "https://github.com/tessary/tessary/releases/download/v0.1.51/Tessary-0.1.51-macos.dmg"},
                                {"size", nullptr},
                                {"digest", nullptr}}));
  EXPECT_EQ(mac["notes_url"], "https://github.com/tessary/tessary/releases/tag/v0.1.51");
}

TEST_F(Updater, FailedChecksAreDescribedAndNotRemembered) {
  github.set_web_redirects(false);
  github.publish("v0.1.51", {});
  double reset = 1797000000;  // a whole minute, so the expected text is exact
  github.set_rate_limited(403, static_cast<long>(reset));
  Json r = updater::check(false, on(Platform::Linux));
  EXPECT_EQ(r, (Json{{"current", "0.1.50"},
                     {"error", "GitHub's hourly limit for update checks is in effect — it resets around " +
                                   base::clock::format_local(reset, "%H:%M")}}));

  github.set_rate_limited(429);
  EXPECT_EQ(updater::check(false, on(Platform::Linux))["error"],
            "GitHub's hourly limit for update checks is in effect — try again in a little while");
  EXPECT_EQ(api_calls(), 2u);  // the failure was not remembered

  github.set_rate_limited(0);
  github.publish("", {});  // no release at all: the API answers 404
  std::string error = updater::check(false, on(Platform::Linux))["error"];
  EXPECT_EQ(error.rfind("Update check failed: HTTP 404 from https://api.github.com/", 0), 0u) << error;
  EXPECT_LE(error.size(), 200u);
}

TEST_F(Updater, ASuccessfulCheckIsRememberedForHalfAnHourUnlessForced) {
  github.publish("v0.1.51", {fakes::FakeGitHub::asset("a.exe", "x")});
  Json first = updater::check(false, on(Platform::Windows));
  github.publish("v0.1.52", {fakes::FakeGitHub::asset("a.exe", "x")});
  EXPECT_EQ(updater::check(false, on(Platform::Windows)), first);
  EXPECT_EQ(cloud.count(fakes::FakeGitHub::WEB, "/tessary/tessary/releases/latest"), 1u);

  EXPECT_EQ(updater::check(true, on(Platform::Windows))["latest"], "0.1.52");
  base::clock::advance(updater::CHECK_CACHE_SECONDS + 1);
  github.publish("v0.1.53", {fakes::FakeGitHub::asset("a.exe", "x")});
  EXPECT_EQ(updater::check(false, on(Platform::Windows))["latest"], "0.1.53");
  EXPECT_EQ(cloud.count(fakes::FakeGitHub::WEB, "/tessary/tessary/releases/latest"), 3u);
}

TEST_F(Updater, StartDownloadsVerifiesAndHandsOverOnMacOS) {
  std::string image(3 * updater::DOWNLOAD_CHUNK_BYTES + 17, 'i');  // several chunks and a short one
  github.publish("v0.1.51", {fakes::FakeGitHub::asset("Tessary-0.1.51-macos.dmg", image)});
  Json r = updater::start(on(Platform::MacOS), recorder());
  EXPECT_EQ(r, (Json{{"ok", true}, {"updated", true}, {"message", "Downloaded v0.1.51 — installing, the app will restart"}}));
  ASSERT_EQ(launched.size(), 1u);
  ASSERT_EQ(launched[0].size(), 2u);
  EXPECT_EQ(launched[0][0], "/bin/bash");
  fs::path script = launched[0][1];
  fs::path work = script.parent_path();
  EXPECT_EQ(script.filename(), "apply-update.sh");
  EXPECT_EQ(work.parent_path(), tmp.path());
  EXPECT_EQ(work.filename().string().rfind("tsy-update-", 0), 0u);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(slurp(work / "Tessary-0.1.51-macos.dmg"), image);
  std::string text = slurp(script);
  EXPECT_NE(text.find("image=" + updater::shell_quote((work / "Tessary-0.1.51-macos.dmg").string())), std::string::npos);
  EXPECT_NE(text.find("app_pid=" + std::to_string(base::own_pid())), std::string::npos);
  EXPECT_NE(text.find("log=" + updater::shell_quote((project.path() / "logs" / "update.log").string())), std::string::npos);
}

TEST_F(Updater, OnlyAVerifiedInstallerIsEverRun) {
  // The same rule for the disk image and the Windows installer.
  for (auto [platform, name] : {std::pair{Platform::MacOS, "Tessary-0.1.51-macos.dmg"},
                                std::pair{Platform::Windows, "Tessary-0.1.51-windows-setup.exe"}}) {
    SCOPED_TRACE(name);
    launched.clear();
    // A digest that does not match: the download is deleted and nothing runs.
    github.publish("v0.1.51", {{name, "tampered", "sha256:" + std::string(64, '0')}});
    Json r = updater::start(on(platform), recorder());
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "Download failed: download does not match the release's digest"}}));
    EXPECT_TRUE(launched.empty());
    size_t files = 0;
    for (const auto& dir : fs::directory_iterator(tmp.path())) {
      for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
    }
    EXPECT_EQ(files, 0u);  // the work directories stay, empty

    // No digest published: offered by hand, not even downloaded.
    github.publish("v0.1.51", {{name, "installer", std::nullopt}});
    cloud.clear_requests();
    r = updater::start(on(platform), recorder());
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find(std::string("download ") + name + " by hand from " +
                                                 github.download_url(name)),
              std::string::npos);
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(launched.empty());
  }

  // Linux: how to update, nothing downloaded.
  Json r = updater::start(on(Platform::Linux), recorder());
  EXPECT_EQ(r["error"], "v0.1.51 is available. This copy runs from its source folder: update it there with git pull, then ./run.sh.");
  EXPECT_EQ(downloads(), 0u);

  github.publish("v0.1.50", {});
  EXPECT_EQ(updater::start(on(Platform::MacOS), recorder()),
            (Json{{"ok", true}, {"updated", false}, {"message", "Already up to date (v0.1.50)"}}));
  EXPECT_TRUE(launched.empty());
}

TEST_F(Updater, WindowsLaunchesTheInstallerSilently) {
  github.publish("v0.1.51", {fakes::FakeGitHub::asset("Tessary Setup 0.1.51.exe", "MZ installer")});
  Json r = updater::start(on(Platform::Windows), recorder());
  EXPECT_EQ(r, (Json{{"ok", true}, {"updated", true}, {"message", "Installing v0.1.51 — the app will restart"}}));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(fs::path(launched[0][0]).filename(), "Tessary Setup 0.1.51.exe");
  EXPECT_EQ(slurp(launched[0][0]), "MZ installer");
  EXPECT_EQ(std::vector<std::string>(launched[0].begin() + 1, launched[0].end()),
            (std::vector<std::string>{"/SILENT", "/NORESTART", "/FORCECLOSEAPPLICATIONS"}));

  EXPECT_EQ(updater::start(on(Platform::Windows), recorder("error 5")),
            (Json{{"ok", false}, {"error", "Could not launch the installer: error 5"}}));
}

// The macOS hand-over script, run by bash against fake hdiutil, launchctl, open and sleep.
class MacScript : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir / "bin", home = dir / "home", calls = dir / "calls.txt", log = dir / "state" / "logs" / "update.log";
  fs::path work = dir / "tsy-update-it's here";  // a quote and a space, to prove the quoting
  fs::path image = work / "Tessary-0.1.51-macos.dmg";

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(home);
    write_script(bin, "sleep", "exit 0");
    write_script(bin, "launchctl", "echo \"launchctl $*\" >> \"$FAKE_CALLS\"");
    write_script(bin, "open", "echo \"open $*\" >> \"$FAKE_CALLS\"");
    write_script(bin, "hdiutil", R"SH(echo "hdiutil $*" >> "$FAKE_CALLS"
case "$1" in
attach)
  [ "$FAKE_HDIUTIL" = fail ] && { echo "hdiutil: attach failed - image not recognized" >&2; exit 1; }
  mp=""; prev=""
  for a in "$@"; do [ "$prev" = -mountpoint ] && mp="$a"; prev="$a"; done
  mkdir -p "$mp/Install Tessary.app/Contents/Resources"
  if [ "$FAKE_HDIUTIL" = ok ]; then
    d="$mp/Install Tessary.app/Contents/Resources/Tessary-x86_64"
    mkdir -p "$d"
    printf '#!/bin/sh\necho installed >> "$FAKE_CALLS"\nexit 0\n' > "$d/install-macos.sh"
    chmod +x "$d/install-macos.sh"
  fi
  exit 0;;
detach) rm -rf "$2/Install Tessary.app"; exit 0;;
esac)SH");
    std::ofstream(image) << "image";
  }
  // Runs the script for a process that has already exited; returns its exit status.
  int run(const std::string& mode) {
    pid_t gone = base::spawn_detached(testing_support::sleep_command(0));
    base::wait_exit(gone);
    fs::path script = work / "apply-update.sh";
    std::ofstream(script) << updater::macos_script("0.1.51", log, gone, image, work);
    auto r = base::capture({"/bin/bash", script.string()}, 30,
                           {{"PATH", testing_support::path_with(bin)},
                            {"HOME", home.string()},
                            {"TMPDIR", dir.path().string()},
                            {"FAKE_CALLS", calls.string()},
                            {"FAKE_HDIUTIL", mode}});
    return r.exit_code;
  }
};

TEST_F(MacScript, IsValidBashAndQuotesItsValues) {
  fs::path script = dir / "check.sh";
  std::ofstream(script) << updater::macos_script("0.1.51", log, 1234, image, work);
  EXPECT_EQ(base::capture({"bash", "-n", script.string()}).exit_code, 0);
  auto r = base::capture({"bash", "-c", "eval \"x=$1\"; printf %s \"$x\"", "-", updater::shell_quote("it's a \"$HOME\" `x`")});
  EXPECT_EQ(r.out, "it's a \"$HOME\" `x`");
}

TEST_F(MacScript, InstallsAndReopensTheApp) {
  EXPECT_EQ(run("ok"), 0);
  std::string out = slurp(log);
  EXPECT_NE(out.find("== update to v0.1.51 started "), std::string::npos) << out;
  EXPECT_NE(out.find("install exited 0"), std::string::npos) << out;
  EXPECT_NE(out.find("== update finished "), std::string::npos) << out;
  std::string seen = slurp(calls);
  size_t bootout = seen.find("launchctl bootout gui/" + base::user_id() + "/com.tessary.server\n");
  size_t attach = seen.find("hdiutil attach -nobrowse -readonly -mountpoint " + dir.path().string() + "/tsy-mount-");
  size_t installed = seen.find("installed\n");
  size_t detach = seen.find("hdiutil detach ");
  size_t open = seen.find("open " + home.string() + "/Applications/Tessary.app\n");
  std::string image_arg = image.string().insert(0, 1, ' ').append("\n");  // (spelled so for GCC 12's -Wrestrict)
  EXPECT_NE(seen.find(image_arg, attach), std::string::npos) << seen;
  EXPECT_TRUE(bootout < attach && attach < installed && installed < detach && detach < open) << seen;
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(MacScript, StopsWhenTheImageCannotBeUsed) {
  EXPECT_EQ(run("fail"), 1);
  EXPECT_NE(slurp(log).find("could not mount the downloaded image"), std::string::npos);
  EXPECT_EQ(slurp(calls).find("installed"), std::string::npos);
  EXPECT_TRUE(fs::exists(image));

  fs::remove(calls);
  EXPECT_EQ(run("empty"), 1);
  EXPECT_NE(slurp(log).find("image has no payload for this Mac"), std::string::npos);
  std::string seen = slurp(calls);
  EXPECT_NE(seen.find("hdiutil detach "), std::string::npos);
  EXPECT_EQ(seen.find("open "), std::string::npos);
  EXPECT_EQ(seen.find("installed"), std::string::npos);
}

}  // namespace
