// What differs per operating system and is not a child process or a state file: which system
// this is, UTF-8 paths on a system whose file names are UTF-16, the executable's own path,
// owner-only permissions for secret files, and the request to end (a signal or a console event).
// platform.cpp holds what every system shares; platform_posix.cpp (Linux and macOS) and
// platform_windows.cpp the system calls. Modules that behave differently per system ask
// this_platform() at run time, so each of their branches compiles and is tested everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Platform { Linux, MacOS, Windows };

// The system this build runs on.
Platform this_platform();
// "Linux", "macOS" or "Windows".
const char* platform_name(Platform platform);

// The path named by the UTF-8 text `utf8`. On Windows a std::string is read in the ANSI code page,
// so every path made from text goes through here.
std::filesystem::path path_from_utf8(std::string_view utf8);
// The UTF-8 text of `path` (on Windows converted from UTF-16).
std::string path_to_utf8(const std::filesystem::path& path);

// `text` (lines ending in "\n") with the line endings of a text file on `platform`: "\r\n" on
// Windows, unchanged elsewhere.
std::string with_text_line_endings(std::string_view text, Platform platform);

// One argument quoted for a Windows command line as the Microsoft C runtime splits it: bare when
// non-empty and free of spaces and tabs; otherwise in double quotes. A '"' is written \" and the
// backslashes before it (or before the closing quote) are doubled.
std::string windows_quote(const std::string& arg);
// The arguments quoted and joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& args);

// The full path of the running executable.
std::filesystem::path executable_path();

// This user's numeric id (getuid) on POSIX, as launchd's "gui/<uid>" domain names it; empty on
// Windows, which names users by SID instead.
std::string user_id();

// The user's home directory: HOME (else the password database) on POSIX, USERPROFILE on
// Windows; empty when unknown.
std::filesystem::path home_dir();

// The certificates of the system stores "ROOT" and then "CA" whose encoding is X.509 ASN.1, as
// DER bytes, in store order (Windows, through crypt32). Elsewhere empty. Throws
// std::runtime_error when a store cannot be opened.
std::vector<std::string> system_certificates();

// Lets only this user read and write `path`: mode 0600 on POSIX, on Windows an access list that
// grants the file's owner alone full control (inherited entries dropped). Throws
// std::runtime_error naming the path when the system refuses.
void make_owner_only(const std::filesystem::path& path);

// True when only this user may read and write `path`, as make_owner_only leaves it: no group or
// other bits on POSIX; on Windows a protected access list whose every entry is the owner's.
bool is_owner_only(const std::filesystem::path& path);

// The value of an environment variable of this process (UTF-8), or nothing when it is unset. An
// empty value is a value, on Windows too (whose C runtime's getenv loses empty values and reads
// the ANSI code page): read the environment through here, never with std::getenv.
std::optional<std::string> get_env(const std::string& key);
// get_env's value, or `fallback` when unset or empty.
std::string env_or(const std::string& key, const std::string& fallback = "");

// Sets (or with unset_env removes) an environment variable of this process, seen by get_env and
// by every child started afterwards (UTF-8; converted on Windows; an empty value stays set).
void set_env(const std::string& key, const std::string& value);
void unset_env(const std::string& key);

// Makes `dir` this process's directory for temporary files (and its children's): TMPDIR on
// POSIX, TMP and TEMP on Windows.
void set_temp_dir(const std::filesystem::path& dir);

// Requests to end this process (SIGTERM, SIGINT or SIGHUP on POSIX; Ctrl+C, Ctrl+Break, closing
// the console, log-off, shut-down, another process's end_process() or the installer's stop event
// on Windows) are held back from now on, to be taken by wait_for_end_request(). On POSIX the
// signals are blocked in the calling thread, so call this before starting any thread that must
// not be interrupted by them.
void hold_end_requests();
// Waits until this process is asked to end (after hold_end_requests()) and returns the signal
// that asked (on Windows: SIGINT for Ctrl+C, otherwise SIGTERM).
int wait_for_end_request();
// Asks this process to end the way another process would, waking wait_for_end_request().
void request_own_end();

// A write to a closed pipe or socket fails with an error instead of ending the process (SIGPIPE
// ignored; Windows has no such signal).
void ignore_broken_pipes();
// Readies this process to serve many connections: raises the open-file limit to the hard one
// and, with glibc, tunes the allocator for many serving threads. Nothing on Windows.
void prepare_server_process();

// True when a TCP connection to `host` (an IPv4 address) and `port` opens within `timeout_s`.
bool tcp_connects(const std::string& host, int port, double timeout_s);

// True for a loopback address in text form: 127.0.0.0/8, or ::1.
bool is_loopback_address(const std::string& address);

// Hands the memory the allocator keeps free back to the system, where the allocator can (glibc's
// malloc_trim); nothing elsewhere.
void release_free_memory();

// A TCP port on 127.0.0.1 that no one listens on right now (the system's pick), or -1.
int free_loopback_port();

// Runs this executable again with `args` (args[0] its path) and the environment `env`
// (KEY=VALUE) in place of this process: exec on POSIX, every descriptor but the standard three
// closed on the way; on Windows a new process on the same console, whose exit status this one
// then exits with. Returns only when that cannot be started, with the reason.
std::string restart_self(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace base
