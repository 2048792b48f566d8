// State files read on hot paths (every signed-in request, every meeting of a list): parsed once
// and kept, read again only when the file changes.
#pragma once

#include <filesystem>
#include <memory>

#include "base/json.h"

namespace base {

// read_json_state(path, fits), kept in memory and shared: the file is read and parsed again only when
// it changes (another inode, size or modification time) or changed in the last two
// seconds (file times are coarse), so a hot path pays a stat() instead of a read and a parse.
// Thread-safe; the value is never modified in place.
std::shared_ptr<const Json> read_json_kept(const std::filesystem::path& path, bool (*fits)(const Json&) = nullptr);

}  // namespace base
