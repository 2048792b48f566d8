// Phase 5 on a one-hour 720p recording with 8 topics against the fake Drive, through the real
// executable (`tessary --run-script phase5`): wall time and the phase process's own peak resident
// memory (VmHWM, sampled every 20 ms), against two baselines measured in the same run:
//   - the 8 plain `ffmpeg -y -i IN -ss A -to B -c copy -avoid_negative_ts 1 OUT` cuts alone;
//   - the transfer: the Drive client downloading the recording once and uploading the 8 clips.
// Goal: phase <= 1.5 x ffmpeg baseline + transfer; phase's own peak RSS < 64 MiB.
//
// The recording is made once with ffmpeg's lavfi test sources (1 frame per second, a key frame
// every 2 seconds, ultrafast) and kept as BENCH_VIDEO (default /tmp/tessary-bench-1h-720p.mp4)
// for later runs. Run it with bench/phase5.sh.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "fakes/fake_google.h"
#include "gdrive_client.h"
#include "base/crypto.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SEGMENTS = 8;
constexpr int SECONDS = 3600;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string hms(int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

void run(const std::vector<std::string>& argv) {
  auto r = base::capture(argv, 3600);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err.substr(0, 2000));
}

// kB of a "VmHWM:" style line of /proc/<pid>/status; 0 when gone.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

}  // namespace

int main() {
  const char* v = std::getenv("BENCH_VIDEO");
  fs::path video = v && *v ? v : "/tmp/tessary-bench-1h-720p.mp4";
  if (!fs::exists(video)) {
    auto t = Clock::now();
    std::printf("making the 1-hour 720p recording (once): %s\n", video.c_str());
    std::fflush(stdout);
    std::string d = std::to_string(SECONDS);
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=1:duration=" + d, "-f",
         "lavfi", "-i", "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-g", "2",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video.string() + ".part.mp4"});
    fs::rename(video.string() + ".part.mp4", video);
    std::printf("  made in %.0f s\n", since(t));
  }
  const double mib = static_cast<double>(fs::file_size(video)) / 1048576.0;

  struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tessary-phase5-bench-" + base::hex_encode(base::random_bytes(6)));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    fs::path operator/(const std::string& n) const { return dir / n; }
    const fs::path& path() const { return dir; }
  } scratch;
  // Segment times and the transcript (one cue every 10 seconds).
  std::vector<std::pair<std::string, std::string>> ranges;
  for (int i = 0; i < SEGMENTS; ++i) ranges.push_back({hms(i * SECONDS / SEGMENTS), hms((i + 1) * SECONDS / SEGMENTS)});
  std::string vtt = "WEBVTT\n\n";
  for (int t = 0, n = 1; t < SECONDS; t += 10, ++n) {
    vtt += std::to_string(n) + "\n" + hms(t) + ".000 --> " + hms(t + 10) + ".000\nAda Lovelace: words " +
           std::to_string(n) + "\n\n";
  }

  // Baseline 1: the 8 plain cuts.
  auto t0 = Clock::now();
  for (int i = 0; i < SEGMENTS; ++i) {
    run({"ffmpeg", "-y", "-loglevel", "error", "-i", video.string(), "-ss", ranges[i].first, "-to", ranges[i].second,
         "-c", "copy", "-avoid_negative_ts", "1", (scratch / ("cut" + std::to_string(i) + ".mp4")).string()});
  }
  const double cuts_s = since(t0);

  fakes::FakeGoogle google;
  google.cloud.set_recorded_body_limit(0);
  const std::string name = "2026-03-10 0930 Exec bench";
  std::string root = google.drive.add_folder("Meetings");
  std::string meeting = google.drive.add_folder(name, {root});
  std::string video_id = google.drive.add_file_from_disk(name + ".mp4", {meeting}, video, "video/mp4");
  google.drive.add_file(name + ".vtt", {meeting}, vtt, "text/vtt");
  std::string wb = google.sheets.add_spreadsheet("Meeting Analysis", meeting, {"Actions", "Decisions", "Segments"});
  std::vector<std::vector<std::string>> grid{{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees", "Final Name"}};
  for (int i = 0; i < SEGMENTS; ++i) {
    grid.push_back({std::to_string(i + 1), "Topic", ranges[i].first, ranges[i].second, "", "", "Topic " + std::to_string(i + 1)});
  }
  google.sheets.set_cells(wb, "Segments", grid);

  // Baseline 2: the transfer alone, through the Drive client.
  ::setenv("TESSARY_CLOUD_URL", google.cloud.url().c_str(), 1);
  std::string token = google.auth.issue_access_token("ada@example.com", {"https://www.googleapis.com/auth/drive.file"});
  gdrive::GoogleDriveClient drive([&] { return token; });
  std::string sink = google.drive.add_folder("transfer", {root});
  auto t1 = Clock::now();
  {
    int saved = dup(1), null = ::open("/dev/null", O_WRONLY);
    std::fflush(stdout);
    dup2(null, 1);
    drive.download_file_by_id(video_id, (scratch / "download.mp4").string());
    for (int i = 0; i < SEGMENTS; ++i) {
      drive.upload_file((scratch / ("cut" + std::to_string(i) + ".mp4")).string(), "cut" + std::to_string(i) + ".mp4", sink);
    }
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(null);
    ::close(saved);
  }
  const double transfer_s = since(t1);
  fs::remove(scratch / "download.mp4");

  // The phase, through the real executable.
  google.write_user_grant(scratch.path());
  auto env = google.user_mode_env(scratch.path());
  env["GOOGLE_DRIVE_FOLDER_ID"] = root;
  env["SPLIT_KEYWORDS"] = "exec";
  base::SpawnOptions o;
  o.argv = {TESSARY_EXE, "--run-script", "phase5"};
  o.env_overlay = env;
  o.output_path = (scratch / "phase5.log").string();
  auto t2 = Clock::now();
  pid_t pid = base::spawn(o);
  long hwm_kb = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    hwm_kb = std::max(hwm_kb, status_kb(pid, "VmHWM:"));
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double phase_s = since(t2);
  std::string log = *base::read_file(scratch / "phase5.log");
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            log.find("  Complete: 8 segment(s) split and uploaded, 0 already done, 0 error(s)") != std::string::npos;

  std::printf("recording: %.0f MiB, %d s, 1280x720; %d segments\n", mib, SECONDS, SEGMENTS);
  std::printf("baseline  8 ffmpeg cuts:            %7.2f s\n", cuts_s);
  std::printf("baseline  transfer (1 down, 8 up):  %7.2f s\n", transfer_s);
  std::printf("phase 5 (tessary --run-script):     %7.2f s   = %.2f x (cuts + transfer)   %s\n", phase_s,
              phase_s / (cuts_s + transfer_s), ok ? "ok" : "FAILED");
  std::printf("phase 5 own peak RSS (VmHWM):       %7.1f MiB   (largest of its process tree: %.1f MiB)\n",
              static_cast<double>(hwm_kb) / 1024.0, static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("goal: phase <= 1.5 x cuts + transfer = %.2f s: %s; own RSS < 64 MiB: %s\n", 1.5 * cuts_s + transfer_s,
              phase_s <= 1.5 * cuts_s + transfer_s ? "met" : "NOT met", hwm_kb < 64 * 1024 ? "met" : "NOT met");
  if (!ok) std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
  return ok ? 0 : 1;
}
