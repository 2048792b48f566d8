/*
 * Implements the test socket wrapper on BSD sockets or Winsock, chosen at compile time. A few
 * platform helpers hide the differences: close, poll, the send flag that suppresses signals, and
 * the readable event. The handle is stored as an intptr_t, so one class layout serves both
 * platforms. Two factories create either a client connected to a loopback port or a socket bound
 * to a system-chosen loopback port. The object owns its handle, can only be moved, and closes the
 * handle on destruction or on move assignment.
 */
#include "raw_tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace {
#ifdef _WIN32
using Native = SOCKET;
const Native NONE = INVALID_SOCKET;
// A global object whose constructor starts Winsock 2.2 before any test opens a socket.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsock;
int close_native(Native s) { return closesocket(s); }
int poll_native(Native s, short events, int ms) {
  WSAPOLLFD p{s, events, 0};
  return WSAPoll(&p, 1, ms);
}
constexpr int NO_SIGNAL = 0;
constexpr short READABLE = POLLRDNORM;
#else
using Native = int;
const Native NONE = -1;
int close_native(Native s) { return ::close(s); }
int poll_native(Native s, short events, int ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms);
}
// MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE and ending the test process;
// send returns an error instead.
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
constexpr short READABLE = POLLIN;
#endif

Native native(std::intptr_t fd) { return static_cast<Native>(fd); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

RawTcp::RawTcp() = default;

RawTcp RawTcp::connect_to(int port) {
  RawTcp t;
  Native s = ::socket(AF_INET, SOCK_STREAM, 0);
  t.fd_ = static_cast<std::intptr_t>(s);
  sockaddr_in a = loopback(port);
  // connected_ is false when the socket could not be made or the connect failed. The handle is
  // still kept, so the destructor closes it.
  t.connected_ = s != NONE && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return t;
}

RawTcp RawTcp::bound(bool listen) {
  RawTcp t;
  Native s = ::socket(AF_INET, SOCK_STREAM, 0);
  t.fd_ = static_cast<std::intptr_t>(s);
  // Port 0 lets the system choose a free port, which port() reads back later.
  sockaddr_in a = loopback(0);
  // listen is called only when asked. A socket that is only bound keeps its port taken while
  // connections to it are refused.
  t.connected_ = s != NONE && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(s, 4) == 0);
  return t;
}

// The source is left holding -1, so its destructor closes nothing.
RawTcp::RawTcp(RawTcp&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }

RawTcp& RawTcp::operator=(RawTcp&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    connected_ = other.connected_;
    other.fd_ = -1;
  }
  return *this;
}

RawTcp::~RawTcp() { close(); }

void RawTcp::close() {
  // Because fd_ is reset to -1, a second close, or the destructor after an explicit close, does
  // nothing.
  if (fd_ != -1 && native(fd_) != NONE) close_native(native(fd_));
  fd_ = -1;
}

int RawTcp::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(native(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

bool RawTcp::send(std::string_view data) {
  while (!data.empty()) {
    // Each send call is capped at 1 MiB (1 << 20 bytes) so the length fits an int. A partial send
    // leaves the rest of the data for the next pass of the loop.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    auto n = ::send(native(fd_), data.data(), chunk, NO_SIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawTcp::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                               bool* closed) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  // The stop test runs on the text gathered so far before each read, so a done that already holds
  // for empty text returns at once without reading.
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A timeout or a poll error ends the loop without setting closed. Only a recv result of zero
    // or less counts as the peer closing.
    if (poll_native(native(fd_), READABLE, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    auto n = ::recv(native(fd_), buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace testing_support
