/*
 * Exercises the pipeline dashboard at three levels: the request-parsing and log-name helpers
 * directly, then each route through an in-process app in a temporary project directory, then a
 * real server process over HTTP. The Dashboard fixture clears deployment settings from the
 * environment and puts a shell-script crontab first on PATH. Configuration is read in start(), so
 * each test makes its set() calls before start(). Run state is faked by writing
 * pipeline_status.json by hand, with a pid and optionally that process's start time; the routes
 * use these to tell a live runner from a recycled pid.
 */
#include "web/pipeline.h"

#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "config.h"
#include "pipeline_status.h"
#include "processed_state.h"
#include "fakes/fake_github.h"
#include "fakes/fake_reports.h"
#include "support.h"
#include "updater.h"
#include "web/app.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

TEST(PipelineRunRequest, PhasesAreDistinctWholeNumbersOneToFiveAndABadBodyMeansAll) {
  // Each body maps to the phases and full flag it must yield. In the first, "4" and 4 collapse to
  // one entry, 9 is out of range, and the result is sorted: {4, 5}. In the third, only " 3 "
  // survives, because trimmed whole-number text is accepted while zero, six, negative text,
  // fractions, null and true are dropped. A non-numeric text voids the whole body, full included.
  // A non-array phases value does not void it, so "yes" still sets full. A top-level array gives
  // the defaults.
  struct Case {
    const char* body;
    std::vector<int> phases;
    bool full;
  } cases[] = {
      {R"({"phases": [5, "4", 4, 9]})", {4, 5}, false},
      {"null", {}, false},
      {R"({"phases": [0, 6, "-1", 2.5, null, " 3 ", true]})", {3}, false},
      {R"({"phases": ["x", 4], "full": true})", {}, false},  // one unreadable text spoils the body
      {R"({"phases": "4", "full": "yes"})", {}, true},
      {R"({"phases": [1, 2, 3, 4, 5], "full": 0})", {1, 2, 3, 4, 5}, false},
      {R"([4, 5])", {}, false},
  };
  for (const auto& c : cases) {
    auto r = web::pipeline::parse_run_request(Json::parse(c.body));
    EXPECT_EQ(r.phases, c.phases) << c.body;
    EXPECT_EQ(r.full, c.full) << c.body;
  }
  // No phases adds no --phases flag; chosen phases are joined with commas, {4, 5} becoming "4,5".
  EXPECT_EQ(web::pipeline::run_arguments({}), (std::vector<std::string>{"--trigger", "dashboard"}));
  EXPECT_EQ(web::pipeline::run_arguments({4, 5}),
            (std::vector<std::string>{"--trigger", "dashboard", "--phases", "4,5"}));
}

// Only the last path component is kept, so "../../etc/passwd" gives "passwd". A last component
// that is ".", ".." or empty, as in "logs/.." or "dir/", gives "".
TEST(PipelineLog, NamesKeepTheirLastComponentAndBadBytesAreReplaced) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"run_1.log", "run_1.log"}, {"../../etc/passwd", "passwd"}, {"a/b/run_2.log", "run_2.log"},
               {"..", ""},                 {".", ""},                       {"", ""},
               {"logs/..", ""},            {"dir/", ""}};
  for (const auto& c : cases) EXPECT_EQ(web::pipeline::_log_file_name(c.name), c.want) << c.name;

  // The sequence every invalid spot turns into.
  const std::string R = "\xEF\xBF\xBD";
  // Valid two-, three- and four-byte sequences pass unchanged. A stray byte or a cut sequence
  // becomes one R, even at the end of the text. An overlong form or an encoded surrogate becomes
  // one R per byte, two and three here.
  struct Utf8 {
    std::string in, out;
  } texts[] = {{"plain", "plain"},
               {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
               {"a\xFF" "b", "a" + R + "b"},
               {"a\xE2\x82" "b", "a" + R + "b"},      // a cut sequence is one replacement
               {"\xC0\xAF", R + R},                    // overlong
               {"\xED\xA0\x80", R + R + R},            // a surrogate
               {"end\xF0\x9F", "end" + R}};
  for (const auto& t : texts) EXPECT_EQ(web::pipeline::_utf8_replacing(t.in), t.out) << t.in;
  // Counts characters, not bytes: the last 2 characters here are five bytes, one two-byte and one
  // three-byte sequence.
  EXPECT_EQ(web::pipeline::_last_chars("ab\xC3\xA9\xE2\x82\xAC", 2), "\xC3\xA9\xE2\x82\xAC");
  // Asking for more characters than exist returns the whole text.
  EXPECT_EQ(web::pipeline::_last_chars("ab", 5), "ab");
}

// The dashboard routes without sockets, in a temporary project directory.
class Dashboard : public ::testing::Test {
 protected:
  // project is the project directory handed to the app; bin holds the fake crontab and its table;
  // home stands in for HOME.
  TempDir project, bin, home;
  // Destroyed newest first in TearDown, so a set() made in a test is undone before the clearing
  // done in SetUp.
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<web::App> app;
  std::string cookie;
  // Processes spawned by a test; TearDown ends each one's group and reaps it.
  std::vector<pid_t> children;

  void SetUp() override {
    SKIP_WITHOUT_POSIX_SHELL();  // the machine's cron is played by shell scripts
    set("TESSARY_PROJECT_DIR", project.path().string());
    // Cleared so values from the surrounding environment cannot change the results; tests set what
    // they need afterwards.
    for (const char* k : {"STATE_DIR", "ZOOM_APP_MODE", "BASE_PATH", "SESSION_SECRET_KEY", "SPLIT_KEYWORDS",
                          "DAYS_TO_LOOK_BACK", "ROLES_FILE", "TRUST_PROXY_AUTH", "GATEWAY_SECRET"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    // cron is the machine's scheduler here: a fake crontab keeps its table in a file.
    testing_support::install_fake_cron(bin.path());
    set("HOME", home.path().string());
    set("PATH", testing_support::path_with(bin.path()));
  }
  // Children go first, then the app, then the environment. The final config::load rereads the
  // restored environment so the next test starts without this one's settings.
  void TearDown() override {
    for (pid_t p : children) {
      base::kill_group(p);
      base::wait_exit(p);
    }
    app.reset();
    while (!envs.empty()) envs.pop_back();
    config::load();
  }
  void set(const std::string& k, const std::string& v) { envs.push_back(std::make_unique<ScopedEnv>(k, v)); }

  // Builds the app from `parts` and signs `email` in through the session.
  void start(const std::string& email = "ann@example.com", web::AppCollaborators parts = {}) {
    // Reads the environment as it stands now, which is why set() calls must come before start().
    config::load();
    app = testing_support::test_app(std::move(parts));
    cookie = testing_support::sign_in(*app, email, "Ann");
  }
  // Routes a request through the app without sockets, carrying the current cookie; an empty cookie
  // means signed out.
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    return testing_support::handle(*app, std::move(req), cookie);
  }
  Json json(const std::string& method, const std::string& path, const std::string& body = "") {
    return Json::parse(call(method, path, body).body);
  }
  // Written atomically, so the app never reads a half-written status file.
  void write_status(const Json& current, Json runs = Json::array()) {
    base::write_json_atomically(project / "pipeline_status.json", Json{{"current", current}, {"runs", runs}});
  }
  // A current-run record with one running phase. pid may be a number or text. No pid_start is
  // included, so callers add it when the run must count as live.
  Json running(const Json& pid) {
    return Json{{"pid", pid}, {"status", "running"}, {"trigger", "dashboard"}, {"started", "2026-12-14 07:00:00"},
                {"log", "run_x.log"}, {"phases", Json::array({{{"phase", 1}, {"status", "running"}, {"reason", ""}}})}};
  }
  // A process in a session of its own that lives until killed.
  pid_t sleeper() {
    // Sleeps 60 seconds in its own group; recorded so TearDown kills it.
    pid_t p = base::spawn_detached(testing_support::sleep_command(60));
    children.push_back(p);
    return p;
  }
};

// A staff-only user gets redirected from the page and refused by every API route. GET errors carry
// only "error"; POST errors add "ok": false.
TEST_F(Dashboard, NonAdministratorsAreTurnedAwayFromEveryRoute) {
  project.write("roles.json", R"({"users": {"ann@example.com": ["staff"], "boss@example.com": ["admin"]}})");
  set("ROLES_FILE", (project / "roles.json").string());
  set("ZOOM_APP_MODE", "s2s");
  start("ann@example.com");
  auto page = call("GET", "/pipeline");
  EXPECT_EQ(page.status, 307);
  EXPECT_EQ(page.header("Location"), "/meetings");
  for (const char* path : {"/api/pipeline/status", "/api/pipeline/log/run_1.log", "/api/pipeline/version"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(Json::parse(res.body), (Json{{"error", "Admin only"}})) << path;
  }
  for (const char* path : {"/api/pipeline/schedule", "/api/pipeline/run", "/api/pipeline/stop", "/api/pipeline/update"}) {
    auto res = call("POST", path, "{}");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(Json::parse(res.body), (Json{{"ok", false}, {"error", "Admin only"}})) << path;
  }
  // No table file means the refused schedule call never reached cron.
  EXPECT_FALSE(fs::exists(bin / "crontab.txt"));  // nothing was scheduled

  // Signed out, the page goes to the sign-in page; an administrator gets it.
  cookie.clear();
  EXPECT_EQ(call("GET", "/pipeline").header("Location"), "/login");
  start("boss@example.com");
  auto admin_page = call("GET", "/pipeline");
  EXPECT_EQ(admin_page.status, 200);
  EXPECT_NE(admin_page.body.find("pipeline.js"), std::string::npos);
  EXPECT_NE(admin_page.body.find("5. "), std::string::npos);
}

// Pid 999999999 is taken to be dead. The route files that run at the front of runs as an error
// with the interrupted reason, giving 2 runs, and writes the repaired file back.
TEST_F(Dashboard, StatusRepairsAVanishedRunAndAddsScheduleLookBackAndSplit) {
  set("ZOOM_APP_MODE", "s2s");
  set("DAYS_TO_LOOK_BACK", "12");
  project.write("roles.json", R"({"users": {"ann@example.com": ["admin"]}})");
  set("ROLES_FILE", (project / "roles.json").string());
  start();
  write_status(running(999999999), Json::array({{{"status", "ok"}}}));
  Json s = json("GET", "/api/pipeline/status");
  EXPECT_TRUE(s["current"].is_null());
  ASSERT_EQ(s["runs"].size(), 2u);
  EXPECT_EQ(s["runs"][0]["status"], "error");
  EXPECT_EQ(s["runs"][0]["phases"][0]["reason"], pipeline_status::INTERRUPTED_REASON);
  EXPECT_EQ(base::read_json_tolerant(project / "pipeline_status.json")["runs"].size(), 2u);  // rewritten
  EXPECT_FALSE(s.contains("progress"));  // no run, no progress key
  EXPECT_EQ(s["schedule"]["enabled"], false);
  EXPECT_TRUE(s["next_scheduled"].is_null());
  // Look-back comes back as text, "12".
  EXPECT_EQ(s["days_to_look_back"], "12");
  EXPECT_EQ(s["split_active"], false);

  // A live run (its pid written as text) stays current and brings the transfer progress along.
  Json live = running(std::to_string(base::own_pid()));
  live["pid_start"] = *base::process_start_time(base::own_pid());
  write_status(live);
  project.write("progress.json", Json{{"item", 2}, {"total", 3}, {"meeting", "Standup"}, {"stage", "video"},
                                      {"percent", 40}, {"at", base::clock::now()}}.dump());
  s = json("GET", "/api/pipeline/status");
  EXPECT_EQ(s["current"]["pid"], std::to_string(base::own_pid()));
  EXPECT_EQ(s["progress"]["percent"], 40);
  fs::remove(project / "progress.json");
  // While a run is live, the progress key stays in the reply but is null once the progress file is
  // gone.
  s = json("GET", "/api/pipeline/status");
  ASSERT_TRUE(s.contains("progress"));
  EXPECT_TRUE(s["progress"].is_null());

  // A ticked meeting puts splitting in play even without keywords.
  project.write("split_overrides.json", R"({"f1": false, "f2": true})");
  // A single meeting marked true is enough to make splitting active.
  EXPECT_EQ(json("GET", "/api/pipeline/status")["split_active"], true);
}

// In local mode, look-back and keywords come from the signed-in person's settings. The number 7
// comes back as "7". " , " counts as no keywords and beats the deployment's "Workshop".
TEST_F(Dashboard, UserModeTakesLookBackAndSplitKeywordsFromThePersonsSettings) {
  set("ZOOM_APP_MODE", "local");
  set("SPLIT_KEYWORDS", "Workshop");
  web::AppCollaborators parts;
  parts.effective_settings = [](const std::string&) {
    return Json{{"days_to_look_back", 7}, {"split_keywords", " , "}};
  };
  start("ann@example.com", std::move(parts));
  Json s = json("GET", "/api/pipeline/status");
  EXPECT_EQ(s["days_to_look_back"], "7");
  EXPECT_EQ(s["split_active"], false);  // the person's blank keywords win over the deployment's
}

TEST_F(Dashboard, ScheduleIsValidatedInstalledAndRemoved) {
  set("ZOOM_APP_MODE", "local");
  start();
  // "7:30" lacks a two-digit hour, "24:00" is past the day's end, and "{}" has no time. All three
  // fail before cron is touched.
  for (const char* bad : {R"({"time": "7:30"})", R"({"enabled": true, "time": "24:00"})", "{}"}) {
    EXPECT_EQ(json("POST", "/api/pipeline/schedule", bad), (Json{{"ok", false}, {"error", "Time must be HH:MM (24h)"}}))
        << bad;
  }
  EXPECT_FALSE(fs::exists(bin / "crontab.txt"));
  // A missing enabled counts as on, and the time is trimmed before use.
  Json ok = json("POST", "/api/pipeline/schedule", R"({"time": " 07:30 "})");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["schedule"]["enabled"], true);
  EXPECT_EQ(ok["schedule"]["time"], "07:30");
  EXPECT_EQ(ok["next_scheduled"], ok["schedule"]["next_run"]);
  EXPECT_TRUE(ok["next_scheduled"].is_string());
  // Cron puts the minute first: 07:30 becomes "30 7 * * *".
  EXPECT_NE(slurp(bin / "crontab.txt").find("30 7 * * *"), std::string::npos);

  // Switching off skips time validation and removes the app's line from the table.
  Json off = json("POST", "/api/pipeline/schedule", R"({"enabled": false, "time": "nonsense"})");
  EXPECT_EQ(off["ok"], true);
  EXPECT_EQ(off["schedule"]["enabled"], false);
  EXPECT_EQ(slurp(bin / "crontab.txt").find("tessary"), std::string::npos);

  // The scheduler's own failure reaches the browser as it stands.
  write_script(bin.path(), "crontab", "echo 'crontab: cannot write' >&2; exit 1");
  Json failed = json("POST", "/api/pipeline/schedule", R"({"time": "06:00"})");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("cannot write"), std::string::npos);
}

// Logs are looked up under logs/ by their last name only, so "elsewhere/run_a.log" still finds
// run_a.log. ".." and "../secret.txt" reduce to "" and "secret.txt", neither a file in logs/, so
// they give 404.
TEST_F(Dashboard, LogsAreReadByTheirLastNameAndCutToTheirTail) {
  set("ZOOM_APP_MODE", "local");
  start();
  project.write("logs/run_a.log", "line one\nbad \xFF byte\n");
  project.write("secret.txt", "not a log");
  EXPECT_EQ(json("GET", "/api/pipeline/log/run_a.log")["text"], "line one\nbad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(json("GET", "/api/pipeline/log/elsewhere/run_a.log")["text"], "line one\nbad \xEF\xBF\xBD byte\n");
  for (const char* path : {"/api/pipeline/log/..", "/api/pipeline/log/../secret.txt", "/api/pipeline/log/missing.log",
                           "/api/pipeline/log/"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(Json::parse(res.body), (Json{{"text", "(log not found)"}})) << path;
  }

  // 150000 characters, two bytes each: the answer is the last 100000 of them.
  std::string big = "START";
  // Every thousandth character is a one-byte newline. With START and END, the text holds 150008
  // characters; keeping the last 100000 drops the first 50008, START among them.
  for (int i = 0; i < 150000; ++i) big += (i % 1000 == 999) ? "\n" : "\xC3\xA9";
  big += "END";
  project.write("logs/run_big.log", big);
  std::string text = json("GET", "/api/pipeline/log/run_big.log")["text"];
  EXPECT_EQ(text, web::pipeline::_last_chars(big, 100000));
  EXPECT_EQ(text.substr(text.size() - 3), "END");
  EXPECT_EQ(text.find("START"), std::string::npos);
}

// This process with its own start time counts as a live runner.
TEST_F(Dashboard, RunRefusesWhileOneIsInProgress) {
  set("ZOOM_APP_MODE", "local");
  start();
  Json live = running(base::own_pid());
  live["pid_start"] = *base::process_start_time(base::own_pid());
  write_status(live);
  project.write("processed_state.json", R"({"f1": {"named": true}})");
  EXPECT_EQ(json("POST", "/api/pipeline/run", R"({"full": true})"),
            (Json{{"ok", false}, {"error", "A run is already in progress"}}));
  // The ledger survives a refused full run, so clearing only happens after the in-progress check.
  EXPECT_TRUE(fs::exists(project / "processed_state.json"));  // refused before anything was cleared
}

TEST_F(Dashboard, StopEndsTheRunsProcessGroupAndSaysWhenThereIsNothingToStop) {
  set("ZOOM_APP_MODE", "local");
  start();
  // No status file gives one message; a dead recorded pid gives the other. Neither signals
  // anything.
  EXPECT_EQ(json("POST", "/api/pipeline/stop"), (Json{{"ok", true}, {"stopped", false}, {"message", "No run is in progress"}}));
  write_status(running(999999999));
  EXPECT_EQ(json("POST", "/api/pipeline/stop"),
            (Json{{"ok", true}, {"stopped", false}, {"message", "That run had already ended"}}));

  // A runner with a child of its own in its group: both end.
  pid_t runner = base::spawn_detached({"sh", "-c", "sleep 60 & wait"});
  children.push_back(runner);
  // Gives the shell time to start its sleeping child before the run is recorded and stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json run = running(static_cast<long>(runner));
  run["pid_start"] = *base::process_start_time(runner);
  write_status(run);
  EXPECT_EQ(json("POST", "/api/pipeline/stop"), (Json{{"ok", true}, {"stopped", true}}));
  // The runner died from SIGTERM, reported as 128 plus the signal number.
  EXPECT_EQ(base::wait_exit(runner), 128 + SIGTERM);
  // Already reaped; TearDown must not wait on it again.
  children.clear();
  bool group_left = true;  // the sleeping child goes too (collected by init a moment later)
  // Polls up to 50 times 100 ms, five seconds, until signal 0 to the group fails, meaning no
  // member is left.
  for (int i = 0; i < 50 && group_left; ++i) {
    group_left = base::signal_group(runner, 0);
    if (group_left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(group_left);
}

// The recorded pid now belongs to another process (the runner ended, the pid was given out again):
// the run is filed as ended and that process is never signalled. A run recorded without its start
// time is never signalled either: with the run lock free it has ended, and while the lock is held
// its process cannot be told apart from a stranger.
TEST_F(Dashboard, ARecycledPidIsNeitherTakenForTheRunNorSignalled) {
  set("ZOOM_APP_MODE", "local");
  start();
  pid_t stranger = sleeper();
  Json run = running(static_cast<long>(stranger));
  // Does not match the stranger's real start time, so the stop route must treat the run as ended.
  run["pid_start"] = "1";  // the runner started at boot; this process did not
  write_status(run);
  EXPECT_EQ(json("POST", "/api/pipeline/stop"),
            (Json{{"ok", true}, {"stopped", false}, {"message", "That run had already ended"}}));
  Json s = json("GET", "/api/pipeline/status");
  EXPECT_TRUE(s["current"].is_null());
  EXPECT_EQ(s["runs"][0]["status"], "error");

  write_status(running(static_cast<long>(stranger)));  // no start time
  {
    auto lock = base::FileLock::try_acquire(pipeline_status::lock_path());
    ASSERT_TRUE(lock);
    auto res = call("POST", "/api/pipeline/stop");
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(Json::parse(res.body)["error"].get<std::string>().find("cannot be told apart"), std::string::npos);
    EXPECT_TRUE(json("GET", "/api/pipeline/status")["current"].is_object());
  }
  // The lock is released at the end of the scope, so the same record now reads as an ended run and
  // is filed as an error.
  EXPECT_EQ(json("POST", "/api/pipeline/stop"),
            (Json{{"ok", true}, {"stopped", false}, {"message", "That run had already ended"}}));
  s = json("GET", "/api/pipeline/status");
  EXPECT_TRUE(s["current"].is_null());
  EXPECT_EQ(s["runs"][0]["status"], "error");
  EXPECT_TRUE(base::process_alive(stranger));  // not signalled any time
}

// Through the real executable: runs started from the dashboard are filed by the runner.
TEST(DashboardHttp, StartedRunsAreFiledWithTheChosenPhases) {
  TempDir project;
  project.write("processed_state.json", R"({"f1": {"named": true}})");
  // The server runs with proxy auth and a gateway secret, so requests sign in through headers
  // instead of a session.
  int port = free_port();
  TessaryProcess server(project.path(), port,
                        {{"ZOOM_APP_MODE", "local"}, {"TRUST_PROXY_AUTH", "1"}, {"GATEWAY_SECRET", "gw-secret"},
                         {"STATE_DIR", ""}});
  ASSERT_TRUE(server.wait_ready()) << server.output();
  // As the dashboard page in the browser sends them: the gateway's identity and this app's origin.
  base::Headers who{{"x-lm-gateway", "gw-secret"}, {"x-lm-user-email", "ann@example.com"},
                    {"Origin", server.base_url()}};
  auto status = [&] { return Json::parse(base::http_get(server.base_url() + "/api/pipeline/status", who).body); };
  // Waits (up to a minute) until `count` runs are filed and none is current.
  auto wait_filed = [&](size_t count) {
    Json s;
    for (int i = 0; i < 600; ++i) {
      s = status();
      if (s["current"].is_null() && s["runs"].size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  };

  // The same body as the first parse case, so the reply names phases 4 and 5.
  auto first = base::http_post_json(server.base_url() + "/api/pipeline/run", R"({"phases": [5, "4", 4, 9]})", who);
  EXPECT_EQ(Json::parse(first.body), (Json{{"ok", true}, {"phases", {4, 5}}}));
  Json s = wait_filed(1);
  ASSERT_EQ(s["runs"].size(), 1u) << server.output();
  EXPECT_EQ(s["runs"][0]["trigger"], "dashboard");
  ASSERT_EQ(s["runs"][0]["phases"].size(), 2u);
  EXPECT_EQ(s["runs"][0]["phases"][0]["phase"], 4);
  EXPECT_EQ(s["runs"][0]["phases"][1]["phase"], 5);
  EXPECT_TRUE(fs::exists(project / "processed_state.json"));  // not a full re-check

  // The runner files its run a moment before its process (and its hold on the run lock) ends.
  auto start_run = [&](const std::string& body) {
    base::HttpResponse res;
    for (int i = 0; i < 100; ++i) {
      res = base::http_post_json(server.base_url() + "/api/pipeline/run", body, who);
      if (res.body.find("already in progress") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return res;
  };
  // An empty body means all phases: the reply's phases is null and five phases are filed.
  auto second = start_run("");
  EXPECT_EQ(Json::parse(second.body), (Json{{"ok", true}, {"phases", nullptr}}));
  s = wait_filed(2);
  ASSERT_EQ(s["runs"].size(), 2u) << server.output();
  EXPECT_EQ(s["runs"][0]["phases"].size(), 5u);

  auto third = start_run(R"({"phases": [4], "full": true})");
  EXPECT_EQ(Json::parse(third.body)["ok"], true);
  // Checked right after the reply, so a full run clears the ledger before the runner is started.
  EXPECT_FALSE(fs::exists(project / "processed_state.json"));  // the ledger was cleared
  s = wait_filed(3);
  ASSERT_EQ(s["runs"].size(), 3u);
  // runs[0] is the newest run; its log must be readable through the log route.
  std::string log = s["runs"][0]["log"];
  Json text = Json::parse(base::http_get(server.base_url() + "/api/pipeline/log/" + log, who).body);
  EXPECT_FALSE(text["text"].get<std::string>().empty());
  server.stop();
}

// Outside the suite the version is the updater's check, and a successful hand-over ends the
// server shortly after the answer.
TEST_F(Dashboard, VersionAndUpdateOfAnInstalledCopy) {
  fakes::FakeCloud cloud;
  fakes::FakeGitHub github{cloud};
  set("TESSARY_CLOUD_URL", cloud.url());
  set("ZOOM_APP_MODE", "local");
  github.publish("v99.0.0", {});
  // Drops any remembered update check so the fake v99.0.0 release is looked up.
  updater::for_testing_forget_check();
  // The real start until the test hands over an answer of its own; stops are only recorded.
  std::vector<double> stops;
  int starts = 0;
  std::optional<Json> handed_over;
  web::AppCollaborators parts;
  parts.stop_later = [&](double s) { stops.push_back(s); };
  // Uses the real updater until the test sets handed_over, then counts calls and returns that
  // answer.
  parts.start_update = [&] {
    if (!handed_over) return updater::start();
    ++starts;
    return *handed_over;
  };
  start("ann@example.com", std::move(parts));
  Json version = json("GET", "/api/pipeline/version");
  // The reply's first key must be "installed". latest drops the leading "v" of the tag.
  EXPECT_EQ(version.begin().key(), "installed");
  EXPECT_EQ(version["installed"], true);
  EXPECT_EQ(version["current"], config::APP_VERSION);
  EXPECT_EQ(version["latest"], "99.0.0");
  EXPECT_EQ(version["behind"], true);
  EXPECT_EQ(version["installable"], false);  // this Linux copy updates from its source folder

  // The real start here says how to update, and the server stays up.
  EXPECT_TRUE(json("POST", "/api/pipeline/update")["error"].get<std::string>().starts_with("v99.0.0 is available."));
  EXPECT_TRUE(stops.empty());
  handed_over = Json{{"ok", true}, {"updated", true}, {"message", "Installing v99.0.0 — the app will restart"}};
  // A successful hand-over is returned as is and schedules a stop 1.5 seconds later.
  EXPECT_EQ(json("POST", "/api/pipeline/update"), *handed_over);
  EXPECT_EQ(stops, std::vector<double>{1.5});

  // A run in progress: refused before GitHub is asked anything.
  pid_t runner = sleeper();
  Json live = running(static_cast<long>(runner));
  live["pid_start"] = *base::process_start_time(runner);
  write_status(live);
  cloud.clear_requests();
  // Refused with starts still 1 and no request made to the fake cloud, so the run check happens
  // before any network call.
  EXPECT_EQ(json("POST", "/api/pipeline/update"),
            (Json{{"ok", false}, {"error", "A pipeline run is in progress — try after it finishes"}}));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(cloud.requests().empty());
  // Forgets the check again so later tests do not see this release.
  updater::for_testing_forget_check();
}

// Behind the gateway, version and update go to the gateway, authenticated with its secret. The
// local updater and the delayed stop are never used; stop_later fails the test if called.
TEST_F(Dashboard, InsideTheSuiteTheGatewayAnswersForVersionAndUpdate) {
  fakes::FakeCloud cloud;
  fakes::FakeSuiteGateway gateway{cloud};
  set("ZOOM_APP_MODE", "local");
  set("TRUST_PROXY_AUTH", "1");
  set("GATEWAY_SECRET", fakes::FakeSuiteGateway::SECRET);
  set("GATEWAY_URL", fakes::FakeSuiteGateway::url(cloud) + "/");
  int starts = 0;
  web::AppCollaborators parts;
  parts.start_update = [&] {
    ++starts;
    return Json{{"ok", true}, {"updated", true}};
  };
  parts.stop_later = [](double) { ADD_FAILURE() << "the suite restarts this copy itself"; };
  start("ann@example.com", std::move(parts));
  EXPECT_EQ(json("GET", "/api/pipeline/version")["latest"], "2.4.0");
  auto asked = cloud.requests().back();
  // The trailing slash on GATEWAY_URL gives no doubled slash in the path.
  EXPECT_EQ(asked.path, "/internal/suite/version");
  EXPECT_EQ(asked.header("x-lm-gateway"), fakes::FakeSuiteGateway::SECRET);
  EXPECT_EQ(json("POST", "/api/pipeline/update")["message"], "Lumaro is updating — the suite will restart");
  // A refusal from the gateway, status 409 with an error body, reaches the browser unchanged.
  gateway.set_update(Json{{"ok", false}, {"error", "Lumaro is busy"}}, 409);
  EXPECT_EQ(json("POST", "/api/pipeline/update"), (Json{{"ok", false}, {"error", "Lumaro is busy"}}));
  EXPECT_EQ(gateway.updates(), 2);
  EXPECT_EQ(starts, 0);
  EXPECT_NE(call("GET", "/pipeline").body.find("data-suite=\"1\""), std::string::npos);

  set("GATEWAY_URL", "http://127.0.0.1:1");
  start();
  std::string error = json("GET", "/api/pipeline/version")["error"];
  EXPECT_TRUE(error.starts_with("Could not reach Lumaro: Cannot reach http://127.0.0.1:1/internal/suite/version")) << error;
  EXPECT_LE(error.size(), 300u);
}

}  // namespace

namespace {

// Numbers and their decimal text are accepted, as in 123 and "123". Text that is partly non-digit,
// empty or negative, as well as fractions, null and booleans, gives 0. A plain negative number
// such as -7 passes unchanged.
TEST(PipelineStatusPid, WholeNumbersAndTheirTextsOnly) {
  struct Case {
    const char* pid;
    long want;
  } cases[] = {{"123", 123}, {"\"123\"", 123}, {"\"12x\"", 0}, {"\"\"", 0}, {"\"-5\"", 0},
               {"12.5", 0},  {"null", 0},      {"-7", -7},     {"true", 0}};
  for (const auto& c : cases) EXPECT_EQ(pipeline_status::_pid_of(Json::parse(c.pid)), c.want) << c.pid;
}

}  // namespace
