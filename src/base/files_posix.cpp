// The POSIX side of base/files: descriptors, fsync, rename and flock.
#ifndef _WIN32
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/crypto.h"

namespace base {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}
}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path tmp = temp_path_beside(path);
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

bool move_unless_exists(const fs::path& from, const fs::path& to) {
  // link() refuses an existing target, where rename() would replace it.
  int rc = ::link(from.c_str(), to.c_str());
  int err = errno;
  ::unlink(from.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  fail("Cannot write", to, err);
}

namespace {
FileStamp stamp_of(const struct stat& st) {
#ifdef __APPLE__
  const timespec& m = st.st_mtimespec;
#else
  const timespec& m = st.st_mtim;
#endif
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(m.tv_sec) * 1000000000 + m.tv_nsec};
}
}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

std::optional<std::pair<FileStamp, std::string>> read_file_with_stamp(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::pair<FileStamp, std::string>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == text.size()) out.emplace(stamp_of(st), std::move(text));
  }
  ::close(fd);
  return out;
}

DirectoryStamps::DirectoryStamps(const fs::path& dir)
    : dir_(dir), fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirectoryStamps::~DirectoryStamps() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileStamp> DirectoryStamps::of(const std::string& name) const {
  struct stat st{};
  if (fd_ < 0 || ::fstatat(fd_, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryWatch::Seen DirectoryWatch::changes(const fs::path& dir, std::vector<std::string>& names) {
#ifdef __linux__
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return Seen::NOTHING;
  bool lost = false;
  if (wd_ >= 0) {
    alignas(struct inotify_event) char buf[16384];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          lost = true;
          continue;
        }
        std::string_view name(e->len ? e->name : "");
        name = name.substr(0, name.find('\0'));
        if (!name.empty()) names.emplace_back(name);
      }
    }
    if (!lost) return Seen::CHANGES;
    ::inotify_rm_watch(fd_, wd_);
    wd_ = -1;
  }
  wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                            IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  return wd_ >= 0 ? Seen::STARTED : Seen::NOTHING;
#else
  (void)dir;
  (void)names;
  return Seen::NOTHING;
#endif
}

File File::open_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  return File(fd);
}

File File::create(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  return File(fd);
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

uint64_t File::size() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read the file");
  return static_cast<uint64_t>(st.st_size);
}

std::optional<FileStamp> File::stamp() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

size_t File::read_at(char* buf, size_t len, uint64_t offset) const {
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(handle_), buf, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the file");
  return static_cast<size_t>(n);
}

void File::write_all_at(const char* data, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write the file");
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void File::truncate(uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot write the file");
  }
}

std::FILE* open_c_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::optional<double> status_changed_at(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_ctime);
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

FileLock FileLock::acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("Cannot open the lock file", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      fail("Cannot lock", path, err);
    }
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

}  // namespace base
#endif
