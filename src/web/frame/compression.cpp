/*
 * Decides from Accept-Encoding and Content-Type whether an answer goes out in gzip, and makes the
 * gzip bytes with zlib in a single deflate call. KeptBody holds a body's text in a shared pointer
 * and builds its gzip form on first request under a once_flag, so concurrent callers of gzipped()
 * share one compression.
 */
#include "web/frame/compression.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace web {

namespace {

// The q-value of one Accept-Encoding item's parameters ("q=0.5"); 1 when none is given.
double q_value(std::string_view params) {
  // Parameters are lowercased and only the first q= counts: "gzip;level=2;Q=0.3" gives 0.3.
  for (const auto& p : base::split(params, ';')) {
    std::string item = base::lower(base::trim(p));
    if (item.rfind("q=", 0) != 0) continue;
    try {
      return std::stod(item.substr(2));
    } catch (const std::exception&) {
      return 0;  // a value that is not a number takes nothing
    }
  }
  // No q parameter means full preference.
  return 1;
}

}  // namespace

bool accepts_gzip(std::string_view header) {
  double gzip_q = -1, any_q = -1;
  for (const auto& piece : base::split(header, ',')) {
    size_t semi = piece.find(';');
    std::string coding = base::lower(base::trim(piece.substr(0, semi)));
    double q = semi == std::string::npos ? 1 : q_value(std::string_view(piece).substr(semi + 1));
    // A coding named twice keeps its highest q: "gzip;q=0, gzip" gives 1, so gzip is taken.
    if (coding == "gzip" || coding == "x-gzip") gzip_q = std::max(gzip_q, q);
    if (coding == "*") any_q = std::max(any_q, q);
  }
  // Once gzip is named its own q decides: "gzip;q=0, *" refuses, while "*;q=0.5" alone accepts.
  if (gzip_q >= 0) return gzip_q > 0;
  return any_q > 0;
}

bool compressible_type(std::string_view content_type) {
  // Parameters after ';' are dropped and case ignored: "Text/HTML; charset=utf-8" becomes
  // "text/html".
  std::string type = base::lower(base::trim(content_type.substr(0, content_type.find(';'))));
  return type.rfind("text/", 0) == 0 || type == "application/json" || type == "application/javascript" ||
         type == "application/manifest+json" || type == "image/svg+xml";
}

std::string gzip(std::string_view bytes, int level) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: zlib could not start");
  }
  // The buffer is sized with deflateBound so one Z_FINISH call can end the stream; any other
  // result is treated as failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, then used to trim the buffer to the
  // bytes made.
  size_t made = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: zlib failed");
  out.resize(made);
  return out;
}

KeptBody::KeptBody(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

const std::shared_ptr<const std::string>& KeptBody::gzipped() const {
  std::call_once(gzip_once_, [this] { gzip_ = std::make_shared<const std::string>(gzip(*text_)); });
  return gzip_;
}

}  // namespace web
