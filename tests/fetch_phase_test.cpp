/*
 * Tests the fetch phase from its pure helpers outward. File names, topic cleaning and the date
 * window are checked directly, and media-cache seeding and pruning on a temporary project. The
 * program then runs as a child process, first for command-line errors, then for full runs. The
 * World fixture puts one user-mode person on a fake cloud that hosts the sign-in, Drive, Sheets,
 * Zoom and model fakes, adding a recording on demand. Full runs are judged from outside: the Drive
 * tree and request counts the fakes hold, and the status file, log, media cache and user store
 * left in the project directory.
 */
#include "fetch_phase.h"

#include <gtest/gtest.h>
#include <chrono>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "config.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_google.h"
#include "fakes/fake_zoom.h"
#include "phase_world.h"
#include "support.h"
#include "user_store.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The time, when given, sits between the date and the topic. "/" and "\" in the topic become "-",
// the topic is cut to 50 characters, and the suffix is joined with no space.
TEST(FetchNames, FileNamesCarryDateTimeAndACleanedTopic) {
  EXPECT_EQ(fetch_phase::build_filename("2026-03-10", "Team/Standup", ".mp4", "0930"), "2026-03-10 0930 Team-Standup.mp4");
  EXPECT_EQ(fetch_phase::build_filename("2026-03-10", "a\\b", "_chat.txt"), "2026-03-10 a-b_chat.txt");
  std::string long_topic(60, 'x');
  EXPECT_EQ(fetch_phase::build_filename("2026-03-10", long_topic, ".vtt", "0930"),
            "2026-03-10 0930 " + std::string(50, 'x') + ".vtt");
  // 60 two-byte characters: the cut keeps 50 whole characters, 100 bytes, so no character is
  // split.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "é";
  EXPECT_EQ(fetch_phase::clean_topic(accents).size(), 100u);  // 50 characters, never half of one
}

// The arguments are an explicit start and end, a start date or none, the end date and the day
// count. An explicit pair wins outright. Otherwise an earlier start date is kept, while a start
// only one day before the end, or no start, becomes 30 days before the end.
TEST(FetchNames, DateRangeLooksBackAtLeastTheConfiguredDays) {
  using R = std::pair<std::string, std::string>;
  EXPECT_EQ(fetch_phase::date_range({}, {}, "2026-01-01", "2026-03-10", 30), R("2026-01-01", "2026-03-10"));
  EXPECT_EQ(fetch_phase::date_range({}, {}, "2026-03-09", "2026-03-10", 30), R("2026-02-08", "2026-03-10"));
  EXPECT_EQ(fetch_phase::date_range({}, {}, std::nullopt, "2026-03-10", 30), R("2026-02-08", "2026-03-10"));
  EXPECT_EQ(fetch_phase::date_range("2025-12-01", "2025-12-31", "2026-03-09", "2026-03-10", 30),
            R("2025-12-01", "2025-12-31"));
}

// Sets p's modification time to t by adding t's distance from now to the file clock's now. The two
// now() calls differ slightly, which these tests tolerate because their times are 1000 seconds
// apart.
void set_mtime(const fs::path& p, time_t t) {
  // file_time_type's clock has its own epoch: go through the system clock.
  auto since_now = std::chrono::system_clock::from_time_t(t) - std::chrono::system_clock::now();
  fs::last_write_time(p, fs::file_time_type::clock::now() +
                             std::chrono::duration_cast<fs::file_time_type::duration>(since_now));
}

TEST(MediaCache, SeedingPrunesOldestFirstButKeepsTheNewFileAndPartials) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  // A cap of 3000 bytes.
  ScopedEnv cap("MEDIA_CACHE_GB", std::to_string(3000.0 / 1073741824.0));
  // media_cache_dir is read after TESSARY_PROJECT_DIR is set, so it lies inside the temporary
  // project.
  fs::path cache = fetch_phase::media_cache_dir();
  fs::create_directories(cache);
  auto put = [&](const std::string& name, size_t size, time_t mtime) {
    fs::path p = cache / name;
    std::ofstream(p) << std::string(size, 'x');
    set_mtime(p, mtime);
  };
  // Three 1000-byte videos with rising times, plus a partial download and a seed in progress that
  // are larger and older than all of them.
  put("old.mp4", 1000, 1000);
  put("mid.mp4", 1000, 2000);
  put("new.mp4", 1000, 3000);
  put("download.mp4.part", 5000, 500);
  put("other.mp4.seed", 5000, 500);
  fs::path video = project / "video.mp4";
  std::ofstream(video) << std::string(1500, 'v');
  // Seeding moves the 1500-byte video in under the folder id. The counted files reach 4500 bytes,
  // so pruning drops old.mp4, then mid.mp4, down to 2500, which is within 3000.
  ASSERT_TRUE(fetch_phase::_seed_media_cache(video, "folder1"));
  EXPECT_FALSE(fs::exists(video));
  EXPECT_EQ(fs::file_size(cache / "folder1.mp4"), 1500u);
  EXPECT_FALSE(fs::exists(cache / "old.mp4"));
  EXPECT_FALSE(fs::exists(cache / "mid.mp4"));
  EXPECT_TRUE(fs::exists(cache / "new.mp4"));  // 1000 + 1500 <= 3000
  // The .part and .seed files are neither pruned nor counted against the cap, since new.mp4
  // survives.
  EXPECT_TRUE(fs::exists(cache / "download.mp4.part"));
  EXPECT_TRUE(fs::exists(cache / "other.mp4.seed"));

  // The new file stays even when it alone exceeds the cap.
  fs::path big = project / "big.mp4";
  std::ofstream(big) << std::string(4000, 'b');
  // 4000 bytes alone exceed the cap: every other finished video goes, and the new one is kept.
  ASSERT_TRUE(fetch_phase::_seed_media_cache(big, "folder2"));
  EXPECT_TRUE(fs::exists(cache / "folder2.mp4"));
  EXPECT_FALSE(fs::exists(cache / "new.mp4"));
  EXPECT_FALSE(fs::exists(cache / "folder1.mp4"));

  // A video that is not there cannot be seeded.
  EXPECT_FALSE(fetch_phase::_seed_media_cache(project / "missing.mp4", "folder3"));
}

// Runs the program as a child with only the project directory set.
TEST(FetchEntry, CommandLineErrors) {
  TempDir project;
  std::map<std::string, std::string> env{{"TESSARY_PROJECT_DIR", project.path().string()}};
  auto no_user = run_tessary({"--run-script", "main", "--user"}, env);
  EXPECT_EQ(no_user.exit_code, 1);
  EXPECT_NE(no_user.out.find("--user requires an email address"), std::string::npos);
  // A single date without the second is a usage error. Usage and the --user error go to stdout;
  // the missing-config message goes to stderr.
  auto one_date = run_tessary({"--run-script", "main", "2026-01-01"}, env);
  EXPECT_EQ(one_date.exit_code, 1);
  EXPECT_NE(one_date.out.find("Usage: "), std::string::npos);
  EXPECT_NE(one_date.out.find(" [from-date YYYY-MM-DD] [to-date YYYY-MM-DD] [--user EMAIL]"), std::string::npos);
  auto unconfigured = run_tessary({"--run-script", "main"}, env);
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_NE(unconfigured.err.find("Missing required config: GOOGLE_DRIVE_FOLDER_ID"), std::string::npos);
}

// A two-cue WEBVTT transcript, served as the recording's transcript file.
const char* TRANSCRIPT =
    "WEBVTT\n\n1\n00:00:01.000 --> 00:00:05.000\nAda Lovelace: Let us review the budget.\n\n"
    "2\n00:00:06.000 --> 00:00:12.000\nBob Stone: I will send the figures by Friday.\n";

// The canned model answer: one segment, one action and no decisions. World returns it for every
// model request.
std::string analysis_json() {
  return Json{{"segments", Json::array({{{"title", "Budget review"}, {"start_time", "00:00:00"},
                                         {"end_time", "00:00:12"}, {"summary", "The budget was reviewed."},
                                         {"key_attendees", Json::array({"Ada Lovelace", "Bob Stone"})}}})},
              {"actions", Json::array({{{"timestamp", "00:00:06"}, {"action", "Send the figures"},
                                        {"assigned_to", "Bob Stone"}, {"due_date", "Not specified"},
                                        {"context", "Budget"}, {"segment_title", "Budget review"}}})},
              {"decisions", Json::array()}}
      .dump();
}

// A person in user mode with a Zoom grant, a Drive root and an Anthropic key, on the fake cloud.
struct World {
  // Members are built in order, so google, zoom and claude exist before the constructor body fills
  // root and env.
  TempDir project;
  fakes::FakeGoogle google;
  fakes::FakeZoom zoom{google.cloud};
  fakes::FakeAnthropic claude{google.cloud};
  std::string root;
  std::map<std::string, std::string> env;
  const std::string who = "ada@example.com";

  World() {
    claude.set_responder([](const Json&) { return analysis_json(); });
    root = google.drive.add_folder("Tessary");
    google.write_user_grant(project.path(), who);
    env = google.user_mode_env(project.path());
    env["ZOOM_PUBLIC_CLIENT_ID"] = zoom.public_client_id;
    // The recordings have fixed start times, so a 400-day look-back keeps them inside the date
    // window.
    env["DAYS_TO_LOOK_BACK"] = "400";
    // Links the person's Zoom account in the project and stores the Drive root, their name and the
    // model key.
    phase_world::connect_person(project.path(), zoom, who,
                                Json{{"drive_folder_id", root}, {"my_name", "Ada Lovelace"},
                                     {"anthropic_api_key", fakes::FakeAnthropic::KEY}});
  }
  // Reloads the configuration when the world ends, as the tests do after each ScopedEnv block.
  ~World() { config::load(); }

  void add_standup(size_t video_bytes = 2048) {
    // The uuid holds "/" and "=", and the topic holds a "/", so naming and id handling meet
    // awkward characters. The video's download URL redirects, so fetching it costs two requests.
    zoom.add_recording({{"uuid", "abc/def=="}, {"id", 123}, {"topic", "Team/Standup"},
                        {"start_time", "2026-03-10T09:30:00Z"}, {"duration", 30},
                        {"recording_files", Json::array({
                             {{"id", "v1"}, {"file_type", "MP4"}, {"recording_type", "speaker_view"},
                              {"status", "completed"}, {"file_size", video_bytes},
                              {"download_url", zoom.add_file(std::string(video_bytes, 'm'), /*redirect=*/true)}},
                             {{"id", "t1"}, {"file_type", "TRANSCRIPT"}, {"recording_type", "audio_transcript"},
                              {"status", "completed"}, {"file_size", 200}, {"download_url", zoom.add_file(TRANSCRIPT)}},
                         })}});
  }
  // The id of the item `name` directly inside `parent`, if any.
  std::optional<std::string> find_child(const std::string& parent, const std::string& name) const {
    for (const auto& f : google.drive.children(parent)) {
      if (f.name == name) return f.id;
    }
    return std::nullopt;
  }
  // Downloads as the fakes see them: requests on the "/rec/" path of the OAuth host, plus every
  // request to the storage host.
  size_t downloads() const {
    return google.cloud.count(fakes::FakeZoom::OAUTH_HOST, "/rec/") + google.cloud.count(fakes::FakeZoom::STORAGE_HOST);
  }
};

// The whole daily run in user mode, end to end: Zoom recordings → Drive folders and files, the
// media cache, workbook and master log, the status file and the run log; a second run moves
// nothing.
TEST(DailyRunEndToEnd, FetchesFilesAnalysesAndThenHasNothingToDo) {
  World w;
  w.add_standup();
  // A 2-minute recording with no files, which the run must leave out.
  w.zoom.add_recording({{"uuid", "short"}, {"topic", "Quick call"}, {"start_time", "2026-03-11T10:00:00Z"},
                        {"duration", 2}, {"recording_files", Json::array()}});
  auto& project = w.project;
  auto& root = w.root;
  const std::string& who = w.who;
  auto find_child = [&](const std::string& parent, const std::string& name) { return w.find_child(parent, name); };

  // Phases 1 and 2 of the daily run, with a 120-second limit.
  auto first = run_tessary({"--run-script", "run_daily", "--trigger", "dashboard", "--phases", "1,2"}, w.env, 120);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

  // Drive: the meeting folder and its files, named by date, UTC time and cleaned topic.
  // The folder takes the Drive name rule (the "/" is dropped); file names replace it with "-".
  auto folder = find_child(root, "2026-03-10 0930 TeamStandup");
  ASSERT_TRUE(folder) << first.out;
  EXPECT_TRUE(find_child(*folder, "2026-03-10 0930 Team-Standup.mp4"));
  EXPECT_TRUE(find_child(*folder, "2026-03-10 0930 Team-Standup.vtt"));
  EXPECT_FALSE(find_child(root, "2026-03-11 1000 Quick call"));  // too short
  // The media cache holds the video under the folder id.
  EXPECT_EQ(fs::file_size(project / ".cache/media" / (*folder + ".mp4")), 2048u);
  // The analysis: a workbook in the folder, master-log rows.
  EXPECT_TRUE(find_child(*folder, "Meeting Analysis"));
  // Status and log.
  Json status = base::read_json_tolerant(project / "pipeline_status.json");
  ASSERT_EQ(status["runs"].size(), 1u);
  EXPECT_EQ(status["runs"][0]["status"], "ok");
  EXPECT_EQ(status["runs"][0]["meetings_ready"], Json::array({"2026-03-10 0930"}));
  std::string log = slurp(project / "logs" / status["runs"][0]["log"].get<std::string>());
  EXPECT_NE(log.find("@@MEETING_READY@@2026-03-10 0930"), std::string::npos);
  EXPECT_NE(log.find("  Complete: 1 uploaded, 0 skipped, 0 errors"), std::string::npos) << log;
  // progress.json is gone after a run that finished.
  EXPECT_FALSE(fs::exists(project / "progress.json"));
  {
    // The user store is read through the loaded configuration. The project directory is therefore
    // set and the configuration reloaded before asking for the last run date, which must be today
    // in local time.
    ScopedEnv p("TESSARY_PROJECT_DIR", project.path().string());
    config::load();
    EXPECT_EQ(user_store::get_last_run(who), base::clock::format_local(base::clock::now(), "%Y-%m-%d"));
  }
  config::load();

  // Second run: every file is already there, nothing is downloaded or analysed again.
  size_t downloads = w.downloads();
  // 3 = the video request and its redirect, plus the transcript.
  ASSERT_EQ(downloads, 3u);  // the video (and its redirect) and the transcript
  size_t model_calls = w.claude.requests().size();
  auto second = run_tessary({"--run-script", "run_daily", "--trigger", "dashboard", "--phases", "1,2"}, w.env, 120);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(w.downloads(), downloads);
  EXPECT_EQ(w.claude.requests().size(), model_calls);
  // runs[0] now has an empty meetings_ready, so it describes the second run: the newest run comes
  // first.
  status = base::read_json_tolerant(project / "pipeline_status.json");
  EXPECT_EQ(status["runs"][0]["meetings_ready"], Json::array());
  log = slurp(project / "logs" / status["runs"][0]["log"].get<std::string>());
  EXPECT_NE(log.find("  Video already on Drive — skipping download"), std::string::npos);
  EXPECT_NE(log.find("  Transcript already on Drive — skipping download"), std::string::npos);
}


TEST(FetchRun, AFailedRecordingListingStopsTheRunWithNothingFiled) {
  World w;
  w.add_standup();
  // The next recordings listing fails with 500 and an HTML body instead of JSON.
  w.zoom.fail_next(fakes::FakeZoom::API_HOST, "/v2/users/me/recordings", 500, "<html>Zoom is down</html>");
  auto env = w.env;
  // main is run directly, so the user and the Drive root are given through the environment.
  env["ZOOM_USER_KEY"] = w.who;
  env["GOOGLE_DRIVE_FOLDER_ID"] = w.root;
  auto r = run_tessary({"--run-script", "main"}, env, 60);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(w.google.drive.children(w.root).empty());
  EXPECT_FALSE(fs::exists(w.project / "progress.json"));
}

TEST(FetchRun, WithoutAUsableGoogleGrantTheRunFailsBeforeFilingAndKeepsTheLastRunDate) {
  enum class Grant { missing, refresh_refused };
  // Two ways a grant can be unusable, each tried in a fresh World.
  for (Grant grant : {Grant::missing, Grant::refresh_refused}) {
    SCOPED_TRACE(grant == Grant::missing ? "no grant" : "refresh refused");
    World w;
    w.add_standup();
    {
      ScopedEnv p("TESSARY_PROJECT_DIR", w.project.path().string());
      config::load();
      // A known earlier date, to show that a failed run leaves it unchanged.
      user_store::set_last_run(w.who, "2026-03-01");
    }
    config::load();
    if (grant == Grant::missing) {
      fs::remove(w.project / "oauth_token.json");
    } else {  // the access token has run out and Google refuses to renew it
      Json grant = base::read_json_tolerant(w.project / "oauth_token.json");
      // An expiry in the past forces a refresh, which revoke_all makes the sign-in fake refuse.
      grant["expiry"] = "2020-01-01T00:00:00Z";
      base::write_json_atomically(w.project / "oauth_token.json", grant, 2, 0600);
      w.google.auth.revoke_all();
    }
    auto env = w.env;
    env["ZOOM_USER_KEY"] = w.who;
    env["GOOGLE_DRIVE_FOLDER_ID"] = w.root;
    auto r = run_tessary({"--run-script", "main"}, env, 60);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The error on stderr points to the settings page, and stdout shows that the fetch never
    // began.
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/settings"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Fetching Zoom recordings"), std::string::npos) << r.out;
    EXPECT_TRUE(w.google.drive.children(w.root).empty());
    EXPECT_EQ(w.downloads(), 0u);
    // p is declared after w, so it is destroyed first and World's destructor reloads the
    // configuration after it.
    ScopedEnv p("TESSARY_PROJECT_DIR", w.project.path().string());
    config::load();
    EXPECT_EQ(user_store::get_last_run(w.who), "2026-03-01");
  }
}

// A download that cannot be written whole (here: the file-size limit, as a full disk would)
// counts an error for that meeting; nothing half-written reaches the media cache and the run
// still ends normally.
TEST(FetchRun, AFailedDownloadWriteIsOneMeetingsErrorAndLeavesTheCacheClean) {
  World w;
  // A 256 KiB video, four times the 64 KiB file-size limit set below.
  w.add_standup(256 * 1024);
  auto env = w.env;
  env["ZOOM_USER_KEY"] = w.who;
  env["GOOGLE_DRIVE_FOLDER_ID"] = w.root;
  // dash counts ulimit -f in 512-byte blocks: 64 KiB is enough for the state files, not the video.
  auto r = testing_support::run_tessary_wrapped(
      "ulimit -f 128; trap '' XFSZ; exec \"$@\"", {"--run-script", "main"}, env, 60);
  // The run still exits 0. The failed meeting counts as one error and is never announced as ready.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  ERROR: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Complete: 0 uploaded, 0 skipped, 1 errors"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("@@MEETING_READY@@"), std::string::npos);
  fs::path cache = w.project / ".cache/media";
  // The cache may be absent or empty, but no partial file may remain.
  EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
}

}  // namespace
