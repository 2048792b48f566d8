// What the benchmark programs that serve a populated fake cloud share: a free port, the real
// executable started against a project directory, and a signed-in session cookie.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "web/frame/session_cookie.h"

namespace bench_server {

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Starts `tessary --no-browser` (this build's, or the executable `exe`) with `env` added
// ("KEY=value"), its output in `project`/server.log, ending with this program however it ends;
// waits until `url` answers. Returns the server's process id.
inline pid_t start(std::vector<std::string> env, const std::string& project, const std::string& url,
                   const std::string& exe = TESSARY_EXE) {
  std::string log = project + "/server.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (auto& e : env) ::putenv(e.data());
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execl(exe.c_str(), exe.c_str(), "--no-browser", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    try {
      if (base::http_get(url + "/login").status > 0) break;
    } catch (const std::exception&) {
    }
    ::usleep(50000);
  }
  return pid;
}

// The Cookie header value of a session signed in as `email`.
inline std::string cookie_for(const std::string& email, const std::string& name, const std::string& secret) {
  // A sign-in time is part of every session: sessions without one are refused.
  std::string session = R"({"user":{"email":")" + email + R"(","name":")" + name + R"(","picture":""},"signed_in_at":)" +
                        std::to_string(static_cast<long long>(base::clock::now())) + "}";
  return std::string(web::SESSION_COOKIE) + "=" + web::sign_session(session, secret, base::clock::now());
}

}  // namespace bench_server
