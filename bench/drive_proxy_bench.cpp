// The Drive proxy (/api/media/drive/{file_id}) streaming a large file from the fake Drive through
// the real executable: throughput and the server's peak memory.
//
//   drive_proxy_bench [--bytes N] [--public] [--concurrent K [--idle S]] [--exe PATH]
//
// Makes a file of N bytes (default 1 GiB) on the fake Drive, starts `tessary` in user mode with a
// Google grant, and reads the file once through the proxy as a signed-in person (gateway
// headers), counting the bytes. With --public the install's grant cannot see the file and it is
// read from the public download address instead. Prints MB/s and the server's peak RSS (VmHWM)
// before and after, and the same transfer read straight from the fake cloud as the baseline.
// With --concurrent K the file is read K times at once instead, and after S seconds idle
// (default 35) the server's RSS and thread count are printed: what a burst leaves behind.
// --exe runs another build of tessary (a baseline) instead of this tree's.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/http.h"
#include "base/process.h"
#include "fakes/fake_google.h"

namespace fs = std::filesystem;

namespace {

long vm_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int free_port() {
  for (int port = 20000 + getpid() % 20000;; ++port) {
    base::HttpRequest probe;
    probe.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    probe.connect_timeout_ms = 200;
    try {
      base::http_request(probe);
    } catch (const base::NetworkError&) {
      return port;
    }
  }
}

// Reads `url` to the end, counting bytes; returns (bytes, seconds).
std::pair<uint64_t, double> drain(const std::string& url, const base::Headers& headers) {
  base::HttpRequest r;
  r.url = url;
  r.headers = headers;
  r.timeout_ms = 0;
  uint64_t bytes = 0;
  r.on_data = [&](const char*, size_t n) {
    bytes += n;
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  auto res = base::http_request(r);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (res.status >= 400) throw std::runtime_error("status " + std::to_string(res.status) + ": " + res.body);
  return {bytes, secs};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 1ull << 30;
  bool public_download = false;
  int concurrent = 0, idle_s = 35;
  std::string exe = TESSARY_EXE;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) size = std::stoull(argv[++i]);
    if (a == "--public") public_download = true;
    if (a == "--concurrent" && i + 1 < argc) concurrent = std::stoi(argv[++i]);
    if (a == "--idle" && i + 1 < argc) idle_s = std::stoi(argv[++i]);
    if (a == "--exe" && i + 1 < argc) exe = argv[++i];
  }
  base::http_global_init();
  fakes::FakeGoogle google;
  google.cloud.set_recorded_body_limit(0);
  fs::path project = fs::temp_directory_path() / ("tessary-proxy-bench-" + base::hex_encode(base::random_bytes(4)));
  fs::create_directories(project);
  fs::path source = project / "video.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  std::string id = google.drive.add_file_from_disk("video.mp4", {"root"}, source, "video/mp4");
  fs::remove(source);
  if (public_download) {
    google.drive.hide_from_api(id);
    google.drive.share_by_link(id);
  }
  google.write_user_grant(project, "ann@example.com");
  int port = free_port();
  base::SpawnOptions opts;
  opts.argv = {exe, "--no-browser"};
  opts.env_overlay = google.user_mode_env(project);
  opts.env_overlay["LOCAL_PORT"] = std::to_string(port);
  opts.env_overlay["TRUST_PROXY_AUTH"] = "1";
  opts.env_overlay["GATEWAY_SECRET"] = "bench-gateway";
  opts.env_overlay["SESSION_SECRET_KEY"] = "bench";
  opts.output_path = (project / "server.log").string();
  pid_t pid = base::spawn(opts);
  std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    try {
      base::http_get(base_url + "/privacy");
      break;
    } catch (const base::NetworkError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  long rss_before = vm_kib(pid, "VmRSS");
  base::Headers who = {{"x-lm-gateway", "bench-gateway"}, {"x-lm-user-email", "ann@example.com"}};
  if (concurrent > 0) {
    long threads_before = vm_kib(pid, "Threads");
    std::vector<std::thread> readers;
    std::atomic<uint64_t> total{0};
    for (int i = 0; i < concurrent; ++i) {
      readers.emplace_back([&] { total += drain(base_url + "/api/media/drive/" + id, who).first; });
    }
    for (auto& t : readers) t.join();
    long rss_after = vm_kib(pid, "VmRSS"), threads_after = vm_kib(pid, "Threads");
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    long rss_idle = vm_kib(pid, "VmRSS"), threads_idle = vm_kib(pid, "Threads");
    std::printf("%d streams of %.0f MB (%s): RSS %.1f -> %.1f MiB right after -> %.1f MiB after %d s idle; "
                "threads %ld -> %ld -> %ld; peak %.1f MiB\n",
                concurrent, static_cast<double>(size) / 1e6, exe.c_str(), rss_before / 1024.0, rss_after / 1024.0,
                rss_idle / 1024.0, idle_s, threads_before, threads_after, threads_idle, vm_kib(pid, "VmHWM") / 1024.0);
    kill(pid, SIGTERM);
    base::wait_exit(pid);
    fs::remove_all(project);
    return total == size * static_cast<uint64_t>(concurrent) ? 0 : 1;
  }
  auto [bytes, secs] = drain(base_url + "/api/media/drive/" + id, who);
  long peak = vm_kib(pid, "VmHWM");
  // Baseline: the same bytes straight from the fake cloud, as the server reads them.
  std::string direct = public_download
                           ? google.cloud.url() + "/drive.usercontent.google.com/download?id=" + id + "&export=download&confirm=t"
                           : google.cloud.url() + "/www.googleapis.com/drive/v3/files/" + id + "?alt=media";
  base::Headers auth;
  if (!public_download) {
    auth.emplace_back("Authorization", "Bearer " + google.auth.issue_access_token("ann@example.com", {"https://www.googleapis.com/auth/drive.file"}));
  }
  auto [direct_bytes, direct_secs] = drain(direct, auth);
  kill(pid, SIGTERM);
  base::wait_exit(pid);
  fs::remove_all(project);
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("source %s, %.0f MB: proxy %.1f MB/s (%.2f s), straight from the fake %.1f MB/s (%.2f s) -> %.2fx\n",
              public_download ? "public download" : "Drive API", mb, mb / secs, secs,
              static_cast<double>(direct_bytes) / 1e6 / direct_secs, direct_secs, (mb / secs) / (static_cast<double>(direct_bytes) / 1e6 / direct_secs));
  std::printf("server RSS before %.1f MiB, peak %.1f MiB\n", rss_before / 1024.0, peak / 1024.0);
  return bytes == size && direct_bytes == size ? 0 : 1;
}
