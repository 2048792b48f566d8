/*
 * Socket writing shared by both platforms: a file piece is read into a per-thread buffer and then
 * sent, and a loop keeps sending, waiting for room whenever the socket is full, until all data is
 * out.
 */
#include "base/socket_io.h"

#include <algorithm>
#include <vector>

#include "base/files.h"

namespace base::socket_io {

std::ptrdiff_t send_file_by_reading(Socket s, const File& file, uint64_t offset, size_t len) {
  // Each thread has its own 256 KiB buffer, so concurrent sends need no lock.
  thread_local std::vector<char> buf(256 << 10);
  size_t got;
  try {
    got = file.read_at(buf.data(), std::min(len, buf.size()), offset);
  } catch (const std::exception&) {
    return FAILED;
  }
  if (got == 0) return 0;
  return send_some(s, std::string_view(buf.data(), got), {}, false);
}

bool send_all(Socket s, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    std::ptrdiff_t n = send_some(s, data, {}, false);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A zero send or a failure ends the loop with false, as does a socket that is still full after
    // the wait.
    if (n != WOULD_BLOCK || !wait_writable(s, timeout)) return false;
  }
  return true;
}

}  // namespace base::socket_io
