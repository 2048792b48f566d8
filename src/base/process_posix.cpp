// The POSIX side of base/process (Linux and macOS): fork and exec, poll, signals to process
// groups. Linux-only calls (pipe2, prctl, /proc) stay behind __linux__ with a POSIX fallback.
#ifndef _WIN32
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"

extern char** environ;

namespace base {

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(const std::string& program) {
  auto usable = [](const std::string& p) { return is_executable_file(p); };
  if (program.find('/') != std::string::npos) {
    if (usable(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/bin:/bin", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// A pipe whose two ends are closed on exec. pipe2 sets the flag atomically on Linux; elsewhere
// it is set right after (a concurrent exec in between may leak the ends into that child).
int make_pipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

struct CArgs {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit CArgs(std::vector<std::string> v) : storage(std::move(v)) {
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string resolve_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("No program to run");
  // Look the program up in the PATH of the overlaid environment's parent: this process's PATH.
  auto found = find_on_path(argv[0]);
  if (!found) throw std::runtime_error("Program not found: " + argv[0]);
  return *found;
}

pid_t do_spawn(const std::string& program, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& overlay, SpawnSetup& setup) {
  CArgs args(argv);
  CArgs env(environment_with(overlay));
  // Children start with default signal handling and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = 0;
  posix_spawnattr_getflags(&setup.attr, &flags);
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&setup.attr, flags);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.ptrs.data(),
                       env.ptrs.data());
  if (rc != 0) throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

namespace {

// Starts `options` with fork and exec: the child's set-up (process group, death signal,
// descriptors, directory, signal state) runs between the two, using only async-signal-safe
// calls. `out_fd` >= 0 becomes stdout and stderr; otherwise options.output_path is opened. An
// exec failure comes back through a close-on-exec pipe and is thrown here.
pid_t launch(const SpawnOptions& options, int out_fd) {
  std::string program = resolve_program(options.argv);
  CArgs args(options.argv);
  CArgs env(environment_with(options.env_overlay));
  int err_pipe[2];
  if (make_pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const char* output = options.output_path.c_str();
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw std::runtime_error("Cannot start " + options.argv[0] + ": " + std::strerror(err));
  }
  if (pid == 0) {
    auto die = [&](int err) {
      ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    if (options.new_session) {
      if (::setsid() < 0) die(errno);
    } else if (options.die_with_parent) {
      if (::setpgid(0, 0) != 0) die(errno);
    }
#ifdef __linux__
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was set
    }
#endif
    (void)parent;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0) die(errno);
    int out = out_fd >= 0 ? out_fd : ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
    if (options.pass_fd >= 0) {
      if (options.pass_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(options.pass_fd, 3) < 0) {
        die(errno);
      }
    }
    if (cwd && ::chdir(cwd) != 0) die(errno);
    ::execve(program.c_str(), args.ptrs.data(), env.ptrs.data());
    die(errno);
  }
  // Also from this side, so the group exists before anyone signals it.
  if (options.die_with_parent && !options.new_session) ::setpgid(pid, pid);
  ::close(err_pipe[1]);
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    wait_exit(pid);
    throw std::runtime_error("Cannot start " + options.argv[0] + ": " + std::strerror(child_err));
  }
  return pid;
}

}  // namespace

pid_t spawn(const SpawnOptions& options) { return launch(options, -1); }

pid_t spawn_piped(const SpawnOptions& options, int& read_fd) {
  int fds[2];
  if (make_pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid;
  try {
    pid = launch(options, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  read_fd = fds[0];
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool reap(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0);
}

bool is_alive(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return false;  // our child, now collected
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void open_in_browser(const std::string& url) {
  std::vector<std::string> cmd{this_platform() == Platform::MacOS ? "open" : "xdg-open", url};
  try {
    SpawnOptions o;
    o.argv = cmd;
    start_detached(o);
  } catch (const std::exception& e) {
    std::cerr << "Cannot open the browser: " << e.what() << std::endl;  // time-stamped in the server
  }
}

size_t read_pipe(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

void close_pipe(int fd) { ::close(fd); }

long own_pid() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
  if (pid < 1 || pid > 0x3fffffff) return false;
  pid_t p = static_cast<pid_t>(pid);
  int status = 0;
  if (::waitpid(p, &status, WNOHANG) == p) return false;
  if (::kill(p, 0) != 0) return errno == EPERM;
  try {
    auto r = capture({"ps", "-o", "state=", "-p", std::to_string(p)}, 10);
    if (!r.timed_out && (r.exit_code != 0 || r.out.find('Z') != std::string::npos)) return false;
  } catch (const std::exception&) {
    // ps is not available: the signal test stands.
  }
  return true;
}

std::optional<std::string> process_start_time(long pid) {
  if (pid < 1 || pid > 0x3fffffff) return std::nullopt;
#ifdef __linux__
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "PID (COMM) STATE ..." where COMM may hold spaces and parentheses: fields count from the
  // last ')'; the start time is field 22, the 20th after it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split(stat->substr(close + 2), ' ');
  if (fields.size() < 20 || fields[19].empty()) return std::nullopt;
  return fields[19];
#else
  try {
    auto r = capture({"ps", "-o", "lstart=", "-p", std::to_string(pid)}, 10);
    std::string t = trim(r.out);
    if (r.timed_out || r.exit_code != 0 || t.empty()) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
#endif
}

bool signal_group(pid_t pgid, int sig) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, sig) == 0;
}

namespace {
volatile std::sig_atomic_t g_group_to_end = 0;
extern "C" void end_group_then_self(int sig) {
  if (g_group_to_end > 0) ::kill(-static_cast<pid_t>(g_group_to_end), SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void end_group_with_this_process(pid_t pgid) {
  static std::once_flag installed;
  std::call_once(installed, [] { ::signal(SIGTERM, end_group_then_self); });
  g_group_to_end = pgid;
}

bool kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool kill_group(pid_t pgid) { return pgid > 0 && ::kill(-pgid, SIGKILL) == 0; }

bool end_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

void stop_process_tree(pid_t pid) {
  pid_t group = ::getpgid(pid);
  if (group < 0) throw std::runtime_error(std::string("Could not find the run's process group: ") + std::strerror(errno));
  if (group != ::getpgrp()) {
    if (!signal_group(group, SIGTERM)) {
      throw std::runtime_error(std::string("Could not stop the run: ") + std::strerror(errno));
    }
    return;
  }
  // It shares this process's group: signalling the group would end this process too.
  auto r = capture({"pkill", "-TERM", "-P", std::to_string(pid)}, 15);
  if (r.timed_out) throw std::runtime_error("pkill did not finish within 15 seconds");
  if (::kill(pid, SIGTERM) != 0) throw std::runtime_error(std::string("Could not stop the run: ") + std::strerror(errno));
}

std::string passed_fd_name(int) { return "3"; }

CaptureResult capture(const std::vector<std::string>& argv, double timeout_s,
                      const std::map<std::string, std::string>& env_overlay,
                      const std::string& input) {
  std::string program = resolve_program(argv);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (make_pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  if (make_pipe(out_pipe) != 0 || make_pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  // Own process group, so a time-out can kill everything the program started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  short flags = 0;
  posix_spawnattr_getflags(&setup.attr, &flags);
  posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  try {
    pid = do_spawn(program, argv, env_overlay, setup);
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  CaptureResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  double deadline = clock::monotonic() + timeout_s;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    double left = deadline - clock::monotonic();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int timeout_ms = static_cast<int>(left * 1000) + 1;
    int rc = ::poll(fds, n, timeout_ms > 200 ? 200 : timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        if (fds[i].fd == out_fd) out_fd = -1; else err_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  result.exit_code = wait_exit(pid);
  return result;
}

}  // namespace base
#endif
