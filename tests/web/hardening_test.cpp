// Probes of the running application from outside, as an attacker and as a careless user would
// try it: each is refused or survived, and the legitimate request still works. The real
// executable serves a temporary project in user mode on the fake cloud.
#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/fernet.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "fakes/fake_zoom.h"
#include "launcher.h"
#include "pipeline_status.h"
#include "support.h"
#include "user_store.h"
#include "web/frame/session_cookie.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* SECRET = "probe-session-secret";
constexpr const char* WHO = "ann@example.com";

class RunningApp : public ::testing::Test {
 protected:
  fakes::FakeGoogle google;
  fakes::FakeZoom zoom{google.cloud};
  TempDir project, bin;
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", google.cloud.url()};
  int port = free_port();
  std::map<std::string, std::string> env;
  std::unique_ptr<TessaryProcess> server;

  void SetUp() override {
    SKIP_WITHOUT_POSIX_SHELL();  // the machine's cron is played by shell scripts
    install_fake_cron(bin.path());
    write_script(bin.path(), "xdg-open", "printf '%s\\n' \"$1\" >> '" + (bin / "opened").string() + "'");
    project.write("oauth_credentials.json", google.auth.desktop_client_json());
    env = google.user_mode_env(project.path());
    env["ZOOM_PUBLIC_CLIENT_ID"] = zoom.public_client_id;
    env["SESSION_SECRET_KEY"] = SECRET;
    env["STATE_DIR"] = "";
    env["PATH"] = testing_support::path_with(bin.path());
  }
  void start() {
    server = std::make_unique<TessaryProcess>(project.path(), port, env);
    ASSERT_TRUE(server->wait_ready()) << server->output();
  }
  // Runs `fn` with this process configured like the server (to prepare its state files).
  void as_server(const std::function<void()>& fn) {
    ScopedEnv p("TESSARY_PROJECT_DIR", project.path().string());
    ScopedEnv m("ZOOM_APP_MODE", "local");
    ScopedEnv s("STATE_DIR", std::nullopt);
    config::load();
    fn();
    config::load();
  }
  std::string url(const std::string& path) const { return server->base_url() + path; }
  // A session cookie as the server signs it, for a sign-in made at `signed_in_at`.
  std::string cookie(double signed_in_at) const {
    Json session{{"user", {{"email", WHO}, {"name", "Ann"}, {"picture", ""}}}, {"signed_in_at", signed_in_at}};
    return std::string(web::SESSION_COOKIE) + "=" + web::sign_session(session.dump(), SECRET, base::clock::now());
  }
  base::HttpResponse send(const std::string& method, const std::string& path, const std::string& cookie_header,
                          const std::string& body = "") {
    base::HttpRequest req;
    req.method = method;
    req.url = url(path);
    req.follow_redirects = false;
    req.headers = {{"Cookie", cookie_header}, {"Origin", server->base_url()}};
    if (method == "POST") {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body.empty() ? "{}" : body;
    }
    return base::http_request(req);
  }
  Json status(const std::string& c) { return base::parse_json_tolerant(send("GET", "/api/pipeline/status", c).body); }
  // The status once no run is current and at least `count` runs are filed (up to a minute).
  Json wait_filed(const std::string& c, size_t count) {
    Json s;
    for (int i = 0; i < 600; ++i) {
      s = status(c);
      if (s["current"].is_null() && s["runs"].size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }
  // Waits up to 10 seconds for `done`.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(RunningApp, ProbesAreRefusedOrSurvivedAndTheOrdinaryRequestStillWorks) {
  start();
  std::string store_text;  // the three people's store, cut short by the damage probe
  struct Probe {
    const char* what;
    std::function<void()> run;
  } probes[] = {
      {"only Tessary on the port counts as a running copy",
       [&] {
         EXPECT_EQ(base::parse_json_tolerant(send("GET", "/api/identity", "").body)["app"], "Tessary");
         EXPECT_TRUE(launcher::tessary_answers(port));
         EXPECT_FALSE(launcher::tessary_answers(google.cloud.port()));  // another program answering
       }},
      {"next=%2F%09%2Fevil.example returns to this app",
       [&] {
         auto to_google = send("GET", "/auth/google?next=%2F%09%2Fevil.example", "");
         ASSERT_EQ(to_google.status, 307) << to_google.body;
         base::HttpRequest consent;
         consent.url = to_google.header("Location");
         consent.follow_redirects = false;
         std::string back = base::http_request(consent).header("Location");
         ASSERT_EQ(back.rfind(url("/auth/google/callback?"), 0), 0u) << back;
         auto done = send("GET", back.substr(server->base_url().size()), "");
         EXPECT_EQ(done.header("Location"), "/");
       }},
      {"a cookie copied before sign-out is refused after it",
       [&] {
         std::string copy = cookie(base::clock::now() - 5);
         EXPECT_EQ(send("GET", "/api/setup/state", copy).status, 200);
         base::HttpRequest out;
         out.method = "POST";
         out.url = url("/logout");
         out.headers = {{"Cookie", copy}, {"Origin", server->base_url()}, {"Content-Type", "application/x-www-form-urlencoded"}};
         out.follow_redirects = false;
         EXPECT_EQ(base::http_request(out).status, 303);
         auto after = send("GET", "/api/setup/state", copy);
         EXPECT_EQ(after.status, 307);
         EXPECT_EQ(after.header("Location"), "/login");
       }},
      {"a sign-in older than 14 days is refused, however fresh its cookie",
       [&] {
         auto old = send("GET", "/api/setup/state", cookie(base::clock::now() - 15 * 86400));
         EXPECT_EQ(old.header("Location"), "/login");
       }},
      {"a second Google consent answers at once instead of queueing",
       [&] {
         auto signed_in = cookie(base::clock::now());
         EXPECT_EQ(send("POST", "/api/google/authorise", signed_in).status, 200);
         auto second = send("POST", "/api/google/authorise", signed_in);
         EXPECT_EQ(second.status, 409);
         EXPECT_NE(second.body.find("already open in your browser"), std::string::npos) << second.body;
       }},
      {"a user store cut short is set aside, and the next save loses nobody",
       [&] {
         as_server([&] {
           for (const char* who : {"bob@example.com", "cy@example.com", WHO}) {
             user_store::update_settings(who, Json{{"my_name", who}});
           }
         });
         store_text = slurp(project / "user_store.json");
         base::write_file_atomically(project / "user_store.json", store_text.substr(0, store_text.size() - 3));
         auto saved = send("POST", "/api/settings", cookie(base::clock::now()), R"({"my_name": "Ann B"})");
         EXPECT_EQ(saved.status, 200) << saved.body;
         Json problems = status(cookie(base::clock::now()))["problems"];
         ASSERT_EQ(problems.size(), 1u) << problems.dump();
         EXPECT_EQ(problems[0]["file"], "user_store.json");
         std::string kept = slurp(project / problems[0]["moved_to"].get<std::string>());
         EXPECT_EQ(kept, store_text.substr(0, store_text.size() - 3));
         EXPECT_NE(kept.find("bob@example.com"), std::string::npos);
       }},
      {"an API key the key file cannot decrypt is reported, never shown",
       [&] {
         std::string foreign = base::Fernet(base::Fernet::generate_key()).encrypt("sk-ant-secret");
         as_server([&] {
           Json store = user_store::_load();
           store["users"][WHO]["settings"]["anthropic_api_key"] = foreign;
           user_store::_save(store);
         });
         auto page = send("GET", "/settings", cookie(base::clock::now()));
         EXPECT_EQ(page.status, 200);
         EXPECT_NE(page.body.find("Stored secret cannot be read — enter the Anthropic API key again"), std::string::npos);
         EXPECT_EQ(page.body.find(foreign), std::string::npos);
       }},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.what);
    probe.run();
  }
  // The consent left open in the browser does not hold the server up when it stops.
  EXPECT_EQ(server->stop(), 0) << server->output();
}

// Three simultaneous starts never give two runners at once, and every started runner is
// collected by the server (no zombies).
TEST_F(RunningApp, SimultaneousStartsNeverOverlapAndLeaveNoZombies) {
  start();
  const std::string ann = cookie(base::clock::now());
  std::vector<Json> answers(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = base::parse_json_tolerant(send("POST", "/api/pipeline/run", ann).body); });
  }
  for (auto& t : threads) t.join();
  size_t started = 0;
  for (const auto& a : answers) {
    if (a["ok"] == true) {
      ++started;
    } else {
      EXPECT_EQ(a["error"], "A run is already in progress") << a.dump();
    }
  }
  ASSERT_GE(started, 1u);
  Json s = wait_filed(ann, started);
  ASSERT_EQ(s["runs"].size(), started) << server->output();  // every start ran, none was turned away late
  for (size_t i = 0; i + 1 < started; ++i) {  // newest first: each began after the one before ended
    EXPECT_GE(s["runs"][i]["started_at"].get<double>(), s["runs"][i + 1]["finished_at"].get<double>());
  }
  EXPECT_TRUE(eventually([&] {
    auto r = base::capture({"ps", "-o", "stat=", "--ppid", std::to_string(server->pid())}, 10);
    return r.out.find('Z') == std::string::npos;
  }));
}

// kill -9 of the runner: its phase child ends with it, the run is filed as interrupted with the
// phases it never reached as not run, and a new run can start.
TEST_F(RunningApp, APhaseDiesWithItsRunnerAndTheRunIsFiledAsInterrupted) {
  zoom.refresh_delay_s = 5;  // the phase waits in a Zoom token refresh
  std::string root = google.drive.add_folder("Tessary");
  google.write_user_grant(project.path(), WHO);
  as_server([&] {
    auto grant = zoom.issue_grant();
    user_store::save_grant(WHO, Json{{"access_token", grant.access_token}, {"refresh_token", grant.refresh_token},
                                     {"expires_in", 0}},
                           Json{{"email", WHO}, {"display_name", "Ann"}});
    user_store::update_settings(WHO, Json{{"drive_folder_id", root}});
  });
  start();
  const std::string ann = cookie(base::clock::now());
  ASSERT_EQ(base::parse_json_tolerant(send("POST", "/api/pipeline/run", ann).body)["ok"], true);
  ASSERT_TRUE(eventually([&] { return google.cloud.count(fakes::FakeZoom::OAUTH_HOST, "/oauth/token") > 0; }))
      << server->output();
  Json current = status(ann)["current"];
  ASSERT_TRUE(current.is_object());
  long runner = pipeline_status::_pid_of(current["pid"]);
  EXPECT_EQ(current["pid_start"], base::process_start_time(runner).value_or("?"));
  auto children = base::split_list(base::capture({"pgrep", "-P", std::to_string(runner)}, 10).out, '\n');
  ASSERT_EQ(children.size(), 1u);
  long phase = std::stol(children[0]);

  base::kill_process(static_cast<pid_t>(runner));
  EXPECT_TRUE(eventually([&] { return !base::process_alive(phase); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(runner)); }));  // collected
  Json s = status(ann);
  EXPECT_TRUE(s["current"].is_null());
  ASSERT_EQ(s["runs"].size(), 1u);
  const Json& run = s["runs"][0];
  EXPECT_EQ(run["status"], "error");
  ASSERT_EQ(run["phases"].size(), 5u);
  EXPECT_EQ(run["phases"][0]["status"], "error");
  EXPECT_EQ(run["phases"][0]["reason"], pipeline_status::INTERRUPTED_REASON);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(run["phases"][i]["status"], "skipped") << i;
    EXPECT_EQ(run["phases"][i]["reason"], pipeline_status::NOT_RUN_REASON) << i;
  }
  // The dead runner's lock went with it.
  EXPECT_EQ(base::parse_json_tolerant(send("POST", "/api/pipeline/run", ann, R"({"phases": [4]})").body)["ok"], true);
  EXPECT_EQ(wait_filed(ann, 2)["runs"].size(), 2u);
}

}  // namespace
