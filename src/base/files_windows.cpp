// The Windows side of base/files: wide-character paths, FlushFileBuffers, MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH in place of rename and a directory fsync,
// LockFileEx in place of flock.
#ifdef _WIN32
#include "base/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/crypto.h"
#include "base/platform.h"

namespace base {
namespace fs = std::filesystem;

namespace {
// Builds the message from the action, the path in UTF-8 and the system's text for the Windows
// error code, then throws it as a runtime_error.
[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD err) {
  throw std::runtime_error(what + " " + path_to_utf8(path) + ": " + std::error_code(static_cast<int>(err), std::system_category()).message());
}
}  // namespace

// Writes into a temporary file beside the target and renames it over the target only after the
// bytes are flushed. Readers of `path` therefore see either the old whole file or the new one.
// Every failure after the temporary file exists deletes it before throwing.
void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path tmp = temp_path_beside(path);
  // Share mode 0 keeps every other opener out of the temporary file while it is being written.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Cannot write", tmp, GetLastError());
  // The error code is taken first because CloseHandle and DeleteFileW would overwrite the last
  // error before fail reports it.
  auto give_up = [&](const char* what, const fs::path& p) {
    DWORD err = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    fail(what, p, err);
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so the bytes go out in pieces of at most 1 GiB: 3 GiB takes
    // three calls. The loop also picks up after a short write.
    DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    if (!WriteFile(h, p, chunk, &n, nullptr)) give_up("Cannot write", tmp);
    p += n;
    left -= n;
  }
  // The data must be on disk before the rename makes it visible under the final name.
  if (!FlushFileBuffers(h)) give_up("Cannot write", tmp);
  CloseHandle(h);
  // Marks the handle as closed so that a later give_up does not close it a second time.
  h = INVALID_HANDLE_VALUE;
  // Only a mode with no group or other bits, such as 0600, asks for owner-only access; 0644 leaves
  // the file with its default access.
  if ((mode & 077) == 0) {
    try {
      make_owner_only(tmp);
    } catch (...) {
      DeleteFileW(tmp.c_str());
      throw;
    }
  }
  // The replace is one step, and write-through makes the call wait until the rename itself is
  // flushed.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    give_up("Cannot replace", path);
  }
}

// Returns true when `from` was moved to `to` and false when `to` already existed. On any failure
// `from` is deleted, and every error other than an existing target is thrown.
bool move_unless_exists(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = GetLastError();
  DeleteFileW(from.c_str());
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  fail("Cannot write", to, err);
}

namespace {
// 1970-01-01 in FILETIME's 100 ns ticks since 1601-01-01.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

// Gives nothing for a directory or a failed query. Volume serial, 64-bit file index, size and last
// write time all come from one query on the handle. The time goes from 100 ns ticks since 1601 to
// nanoseconds since 1970: the epoch is subtracted, then the result is multiplied by 100.
std::optional<FileStamp> stamp_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  return FileStamp{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                   static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                   (static_cast<int64_t>(t.QuadPart) - FILETIME_UNIX_EPOCH) * 100};
}

// While this handle is open, other processes may still read, write, rename or delete the file.
HANDLE open_for_reading(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::system_error system_error(DWORD err, const std::string& what) {
  return std::system_error(static_cast<int>(err), std::system_category(), what);
}
}  // namespace

// A path that cannot be opened, or one that names a directory, gives no stamp.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto stamp = stamp_of(h);
  CloseHandle(h);
  return stamp;
}

// The buffer is sized from a stamp taken on the same handle, so text and stamp describe one open
// of the file. Reading stops at a failure or a zero-byte read. If fewer bytes than the stamped
// size arrive, as when the file shrank meanwhile, the result is empty. A file that grew is read
// only up to the stamped size.
std::optional<std::pair<FileStamp, std::string>> read_file_with_stamp(const fs::path& path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::pair<FileStamp, std::string>> out;
  if (auto stamp = stamp_of(h)) {
    std::string text(static_cast<size_t>(stamp->size), '\0');
    size_t got = 0;
    DWORD n = 0;
    while (got < text.size() &&
           ReadFile(h, text.data() + got, static_cast<DWORD>(std::min<size_t>(text.size() - got, 1u << 30)), &n, nullptr) &&
           n > 0) {
      got += n;
    }
    if (got == text.size()) out.emplace(*stamp, std::move(text));
  }
  CloseHandle(h);
  return out;
}

DirectoryStamps::DirectoryStamps(const fs::path& dir) : dir_(dir) {}

DirectoryStamps::~DirectoryStamps() = default;

// The name arrives as UTF-8 and is converted before it is joined to the directory; each call opens
// the file afresh.
std::optional<FileStamp> DirectoryStamps::of(const std::string& name) const {
  return file_stamp(dir_ / path_from_utf8(name));
}

File File::open_read(const fs::path& path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) throw system_error(GetLastError(), "Cannot read " + path_to_utf8(path));
  // The HANDLE is kept as an integer, and -1 in handle_ means the object holds no handle.
  return File(reinterpret_cast<intptr_t>(h));
}

File File::create(const fs::path& path, unsigned mode) {
  // CREATE_ALWAYS truncates an existing file. While it is open, others may read or delete it but
  // not write to it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw system_error(GetLastError(), "Cannot write " + path_to_utf8(path));
  // The handle is wrapped before make_owner_only runs, so a throw from that call still closes the
  // handle through File's destructor.
  File f(reinterpret_cast<intptr_t>(h));
  if ((mode & 077) == 0) make_owner_only(path);
  return f;
}

// The moved-from object is left holding -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

uint64_t File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) throw system_error(GetLastError(), "Cannot read the file");
  return static_cast<uint64_t>(size.QuadPart);
}

// Works like file_stamp but on the held handle, so it describes this object's file even after that
// file has been renamed.
std::optional<FileStamp> File::stamp() const { return stamp_of(reinterpret_cast<HANDLE>(handle_)); }

// No change journal is read here: callers check every stamp, as they would after a lost watch.
DirectoryWatch::~DirectoryWatch() = default;

DirectoryWatch::Seen DirectoryWatch::changes(const fs::path&, std::vector<std::string>&) { return Seen::NOTHING; }

// Reads at `offset` through the OVERLAPPED position rather than a shared file pointer. It asks for
// at most 1 GiB per call, so the count returned may be below `len`. A return of 0 means the offset
// is at or past the end.
size_t File::read_at(char* buf, size_t len, uint64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(std::min<size_t>(len, 1u << 30)), &n, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    throw system_error(err, "Cannot read the file");
  }
  return n;
}

// Each WriteFile may write less than asked, so the loop advances the data pointer, the length and
// the offset by the count written until nothing is left.
void File::write_all_at(const char* data, size_t len, uint64_t offset) {
  while (len > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(std::min<size_t>(len, 1u << 30)), &n, &at)) {
      throw system_error(GetLastError(), "Cannot write the file");
    }
    data += n;
    len -= n;
    offset += n;
  }
}

// Sets the end of file to `size`, which either cuts the file short or extends it.
void File::truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    throw system_error(GetLastError(), "Cannot write the file");
  }
}

std::FILE* open_c_file(const fs::path& path, const char* mode) {
  // Widens each byte of the mode on its own, which keeps ASCII mode strings such as "rb"
  // unchanged.
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

// Returns seconds since 1970 as a double. 11644473600 is FILETIME_UNIX_EPOCH divided by 10^7, the
// number of seconds from 1601 to 1970. Backup semantics with FILE_READ_ATTRIBUTES lets directories
// be opened too.
std::optional<double> status_changed_at(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO info{};
  bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // 100 ns units since 1601; NTFS moves ChangeTime on a rename.
  return static_cast<double>(info.ChangeTime.QuadPart) / 1e7 - 11644473600.0;
}

// Opens or creates the lock file and tries, without waiting, to take an exclusive lock on its
// first byte. A lock held elsewhere gives no result, while a file that cannot be opened throws.
std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Cannot open the lock file", path, GetLastError());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(h);
    return std::nullopt;
  }
  // The CRT descriptor takes ownership of the handle, so the _close in FileLock also releases the
  // lock.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw std::runtime_error("Cannot hold the lock file " + path_to_utf8(path));
  }
  return FileLock(fd);
}

// Works like try_acquire but waits until the lock is free, and any failure to lock throws.
FileLock FileLock::acquire(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Cannot open the lock file", path, GetLastError());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    fail("Cannot lock", path, err);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw std::runtime_error("Cannot hold the lock file " + path_to_utf8(path));
  }
  return FileLock(fd);
}

// The integer passed in is the inherited HANDLE value, not a CRT descriptor.
std::optional<FileLock> FileLock::adopt(int fd) {
  // A Windows lock belongs to the process that took it and ends when that process closes its
  // handle, so it cannot be handed over as it stands: the child takes it again on the inherited
  // handle once the parent lets go, which the starter does right after the start (5 s at most).
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
  if (fd <= 0 || GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  // Clears inheritance so that processes this one starts do not receive the lock handle in turn.
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  bool locked = false;
  // 250 tries, 20 ms apart, give the parent its 5 s to let go.
  for (int i = 0; i < 250 && !locked; ++i) {
    OVERLAPPED at{};
    locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    if (!locked) Sleep(20);
  }
  if (!locked) {
    CloseHandle(h);
    return std::nullopt;
  }
  int crt = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (crt < 0) return std::nullopt;
  return FileLock(crt);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// A lock already held here is closed, which releases it, before the other object's descriptor is
// taken over.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) _close(fd_);
}

}  // namespace base
#endif
