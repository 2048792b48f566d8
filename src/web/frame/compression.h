// Answers compressed on the wire: which answers the browser takes in gzip, which are worth
// compressing, gzip itself (zlib), and KeptBody, a body made once (a kept page, a static file)
// whose gzip form is made once too and kept beside it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace web {

// Bodies shorter than this go out as they are: gzip's header and the work cost more than they save.
inline constexpr size_t GZIP_MIN_BYTES = 1024;

// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") with a q-value above 0, or
// "*" above 0 when gzip is not named. "gzip;q=0" refuses it whatever "*" says; an empty or
// missing header takes nothing but the body as it is.
bool accepts_gzip(std::string_view accept_encoding);

// Whether a Content-Type is text worth compressing: HTML, CSS, JavaScript, JSON, plain text, SVG.
// Media, archives and fonts are not (they are compressed already).
bool compressible_type(std::string_view content_type);

// The gzip form of `bytes` at zlib `level` (1 fastest … 9 smallest). Answers made per request
// use 1 (a long search answer must not wait on the compressor); kept bodies, made once, 6.
// Throws std::runtime_error if zlib fails.
std::string gzip(std::string_view bytes, int level = 6);

// A body made once and sent in many answers: its text and, made on first need and kept, its
// gzip form. Immutable once shared (thread-safe).
class KeptBody {
 public:
  explicit KeptBody(std::string text);
  const std::shared_ptr<const std::string>& text() const { return text_; }
  // Made by the first caller; the others wait for it and share it.
  const std::shared_ptr<const std::string>& gzipped() const;

 private:
  std::shared_ptr<const std::string> text_;
  mutable std::once_flag gzip_once_;
  mutable std::shared_ptr<const std::string> gzip_;
};

}  // namespace web
