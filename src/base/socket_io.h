// Writing answers to a connected socket without blocking, for the HTTP server, which hands over
// the socket's native handle (a descriptor on POSIX, a SOCKET on Windows). socket_io_posix.cpp
// sends with sendmsg (two buffers at once, no SIGPIPE) and, on Linux, sendfile;
// socket_io_windows.cpp with Winsock's send on a non-blocking socket, a file read in pieces and
// then sent (Windows has no sendfile for a non-blocking socket outside overlapped I/O).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

class File;

namespace socket_io {

using Socket = std::intptr_t;

// What a send that sent nothing says.
inline constexpr std::ptrdiff_t WOULD_BLOCK = -1;  // no room now: wait until the socket is writable
inline constexpr std::ptrdiff_t FAILED = -2;       // the connection is gone

// Sends what fits of `first` then `second` without waiting; the bytes sent (more than 0), or
// WOULD_BLOCK, or FAILED. `more`: more data follows at once (Linux holds a partial segment back).
std::ptrdiff_t send_some(Socket s, std::string_view first, std::string_view second, bool more);

// Sends what fits of the `len` bytes of `file` from `offset` without waiting; the bytes sent, 0
// when the file ends before `offset` (it shrank), or WOULD_BLOCK, or FAILED.
std::ptrdiff_t send_file_some(Socket s, const File& file, uint64_t offset, size_t len);

// send_file_some where the system has no sendfile: a piece read at `offset`, then sent; what the
// socket does not take is read again next time (from the system's file cache).
std::ptrdiff_t send_file_by_reading(Socket s, const File& file, uint64_t offset, size_t len);

// Waits up to `timeout` until the socket has room; false when it fails, hangs up or stays full.
bool wait_writable(Socket s, std::chrono::milliseconds timeout);

// Sends all of `data`, waiting up to `timeout` each time the socket has no room; false when the
// connection fails or stays full that long.
bool send_all(Socket s, std::string_view data, std::chrono::milliseconds timeout);

// True when the connection has failed or the peer has hung up (checked without waiting).
bool has_failed(Socket s);

}  // namespace socket_io
}  // namespace base
