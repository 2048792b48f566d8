// The fake cloud: one in-process HTTP server on 127.0.0.1 that plays the outside services.
// With TESSARY_CLOUD_URL pointing at it, a request for https://HOST/PATH arrives here as
// /HOST/PATH; services register their routes under their host name. Every request is recorded,
// so tests can assert both outcomes and costs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "web/frame/http_server.h"

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string host;  // the real service's host (and port, when one was given)
  std::string path;  // the path at that host
  web::Pairs query;
  web::Pairs headers;
  std::string body;

  std::string header(std::string_view name) const;
};

class FakeCloud {
 public:
  // Starts serving on a free loopback port.
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // The value for TESSARY_CLOUD_URL, e.g. "http://127.0.0.1:41234".
  std::string url() const;
  int port() const;

  // Answers `method` requests for https://HOST + `pattern` (Router pattern syntax). Inside the
  // handler, req.path is "/HOST/PATH". Register before requests arrive.
  void on(const std::string& method, const std::string& host, const std::string& pattern, web::Handler handler);

  std::vector<RecordedRequest> requests() const;
  // How many recorded requests went to `host` with a path starting with `path_prefix`.
  size_t count(const std::string& host, const std::string& path_prefix = "",
               const std::string& method = "") const;
  void clear_requests();
  // Recorded bodies are cut to this many bytes (benchmarks move gigabytes through the fake).
  void set_recorded_body_limit(size_t bytes);

 private:
  void handle(web::Request& req, web::Response& res);

  web::Router router_;
  web::HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> log_;
  size_t body_limit_ = static_cast<size_t>(-1);
};

}  // namespace fakes
