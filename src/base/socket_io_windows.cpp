// The Windows side of base/socket_io: Winsock's send on a socket the server put in non-blocking
// mode (there is no per-call MSG_DONTWAIT), WSAPoll for room, and a file sent as pieces read at
// their offset (send_file_by_reading).
#ifdef _WIN32
#include "base/socket_io.h"

#include <winsock2.h>

#include <algorithm>

namespace base::socket_io {

namespace {
std::ptrdiff_t failure() { return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED; }
}  // namespace

std::ptrdiff_t send_some(Socket s, std::string_view first, std::string_view second, bool) {
  WSABUF bufs[2];
  DWORD count = 0;
  // WSASend only reads the buffers; a piece over 2 GiB goes in more than one call.
  auto add = [&](std::string_view v) {
    if (!v.empty()) bufs[count++] = {static_cast<ULONG>(std::min<size_t>(v.size(), 1u << 30)), const_cast<char*>(v.data())};
  };
  add(first);
  add(second);
  DWORD sent = 0;
  if (WSASend(static_cast<SOCKET>(s), bufs, count, &sent, 0, nullptr, nullptr) != 0) return failure();
  return static_cast<std::ptrdiff_t>(sent);
}

std::ptrdiff_t send_file_some(Socket s, const File& file, uint64_t offset, size_t len) {
  return send_file_by_reading(s, file, offset, len);
}

bool wait_writable(Socket s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
  int r = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  return r > 0 && !(p.revents & (POLLERR | POLLHUP));
}

bool has_failed(Socket s) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
  WSAPoll(&p, 1, 0);
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace base::socket_io
#endif
