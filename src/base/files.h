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

// The parsed JSON of `path`; null when the file is missing, unreadable or not JSON.
Json read_json_tolerant(const std::filesystem::path& path);

// Parses `text` as JSON; null when it is not JSON. Never throws.
Json parse_json_tolerant(std::string_view text);

// Creates the directory and its parents when missing; throws on failure.
void ensure_dir(const std::filesystem::path& dir);

}  // namespace base
