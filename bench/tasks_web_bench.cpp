// The task review against a populated fake cloud, served by the real executable in user mode.
//
//   tasks_web_bench [--meetings N] [--no-tasks]
//
// Fills a fake Drive with N meeting folders, each with a "Meeting Analysis" workbook of four
// actions (two the person's, one someone else's, one already filed), grants Drive, Sheets and
// (unless --no-tasks) Google Tasks, points the whiteboard settings at the fake whiteboard, and
// starts `tessary` against it in a temporary project directory. Prints to standard error what a
// live proposals scan and a snapshot-answered listing cost (time, Drive and Sheets requests),
// then prints the lines
//   URL <base url>
//   COOKIE <Cookie header value of the signed-in person>
//   CLOUD <the fake cloud's address: https://HOST/PATH is served at CLOUD/HOST/PATH>
//   TOKEN <an access token the fake Google accepts, to read the fake's state through its API>
//   SHEET <the newest meeting's workbook id>
// and keeps serving until its standard input closes. The browser test of the tasks page uses
// this program; the figures are the benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "bench_server.h"
#include "base/http.h"
#include "fakes/fake_google.h"
#include "fakes/fake_whiteboard.h"
#include "google_auth.h"
#include "web/frame/session_cookie.h"

namespace {

std::string two(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int meetings = 3;
  bool with_tasks = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meetings" && i + 1 < argc) meetings = std::stoi(argv[++i]);
    else if (a == "--no-tasks") with_tasks = false;
  }
  char tmpl[] = "/tmp/tessary-tasks-bench-XXXXXX";
  std::filesystem::path project = ::mkdtemp(tmpl);

  fakes::FakeGoogle google;
  fakes::FakeWhiteboard whiteboard(google.cloud, "wb-bench-key");
  google.cloud.set_recorded_body_limit(256);
  whiteboard.add_board("Team timeline");

  std::string root = google.drive.add_folder("Meetings");
  const char* topics[] = {"Weekly sync", "Budget review", "Client check-in", "Hiring plan"};
  std::string newest_sheet;
  for (int i = 0; i < meetings; ++i) {
    std::string name = "2026-03-" + two(1 + i % 28) + " " + two(9 + i % 8) + "00 " + topics[i % 4];
    std::string folder = google.drive.add_folder(name, {root});
    std::string sheet = google.sheets.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Decisions", "Segments"});
    google.sheets.set_cells(sheet, "Actions",
                            {{"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context", "Meeting Segment", "Task ID"},
                             {"1", "0:04:10", "Send the budget draft to the board", "Ann", "2026-04-03", "Board asked", "Budget", ""},
                             {"2", "0:12:45", "Book the office viewing", "Ann, Bob", "Not specified", "", "Office", ""},
                             {"3", "0:20:00", "Share the customer survey", "Bob", "2026-04-10", "", "Customers", ""},
                             {"4", "0:31:00", "Renew the domain", "Ann", "", "", "", "filed-earlier"}});
    google.sheets.set_cells(sheet, "Decisions", {{"#", "Timestamp", "Decision"}});
    google.sheets.set_cells(sheet, "Segments", {{"#", "Title", "Start Time", "End Time"}});
    newest_sheet = sheet;
  }
  google.write_user_grant(project, "ann@example.com", with_tasks);

  int port = bench_server::free_port();
  std::string secret = "tasks-bench-secret";
  std::vector<std::string> env;
  for (const auto& [k, v] : google.user_mode_env(project)) env.push_back(k + "=" + v);
  env.insert(env.end(), {"LOCAL_PORT=" + std::to_string(port), "SESSION_SECRET_KEY=" + secret,
                         "GOOGLE_DRIVE_FOLDER_ID=" + root, "MY_NAME=Ann", "MEETING_TYPES=budget,client",
                         std::string("WHITEBOARD_URL=") + fakes::FakeWhiteboard::URL,
                         "WHITEBOARD_API_KEY=wb-bench-key"});
  std::string log = (project / "server.log").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server ends with this program, however it ends
    for (auto& e : env) ::putenv(e.data());
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execl(TESSARY_EXE, TESSARY_EXE, "--no-browser", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    try {
      if (base::http_get(url + "/privacy").status > 0) break;
    } catch (const std::exception&) {
    }
    ::usleep(50000);
  }
  std::string cookie = bench_server::cookie_for("ann@example.com", "Ann", secret);
  base::Headers h = {{"Cookie", cookie}};

  auto cost = [&](const std::string& what, const std::string& path) {
    google.cloud.clear_requests();
    auto t0 = std::chrono::steady_clock::now();
    auto res = base::http_get(url + path, h);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << what << ": HTTP " << res.status << ", " << ms << " ms, Drive requests "
              << google.cloud.count("www.googleapis.com", "/drive") << ", Sheets requests "
              << google.cloud.count("sheets.googleapis.com") << "\n";
  };
  cost("live proposals scan (" + std::to_string(meetings) + " meetings)", "/api/tasks/proposals?fresh=1");
  cost("listing from the snapshot", "/api/tasks/proposals");
  cost("everyone's, from the snapshot", "/api/tasks/proposals?everyone=1");

  std::vector<std::string> scopes = google_auth::BASE_SCOPES;
  scopes.push_back(google_auth::TASKS_SCOPE);
  scopes.push_back("https://www.googleapis.com/auth/spreadsheets");
  std::cout << "URL " << url << "\nCOOKIE " << cookie << "\nCLOUD " << google.cloud.url() << "\nTOKEN "
            << google.auth.issue_access_token("ann@example.com", scopes) << "\nSHEET " << newest_sheet << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(project);
  return 0;
}
