// The POSIX side of base/platform (Linux and macOS). Linux-only calls stay behind __linux__,
// each with a POSIX fallback.
#ifndef _WIN32
#include "base/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace base {
namespace fs = std::filesystem;

fs::path executable_path() {
#if defined(__linux__)
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    std::error_code ec;
    fs::path p = fs::canonical(buf, ec);
    return ec ? fs::path(buf) : p;
  }
#endif
  return fs::absolute("tessary");
}

Platform this_platform() {
#ifdef __APPLE__
  return Platform::MacOS;
#else
  return Platform::Linux;  // and the other POSIX systems, which schedule and open files alike
#endif
}

std::string user_id() { return std::to_string(::getuid()); }

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::vector<std::string> system_certificates() { return {}; }

bool is_owner_only(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && (st.st_mode & 0600) == 0600;
}

void make_owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    throw std::runtime_error("Cannot restrict " + path.string() + ": " + std::strerror(errno));
  }
}

std::optional<std::string> get_env(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
void set_env(const std::string& key, const std::string& value) { ::setenv(key.c_str(), value.c_str(), 1); }
void unset_env(const std::string& key) { ::unsetenv(key.c_str()); }
void set_temp_dir(const fs::path& dir) { set_env("TMPDIR", dir.string()); }

namespace {
sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void hold_end_requests() {
  sigset_t set = end_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_end_request() {
  sigset_t set = end_signals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

void request_own_end() { ::kill(::getpid(), SIGTERM); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void prepare_server_process() {
  // Room for many idle connections: the soft limit on open files goes up to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
#ifdef __GLIBC__
  // Serving threads free and allocate page-sized buffers all the time: giving that memory back to
  // the system after every answer (and flushing every core's page tables for it) cost a fifth of
  // the server's time on the meetings list.
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Each heap keeps what it freed up to the threshold above; with one heap per serving thread
  // (glibc's default) that is kept once per thread, so the threads share two heaps: ~30 MB less
  // after large searches, at the cost of rare waits for a heap's lock.
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

bool tcp_connects(const std::string& host, int port, double timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool open = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      open = err == 0;
    }
  }
  ::close(fd);
  return open;
}

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string restart_self(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
#ifdef __linux__
  DIR* fds = ::opendir("/proc/self/fd");
#else
  DIR* fds = ::opendir("/dev/fd");
#endif
  if (fds) {
    while (dirent* d = ::readdir(fds)) {
      int fd = std::atoi(d->d_name);
      if (fd > 2 && fd != ::dirfd(fds)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  } else {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t set = end_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::fflush(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  int err = errno;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::strerror(err);
}

}  // namespace base
#endif
