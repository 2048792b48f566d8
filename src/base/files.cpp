#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"

namespace base {
namespace fs = std::filesystem;

namespace {
constexpr size_t TEMP_RANDOM_BYTES = 6;
constexpr const char* TEMP_SUFFIX = ".tmp";

// True for "<name>.<hex digits of TEMP_RANDOM_BYTES>.tmp", the temporary names of
// write_file_atomically.
bool is_temp_name(std::string_view name) {
  const size_t hex = 2 * TEMP_RANDOM_BYTES;
  const std::string_view suffix = TEMP_SUFFIX;
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  if (name.size() < hex + 2 || name[name.size() - hex - 1] != '.') return false;
  for (char c : name.substr(name.size() - hex)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}
}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A unique temporary name, so two writers never share one temporary file.
  fs::path tmp = dir / (path.filename().string() + "." + hex_encode(random_bytes(TEMP_RANDOM_BYTES)) + TEMP_SUFFIX);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (fd < 0) fail("Cannot write", tmp, errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("Cannot write", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode & 07777) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("Cannot write", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Cannot write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Cannot replace", path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_json_atomically(const fs::path& path, const Json& value, int indent, unsigned mode) {
  std::string text = value.dump(indent);
  text += '\n';
  write_file_atomically(path, text, mode);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool json_nesting_exceeds(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool parse_json_checked(std::string_view text, Json& out, int max_depth) {
  if (json_nesting_exceeds(text, max_depth)) return false;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  out = std::move(j);
  return true;
}

Json parse_json_tolerant(std::string_view text) {
  Json j;
  if (!parse_json_checked(text, j)) return Json();
  return j;
}

Json read_json_tolerant(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json();
  return parse_json_tolerant(*text);
}

namespace {
constexpr std::string_view DAMAGED = ".damaged-";
}

bool is_json_object(const Json& value) { return value.is_object(); }

Json read_json_state(const fs::path& path, bool (*fits)(const Json&)) {
  auto text = read_file(path);
  if (!text) return Json();
  Json j;
  bool parsed = parse_json_checked(*text, j);
  if (parsed && (!fits || fits(j))) return j;
  const char* what = parsed ? "is not in the expected form" : "is not valid JSON";
  std::string stem = path.string() + std::string(DAMAGED) + clock::format_local(clock::now(), "%Y%m%d-%H%M%S");
  fs::path aside = stem;
  for (int k = 2; ::access(aside.c_str(), F_OK) == 0; ++k) aside = stem + "-" + std::to_string(k);
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    std::cerr << "State file " << path.string() << " " << what << "; it was moved aside to "
              << aside.filename().string() << " and will be started afresh" << std::endl;
  } else if (errno != ENOENT) {  // ENOENT: another reader moved it first
    std::cerr << "State file " << path.string() << " " << what << " and could not be moved aside: "
              << std::strerror(errno) << std::endl;
  }
  return Json();
}

size_t remove_stale_temp_files(const fs::path& dir, double min_age_s) {
  size_t removed = 0;
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(min_age_s));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!is_temp_name(it->path().filename().string()) || !it->is_regular_file(e)) continue;
    auto written = fs::last_write_time(it->path(), e);
    if (e || written > cutoff) continue;
    if (fs::remove(it->path(), e)) ++removed;
  }
  return removed;
}

Json damaged_state_files(const fs::path& dir) {
  Json out = Json::array();
  std::error_code ec;
  std::vector<std::pair<double, Json>> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    size_t at = name.find(DAMAGED);
    if (at == std::string::npos || at == 0) continue;
    struct stat st{};
    double when = ::stat(it->path().c_str(), &st) == 0 ? static_cast<double>(st.st_ctime) : 0;
    found.emplace_back(when, Json{{"file", name.substr(0, at)}, {"moved_to", name}, {"at", when}});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("Cannot open the lock file", path, errno);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::adopt(int fd) {
  // flock on a descriptor of the same open file succeeds at once; any other holder refuses.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) {
    throw std::runtime_error("Cannot create directory " + dir.string() + ": " + ec.message());
  }
}

}  // namespace base
