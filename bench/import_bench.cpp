// Importing a recording by upload through the real executable into the fake Drive.
//
//   import_bench [--size-mib N]     the benchmark (default 2048 MiB)
//   import_bench --serve            a ready user-mode server for the browser tests
//
// The benchmark writes a file of N MiB, times `cp` of it, then starts `tessary` in user mode
// (Ada's Google grant and meetings folder on the fake Drive, identity through the gateway
// headers) and uploads the file as a multipart form streamed from disk, polling the import job
// until Drive holds the recording. It prints the wall time, MB/s, and the server's idle and peak
// resident memory (VmRSS before, VmHWM after).
//
// With --serve it prints "URL <base url>", "SECRET <gateway secret>" and "PID <server pid>" and
// serves until standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/process.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "launcher.h"
#include "user_store.h"

namespace fs = std::filesystem;

namespace {

int free_port() {
  for (int p = 20000 + static_cast<int>(::getpid() % 20000);; ++p) {
    if (!launcher::probe_port("127.0.0.1", p)) return p;
  }
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Server {
  fs::path project, tmp;
  fakes::FakeGoogle google;
  std::string root, secret, url;
  pid_t pid = -1;

  Server() {
    std::string tag = base::hex_encode(base::random_bytes(4));
    project = fs::temp_directory_path() / ("tessary-import-bench-" + tag);
    tmp = project / "tmp";
    fs::create_directories(tmp);
    secret = base::hex_encode(base::random_bytes(12));
    auto env = google.user_mode_env(project);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("GOOGLE_DRIVE_FOLDER_ID");
    ::unsetenv("STATE_DIR");
    config::load();
    google.write_user_grant(project);
    root = google.drive.add_folder("Zoom Recordings");
    user_store::update_settings("ada@example.com", Json{{"drive_folder_id", root}});
    google.cloud.set_recorded_body_limit(1024);
    int port = free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
    base::SpawnOptions o;
    o.argv = {TESSARY_EXE, "--no-browser"};
    o.env_overlay = env;
    o.env_overlay["LOCAL_PORT"] = std::to_string(port);
    o.env_overlay["TRUST_PROXY_AUTH"] = "1";
    o.env_overlay["GATEWAY_SECRET"] = secret;
    o.env_overlay["TMPDIR"] = tmp.string();
    o.output_path = (project / "server.out").string();
    pid = base::spawn(o);
    for (int i = 0; i < 200 && !launcher::probe_port("127.0.0.1", port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      base::wait_exit(pid);
    }
    std::error_code ec;
    fs::remove_all(project, ec);
  }
  base::Headers who() const {
    return {{"x-lm-gateway", secret}, {"x-lm-user-email", "ada@example.com"}, {"Origin", url}};
  }
};

int serve() {
  Server s;
  std::cout << "URL " << s.url << "\nSECRET " << s.secret << "\nPID " << s.pid << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int bench(long size_mib) {
  Server s;
  fs::path file = s.project / "recording.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (long i = 0; i < size_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double mb = static_cast<double>(fs::file_size(file)) / 1e6;

  double t0 = base::clock::monotonic();
  int rc = std::system(("cp '" + file.string() + "' '" + (s.project / "copy.mp4").string() + "' && sync").c_str());
  double cp_s = base::clock::monotonic() - t0;
  fs::remove(s.project / "copy.mp4");
  if (rc != 0) return 1;

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_kb = status_kb(s.pid, "VmRSS");

  const std::string boundary = "BenchBoundary7f3a";
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"date\"\r\n\r\n2026-03-10\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"topic\"\r\n\r\nBench\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"big.mp4\"\r\n"
                     "Content-Type: video/mp4\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  uint64_t total = head.size() + fs::file_size(file) + tail.size();
  std::ifstream in(file, std::ios::binary);
  size_t head_at = 0, tail_at = 0;
  base::HttpRequest r;
  r.method = "POST";
  r.url = s.url + "/api/import/upload";
  r.headers = s.who();
  r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  r.body_size = total;
  r.timeout_ms = 0;
  r.body_reader = [&](char* buf, size_t len) -> size_t {
    if (head_at < head.size()) {
      size_t n = std::min(len, head.size() - head_at);
      std::memcpy(buf, head.data() + head_at, n);
      head_at += n;
      return n;
    }
    if (in) {
      in.read(buf, static_cast<std::streamsize>(len));
      if (in.gcount() > 0) return static_cast<size_t>(in.gcount());
    }
    size_t n = std::min(len, tail.size() - tail_at);
    std::memcpy(buf, tail.data() + tail_at, n);
    tail_at += n;
    return n;
  };
  t0 = base::clock::monotonic();
  auto res = base::http_request(r);
  double upload_s = base::clock::monotonic() - t0;
  Json answer = Json::parse(res.body, nullptr, false);
  if (!answer.is_object() || !answer.value("ok", false)) {
    std::cerr << "upload refused: " << res.status << " " << res.body << "\n";
    return 1;
  }
  std::string job = answer["job"];
  Json st;
  for (;;) {
    st = Json::parse(base::http_get(s.url + "/api/import/status/" + job, s.who()).body, nullptr, false);
    if (st.value("state", "") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double wall_s = base::clock::monotonic() - t0;
  long peak_kb = status_kb(s.pid, "VmHWM");
  if (st.value("state", "") != "done") {
    std::cerr << "import failed: " << st.dump() << "\n";
    return 1;
  }
  std::printf("import of %.0f MB by upload into the fake Drive\n", mb);
  std::printf("  cp of the same file (and sync): %.2f s  (%.0f MB/s)\n", cp_s, mb / cp_s);
  std::printf("  upload request answered:        %.2f s\n", upload_s);
  std::printf("  import done (wall):             %.2f s  (%.0f MB/s)  = %.1f x cp\n", wall_s, mb / wall_s, wall_s / cp_s);
  std::printf("  server RSS idle %.1f MB, peak %.1f MB: %.1f MB above idle (goal < 64)\n", idle_kb / 1024.0,
              peak_kb / 1024.0, (peak_kb - idle_kb) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::http_global_init();
  long size = 2048;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") return serve();
    if (a == "--size-mib" && i + 1 < argc) size = std::atol(argv[++i]);
  }
  return bench(size);
}
