// Launcher start to first HTTP answer: starts the real executable on a free port, polls until
// GET / answers, stops it; repeated. Prints the median, minimum and maximum.
//   build/bench/startup_bench [runs]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/process.h"

namespace {
// Binding to port 0 on the loopback address lets the kernel choose an unused port; getsockname
// reads back which one, and the socket is closed so the launched server can bind that port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

int main(int argc, char** argv) {
  // Without an argument the benchmark makes 20 runs.
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // Every run shares this one project directory, which is removed after the last run.
  auto dir = std::filesystem::temp_directory_path() / "tessary-startup-bench";
  std::filesystem::create_directories(dir);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int port = free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    base::SpawnOptions o;
    o.argv = {TESSARY_EXE, "--no-browser"};
    o.env_overlay = {{"TESSARY_PROJECT_DIR", dir.string()}, {"LOCAL_PORT", std::to_string(port)}};
    // The clock starts before the spawn, so each figure includes creating the process as well as
    // the server's own startup.
    double t0 = base::clock::monotonic();
    pid_t pid = base::spawn(o);
    for (;;) {
      try {
        base::HttpRequest r;
        r.url = url;
        r.follow_redirects = false;
        // Until the server listens, the request fails with NetworkError and is retried after half
        // a millisecond. Any status above zero counts as an answer, a 404 or an unfollowed
        // redirect included.
        r.connect_timeout_ms = 200;
        if (base::http_request(r).status > 0) break;
      } catch (const base::NetworkError&) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    ms.push_back((base::clock::monotonic() - t0) * 1000);
    ::kill(pid, SIGTERM);
    base::wait_exit(pid);
  }
  // After sorting, front is the minimum and back the maximum. ms[size / 2] is the middle value for
  // an odd count; for 20 runs it is index 10, the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("launcher start to first HTTP answer over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs,
              ms[ms.size() / 2], ms.front(), ms.back());
  std::filesystem::remove_all(dir);
}
