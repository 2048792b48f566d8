#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/text.h"

extern char** environ;

namespace base {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (overlay.count(key)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overlay) env.push_back(k + "=" + v);
  return env;
}

std::optional<std::string> find_on_path(const std::string& program) {
  auto usable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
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

void set_session(SpawnSetup& setup) {
  short flags = 0;
  posix_spawnattr_getflags(&setup.attr, &flags);
  posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETSID);
}

}  // namespace

pid_t spawn(const SpawnOptions& options) {
  std::string program = resolve_program(options.argv);
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, options.output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  if (options.new_session) set_session(setup);
  return do_spawn(program, options.argv, options.env_overlay, setup);
}

pid_t spawn_piped(const SpawnOptions& options, int& read_fd) {
  std::string program = resolve_program(options.argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  if (options.new_session) set_session(setup);
  pid_t pid;
  try {
    pid = do_spawn(program, options.argv, options.env_overlay, setup);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  read_fd = fds[0];
  return pid;
}

pid_t spawn_detached(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_overlay,
                     const std::string& output_path) {
  SpawnOptions o;
  o.argv = argv;
  o.env_overlay = env_overlay;
  o.output_path = output_path;
  o.new_session = true;
  return spawn(o);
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
#if defined(__APPLE__)
  std::vector<std::string> cmd{"open", url};
#elif defined(_WIN32)
  std::vector<std::string> cmd{"cmd", "/c", "start", "", url};
#else
  std::vector<std::string> cmd{"xdg-open", url};
#endif
  try {
    pid_t pid = spawn_detached(cmd);
    std::thread([pid] { wait_exit(pid); }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot open the browser: %s\n", e.what());
  }
}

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

bool signal_group(pid_t pgid, int sig) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, sig) == 0;
}

CaptureResult capture(const std::vector<std::string>& argv, double timeout_s,
                      const std::map<std::string, std::string>& env_overlay,
                      const std::string& input) {
  std::string program = resolve_program(argv);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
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
