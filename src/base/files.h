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

// Parses `text` as JSON; null when it is not JSON or nested too deep. Never throws.
Json parse_json_tolerant(std::string_view text);
// Parses `text` as JSON; false (and `out` untouched) when it is not JSON or nested deeper than
// `max_depth`. Never throws.
bool parse_json_checked(std::string_view text, Json& out, int max_depth = JSON_MAX_DEPTH);
// True when `text` nests arrays and objects deeper than `max_depth` (strings are skipped).
bool json_nesting_exceeds(std::string_view text, int max_depth);

// Creates the directory and its parents when missing; throws on failure.
void ensure_dir(const std::filesystem::path& dir);

}  // namespace base
