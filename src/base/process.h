// Child processes: spawning with an environment overlay, detached starts in a new session,
// capturing output with a time limit, ending process groups and liveness. Outside tools are found
// on PATH. process_posix.cpp implements it with fork/exec and signals (Linux and macOS),
// process_windows.cpp with CreateProcessW, job objects and taskkill.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base {

struct SpawnOptions {
  std::vector<std::string> argv;                   // argv[0] is looked up on PATH when it has no '/'
  std::map<std::string, std::string> env_overlay;  // added to (and overriding) this environment
  std::string cwd;                                 // empty: the current directory
  std::string output_path = "/dev/null";           // where stdout and stderr go (appended)
  bool new_session = false;                        // setsid(): own session and process group
  // Own process group, and on Linux SIGTERM when this process dies (PR_SET_PDEATHSIG), so a
  // child never outlives the process that runs it (the daily runner's phases).
  bool die_with_parent = false;
  // An open descriptor handed to the child (-1: none), e.g. a held FileLock: as descriptor 3 on
  // POSIX, as an inherited handle on Windows. passed_fd_name() is what the child is told.
  int pass_fd = -1;
};

// The number by which a child started with `pass_fd` finds it: "3" on POSIX, the inherited
// handle's value on Windows (FileLock::adopt takes either).
std::string passed_fd_name(int pass_fd);

// Starts a process and returns its pid; the caller reaps it (wait_exit or reap).
// Throws std::runtime_error when it cannot be started.
pid_t spawn(const SpawnOptions& options);

// Starts a process whose stdout and stderr both go into a pipe; `read_fd` receives the reading
// end (close-on-exec; the caller closes it). The caller reaps the process.
pid_t spawn_piped(const SpawnOptions& options, int& read_fd);
// Reads what is there of the pipe `fd` (up to `len` bytes, waiting for at least one); 0 once the
// writer has closed it or on a read error.
size_t read_pipe(int fd, char* buf, size_t len);
// Closes the reading end spawn_piped handed out.
void close_pipe(int fd);

// Starts `options` in a new session and collects it when it ends on a thread of its own, so no
// zombie is left behind; nobody else waits for it. Returns its pid; throws like spawn().
pid_t start_detached(SpawnOptions options);

// Starts `argv` detached: new session, stdin from and output to `output_path` (the null device
// by default). The process is still this process's child, so reap() must collect it.
pid_t spawn_detached(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_overlay = {},
                     const std::string& output_path = "/dev/null");

struct CaptureResult {
  int exit_code = -1;      // the exit status, or 128+signal when killed by a signal
  bool timed_out = false;  // killed because the time limit passed
  std::string out;
  std::string err;
};

// Runs `argv` to completion with `input` on its stdin, collecting stdout and stderr. After
// `timeout_s` seconds the process group is killed and timed_out is set. Throws
// std::runtime_error when the program cannot be started (for example, not found).
CaptureResult capture(const std::vector<std::string>& argv, double timeout_s = 60,
                      const std::map<std::string, std::string>& env_overlay = {},
                      const std::string& input = "");

// This process's id.
long own_pid();

// Waits for `pid` and returns its exit status (128+signal when killed by one).
int wait_exit(pid_t pid);
// Collects `pid` if it has ended; returns true when it was collected (it is gone).
bool reap(pid_t pid);
// True when a process with this pid exists (signal 0); reaps our own ended children first.
bool is_alive(pid_t pid);
// The stricter liveness the dashboard uses: not a whole positive id, reaped, gone, or a zombie
// (`ps -o state=`) all count as not alive; a permission refusal counts as alive.
bool process_alive(long pid);
// When process `pid` started, as text that tells apart two processes that held the same pid:
// /proc/PID/stat's start time (clock ticks since boot) on Linux, `ps -o lstart=` elsewhere.
// Absent when there is no such process or it cannot be told.
std::optional<std::string> process_start_time(long pid);
// The process identity check: process_alive(pid) and, when `start_time` is non-empty, the
// process now holding `pid` started at `start_time` (so a recycled pid is not taken for it).
bool process_alive_since(long pid, const std::string& start_time);
// Sends `sig` to the process group `pgid`; false when there is no such group. On Windows, where
// there are no signals, the group (the process and everything it started) is ended at once: its
// job object when this process started it, else `taskkill /F /T /PID` (30 s limit).
bool signal_group(pid_t pgid, int sig);
// From now on until called again, a SIGTERM that ends this process first ends process group
// `pgid` (a child started with die_with_parent); 0: none. On Windows such a child is in a job
// object that ends with this process, so nothing more is needed there.
void end_group_with_this_process(pid_t pgid);
// Stops process `pid` and what it started. POSIX: SIGTERM to its process group when that is not
// ours; when it shares our group, SIGTERM to its children (`pkill -TERM -P`, 15 s limit) and to
// it. Windows: `taskkill /F /T /PID` (30 s limit; its exit status is not examined). Throws
// std::runtime_error saying what failed.
void stop_process_tree(pid_t pid);
// Ends process `pid` at once, giving it no chance to clean up (SIGKILL; TerminateProcess on
// Windows); false when it cannot.
bool kill_process(pid_t pid);
// The same for process group `pgid` (on Windows: the process and everything it started).
bool kill_group(pid_t pgid);
// Asks process `pid` to end (SIGTERM). On Windows a process that holds end requests
// (hold_end_requests) is asked through its named end event; any other is ended with
// `taskkill /F /T /PID`, or TerminateProcess where taskkill cannot. False when it cannot.
bool end_process(pid_t pid);

// Asks the desktop to open `url` in the person's default browser (xdg-open, found on PATH; open on
// macOS; ShellExecuteW on Windows). Never throws: a failure is written to stderr. The opener
// process is collected when it ends.
void open_in_browser(const std::string& url);

// The full path of `program` found through PATH, or absent. A name holding '/' (or '\\' on
// Windows) is checked as is. On Windows PATH is split at ';' and a name without an extension is
// tried with each of PATHEXT's extensions (.COM;.EXE;.BAT;.CMD by default).
std::optional<std::string> find_on_path(const std::string& program);

// True when `path` is a regular file this user may run (on Windows: any regular file).
bool is_executable_file(const std::filesystem::path& path);

// The environment of this process as KEY=VALUE strings (UTF-8).
std::vector<std::string> current_environment();
// The environment of this process with `overlay` applied, as KEY=VALUE strings.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay);

}  // namespace base
