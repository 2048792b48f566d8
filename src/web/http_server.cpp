// The one file that sees cpp-httplib.
#include "web/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <httplib.h>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"

namespace web {
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_PLAIN_BODY = 64ull << 20;  // non-multipart bodies are held in memory
constexpr size_t FILE_PIECE = 256 << 10;

Request convert_request(const httplib::Request& h) {
  Request r;
  r.method = h.method;
  r.path = h.path;
  for (const auto& [k, v] : h.headers) r.headers.emplace_back(k, v);
  for (const auto& [k, v] : h.params) r.query.emplace_back(k, v);
  r.remote_addr = h.remote_addr;
  return r;
}

// Streams multipart parts to files in a private temporary directory, removed afterwards.
struct UploadArea {
  fs::path dir;
  ~UploadArea() {
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  fs::path new_file() {
    if (dir.empty()) {
      dir = fs::temp_directory_path() / ("tessary-upload-" + base::hex_encode(base::random_bytes(8)));
      fs::create_directories(dir);
    }
    return dir / base::hex_encode(base::random_bytes(8));
  }
};

void answer(const Response& res, const httplib::Request& hreq, httplib::Response& hres) {
  hres.status = res.status;
  for (const auto& [k, v] : res.headers) {
    if (k == "Content-Type" || k == "Content-Length") continue;
    hres.set_header(k, v);
  }
  std::string type = res.content_type.empty() ? "text/plain; charset=utf-8" : res.content_type;
  if (!res.file_path.empty()) {
    struct stat st{};
    int fd = ::open(res.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      hres.status = 404;
      hres.set_content("Not found", "text/plain; charset=utf-8");
      return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    RangePlan plan = plan_range(hreq.get_header_value("Range"), size);
    hres.set_header("Accept-Ranges", "bytes");
    if (plan.status == 416) {
      ::close(fd);
      hres.status = 416;
      hres.set_header("Content-Range", plan.content_range);
      hres.set_content("", "text/plain");
      return;
    }
    if (plan.status == 206) {
      hres.status = 206;
      hres.set_header("Content-Range", plan.content_range);
    }
    if (plan.length == 0) {
      ::close(fd);
      hres.set_content("", type);
      return;
    }
    uint64_t start = plan.offset;
    hres.set_content_provider(
        static_cast<size_t>(plan.length), type,
        [fd, start](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string buf(std::min(length, FILE_PIECE), '\0');
          ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(start + offset));
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
    return;
  }
  if (res.provider) {
    auto provider = res.provider;
    hres.set_chunked_content_provider(type, [provider](size_t, httplib::DataSink& sink) {
      Sink s{[&sink](const char* d, size_t n) { return sink.write(d, n); },
             [&sink] { return sink.is_writable(); }};
      if (!provider(s)) sink.done();
      return true;
    });
    return;
  }
  hres.set_content(res.body, type);
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
  Handler handler;
  int port = 0;
  std::thread background;
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto& s = impl_->server;
  // Long polls must never starve pages: far more workers than the default eight.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(100);
  // Streamed answers write headers and body separately: without this, delayed ACKs add 40 ms.
  s.set_tcp_nodelay(true);
  // SO_REUSEADDR only: with SO_REUSEPORT a second copy would silently share the port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& hreq, httplib::Response& hres) {
    // Byte ranges are planned by us (file answers only); httplib must not apply them again.
    const_cast<httplib::Request&>(hreq).ranges.clear();
    Request req = convert_request(hreq);
    req.body = hreq.body;
    Response res;
    impl->handler(req, res);
    answer(await_deferred(res), hreq, hres);
  };
  auto with_reader = [impl](const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader& reader) {
    const_cast<httplib::Request&>(hreq).ranges.clear();
    Request req = convert_request(hreq);
    UploadArea area;
    bool too_large = false;
    if (hreq.is_multipart_form_data()) {
      std::ofstream out;
      bool current_is_file = false;
      reader(
          [&](const httplib::MultipartFormData& part) {
            if (out.is_open()) out.close();
            current_is_file = !part.filename.empty();
            if (current_is_file) {
              UploadedFile f{part.name, part.filename, part.content_type, area.new_file(), 0};
              out.open(f.path, std::ios::binary);
              req.files.push_back(std::move(f));
              return static_cast<bool>(out);
            }
            req.form.emplace_back(part.name, "");
            return true;
          },
          [&](const char* data, size_t len) {
            if (current_is_file) {
              out.write(data, static_cast<std::streamsize>(len));
              req.files.back().size += len;
              return static_cast<bool>(out);
            }
            if (req.form.back().second.size() + len > MAX_PLAIN_BODY) return false;
            req.form.back().second.append(data, len);
            return true;
          });
      if (out.is_open()) out.close();
    } else {
      reader([&](const char* data, size_t len) {
        if (req.body.size() + len > MAX_PLAIN_BODY) {
          too_large = true;
          return false;
        }
        req.body.append(data, len);
        return true;
      });
      if (hreq.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        req.form = base::form_decode(req.body);
      }
    }
    Response res;
    if (too_large) {
      res.json_error("Request body too large", 413);
    } else {
      impl->handler(req, res);
    }
    answer(await_deferred(res), hreq, hres);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_reader);
  s.Put(".*", with_reader);
  s.Patch(".*", with_reader);
  s.Delete(".*", with_reader);
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->background.joinable()) impl_->background.join();
}

bool HttpServer::bind(const std::string& host, int port, std::string* error) {
  auto& s = impl_->server;
  bool ok;
  errno = 0;
  if (port == 0) {
    int p = s.bind_to_any_port(host);
    ok = p > 0;
    if (ok) impl_->port = p;
  } else {
    ok = s.bind_to_port(host, port);
    if (ok) impl_->port = port;
  }
  if (!ok && error) {
    int err = errno;
    *error = "cannot listen on " + host + ":" + std::to_string(port) +
             (err ? std::string(" (") + std::strerror(err) + ")" : std::string());
  }
  return ok;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() { impl_->server.listen_after_bind(); }

bool HttpServer::start_background(const std::string& host, int port, std::string* error) {
  if (!bind(host, port, error)) return false;
  impl_->background = std::thread([this] { run(); });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpServer::stop() {
  stop_awaiting();
  impl_->server.stop();
}

}  // namespace web
