// Plain TCP sockets on 127.0.0.1 for the tests, for what an HTTP client library will not do (slow
// heads, idle connections, bodies cut off, a port held by another program): BSD sockets or
// Winsock behind one interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

class RawTcp {
 public:
  // A client connected to 127.0.0.1:`port` (connected() tells whether that worked).
  static RawTcp connect_to(int port);
  // A socket bound to a free port of 127.0.0.1, listening when `listen` (else only bound).
  static RawTcp bound(bool listen);
  RawTcp(RawTcp&& other) noexcept;
  RawTcp& operator=(RawTcp&& other) noexcept;
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;
  ~RawTcp();

  bool connected() const { return connected_; }
  // The local port (of a bound socket).
  int port() const;
  void close();
  // Sends all of `data`; false when the connection fails.
  bool send(std::string_view data);
  // Reads until `done(text)` holds, the peer closes, or `timeout` passes.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                         bool* closed = nullptr);

 private:
  RawTcp();
  std::intptr_t fd_ = -1;
  bool connected_ = false;
};

}  // namespace testing_support
