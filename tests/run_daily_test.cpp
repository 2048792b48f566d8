/*
 * Tests the daily runner, which runs the numbered phases in order and files each run in
 * pipeline_status.json. The cases cover parsing of the phase list, the reason taken from a failed
 * phase's first error line, the status of a run that had nothing to do, and refusal of bad
 * arguments before any file is written. They also cover the guards against a second runner: the
 * run lock file, and a current run recorded with its pid and process start time. Most cases start
 * the real executable through run_tessary with a fresh project directory, then read the status
 * file back.
 */
#include "run_daily.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "pipeline_status.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A phase list must be non-empty, strictly ascending and within 1 to 5. Spaces around items are
// allowed, so " 2, 3 " parses, but "5,4", "4,4", "0", "6", "" and "1,x" do not.
TEST(RunDaily, PhaseListsAreDistinctAscendingAndInRange) {
  struct Case {
    const char* text;
    std::optional<std::vector<int>> want;
  } cases[] = {{"4,5", std::vector<int>{4, 5}}, {"1", std::vector<int>{1}}, {" 2, 3 ", std::vector<int>{2, 3}},
               {"5,4", std::nullopt},           {"4,4", std::nullopt},       {"0", std::nullopt},
               {"6", std::nullopt},             {"", std::nullopt},          {"1,x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(run_daily::parse_phases(c.text), c.want) << c.text;
  // Log names sort as text in time order: a time one day and one second later sorts after the
  // earlier one.
  EXPECT_LT(run_daily::log_name_for(1000000000), run_daily::log_name_for(1000000001 + 86400));
}

TEST(RunDaily, RunIsFiledWithItsPhasesAndItsLog) {
  TempDir project;
  // Only the project directory is set, so both phases find no configuration.
  auto r = run_tessary({"--run-script", "run_daily", "--trigger", "dashboard", "--phases", "4,5"},
                       {{"TESSARY_PROJECT_DIR", project.path().string()}});
  // Nothing is configured, so both phases run and end with the configuration error.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Json status = base::read_json_tolerant(project / "pipeline_status.json");
  // After the run ends, current is cleared and the run is moved into runs.
  EXPECT_TRUE(status["current"].is_null());
  ASSERT_EQ(status["runs"].size(), 1u);
  const Json& run = status["runs"][0];
  EXPECT_EQ(run["trigger"], "dashboard");
  EXPECT_EQ(run["status"], "error");
  ASSERT_EQ(run["phases"].size(), 2u);
  EXPECT_EQ(run["phases"][0]["phase"], 4);
  EXPECT_EQ(run["phases"][1]["status"], "error");
  // The reason is the first error line of the phase's output, not only its exit status.
  EXPECT_EQ(run["phases"][1]["reason"].get<std::string>().rfind("Missing required config: GOOGLE_DRIVE_FOLDER_ID", 0), 0u)
      << run["phases"][1]["reason"];
  // The run's reason is the first failed phase's reason, prefixed with that phase's title; for
  // phase 4 the title is "Name segments".
  EXPECT_EQ(run["reason"], "Name segments: " + run["phases"][0]["reason"].get<std::string>());
  std::string log_name = run["log"];
  EXPECT_EQ(log_name.rfind("run_", 0), 0u);
  EXPECT_TRUE(fs::exists(project / "logs" / log_name));

  // A second run files in front of the first, with a log of its own.
  // The analysis phase has no configuration here, so it fails and the run is filed with an error.
  EXPECT_EQ(run_tessary({"--run-script", "run_daily"}, {{"TESSARY_PROJECT_DIR", project.path().string()},
                                                        {"ZOOM_APP_MODE", "s2s"},
                                                        {"GOOGLE_DRIVE_FOLDER_ID", ""}}).exit_code, 1);
  // The newest run is filed at index 0. Without --phases all five phases are listed, and the phase
  // at index 1 is the one that failed.
  status = base::read_json_tolerant(project / "pipeline_status.json");
  ASSERT_EQ(status["runs"].size(), 2u);
  EXPECT_EQ(status["runs"][0]["trigger"], "scheduled");
  EXPECT_EQ(status["runs"][0]["status"], "error");
  ASSERT_EQ(status["runs"][0]["phases"].size(), 5u);
  EXPECT_EQ(status["runs"][0]["phases"][1]["status"], "error");
  EXPECT_NE(status["runs"][0]["log"], status["runs"][1]["log"]);
}

TEST(RunDaily, AFailedPhaseIsFiledWithItsFirstErrorLine) {
  // "ERROR:" counts only at the start of the line, after leading spaces. The text after it is
  // trimmed, and a tag with nothing after it gives no reason.
  struct Case {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {{"  ERROR: Drive said no", "Drive said no"},
               {"ERROR: ffmpeg not found.", "ffmpeg not found."},
               {"[1/3] 2026-03-10 Weekly", std::nullopt},
               {"  ERROR:   ", std::nullopt},
               {"No ERROR: here", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(run_daily::error_of_line(c.line), c.want) << c.line;
  // A longer reason is cut to exactly MAX_REASON_BYTES bytes.
  EXPECT_EQ(run_daily::error_of_line("ERROR: " + std::string(400, 'x'))->size(), run_daily::MAX_REASON_BYTES);

  // Phase 5 on a machine without ffmpeg names ffmpeg, in the phase and in the run.
  TempDir project, empty_bin;
  // An empty service account file plus a full s2s configuration let phase 5 get past its
  // configuration checks to its search for ffmpeg.
  base::write_file_atomically(project / "service_account.json", "{}");
  // PATH and HOME both point at an empty directory, so the search finds no ffmpeg in either place.
  auto r = run_tessary({"--run-script", "run_daily", "--phases", "5"},
                       {{"TESSARY_PROJECT_DIR", project.path().string()}, {"ZOOM_APP_MODE", "s2s"},
                        {"GOOGLE_DRIVE_FOLDER_ID", "root-folder-id"}, {"ZOOM_ACCOUNT_ID", "a"},
                        {"ZOOM_CLIENT_ID", "c"}, {"ZOOM_CLIENT_SECRET", "s"},
                        {"PATH", empty_bin.path().string()}, {"HOME", empty_bin.path().string()}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  Json run = base::read_json_tolerant(project / "pipeline_status.json")["runs"][0];
  EXPECT_EQ(run["status"], "error");
  EXPECT_EQ(run["phases"][0]["reason"], "ffmpeg not found.");
  // "Cut segment clips" is phase 5's title, used as the prefix of the run's reason.
  EXPECT_EQ(run["reason"], "Cut segment clips: ffmpeg not found.");
}

TEST(RunDaily, ARunThatDidNothingSaysSoWithItsOwnState) {
  TempDir project;
  // In local mode with no connected users, phases 1 and 2 are skipped rather than failed, so the
  // exit status is 0.
  auto r = run_tessary({"--run-script", "run_daily", "--phases", "1,2"},
                       {{"TESSARY_PROJECT_DIR", project.path().string()}, {"ZOOM_APP_MODE", "local"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json run = base::read_json_tolerant(project / "pipeline_status.json")["runs"][0];
  EXPECT_EQ(run["status"], run_daily::NOTHING_TO_DO);
  EXPECT_EQ(run["reason"], "Nothing to do: no connected users");
  for (const auto& phase : run["phases"]) EXPECT_EQ(phase["status"], "skipped");
  // The log file named by the run records the same "Nothing to do" message.
  EXPECT_NE(base::read_file(project / "logs" / run["log"].get<std::string>())->find("Nothing to do"), std::string::npos);

  // A run where some phase ran is "ok" even when others were skipped.
  Json mixed{{"phases", Json::array({{{"status", "ok"}}, {{"status", "skipped"}, {"reason", "No connected users"}}})}};
  // settle_run derives a run's status and reason from its phases. One ok phase is enough for ok,
  // and the reason is then empty.
  run_daily::settle_run(mixed);
  EXPECT_EQ(mixed["status"], "ok");
  EXPECT_EQ(mixed["reason"], "");
}

TEST(RunDaily, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  TempDir project;
  // "5,4" is not ascending, so the runner exits with status 2 and names the option on standard
  // error.
  auto r = run_tessary({"--run-script", "run_daily", "--phases", "5,4"}, {{"TESSARY_PROJECT_DIR", project.path().string()}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--phases"), std::string::npos);
  EXPECT_FALSE(fs::exists(project / "pipeline_status.json"));
}

TEST(RunDaily, TheRunLockBlocksASecondRunner) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv state("STATE_DIR", std::nullopt);
  // Holding pipeline_run.lock in this process stands in for another runner. The child cannot take
  // the lock, so it exits 1 and files nothing.
  auto lock = base::FileLock::try_acquire(project / "pipeline_run.lock");
  ASSERT_TRUE(lock);
  auto r = run_tessary({"--run-script", "run_daily"}, {{"TESSARY_PROJECT_DIR", project.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already in progress"), std::string::npos);
  EXPECT_FALSE(fs::exists(project / "pipeline_status.json"));  // nothing filed
}

// The runner holds the run lock, so a run filed as current is another runner's only when its
// process is known exactly (pid and start time); a bare pid that is alive may be anyone's.
TEST(RunDaily, OnlyARunKnownByPidAndStartTimeBlocksASecondOne) {
  // A detached sleeper gives a live process whose pid and start time are both known for up to 30
  // seconds.
  pid_t sleeper = base::spawn_detached(testing_support::sleep_command(30));
  // Only the first case records a pid_start that matches the sleeper. In the last case, 999999999
  // is meant as a pid no process holds.
  struct Case {
    const char* why;
    Json current;
    bool blocks;
  } cases[] = {
      {"known exactly", {{"pid", sleeper}, {"pid_start", *base::process_start_time(sleeper)}}, true},
      {"bare pid, alive", {{"pid", sleeper}}, false},
      {"gone", {{"pid", 999999999}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir project;
    // status and phases complete each case's current entry so that it reads as a running run.
    c.current["status"] = "running";
    c.current["phases"] = Json::array();
    base::write_json_atomically(project / "pipeline_status.json", Json{{"current", c.current}, {"runs", Json::array()}});
    auto r = run_tessary({"--run-script", "run_daily", "--phases", "1,2"},
                         {{"TESSARY_PROJECT_DIR", project.path().string()}, {"ZOOM_APP_MODE", "local"}});
    Json status = base::read_json_tolerant(project / "pipeline_status.json");
    if (c.blocks) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("already in progress"), std::string::npos);
      EXPECT_EQ(status["current"]["pid"], sleeper);
      continue;
    }
    // When the new run is not blocked, the stale current run is filed as the older of two runs,
    // and the new local run ends with nothing to do.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(status["current"].is_null());
    ASSERT_EQ(status["runs"].size(), 2u);
    EXPECT_EQ(status["runs"][0]["status"], run_daily::NOTHING_TO_DO);
    EXPECT_EQ(status["runs"][1]["status"], "error");  // the old one, filed as interrupted
  }
  // The sleeper is killed and reaped so it does not outlive the test.
  base::kill_process(sleeper);
  base::wait_exit(sleeper);
}

// "Run now" and the dashboard: a run recorded without its start time whose pid is alive (here:
// this test process) is a run only while the run lock is held.
TEST(PipelineStatus, ARunWithoutItsStartTimeLivesOnlyWhileTheRunLockIsHeld) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv state("STATE_DIR", std::nullopt);
  // The pid is this test process, so it is alive, but no start time is recorded.
  Json current{{"pid", base::own_pid()}, {"status", "running"}, {"phases", Json::array()}};
  base::write_json_atomically(pipeline_status::status_path(), Json{{"current", current}, {"runs", Json::array()}});
  {
    auto lock = base::FileLock::try_acquire(pipeline_status::lock_path());
    ASSERT_TRUE(lock);
    // While the lock is held, a run with no start time counts as alive, and read_repaired leaves
    // it in place.
    EXPECT_TRUE(pipeline_status::run_alive(current));
    EXPECT_TRUE(pipeline_status::read_repaired()["current"].is_object());
  }
  // Once the lock is released at the end of the block, the same record no longer counts as a live
  // run.
  EXPECT_FALSE(pipeline_status::run_alive(current));
  // After a runner started through start_runner has ended, the earlier record has been filed as a
  // single error run and current is empty.
  auto started = pipeline_status::start_runner(testing_support::sleep_command(0));
  ASSERT_TRUE(started);
  base::wait_exit(*started);
  Json s = pipeline_status::read();
  EXPECT_TRUE(s["current"].is_null());
  ASSERT_EQ(s["runs"].size(), 1u);
  EXPECT_EQ(s["runs"][0]["status"], "error");
}

TEST(PipelineStatus, RunOfAVanishedOrZombieProcessIsFiledAsInterrupted) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv state("STATE_DIR", std::nullopt);
  pid_t zombie = base::spawn_detached(testing_support::sleep_command(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ended, not yet collected: a zombie child of this process
  // The zombie, pid 0 and a pid no process holds are all treated as a process that is gone.
  for (long pid : {static_cast<long>(zombie), 0L, 999999999L}) {
    // The three phases show each repair: a finished phase stays ok, a running one becomes an
    // error, and a pending one becomes skipped.
    Json current{{"pid", pid}, {"status", "running"},
                 {"phases", Json::array({{{"status", "ok"}}, {{"status", "running"}}, {{"status", "pending"}}})}};
    base::write_json_atomically(pipeline_status::status_path(),
                                Json{{"current", current}, {"runs", Json::array({{{"status", "ok"}}})}});
    Json s = pipeline_status::read_repaired();
    EXPECT_TRUE(s["current"].is_null()) << pid;
    ASSERT_EQ(s["runs"].size(), 2u);
    EXPECT_EQ(s["runs"][0]["status"], "error");
    EXPECT_EQ(s["runs"][0]["phases"][0]["status"], "ok");
    EXPECT_EQ(s["runs"][0]["phases"][1]["status"], "error");
    EXPECT_EQ(s["runs"][0]["phases"][1]["reason"], pipeline_status::INTERRUPTED_REASON);
    EXPECT_EQ(s["runs"][0]["phases"][2]["status"], "skipped");  // never started: not run, not pending
    EXPECT_EQ(s["runs"][0]["phases"][2]["reason"], pipeline_status::NOT_RUN_REASON);
    EXPECT_EQ(base::read_json_tolerant(pipeline_status::status_path()), s);  // written back
  }
  // A damaged file, or one of another form, reads as no runs and is set aside, never written over.
  size_t count = 0;
  // Three bad shapes: text that is not JSON, a top-level array, and runs given as an object
  // instead of an array.
  for (const char* text : {"{oops", R"([{"status": "ok"}])", R"({"current": null, "runs": {"0": {"status": "ok"}}})"}) {
    base::write_file_atomically(pipeline_status::status_path(), text);
    EXPECT_EQ(pipeline_status::read_repaired(), Json({{"current", nullptr}, {"runs", Json::array()}})) << text;
    // Each set-aside file is listed with the place it was moved to. The list grows by one for each
    // bad file, and one of the listed copies must hold the exact bad text.
    Json aside = base::damaged_state_files(project.path());
    ASSERT_EQ(aside.size(), ++count) << text;
    bool kept = false;
    for (const auto& f : aside) kept = kept || *base::read_file(project / f["moved_to"].get<std::string>()) == text;
    EXPECT_TRUE(kept) << text;
  }
}

}  // namespace
