// The meeting pages against a populated fake cloud, served by the real executable.
//
//   meetings_web_bench [--meetings N] [--mode s2s|local] [--root-missing] [--no-key] [--port P]
//                      [--exe PATH] [--uncached ROUNDS]
//
// Fills a fake Drive with N meeting folders (a third of them in categories, every fifth a split
// meeting with clips, every eleventh not analysed yet; the analysed ones carry the meetings list's
// facts) and their "Meeting Analysis" workbooks, starts `tessary` (this build's, or the executable
// PATH, e.g. an earlier build to compare with) against it in a temporary project directory,
// prints the Drive and Sheets requests a cold meetings list, a cold meeting page and its clip
// links cost, and with --uncached the time of that many meetings lists (page and first JSON page)
// built after emptying the cache, Google answering from the fake. Then it prints the lines
//   URL <base url>
//   COOKIE <Cookie header value of a signed-in administrator>
//   MEETING <folder id of a split meeting>
//   PID <the server's process id>
// and keeps serving until its standard input closes. bench/meetings_web.sh runs wrk against it;
// the same server is what the page screenshots are taken from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "bench_server.h"
#include "base/http.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "fakes/fake_sheets.h"
#include "web/frame/session_cookie.h"

namespace {

using Grid = std::vector<std::vector<std::string>>;

struct Options {
  int meetings = 200;
  std::string mode = "s2s";
  bool root_missing = false;
  bool no_key = false;
  int port = 0;
  std::string exe = TESSARY_EXE;
  int uncached = 0;
};

std::string two(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meetings" && i + 1 < argc) o.meetings = std::stoi(argv[++i]);
    else if (a == "--mode" && i + 1 < argc) o.mode = argv[++i];
    else if (a == "--port" && i + 1 < argc) o.port = std::stoi(argv[++i]);
    else if (a == "--exe" && i + 1 < argc) o.exe = argv[++i];
    else if (a == "--uncached" && i + 1 < argc) o.uncached = std::stoi(argv[++i]);
    else if (a == "--root-missing") o.root_missing = true;
    else if (a == "--no-key") o.no_key = true;
  }
  char tmpl[] = "/tmp/tessary-meetings-bench-XXXXXX";
  std::string project = ::mkdtemp(tmpl);

  fakes::FakeCloud cloud;
  fakes::FakeGoogleAuth google(cloud);
  fakes::FakeDrive drive(cloud);
  fakes::FakeSheets sheets(cloud, drive);
  cloud.set_recorded_body_limit(256);

  std::string root = drive.add_folder("Meetings");
  const char* categories[] = {"Board", "Clients", "Team"};
  std::string category_ids[3];
  for (int c = 0; c < 3; ++c) {
    std::string lower = categories[c];
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    category_ids[c] = drive.add_folder(categories[c], {root}, {{"ty_category_of", root}, {"ty_keywords", lower}});
  }
  const char* topics[] = {"Weekly sync", "Budget review", "Board meeting", "Client check-in", "Hiring plan",
                          "Product roadmap", "Retrospective", "Quarterly planning"};
  const char* segment_names[] = {"Welcome and agenda", "Budget for next quarter", "Hiring two engineers",
                                 "Office move", "Customer feedback", "Roadmap priorities", "Risks", "Wrap-up"};
  std::string split_meeting;
  for (int i = 0; i < o.meetings; ++i) {
    int day = 1 + i % 28, month = 1 + (i / 28) % 12;
    std::string topic = topics[i % 8];
    bool split = i % 5 == 2;
    if (split) topic = "Board meeting";
    std::string name = "2026-" + two(month) + "-" + two(day) + " " + two(8 + i % 9) + "30 " + topic;
    std::string parent = i % 3 == 0 ? category_ids[i % 9 / 3] : root;
    const bool analysed = i % 11 != 10;
    // An analysed meeting's folder carries what the meetings list shows of it.
    std::map<std::string, std::string> facts;
    if (analysed) {
      facts = {{"ty_duration_s", "3360"}, {"ty_actions", "3"}, {"ty_decisions", "2"}, {"ty_summary", segment_names[0]}};
    }
    std::string folder = drive.add_folder(name, {parent}, facts);
    if (!analysed) continue;
    std::string sheet = sheets.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Decisions", "Segments"});
    Grid segs = {{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees", "Final Name"}};
    for (int s = 0; s < 8; ++s) {
      std::string start = "0:" + two(s * 7) + ":00", end = "0:" + two(s * 7 + 7) + ":00";
      segs.push_back({std::to_string(s + 1), segment_names[s], start, end,
                      "The group talked through " + std::string(segment_names[s]) +
                          " and agreed on the next steps; Ann will follow up with the details.",
                      "Ann, Bob, Boss", split ? segment_names[s] : ""});
    }
    sheets.set_cells(sheet, "Segments", segs);
    sheets.set_cells(sheet, "Actions", {{"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context"},
                                        {"1", "0:10:00", "Send the budget draft to the board", "Ann", "2026-04-03", ""},
                                        {"2", "0:20:00", "Book the new office viewing", "Bob", "Not specified", ""},
                                        {"3", "0:31:00", "Share the customer survey results", "", "", ""}});
    sheets.set_cells(sheet, "Decisions", {{"#", "Timestamp", "Decision"},
                                          {"1", "0:12:00", "Hire two engineers this quarter"},
                                          {"2", "0:40:00", "Move the roadmap review to May"}});
    if (split) {
      if (split_meeting.empty()) split_meeting = folder;
      std::string segments_folder = drive.add_folder("Segments", {folder});
      for (int s = 0; s < 5; ++s) {
        std::string clip = drive.add_folder(two(s + 1) + " " + name + " - " + segment_names[s], {segments_folder});
        std::string stem = name + " - " + segment_names[s];
        drive.add_file(stem + ".mp4", {clip}, "video", "video/mp4");
        drive.add_file(stem + ".vtt", {clip}, "WEBVTT\n", "text/vtt");
      }
    }
  }

  std::string key = project + "/service_account.json";
  if (!o.no_key) {
    FILE* f = std::fopen(key.c_str(), "w");
    std::string k = google.service_account_key_json();
    std::fwrite(k.data(), 1, k.size(), f);
    std::fclose(f);
  }
  {
    FILE* f = std::fopen((project + "/roles.json").c_str(), "w");
    std::string roles = R"({"users": {"boss@x.com": {"display_name": "Boss", "roles": ["admin"]}},
                            "meeting_access": {"board": ["admin"]}, "_locked_down": false})";
    std::fwrite(roles.data(), 1, roles.size(), f);
    std::fclose(f);
  }

  int port = o.port;
  if (port == 0) port = bench_server::free_port();
  std::string secret = "bench-secret";
  std::vector<std::string> env = {
      "TESSARY_CLOUD_URL=" + cloud.url(),
      "TESSARY_PROJECT_DIR=" + project,
      "LOCAL_PORT=" + std::to_string(port),
      "ZOOM_APP_MODE=" + o.mode,
      "GOOGLE_SERVICE_ACCOUNT_FILE=" + key,
      "GOOGLE_DRIVE_FOLDER_ID=" + (o.root_missing ? std::string("1MissingFolderId") : root),
      "ROLES_FILE=" + project + "/roles.json",
      "SPLIT_KEYWORDS=board",
      "SESSION_SECRET_KEY=" + secret,
  };
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  pid_t pid = bench_server::start(env, project, url, o.exe);
  std::string cookie = bench_server::cookie_for("boss@x.com", "Boss", secret);
  base::Headers h = {{"Cookie", cookie}};

  auto cost = [&](const std::string& what, const std::string& path) {
    cloud.clear_requests();
    auto res = base::http_get(url + path, h);
    std::cerr << what << ": HTTP " << res.status << ", Drive requests "
              << cloud.count("www.googleapis.com", "/drive") << ", Sheets requests "
              << cloud.count("sheets.googleapis.com") << ", token requests "
              << cloud.count("oauth2.googleapis.com") << "\n";
  };
  cost("cold meetings list (" + std::to_string(o.meetings) + " meetings)", "/meetings");
  if (!split_meeting.empty()) {
    cost("cold meeting page (8 topics, split)", "/meetings/" + split_meeting);
    cost("its clip links (8 topics, 5 clips)", "/api/meetings/" + split_meeting + "/segment-links");
    cost("warm meeting page", "/meetings/" + split_meeting);
  }
  // Lists built afresh: the administrator empties the reader's cache before each one. After the
  // page, the count the page asks for says when every meeting is listed (and lets that listing
  // end before the next round).
  auto report = [&](const std::string& what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    char line[200];
    std::snprintf(line, sizeof line, "uncached %s (%d meetings, %d rounds): median %.0f ms, slowest %.0f ms\n",
                  what.c_str(), o.meetings, o.uncached, ms[ms.size() / 2], ms.back());
    std::cerr << line;
  };
  const std::string count_path = "/api/meeting-list?offset=0&limit=0&types=1";
  for (const std::string path : {"/meetings", "/api/meeting-list?offset=0"}) {
    if (o.uncached <= 0) break;
    std::vector<double> ms, counted;
    for (int i = 0; i < o.uncached; ++i) {
      base::HttpRequest drop;
      drop.method = "POST";
      drop.url = url + "/api/cache/invalidate";
      drop.headers = {{"Cookie", cookie}, {"Origin", url}};
      if (base::http_request(drop).status != 200) std::cerr << "the cache could not be emptied\n";
      double start = base::clock::monotonic();
      auto res = base::http_get(url + path, h);
      ms.push_back((base::clock::monotonic() - start) * 1000);
      if (res.status != 200) std::cerr << "uncached " << path << ": HTTP " << res.status << "\n";
      if (base::http_get(url + count_path, h).status != 200) std::cerr << "the count: HTTP error\n";
      counted.push_back((base::clock::monotonic() - start) * 1000);
    }
    report("GET " + path, ms);
    if (path == "/meetings") report("GET /meetings, then its count", counted);
  }
  std::cout << "URL " << url << "\nCOOKIE " << cookie << "\nMEETING " << split_meeting << "\nPID " << pid
            << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(project);
  return 0;
}
