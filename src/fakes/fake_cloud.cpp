#include "fakes/fake_cloud.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"

namespace fakes {

std::string RecordedRequest::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (base::lower(it->first) == base::lower(name)) return it->second;
  }
  return "";
}

FakeCloud::FakeCloud() : server_([this](web::Request& req, web::Response& res) { handle(req, res); }) {
  std::string error;
  if (!server_.start_background("127.0.0.1", 0, &error)) throw std::runtime_error("fake cloud: " + error);
}

FakeCloud::~FakeCloud() { server_.stop(); }

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
int FakeCloud::port() const { return server_.port(); }

void FakeCloud::on(const std::string& method, const std::string& host, const std::string& pattern,
                   web::Handler handler) {
  std::lock_guard lock(mutex_);
  router_.add(method, "/" + host + pattern, std::move(handler));
}

void FakeCloud::handle(web::Request& req, web::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  std::string p = req.path.size() > 1 ? req.path.substr(1) : "";
  size_t slash = p.find('/');
  rec.host = slash == std::string::npos ? p : p.substr(0, slash);
  rec.path = slash == std::string::npos ? "/" : p.substr(slash);
  rec.query = req.query;
  rec.headers = req.headers;
  const web::Handler* h;
  {
    std::lock_guard lock(mutex_);
    rec.body = req.body.substr(0, body_limit_);
    log_.push_back(rec);
    h = router_.match(req.method, req.path, req.path_params);
  }
  if (!h) {
    res.json({{"error", {{"code", 404}, {"message", "No fake for " + req.method + " " + req.path}}}}, 404);
    return;
  }
  (*h)(req, res);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t FakeCloud::count(const std::string& host, const std::string& path_prefix, const std::string& method) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : log_) {
    if (r.host == host && r.path.rfind(path_prefix, 0) == 0 && (method.empty() || r.method == method)) ++n;
  }
  return n;
}

void FakeCloud::set_recorded_body_limit(size_t bytes) {
  std::lock_guard lock(mutex_);
  body_limit_ = bytes;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace fakes
