// The Windows side of base/process: CreateProcessW with a UTF-16 command line and environment,
// only the named handles inherited, job objects for process groups (a runner's phase dies with
// the runner; a time-out ends everything the program started), OpenProcess(SYNCHRONIZE) for
// liveness and `taskkill /F /T` to end a tree this process did not start.
#ifdef _WIN32
#include "base/process.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <cwctype>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/end_event_windows.h"
#include "base/platform.h"
#include "base/text.h"

namespace base {
namespace fs = std::filesystem;

namespace {

// Converts through the UTF-8 path helpers, so every string passed to a wide Win32 call is
// converted the same way file paths are.
std::wstring wide(const std::string& utf8) { return path_from_utf8(utf8).wstring(); }
std::string narrow(const std::wstring& w) { return path_to_utf8(fs::path(w)); }

// Our children: the process handle, and the job object of those started as their own group.
struct Child {
  // The handle from CreateProcessW stays open until forget_child, so the exit code can still be
  // read after the process has ended.
  HANDLE process = nullptr;
  // Set only when launch created a job for this child and assigned the child to it; otherwise
  // null.
  HANDLE job = nullptr;
};
std::mutex g_children_mutex;
// Keyed by process id. An entry stays until wait_exit, or a reap that sees the process ended,
// calls forget_child; after that the pid is no longer treated as our child.
std::map<pid_t, Child> g_children;  // guarded by g_children_mutex

// Closes the child's handles and drops its entry. A pid not in the map is ignored, so a second
// call finds nothing and returns.
void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto it = g_children.find(pid);
  if (it == g_children.end()) return;
  CloseHandle(it->second.process);
  if (it->second.job) CloseHandle(it->second.job);
  g_children.erase(it);
}

// A handle of `pid` that can be waited on and queried: our own child's (not to be closed), or
// a new one (`owned` set). Null when there is no such process.
HANDLE open_process(pid_t pid, bool& owned) {
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    // Our own children are looked up first, so their recorded handle, which can still report the
    // exit code, is used rather than a fresh open.
    auto it = g_children.find(pid);
    if (it != g_children.end()) {
      owned = false;
      return it->second.process;
    }
  }
  owned = true;
  // Any other process gets a new handle with only wait and limited query rights; this is null when
  // the pid does not exist or cannot be opened.
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
}

HANDLE open_null(bool write) {
  // Marked inheritable so it can go into a child's handle list; which handles reach the child is
  // still decided by that list in launch.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

HANDLE open_output(const std::string& path) {
  // An empty path, "/dev/null" or "NUL" all mean discard, so POSIX-style options work unchanged
  // here.
  if (path.empty() || path == "/dev/null" || path == "NUL") return open_null(true);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // FILE_APPEND_DATA alone puts every write at the end, and OPEN_ALWAYS creates a missing file.
  // Delete sharing lets other processes rename or remove the file while the child writes.
  return CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Builds the block for CREATE_UNICODE_ENVIRONMENT: the current environment with the overlay
// applied, each "NAME=value" followed by a NUL, then one more NUL. For example, "b=2" and "A=1"
// come out as A=1\0b=2\0\0.
std::wstring environment_block(const std::map<std::string, std::string>& overlay) {
  std::vector<std::wstring> entries;
  for (const auto& e : environment_with(overlay)) entries.push_back(wide(e));
  // The system expects the block sorted by name, ignoring case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Throws instead of returning empty, so launch never reaches CreateProcessW without a resolved
// file.
std::string resolve_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("No program to run");
  auto found = find_on_path(argv[0]);
  if (!found) throw std::runtime_error("Program not found: " + argv[0]);
  return *found;
}

// What launch needs beyond SpawnOptions: the exact handles to pass, and how the child's job and
// console group are set up.
struct Launch {
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // inherited as the child's standard handles
  HANDLE extra = nullptr;                             // one more inherited handle (pass_fd)
  bool own_job = false;                               // start in a job object of its own
  bool kill_on_close = false;                         // the job ends when this process does
  bool new_group = false;                             // CREATE_NEW_PROCESS_GROUP
};

// Starts `options.argv` with exactly the handles of `how` inherited; records the child.
pid_t launch(const SpawnOptions& options, const Launch& how) {
  // argv[0] is resolved here because lpApplicationName is passed below, and CreateProcessW does
  // not search for it.
  std::string program = resolve_program(options.argv);
  std::wstring app = wide(program);
  std::string line = windows_command_line(options.argv);
  // .bat and .cmd files run through the command interpreter.
  std::string ext = lower(fs::path(app).extension().string());
  if (ext == ".bat" || ext == ".cmd") {
    // /d skips AutoRun commands. With /s and /c, cmd strips only the outer pair of quotes added
    // here and keeps the quoting of the arguments inside.
    line = "/d /s /c \"" + windows_command_line(options.argv) + "\"";
    wchar_t sys[MAX_PATH];
    // cmd.exe is taken from the system directory rather than searched for, so no cmd.exe in the
    // working directory or on PATH is run instead.
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    app = std::wstring(sys, n) + L"\\cmd.exe";
    // The interpreter's own name leads the line as its argv[0], and the line built above becomes
    // its arguments.
    line = "cmd.exe " + line;
  }
  std::wstring cmdline = wide(line);
  std::wstring env = environment_block(options.env_overlay);
  std::wstring cwd = options.cwd.empty() ? std::wstring() : wide(options.cwd);

  // Only the handles in this list reach the child, even though bInheritHandles is TRUE. err is
  // added only when it differs from out, so the same handle is not listed twice.
  std::vector<HANDLE> inherit{how.in, how.out};
  if (how.err != how.out) inherit.push_back(how.err);
  if (how.extra) {
    // The handle list takes only inheritable handles, and the descriptor's handle may not be
    // inheritable yet, so the flag is set first.
    SetHandleInformation(how.extra, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherit.push_back(how.extra);
  }
  SIZE_T size = 0;
  // This call only reports the buffer size for one attribute; it is expected to fail, so its
  // result is not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    throw std::runtime_error("Cannot start " + options.argv[0] + ": attribute list refused");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = how.in;
  si.StartupInfo.hStdOutput = how.out;
  si.StartupInfo.hStdError = how.err;
  si.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (how.new_group) flags |= CREATE_NEW_PROCESS_GROUP;
  // A child that goes into its own job starts suspended, so it cannot start processes before it is
  // in the job.
  if (how.own_job) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  // The error code is saved at once, because DeleteProcThreadAttributeList may overwrite it, and
  // it is restored before the throw.
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    SetLastError(err);
    throw std::runtime_error("Cannot start " + options.argv[0] + ": error " + std::to_string(err));
  }
  Child child{pi.hProcess, nullptr};
  // If the job cannot be created or assigned, the child still runs without one. signal_group then
  // falls back to end_process, and capture falls back to TerminateProcess.
  if (how.own_job) {
    child.job = CreateJobObjectW(nullptr, nullptr);
    if (child.job && how.kill_on_close) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      // With KILL_ON_JOB_CLOSE, every process in the job ends when the last handle to the job
      // closes, which includes this process exiting.
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(child.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    if (child.job && !AssignProcessToJobObject(child.job, pi.hProcess)) {
      CloseHandle(child.job);
      child.job = nullptr;
    }
    // The child is resumed whether or not the assignment succeeded, so a failed job never leaves
    // it suspended.
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  pid_t pid = static_cast<pid_t>(pi.dwProcessId);
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // Recorded under the lock, so wait_exit, reap and signal_group can find the handle and job by
  // pid.
  g_children[pid] = child;
  return pid;
}

// Runs `argv` from the options, with stdin from NUL and output to `out` (or options.output_path).
pid_t launch_with_output(const SpawnOptions& options, HANDLE out) {
  // Standard input always comes from NUL, so a child that reads stdin sees end of file at once.
  HANDLE in = open_null(false);
  // A handle passed in by the caller (a pipe's write end) stays with the caller; only a file
  // opened here is closed here.
  bool own_out = out == nullptr;
  if (own_out) out = open_output(options.output_path);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (own_out && out != INVALID_HANDLE_VALUE) CloseHandle(out);
    throw std::runtime_error("Cannot open the output of " + options.argv.at(0) + ": " + options.output_path);
  }
  Launch how;
  how.in = in;
  how.out = how.err = out;
  // _get_osfhandle maps the C runtime descriptor to its handle; launch then makes that handle
  // inheritable.
  if (options.pass_fd >= 0) how.extra = reinterpret_cast<HANDLE>(_get_osfhandle(options.pass_fd));
  // die_with_parent gives the child a kill-on-close job, so the child and everything it starts end
  // when this process ends. Both die_with_parent and new_session also start a new console process
  // group.
  how.new_group = options.new_session || options.die_with_parent;
  how.own_job = options.die_with_parent;
  how.kill_on_close = options.die_with_parent;
  try {
    pid_t pid = launch(options, how);
    // launch has already given the child its copies, so the parent's handles can close. For an
    // output file, the child is then the only writer.
    CloseHandle(in);
    if (own_out) CloseHandle(out);
    return pid;
  } catch (...) {
    CloseHandle(in);
    if (own_out) CloseHandle(out);
    throw;
  }
}

// child_reads selects the end the child gets: true for a stdin pipe, where the child reads; false
// for output pipes, where it writes.
void make_pipe(HANDLE& read_end, HANDLE& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("pipe failed");
  // Only the child's end is inheritable.
  SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // Walks the block: each entry ends at its NUL, and an empty entry marks the end of the block.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return env;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // Windows has no execute bit, so any regular file counts; find_on_path decides by extension what
  // will run.
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> find_on_path(const std::string& program) {
  auto usable = [](const fs::path& p) { return is_executable_file(p); };
  // Extensions are tried in order. The empty one means the name exactly as given, and it is kept
  // only when the name already has an extension.
  std::vector<std::string> exts{""};
  if (fs::path(program).extension().empty()) {
    const wchar_t* pathext = _wgetenv(L"PATHEXT");
    // When PATHEXT is unset, a common default list is used. For example, "tool" with PATHEXT
    // ".COM;.EXE" tries tool.com, then tool.exe; "tool.exe" tries only itself.
    for (const auto& e : split(pathext ? narrow(pathext) : std::string(".COM;.EXE;.BAT;.CMD"), ';')) {
      if (!e.empty()) exts.push_back(lower(e));
    }
    exts.erase(exts.begin());  // a name without an extension is not run as it stands
  }
  auto with_ext = [&](const fs::path& base) -> std::optional<std::string> {
    for (const auto& e : exts) {
      fs::path candidate = base;
      candidate += path_from_utf8(e);
      if (usable(candidate)) return path_to_utf8(candidate);
    }
    return std::nullopt;
  };
  // A name containing a slash or backslash is treated as a path: it is tried directly, relative to
  // the working directory, with no PATH search.
  if (program.find_first_of("/\\") != std::string::npos) return with_ext(path_from_utf8(program));
  const wchar_t* path = _wgetenv(L"PATH");
  // PATH directories are tried in order, empty entries are skipped, and the first match wins. The
  // current directory is searched only if PATH lists it.
  for (const auto& dir : split(path ? narrow(path) : std::string(), ';')) {
    if (dir.empty()) continue;
    if (auto found = with_ext(path_from_utf8(dir) / path_from_utf8(program))) return found;
  }
  return std::nullopt;
}

std::string passed_fd_name(int pass_fd) {
  // The child receives the handle's numeric value as text; inherited handles keep the same value
  // in the child.
  return std::to_string(reinterpret_cast<intptr_t>(reinterpret_cast<HANDLE>(_get_osfhandle(pass_fd))));
}

pid_t spawn(const SpawnOptions& options) { return launch_with_output(options, nullptr); }

// The child's output and error go into one pipe. The caller reads the other end through read_fd
// and closes it with close_pipe.
pid_t spawn_piped(const SpawnOptions& options, int& read_fd) {
  HANDLE r = nullptr, w = nullptr;
  make_pipe(r, w, false);
  pid_t pid;
  try {
    pid = launch_with_output(options, w);
  } catch (...) {
    CloseHandle(r);
    CloseHandle(w);
    throw;
  }
  // The parent's write end closes once the child has its copy, so reads reach end of file when
  // every holder of the write end has finished.
  CloseHandle(w);
  // The descriptor takes ownership of the handle, so _close in close_pipe also closes the pipe.
  read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  return pid;
}

// Blocks until the process ends, then returns its exit code, or -1 when it cannot be opened or the
// code cannot be read. Our own child is forgotten afterwards.
int wait_exit(pid_t pid) {
  bool owned = false;
  HANDLE h = open_process(pid, owned);
  if (!h) return -1;
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  int status = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  if (owned) CloseHandle(h); else forget_child(pid);
  return status;
}

// Polls without waiting. Returns true when the process has ended or no process with that pid can
// be opened. Our child is forgotten only once it has ended, so a later wait_exit still finds its
// handle.
bool reap(pid_t pid) {
  bool owned = false;
  HANDLE h = open_process(pid, owned);
  if (!h) return true;  // no such process: gone
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  if (owned) CloseHandle(h); else if (ended) forget_child(pid);
  return ended;
}

size_t read_pipe(int fd, char* buf, size_t len) {
  DWORD n = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: the end, as on POSIX.
  if (h == INVALID_HANDLE_VALUE || !ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(len, 1 << 20)), &n, nullptr)) return 0;
  return n;
}

void close_pipe(int fd) { _close(fd); }

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
  // A pid outside this range is reported as not alive without any system call.
  if (pid < 1 || pid > 0x3fffffff) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
  // A zero wait that times out means the process is still running; a signaled handle means it has
  // ended.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  if (!alive) reap(static_cast<pid_t>(pid));  // our own ended child: collect it
  return alive;
}

bool is_alive(pid_t pid) { return process_alive(pid); }

std::optional<std::string> process_start_time(long pid) {
  if (pid < 1 || pid > 0x3fffffff) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = created.dwLowDateTime;
  t.HighPart = created.dwHighDateTime;
  // Two different processes that reuse the same pid have different creation times, so this text
  // tells them apart.
  return std::to_string(t.QuadPart);  // 100 ns units since 1601
}

// Does nothing here; children meant to end with this process get a kill-on-close job in launch
// instead.
void end_group_with_this_process(pid_t) {}

void stop_process_tree(pid_t pid) {
  // /F forces the end and /T includes every descendant of pid. capture's 30-second limit turns a
  // hung taskkill into an exception.
  auto r = capture({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}, 30);
  if (r.timed_out) throw std::runtime_error("taskkill did not finish within 30 seconds");
}

// Ends only this one process, with exit code 1, and leaves its children running. Returns false
// when the process cannot be opened or terminated.
bool kill_process(pid_t pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok;
}

// The signal number is not used on this side.
bool kill_group(pid_t pgid) { return signal_group(pgid, SIGTERM); }

// Tries three ways in order and returns true at the first success: the named end event, which lets
// the process stop itself; taskkill on the whole tree; then TerminateProcess on the process alone.
bool end_process(pid_t pid) {
  if (pid <= 0) return false;
  // A Tessary process listens for the request on its named event and stops in its own time.
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, end_event_name(static_cast<unsigned long>(pid)).c_str())) {
    bool asked = SetEvent(event);
    CloseHandle(event);
    if (asked) return true;
  }
  try {
    auto r = capture({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}, 30);
    // Only a taskkill that finished with exit code 0 counts. A time-out, a failure or an exception
    // falls through to the next way.
    if (!r.timed_out && r.exit_code == 0) return true;
  } catch (const std::exception&) {
  }
  // No taskkill, or one that cannot end trees (Wine's): end the process itself.
  return kill_process(pid);
}

bool signal_group(pid_t pgid, int) {
  if (pgid <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    auto it = g_children.find(pgid);
    // A child with its own job is ended along with every process in the job. The lock is held so
    // the job handle cannot be closed meanwhile.
    if (it != g_children.end() && it->second.job) return TerminateJobObject(it->second.job, 1);
  }
  // Otherwise pgid is taken as a single process id, and its tree is ended.
  return end_process(pgid);
}

void open_in_browser(const std::string& url) {
  auto rc = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success; anything lower is an error code.
  if (rc <= 32) std::cerr << "Cannot open the browser: error " << static_cast<long>(rc) << std::endl;
}

// Each pipe has its own thread, so a child that fills one pipe cannot stall while we wait on
// another. A timeout_s of 0 or less gives a zero wait, which counts as a time-out unless the
// program has already ended.
CaptureResult capture(const std::vector<std::string>& argv, double timeout_s,
                      const std::map<std::string, std::string>& env_overlay, const std::string& input) {
  SpawnOptions options;
  options.argv = argv;
  options.env_overlay = env_overlay;
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w, true);
  make_pipe(out_r, out_w, false);
  make_pipe(err_r, err_w, false);
  Launch how;
  how.in = in_r;
  how.out = out_w;
  how.err = err_w;
  how.own_job = true;  // a time-out ends everything the program started
  how.kill_on_close = true;
  pid_t pid;
  try {
    pid = launch(options, how);
  } catch (...) {
    for (HANDLE h : {in_r, in_w, out_r, out_w, err_r, err_w}) CloseHandle(h);
    throw;
  }
  // The child's ends close here, so the reader threads see end of file once the child and its job
  // are gone.
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  CaptureResult result;
  auto drain = [](HANDLE h, std::string& into) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  };
  std::thread out_reader(drain, out_r, std::ref(result.out));
  std::thread err_reader(drain, err_r, std::ref(result.err));
  // in_w is closed after all input is written or a write fails, so the child sees end of input.
  std::thread writer([in_w, &input] {
    DWORD n = 0;
    size_t done = 0;
    while (done < input.size() &&
           WriteFile(in_w, input.data() + done, static_cast<DWORD>(std::min<size_t>(input.size() - done, 1 << 20)), &n,
                     nullptr)) {
      done += n;
    }
    CloseHandle(in_w);
  });
  HANDLE process, job;
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    // The entry exists because launch recorded it.
    process = g_children[pid].process;
    job = g_children[pid].job;
  }
  // For example, timeout_s 2.5 gives a wait of 2500 ms.
  DWORD ms = timeout_s <= 0 ? 0 : static_cast<DWORD>(timeout_s * 1000);
  if (WaitForSingleObject(process, ms) == WAIT_TIMEOUT) {
    result.timed_out = true;
    if (job) TerminateJobObject(job, 1); else TerminateProcess(process, 1);
  } else if (job) {
    // The program ended: what it left running must not hold our pipes open.
    TerminateJobObject(job, 1);
  }
  // The joins come only after the job has been ended, so no leftover process holds a pipe open and
  // every read finishes.
  writer.join();
  out_reader.join();
  err_reader.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  // The process has already ended, so wait_exit returns at once with its code and drops the child
  // entry and its job.
  result.exit_code = wait_exit(pid);
  return result;
}

}  // namespace base
#endif
