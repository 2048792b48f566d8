// A streaming parser of multipart/form-data bodies: bytes go in as they arrive, in pieces of
// any size, and come out as parts (field name, file name, content type) with their data in
// pieces. Nothing is held but one part head and a tail the length of the boundary, so a body of
// any size takes constant memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace web {

struct MultipartHead {
  std::string name;
  std::optional<std::string> filename;  // present for a file part (as sent: never a path)
  std::string content_type;
};

// The boundary named by a "multipart/form-data; boundary=..." Content-Type; absent when the
// type is another or the boundary is missing or longer than 70 characters.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  // Each callback returns false to stop the parse (the parser then fails with `error()` saying so).
  struct Callbacks {
    std::function<bool(const MultipartHead&)> part_begin;
    std::function<bool(const char*, size_t)> part_data;
    std::function<bool()> part_end;
  };

  static constexpr size_t MAX_HEAD_BYTES = 16 << 10;
  static constexpr size_t MAX_PARTS = 1000;

  MultipartParser(std::string boundary, Callbacks callbacks);

  // Feeds the next bytes of the body. Returns false once the body is malformed or a callback
  // refused; every later call then returns false too.
  bool feed(const char* data, size_t n);
  // True once the closing delimiter was seen (bytes after it are ignored).
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Preamble, AfterDelimiter, Head, Body, Done, Failed };
  bool fail(std::string message);
  bool parse_head(std::string_view block, MultipartHead& head);
  bool step();  // consumes what it can from buf_; false when it needs more bytes or failed

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::Preamble;
  std::string buf_;
  size_t parts_ = 0;
  std::string error_;
};

}  // namespace web
