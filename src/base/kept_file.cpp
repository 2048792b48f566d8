#include "base/kept_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace base {
namespace fs = std::filesystem;

namespace {
// What identifies one version of a file; all zero when it is missing.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
#ifdef _WIN32
  s.mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000;
  s.ctime_ns = static_cast<int64_t>(st.st_ctime) * 1000000000;
#else
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
  return s;
}

struct KeptFile {
  FileStamp stamp;
  std::shared_ptr<const Json> value;
};
}  // namespace

std::shared_ptr<const Json> read_json_kept(const fs::path& path, bool (*fits)(const Json&)) {
  static std::mutex mutex;
  static std::map<std::string, KeptFile> kept;  // GUARDED_BY(mutex)
  FileStamp now = stamp_of(path);
  // File times tick coarsely (a few ms): two writes in place within one tick keep size and times,
  // so a file changed in the last two seconds is always read again.
  struct timespec wall {};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  int64_t wall_ns = static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  bool settled = wall_ns - std::max(now.mtime_ns, now.ctime_ns) > 2000000000LL;
  if (settled) {
    std::lock_guard lock(mutex);
    auto it = kept.find(path.string());
    if (it != kept.end() && it->second.stamp == now) return it->second.value;
  }
  // Read outside the lock; a stamp taken before the read can only make the next call read again.
  auto value = std::make_shared<const Json>(read_json_state(path, fits));
  std::lock_guard lock(mutex);
  kept[path.string()] = KeptFile{now, value};
  return value;
}

}  // namespace base
