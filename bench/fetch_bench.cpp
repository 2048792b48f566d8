// The fetch run moving one large recording: the real `tessary --run-script main` downloads it
// from the fake Zoom and uploads it to the fake Drive (resumable, 5 MiB chunks) while this
// process plays the cloud. Prints the run's peak RSS (from /usr/bin/time -v) and throughput, and
// a plain `cp` of the same size as the baseline.
//   build/bench/fetch_bench [MiB]    (default 2048)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/clock.h"
#include "base/process.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "fakes/fake_zoom.h"
#include "user_store.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 2048;
  uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  fs::path project = fs::temp_directory_path() / "tessary-fetch-bench";
  fs::remove_all(project);
  fs::create_directories(project);
  fs::path source = project / "recording.mp4";
  {
    // A real (not sparse) file, written in 8 MiB pieces.
    std::ofstream out(source, std::ios::binary);
    std::string piece(8 << 20, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 2654435761u >> 13);
    for (uint64_t done = 0; done < bytes; done += piece.size()) out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), bytes - done)));
  }
  ::sync();

  double t0 = base::clock::monotonic();
  base::capture({"cp", source.string(), (project / "copy.mp4").string()}, 3600);
  ::sync();
  double cp_s = base::clock::monotonic() - t0;
  fs::remove(project / "copy.mp4");

  fakes::FakeGoogle google;
  google.cloud.set_recorded_body_limit(0);
  fakes::FakeZoom zoom(google.cloud);
  std::string root = google.drive.add_folder("Tessary");
  zoom.add_recording({{"uuid", "bench"}, {"topic", "Large recording"}, {"start_time", "2026-03-10T09:30:00Z"},
                      {"duration", 120},
                      {"recording_files", Json::array({{{"id", "v"}, {"file_type", "MP4"},
                                                        {"recording_type", "speaker_view"}, {"status", "completed"},
                                                        {"file_size", bytes},
                                                        {"download_url", zoom.add_file_from_disk(source)}}})}});
  const std::string who = "ada@example.com";
  google.write_user_grant(project, who);
  auto env = google.user_mode_env(project);
  env["ZOOM_PUBLIC_CLIENT_ID"] = zoom.public_client_id;
  env["ZOOM_USER_KEY"] = who;
  env["GOOGLE_DRIVE_FOLDER_ID"] = root;
  env["MEDIA_CACHE_GB"] = "100";
  ::setenv("TESSARY_PROJECT_DIR", project.c_str(), 1);
  ::setenv("ZOOM_APP_MODE", "local", 1);
  config::load();
  auto grant = zoom.issue_grant();
  user_store::save_grant(who, Json{{"access_token", grant.access_token}, {"refresh_token", grant.refresh_token},
                                   {"expires_in", 3599}, {"scope", zoom.default_scope}},
                         Json{{"email", who}});

  t0 = base::clock::monotonic();
  auto r = base::capture({"/usr/bin/time", "-v", TESSARY_EXE, "--run-script", "main", "2026-03-01", "2026-03-31"},
                         3600, env);
  double run_s = base::clock::monotonic() - t0;
  std::smatch m;
  std::regex rss("Maximum resident set size \\(kbytes\\): (\\d+)");
  long rss_kb = std::regex_search(r.err, m, rss) ? std::stol(m[1]) : -1;
  bool ok = r.exit_code == 0 && r.out.find("Complete: 1 uploaded") != std::string::npos;
  std::printf("recording %ld MiB; fetch run exit %d (%s)\n", mib, r.exit_code, ok ? "filed" : "NOT filed");
  std::printf("fetch run: %.1f s to download and upload it: %.0f MiB/s of recording, %.0f MiB/s moved\n", run_s,
              mib / run_s, 2.0 * mib / run_s);
  std::printf("fetch run peak RSS: %.1f MiB\n", rss_kb / 1024.0);
  std::printf("baseline cp of the same file: %.1f s = %.0f MiB/s\n", cp_s, mib / cp_s);
  if (!ok) std::fprintf(stderr, "%s\n%s\n", r.out.c_str(), r.err.c_str());
  fs::remove_all(project);
  return ok ? 0 : 1;
}
