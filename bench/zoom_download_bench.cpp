// Memory and speed of ZoomClient::download_file: a recording of N MiB (default 1024) is served on
// the loopback address by a streaming handler that never holds the body, and downloaded to a
// temporary file (sent chunked, so without a progress line). Baseline: the same transfer read whole into memory with base::http_get.
// Prints throughput and the growth of peak resident memory for both.
//   build/bench/zoom_download_bench [MiB]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http.h"
#include "web/frame/http_server.h"
#include "zoom_client.h"

namespace {

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t total = mib * 1048576;
  const std::string block(256 * 1024, 'z');

  web::HttpServer server([&](web::Request&, web::Response& res) {
    auto sent = std::make_shared<size_t>(0);
    res.content_type = "video/mp4";
    res.provider = [&, sent](web::Sink& sink) {
      if (*sent >= total) return false;
      size_t n = std::min(block.size(), total - *sent);
      if (!sink.write(block.data(), n)) return false;
      *sent += n;
      return true;
    };
  });
  std::string error;
  if (!server.start_background("127.0.0.1", 0, &error)) {
    std::fprintf(stderr, "cannot serve: %s\n", error.c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/rec/download/bench";
  auto dest = std::filesystem::temp_directory_path() / "tessary-zoom-download-bench.mp4";

  zoom_client::ZoomClient client([] { return std::string("bench-token"); });
  std::FILE* keep = std::freopen("/dev/null", "w", stdout);  // the progress line
  (void)keep;
  double rss0 = peak_rss_mib();
  double t0 = base::clock::monotonic();
  client.download_file(url, dest);
  double streamed_s = base::clock::monotonic() - t0;
  double streamed_rss = peak_rss_mib() - rss0;
  std::error_code ec;
  auto size = std::filesystem::file_size(dest, ec);
  std::filesystem::remove(dest, ec);

  double rss1 = peak_rss_mib();
  t0 = base::clock::monotonic();
  auto whole = base::http_get(url);
  double buffered_s = base::clock::monotonic() - t0;
  double buffered_rss = peak_rss_mib() - rss1;
  server.stop();

  std::fprintf(stderr, "download of %zu MiB (%s)\n", mib, size == total && whole.body.size() == total ? "complete" : "INCOMPLETE");
  std::fprintf(stderr, "  download_file (1 MiB chunks to disk): %.2f s, %.0f MiB/s, peak RSS +%.1f MiB\n", streamed_s,
               mib / streamed_s, streamed_rss);
  std::fprintf(stderr, "  baseline http_get (whole body in memory): %.2f s, %.0f MiB/s, peak RSS +%.1f MiB\n",
               buffered_s, mib / buffered_s, buffered_rss);
  std::fprintf(stderr, "  memory ratio baseline/download_file: %.0fx\n", buffered_rss / std::max(streamed_rss, 0.1));
  return size == total ? 0 : 1;
}
