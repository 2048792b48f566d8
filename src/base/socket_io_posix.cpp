// The POSIX side of base/socket_io: sendmsg with MSG_NOSIGNAL and MSG_DONTWAIT; sendfile on
// Linux, a read at the offset then a send elsewhere (macOS's sendfile takes other arguments).
#ifndef _WIN32
#include "base/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace base::socket_io {

namespace {
#ifdef MSG_NOSIGNAL
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#else
constexpr int NO_SIGNAL = 0;  // macOS: SIGPIPE is ignored process-wide (ignore_broken_pipes)
#endif
#ifdef MSG_MORE
constexpr int MORE = MSG_MORE;
#else
constexpr int MORE = 0;
#endif

// This reads errno, so it must run straight after the failed call. EAGAIN and EWOULDBLOCK both
// mean the socket is full.
std::ptrdiff_t failure() { return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED; }
}  // namespace

// Empty views are left out. If both views are empty, count is 0 and sendmsg sends nothing.
std::ptrdiff_t send_some(Socket s, std::string_view first, std::string_view second, bool more) {
  iovec iov[2];
  int count = 0;
  // sendmsg only reads the buffers.
  if (!first.empty()) iov[count++] = {const_cast<char*>(first.data()), first.size()};
  if (!second.empty()) iov[count++] = {const_cast<char*>(second.data()), second.size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
  for (;;) {
    // MSG_DONTWAIT makes this call non-blocking whatever the socket's mode; a call interrupted by
    // a signal (EINTR) is retried.
    ssize_t n = ::sendmsg(static_cast<int>(s), &msg, NO_SIGNAL | MSG_DONTWAIT | (more ? MORE : 0));
    if (n >= 0) return n;
    if (errno != EINTR) return failure();
  }
}

std::ptrdiff_t send_file_some(Socket s, const File& file, uint64_t offset, size_t len) {
  // Each call sends at most 1 GiB; the caller sends the rest on later calls.
  len = std::min<size_t>(len, 1 << 30);
#ifdef __linux__
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    // sendfile reads from `at` and leaves the file's own position unchanged. It returns 0 when the
    // offset is at or past the end of the file.
    ssize_t n = ::sendfile(static_cast<int>(s), static_cast<int>(file.native_handle()), &at, len);
    if (n >= 0) return n;
    if (errno != EINTR) return failure();
  }
#else
  return send_file_by_reading(s, file, offset, len);
#endif
}

bool wait_writable(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  int r;
  // On EINTR the poll restarts with the full timeout.
  while ((r = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  // POLLERR or POLLHUP counts as failure even when POLLOUT is also set.
  return r > 0 && !(p.revents & (POLLERR | POLLHUP));
}

bool has_failed(Socket s) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  ::poll(&p, 1, 0);
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace base::socket_io
#endif
