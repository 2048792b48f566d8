// Files: whole-file atomic writes and tolerant reads. Every state file goes through these, so a
// reader sees the old or the new content, never a torn file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base {

// Writes `bytes` to a temporary file beside `path`, fsyncs it, gives it `mode`, renames it over
// `path` and fsyncs the directory. Throws std::runtime_error (naming the path and the system's
// reason) on failure; the previous file, if any, is then left as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0644);

// Serializes `value` (indented by `indent` spaces; negative for compact) and writes it atomically.
void write_json_atomically(const std::filesystem::path& path, const Json& value, int indent = 2,
                           unsigned mode = 0644);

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

// A process killed during write_file_atomically leaves its temporary file
// ("<name>.<12 hex digits>.tmp") beside the file it was writing. This removes those in `dir` (not
// in its subdirectories) last written at least `min_age_s` seconds ago, and returns how many it
// removed. Other files, and younger temporary files (another process's write in flight), stay.
size_t remove_stale_temp_files(const std::filesystem::path& dir, double min_age_s);

// Creates the directory and its parents when missing; throws on failure.
void ensure_dir(const std::filesystem::path& dir);

// An exclusive advisory lock (flock) on a lock file, held while the object lives. Other
// processes and other objects of this process that lock the same file are excluded; the lock
// ends when the last descriptor of its open file closes, so a process that dies releases it.
class FileLock {
 public:
  // Takes the lock without waiting; absent when another holder has it. Throws
  // std::runtime_error when the lock file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  // Adopts `fd`, an open descriptor of a lock file whose lock was taken by whoever handed it over
  // (a parent process); absent when `fd` does not hold the lock.
  static std::optional<FileLock> adopt(int fd);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // The descriptor (close-on-exec), for handing the lock to a child process.
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
