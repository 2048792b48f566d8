// Fuzz target for the streaming multipart parser: the body is fed whole and again in pieces of
// sizes taken from the input; both must give the same parts, the same bytes and the same end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/frame/multipart.h"

namespace {

struct Outcome {
  std::vector<std::string> events;  // "B name|file|type", "D bytes", "E"
  bool ok = true;
  bool done = false;
};

Outcome parse(const std::string& body, const std::vector<size_t>& pieces) {
  Outcome out;
  web::MultipartParser::Callbacks cb;
  cb.part_begin = [&](const web::MultipartHead& h) {
    out.events.push_back("B " + h.name + "|" + (h.filename ? "f:" + *h.filename : "-") + "|" + h.content_type);
    return true;
  };
  cb.part_data = [&](const char* d, size_t n) {
    if (n == 0) std::abort();  // never an empty piece
    if (out.events.empty() || out.events.back()[0] != 'D') out.events.push_back("D ");
    out.events.back().append(d, n);
    return true;
  };
  cb.part_end = [&] {
    out.events.push_back("E");
    return true;
  };
  web::MultipartParser p("XyZ", cb);
  size_t at = 0, i = 0;
  while (at < body.size() && out.ok) {
    size_t n = pieces.empty() ? body.size() : std::max<size_t>(1, pieces[i++ % pieces.size()]);
    n = std::min(n, body.size() - at);
    out.ok = p.feed(body.data() + at, n);
    at += n;
  }
  out.done = p.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first bytes choose the piece sizes; the rest is the body.
  size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<size_t> pieces(data + 1, data + 1 + count);
  std::string body(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  Outcome whole = parse(body, {});
  Outcome split = parse(body, pieces);
  if (whole.ok != split.ok || whole.done != split.done) std::abort();
  if (whole.ok && whole.events != split.events) std::abort();
  return 0;
}
