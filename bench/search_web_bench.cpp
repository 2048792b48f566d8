// Transcript search and the player against a populated fake cloud, served by the real executable.
//
//   search_web_bench [--meetings N] [--library N] [--folders N] [--text-dir DIR] [--video FILE]
//                    [--media FILE] [--port P]
//
// --meetings N   N small meetings whose WebVTT transcripts lie in the fake Drive (loaded through
//                Drive on first search); the first one also holds --video as its recording.
// --library N    N one-hour meetings of generated speech written straight into the transcript
//                cache (the JSON format of record), about 67 KB of line text each; with --text-dir the
//                same lines are also written as one text file per meeting (the ripgrep baseline).
// --folders N    N more meeting folders without transcripts (the meetings list at that size).
// --media FILE   FILE is put in the media cache as the first meeting's recording, and also
//                uploaded to the fake Drive as the second meeting's (for the download figures).
// Prints
//   URL <base url>
//   COOKIE <Cookie header value of a signed-in person>
//   MEETING <folder id of the first meeting>
//   SECOND <folder id of the second meeting>
//   PID <the server's process id>
//   PROJECT <the project directory>
// and serves until its standard input closes. A line "restart" on standard input stops the server
// and starts it again on the same project (printing "RESTARTED <pid>").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_server.h"
#include "base/files.h"
#include "base/http.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_google_auth.h"
#include "fakes/fake_sheets.h"
#include "web/frame/session_cookie.h"

namespace fs = std::filesystem;

namespace {

std::string two(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

std::string hms(int s) { return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60); }


// Plain spoken English: a vocabulary of 20,000 words used by Zipf's law (frequency ~ 1/rank),
// the 200 most common being real words and the long tail made-up ones; the topical words that
// the benchmark looks for sit at the ranks such words have in speech, and "cost cutting" is said
// now and then.
class Speech {
 public:
  explicit Speech(unsigned seed) : rng_(seed) {
    const char* common =
        "the I you to and a that it of is we in so this was have for be on they but what just like know not "
        "with do are think yeah right can if at all there about one get going me go would them he my or "
        "really okay well then people because an time out how said up some our see here more when will "
        "could which now has also been by want us very things where need other make good should those "
        "work team week next last first thing sure point actually kind maybe probably something lot "
        "question today number little bit mean look talk back still into from much way years its got "
        "customer product design plan data update meeting call email report project sales numbers "
        "feedback launch quarter client issue risk change process support schedule hiring office "
        "roadmap release board revenue forecast contract";
    std::string w;
    for (const char* p = common;; ++p) {
      if (*p == ' ' || *p == '\0') {
        if (!w.empty()) words_.push_back(w);
        w.clear();
        if (*p == '\0') break;
      } else {
        w += *p;
      }
    }
    const char* syllables[] = {"ka", "lo", "mi", "ren", "to", "sa", "vel", "du", "pri", "on",
                               "ta", "ber", "co", "lin", "ma", "dor", "fi", "gan", "ser", "ul"};
    for (int r = static_cast<int>(words_.size()); r < 20000; ++r) {
      std::string made;
      for (int k = r, n = 0; n < 2 || k > 0; k /= 20, ++n) made += syllables[k % 20];
      words_.push_back(made);
    }
    // Topical words at the ranks they have in spoken English.
    words_[700] = "review";
    words_[900] = "cost";
    words_[1500] = "budget";
    words_[2200] = "cutting";
    words_[2600] = "deadline";
    std::vector<double> weights;
    for (size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / (1.0 + static_cast<double>(i)));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  std::string sentence() {
    std::uniform_int_distribution<int> len(6, 18);
    int n = len(rng_);
    std::string s;
    for (int i = 0; i < n; ++i) {
      std::string w = words_[pick_(rng_)];
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (!s.empty()) s += ' ';
      s += w;
      if (i + 1 < n && rng_() % 11 == 0) s += ',';
    }
    if (rng_() % 400 == 0) s += " and the cost cutting";
    return s + (rng_() % 6 == 0 ? "?" : ".");
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

// One hour of a meeting: turns of 1 to 6 sentences by 3 to 6 speakers, about 190 words a minute
// (which makes the library's text about 67 MB).
Json hour_of_speech(Speech& speech) {
  const char* names[] = {"Ann Lee", "Bob Stone", "Cy Park", "Dana Ruiz", "Eli Moss", "Fay Chen"};
  int speakers = 3 + static_cast<int>(speech.rng()() % 4);
  Json lines = Json::array();
  int t = 0;
  while (t < 3600) {
    int count = 1 + static_cast<int>(speech.rng()() % 6);
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += ' ';
      text += speech.sentence();
    }
    int words = 1;
    for (char c : text) words += c == ' ';
    int length = std::max(2, words * 60 / 190);
    lines.push_back({{"start", hms(t)}, {"end", hms(t + length)},
                     {"speaker", names[speech.rng()() % static_cast<unsigned>(speakers)]}, {"text", text}});
    t += length + 1;
  }
  return lines;
}

std::string vtt_of(const std::vector<std::tuple<int, std::string, std::string>>& cues) {
  std::string out = "WEBVTT\n";
  int n = 1;
  for (const auto& [s, speaker, text] : cues) {
    out += "\n";
    out += std::to_string(n++) + "\n" + hms(s) + ".000 --> " + hms(s + 4) + ".000\n" + speaker + ": " + text + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int meetings = 0, library = 0, folders = 0, port = 0;
  std::string text_dir, video, media;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meetings" && i + 1 < argc) meetings = std::stoi(argv[++i]);
    else if (a == "--library" && i + 1 < argc) library = std::stoi(argv[++i]);
    else if (a == "--folders" && i + 1 < argc) folders = std::stoi(argv[++i]);
    else if (a == "--text-dir" && i + 1 < argc) text_dir = argv[++i];
    else if (a == "--video" && i + 1 < argc) video = argv[++i];
    else if (a == "--media" && i + 1 < argc) media = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
  }
  char tmpl[] = "/tmp/tessary-search-bench-XXXXXX";
  std::string project = ::mkdtemp(tmpl);

  fakes::FakeCloud cloud;
  fakes::FakeGoogleAuth google(cloud);
  fakes::FakeDrive drive(cloud);
  fakes::FakeSheets sheets(cloud, drive);
  fakes::FakeAnthropic claude(cloud);
  // Claude finds one passage in the first meeting of every request.
  claude.set_responder([](const Json&) {
    return Json{{"matches", {{{"meeting", 0}, {"timestamp", "00:00:16"}, {"speaker", "Cy Park"},
                              {"quote", "cut travel costs"}, {"why", "Cutting travel costs is about money running short."},
                              {"confidence", "high"}}}}}
        .dump();
  });
  cloud.set_recorded_body_limit(256);
  std::string root = drive.add_folder("Meetings");
  std::vector<std::string> ids;

  // Small meetings with transcripts on Drive.
  const char* topics[] = {"Budget review", "Weekly sync", "Hiring plan", "Board meeting", "Client check-in"};
  for (int i = 0; i < meetings; ++i) {
    std::string name = std::string("2026-03-") + two(10 + i) + " 0930 " + topics[i % 5];
    std::string folder = drive.add_folder(name, {root});
    ids.push_back(folder);
    std::vector<std::tuple<int, std::string, std::string>> cues;
    if (i == 0) {
      cues = {{0, "Ann Lee", "Welcome everyone, let us start."},
              {5, "Bob Stone", "First the numbers for the quarter."},
              {10, "Ann Lee", "I am worried the budget will slip again."},
              {15, "Cy Park", "Then we should cut travel costs."},
              {20, "Bob Stone", "Agreed, and review the hiring plan."},
              {25, "Ann Lee", "Thanks, that is all for today."}};
    } else if (i == 1) {
      cues = {{3, "Dana Ruiz", "The launch moves to May."}, {9, "Eli Moss", "Our budget is fine this time."}};
    } else {
      cues = {{2, "Fay Chen", "Nothing to report about " + std::string(topics[i % 5]) + "."}};
    }
    if (i != 2) drive.add_file(name + ".vtt", {folder}, vtt_of(cues), "text/vtt");
    if (i == 0 && !video.empty()) drive.add_file_from_disk(name + ".mp4", {folder}, video, "video/mp4");
  }

  // The generated library, straight into the transcript cache.
  if (library > 0) {
    fs::create_directories(fs::path(project) / ".cache" / "transcripts");
    if (!text_dir.empty()) fs::create_directories(text_dir);
    Speech speech(42);
    size_t text_bytes = 0;
    for (int i = 0; i < library; ++i) {
      int day = 1 + i % 28, month = 1 + (i / 28) % 12, year = 2020 + i / (28 * 12);
      std::string name = std::to_string(year) + "-" + two(month) + "-" + two(day) + " " + two(8 + i % 9) + "00 " +
                         topics[i % 5] + " " + std::to_string(i);
      std::string folder = drive.add_folder(name, {root});
      ids.push_back(folder);
      Json lines = hour_of_speech(speech);
      std::string plain;
      for (const auto& l : lines) {
        plain += l["text"].get<std::string>() + "\n";
      }
      text_bytes += plain.size();
      base::write_json_atomically(fs::path(project) / ".cache" / "transcripts" / (folder + ".json"),
                                  Json{{"file_id", "generated"}, {"entries", lines}}, -1);
      if (!text_dir.empty()) {
        std::ofstream(fs::path(text_dir) / (folder + ".txt"), std::ios::binary) << plain;
      }
    }
    std::cerr << "library: " << library << " meetings, " << text_bytes << " bytes of text" << std::endl;
    std::cout << "TEXT_BYTES " << text_bytes << std::endl;
  }

  for (int i = 0; i < folders; ++i) {
    ids.push_back(drive.add_folder(std::to_string(2010 + i / 1000) + "-" + two(1 + i / 84 % 12) + "-" + two(1 + i % 28) +
                                       " 1000 Folder " + std::to_string(i),
                                   {root}));
  }

  if (!media.empty() && ids.size() >= 2) {
    fs::create_directories(fs::path(project) / ".cache" / "media");
    fs::copy_file(media, fs::path(project) / ".cache" / "media" / (ids[0] + ".mp4"));
    drive.add_file_from_disk("recording.mp4", {ids[1]}, media, "video/mp4");
  }

  std::string key = project + "/service_account.json";
  std::ofstream(key) << google.service_account_key_json();
  std::ofstream(project + "/roles.json") << R"({"users": {"ann@x.com": {"display_name": "Ann", "roles": ["staff"]}},
                                               "meeting_access": {}, "_locked_down": false})";
  if (port == 0) port = bench_server::free_port();
  std::string secret = "bench-secret";
  std::vector<std::string> env = {
      "TESSARY_CLOUD_URL=" + cloud.url(), "TESSARY_PROJECT_DIR=" + project, "LOCAL_PORT=" + std::to_string(port),
      "ZOOM_APP_MODE=s2s", "GOOGLE_SERVICE_ACCOUNT_FILE=" + key, "GOOGLE_DRIVE_FOLDER_ID=" + root,
      "ROLES_FILE=" + project + "/roles.json", "SPLIT_KEYWORDS=board", "SESSION_SECRET_KEY=" + secret,
      "ANTHROPIC_API_KEY=sk-ant-test-key"};
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  pid_t pid = bench_server::start(env, project, url);
  std::string cookie = bench_server::cookie_for("ann@x.com", "Ann", secret);
  std::cout << "URL " << url << "\nCOOKIE " << cookie << "\nMEETING " << (ids.empty() ? "" : ids[0]) << "\nSECOND "
            << (ids.size() > 1 ? ids[1] : "") << "\nPID " << pid << "\nPROJECT " << project << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "restart") continue;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = bench_server::start(env, project, url);
    std::cout << "RESTARTED " << pid << std::endl;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(project);
  return 0;
}
