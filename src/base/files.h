// Files: whole-file atomic writes and tolerant reads. Every state file goes through these, so a
// reader sees the old or the new content, never a torn file. The system calls (replace, fsync,
// locks) are in files_posix.cpp (flock, rename) and files_windows.cpp (LockFileEx,
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace base {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, gives it `mode`, renames it over
// `path` and fsyncs the directory. On Windows a mode without group or other bits (0600) gives
// the file an owner-only access list; other modes keep the inherited one. Throws
// std::runtime_error (naming the path and the system's reason) on failure; the previous file, if
// any, is then left as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0644);

// Serializes `value` (indented by `indent` spaces; negative for compact) and writes it atomically.
void write_json_atomically(const std::filesystem::path& path, const Json& value, int indent = 2,
                           unsigned mode = 0644);

// std::fopen for a path (on Windows through its UTF-16 name); null with errno set on failure.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// The whole content of `path`, or absent when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// JSON read from a file or a request is nested at most this deep (deeper values would exhaust the
// stack when copied or printed).
inline constexpr int JSON_MAX_DEPTH = 64;

// The parsed JSON of `path`; null when the file is missing, unreadable, not JSON or nested
// deeper than JSON_MAX_DEPTH.
Json read_json_tolerant(const std::filesystem::path& path);

// The parsed JSON of the state file `path`; null when it is missing or unreadable. A file that
// exists but is not JSON (cut short, overwritten with junk, nested deeper than JSON_MAX_DEPTH) or
// is JSON of another shape than the caller keeps there (`fits` false: a list where the store is
// an object) is never written over: it is renamed to "<name>.damaged-<YYYYmmdd-HHMMSS>" in the
// same directory (a "-2", "-3" … suffix when that name is taken), the move is logged on stderr,
// and null is returned, so the caller's empty value stands only once the damaged content is safe.
// Administrators see what was set aside through damaged_state_files().
Json read_json_state(const std::filesystem::path& path, bool (*fits)(const Json&) = nullptr);
// The usual `fits` of read_json_state: a JSON object.
bool is_json_object(const Json& value);

// The files read_json_state set aside in `dir`, newest first: [{"file": the state file's name,
// "moved_to": the damaged copy's name, "at": seconds since the epoch}].
Json damaged_state_files(const std::filesystem::path& dir);

// Parses `text` as JSON; null when it is not JSON or nested too deep. Never throws.
Json parse_json_tolerant(std::string_view text);
// Parses `text` as JSON; false (and `out` untouched) when it is not JSON or nested deeper than
// `max_depth`. Never throws.
bool parse_json_checked(std::string_view text, Json& out, int max_depth = JSON_MAX_DEPTH);
// True when `text` nests arrays and objects deeper than `max_depth` (strings are skipped).
bool json_nesting_exceeds(std::string_view text, int max_depth);

// The temporary file write_file_atomically writes before renaming it over `path`:
// "<name>.<12 hex digits>.tmp" beside it, a new random name on every call so two writers never
// share one.
std::filesystem::path temp_path_beside(const std::filesystem::path& path);

// A process killed during write_file_atomically leaves its temporary file beside the file it was
// writing. This removes those in `dir` (not in its subdirectories) last written at least
// `min_age_s` seconds ago, and returns how many it removed. Other files, and younger temporary
// files (another process's write in flight), stay.
size_t remove_stale_temp_files(const std::filesystem::path& dir, double min_age_s);

// When the file's status last changed (a rename counts), in seconds since the epoch; absent when
// it cannot be read.
std::optional<double> status_changed_at(const std::filesystem::path& path);

// Moves `from` to `to` unless `to` exists: true when moved; false, with `from` removed, when `to`
// was there first (two writers racing for `to` see exactly one winner). Throws
// std::runtime_error on any other failure (`from` is then removed too).
bool move_unless_exists(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a new, empty directory "<prefix><random>" in `parent`, readable by this user only, and
// returns its path; throws std::runtime_error naming `parent` on failure.
std::filesystem::path make_temp_dir(const std::filesystem::path& parent, const std::string& prefix);

// Creates the directory and its parents when missing; throws on failure.
void ensure_dir(const std::filesystem::path& dir);

// What tells one version of a file from another without reading it: the file's identity on its
// device (inode; on Windows the volume serial and file index), size and modification time (ns
// since the Unix epoch).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file `path`; absent when it is missing or not a regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The whole content of the regular file `path` and its stamp, both through one open handle so
// they belong together; absent when it is missing, not a regular file or cannot be read.
std::optional<std::pair<FileStamp, std::string>> read_file_with_stamp(const std::filesystem::path& path);

// Stamps of many files of one directory, looked up by name relative to a handle on the directory
// (fstatat on POSIX), so a long list does not resolve the directory's path once per file.
class DirectoryStamps {
 public:
  explicit DirectoryStamps(const std::filesystem::path& dir);
  DirectoryStamps(const DirectoryStamps&) = delete;
  DirectoryStamps& operator=(const DirectoryStamps&) = delete;
  ~DirectoryStamps();
  // The stamp of the regular file `name` in the directory; absent as for file_stamp.
  std::optional<FileStamp> of(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;  // the directory's descriptor on POSIX; unused on Windows
};

// Tells which files of one directory were written, changed or removed since it was last asked
// (inotify on Linux), so a caller keeping thousands of stamps looks only at those files. Where
// the system offers no such watch, every call says NOTHING and the caller checks all stamps.
class DirectoryWatch {
 public:
  // CHANGES: `names` holds the file names touched since the last call. STARTED: the watch began
  // (or began again after events were lost), so anything may have changed before. NOTHING: no
  // watch is possible here.
  enum class Seen { CHANGES, STARTED, NOTHING };
  DirectoryWatch() = default;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();
  Seen changes(const std::filesystem::path& dir, std::vector<std::string>& names);

 private:
  int fd_ = -1, wd_ = -1;
};

// An open file read or written at given offsets (pread/pwrite; ReadFile/WriteFile with an
// offset on Windows), so several readers can share it. Closed when the object goes.
class File {
 public:
  // Opens `path` for reading; throws std::system_error ("Cannot read PATH") on failure.
  static File open_read(const std::filesystem::path& path);
  // Creates or truncates `path` for writing with `mode`; throws std::system_error ("Cannot
  // write PATH") on failure.
  static File create(const std::filesystem::path& path, unsigned mode = 0644);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  // The file's size in bytes.
  uint64_t size() const;
  // The stamp of the open file itself (absent when it is not a regular file), so what is read
  // through it can be matched to a stamp taken earlier by name.
  std::optional<FileStamp> stamp() const;
  // Reads up to `len` bytes at `offset`; 0 at the end. Throws std::system_error on failure.
  size_t read_at(char* buf, size_t len, uint64_t offset) const;
  // Writes all `len` bytes at `offset`. Throws std::system_error on failure.
  void write_all_at(const char* data, size_t len, uint64_t offset);
  // Cuts or extends the file to `size` bytes. Throws std::system_error on failure.
  void truncate(uint64_t size);
  // The descriptor (POSIX) or HANDLE (Windows), for system calls that take the file itself.
  intptr_t native_handle() const { return handle_; }

 private:
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

// An exclusive lock on a lock file (flock; LockFileEx on Windows), held while the object lives. Other
// processes and other objects of this process that lock the same file are excluded; the lock
// ends when the last descriptor of its open file closes, so a process that dies releases it.
class FileLock {
 public:
  // Takes the lock without waiting; absent when another holder has it. Throws
  // std::runtime_error when the lock file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  // Takes the lock, waiting as long as another holder has it. Throws std::runtime_error when the
  // lock file cannot be opened.
  static FileLock acquire(const std::filesystem::path& path);
  // Adopts `fd`, the lock a parent process handed over (SpawnOptions::pass_fd, told to the child
  // as passed_fd_name(): a descriptor on POSIX, an inherited handle's value on Windows); absent
  // when `fd` does not hold the lock.
  static std::optional<FileLock> adopt(int fd);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // The descriptor (close-on-exec; a C runtime descriptor on Windows), for handing the lock to a
  // child process.
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
