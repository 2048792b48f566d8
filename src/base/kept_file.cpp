#include "base/kept_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/platform.h"

namespace base {
namespace fs = std::filesystem;

namespace {
struct KeptFile {
  FileStamp stamp;
  std::shared_ptr<const Json> value;
};
}  // namespace

std::shared_ptr<const Json> read_json_kept(const fs::path& path, bool (*fits)(const Json&)) {
  static std::mutex mutex;
  static std::map<std::string, KeptFile> kept;  // GUARDED_BY(mutex)
  // A missing file has the default stamp.
  FileStamp now = file_stamp(path).value_or(FileStamp{});
  // File times tick coarsely (a few ms): two writes in place within one tick keep size and times,
  // so a file changed in the last two seconds is always read again. A file replaced by a rename
  // is a new file, written just now, so a reused inode number still shows a new time.
  const int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bool settled = wall_ns - now.mtime_ns > 2000000000LL;
  if (settled) {
    std::lock_guard lock(mutex);
    auto it = kept.find(path_to_utf8(path));
    if (it != kept.end() && it->second.stamp == now) return it->second.value;
  }
  // Read outside the lock; a stamp taken before the read can only make the next call read again.
  auto value = std::make_shared<const Json>(read_json_state(path, fits));
  std::lock_guard lock(mutex);
  kept[path_to_utf8(path)] = KeptFile{now, value};
  return value;
}

}  // namespace base
