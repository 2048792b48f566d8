// The one file that sees Boost.Beast and Boost.Asio. Beast parses request heads and bodies;
// answers are written by us straight to the socket (base/socket_io: two buffers in one send, a
// file without copying it where the system can) without blocking the I/O threads.
#include "web/frame/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <map>
#include <unordered_map>

#include "base/crypto.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "web/frame/http_deferred.h"
#include "web/frame/multipart.h"

namespace web {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto IO_TIMEOUT = 60s;     // a body read or an answer write must progress within this
constexpr auto LINGER_TIMEOUT = 2s;  // reading what a refused client still sends, before closing
constexpr size_t HEAD_LIMIT = 32 << 10;
constexpr size_t MAX_HEADERS = 100;
constexpr uint64_t PLAIN_BODY_CAP = 64ull << 20;
constexpr size_t MAX_FORM_TEXT = 1 << 20;  // text fields of a multipart body, all together
constexpr size_t READ_PIECE = 64 << 10;
constexpr size_t LINGER_BYTES = 4 << 20;
constexpr size_t WAITING_BUFFER = 64 << 10;  // pipelined bytes kept while an answer is deferred
constexpr int IO_THREADS = 2;
constexpr size_t MIN_WORKERS = 8;
constexpr size_t MAX_WORKERS = 256;

void log_line(const std::string& text) { std::cerr << "web server: " << text << std::endl; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Threads for handlers that may block (Drive, Sheets, Claude). Grows while every thread is busy,
// up to MAX_WORKERS; after a burst, a thread idle for the idle time ends (down to MIN_WORKERS),
// and once the pool is back to MIN_WORKERS the C library is asked to return freed memory (a burst
// of streams leaves hundreds of MB in per-thread arenas otherwise).
class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    join_retired();
  }
  void set_idle_exit(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idle_exit_ = idle;
  }
  void post(std::function<void()> task) {
    join_retired();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (idle_ < queue_.size() && threads_.size() < MAX_WORKERS) {
        size_t add = threads_.empty() ? MIN_WORKERS : 1;
        for (size_t i = 0; i < add; ++i) {
          uint64_t id = ++next_id_;
          threads_.emplace(id, std::thread([this, id] { work(id); }));
        }
      }
    }
    cv_.notify_one();
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  void work(uint64_t id) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_exit_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken && threads_.size() > MIN_WORKERS) {  // idle since the burst: this thread ends
        auto self = threads_.find(id);
        if (self != threads_.end()) {
          retired_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        bool trim = threads_.size() == MIN_WORKERS;
        lock.unlock();
        if (trim) release_free_memory();
        return;
      }
      if (queue_.empty()) {
        if (stopping_) return;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  // Joins threads that ended after a burst (each has left work(), or is about to).
  void join_retired() {
    std::vector<std::thread> retired;
    {
      std::lock_guard lock(mutex_);
      retired.swap(retired_);
    }
    for (auto& t : retired) t.join();
  }
  static void release_free_memory() { base::release_free_memory(); }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended, not yet joined
  uint64_t next_id_ = 0;
  std::chrono::milliseconds idle_exit_{30000};
  size_t idle_ = 0;
  bool stopping_ = false;
};

// A request's private upload directory (this user only, files 0600), removed with everything in
// it.
struct UploadArea {
  fs::path dir;
  explicit UploadArea(const fs::path& root) : dir(base::make_temp_dir(root, "")) {}
  ~UploadArea() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A new empty file (0600) in the directory, named at random; absent when it cannot be made.
  std::optional<base::File> new_file(fs::path& path) {
    path = dir / base::hex_encode(base::random_bytes(8));
    try {
      return base::File::create(path, 0600);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// Serves plain handlers: every body read whole into Request::body.
class PlainApp : public HttpApp {
 public:
  explicit PlainApp(Handler h) : handler_(std::move(h)) {}
  Admission admit(Request&) override {
    Admission a;
    a.body = BodyKind::Json;
    a.body_cap = PLAIN_BODY_CAP;
    return a;
  }
  void handle(Request& req, Response& res) override { handler_(req, res); }

 private:
  Handler handler_;
};

std::string status_line(int status) {
  auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  std::string reason(phrase.data(), phrase.size());
  if (reason.empty()) reason = "Unknown";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

// One client connection. Everything runs on its io_context's one thread, except the handler
// (worker pool) and a streamed answer's writes (the same worker, while the connection waits).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, asio::io_context& ctx, tcp::socket sock)
      : s_(server), ctx_(ctx), sock_(std::move(sock)), timer_(ctx) {}

  void start();
  void shutdown();     // the server stops
  void close_idle();   // the connection cap needs room
  asio::io_context& context() { return ctx_; }
  std::list<std::weak_ptr<Connection>>::iterator idle_pos;
  bool in_idle_list = false;

 private:
  enum class Phase { Idle, Head, Body, Handling, Waiting, Writing, Streaming, Lingering, Closed };

  void set_deadline(std::chrono::steady_clock::duration d);
  void on_deadline();
  void go_idle();
  void read_head();
  void on_head(beast::error_code ec);
  void read_body();
  void read_files();
  void dispatch();
  Response run_handler();
  void after_handler(Response res);
  void wait_deferred(std::shared_ptr<DeferredState> st);
  void watch_client(uint64_t gen);
  void on_deferred_answer(Response res);
  void send(Response res);
  void send_error(int status, const std::string& message);
  void write_more();
  void finish_write();
  void stream(Response res, std::string head);
  void linger();
  void close();
  void drop_uploads();

  HttpServer::Impl& s_;
  asio::io_context& ctx_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  Phase phase_ = Phase::Idle;
  std::string remote_addr_;
  int local_port_ = 0;
  bool stopping_ = false;
  bool closed_ = false;

  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<http::request_parser<http::buffer_body>> files_;
  std::unique_ptr<Request> req_;
  Admission adm_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool http10_ = false;
  bool close_after_ = false;
  std::shared_ptr<UploadArea> uploads_;
  std::unique_ptr<MultipartParser> multipart_;
  std::string piece_;
  std::optional<base::File> part_;  // the uploaded file being written
  uint64_t part_size_ = 0;
  size_t form_text_ = 0;
  bool form_too_large_ = false;

  std::shared_ptr<DeferredState> deferred_;
  uint64_t wait_gen_ = 0;

  std::string out_;       // head of the answer being written
  std::string body_out_;  // its body (kept apart: a long page is not copied again)
  std::shared_ptr<const std::string> body_kept_;  // or a kept body, shared with other answers
  std::string_view body_view_;                    // the body being written: one of the two
  size_t out_pos_ = 0;    // bytes of out_ and then body_out_ written
  std::optional<base::File> file_;  // a file answer's file
  uint64_t file_off_ = 0;
  uint64_t file_left_ = 0;
  size_t lingered_ = 0;
};

struct HttpServer::Impl {
  std::unique_ptr<PlainApp> plain;
  HttpApp* app = nullptr;
  ServerLimits limits;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> grace_timer;
  size_t next_ctx = 0;
  int port = 0;
  std::thread background;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  fs::path upload_root;
  bool temp_root = false;  // made under the system's temporary directory: removed with the server
  std::once_flag upload_once;

  mutable std::mutex reg_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> all;  // guarded by reg_mutex
  // Connections without a whole request head (idle, or still sending it), oldest first; the
  // connection cap closes the first of them. Guarded by reg_mutex.
  std::list<std::weak_ptr<Connection>> idle;
  std::atomic<size_t> open_count{0};
  std::atomic<size_t> pending_count{0};

  WorkerPool pool;  // destroyed first: its tasks post to the contexts above

  Impl() {
    for (int i = 0; i < IO_THREADS; ++i) {
      ctxs.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*ctxs.back()));
    }
  }
  ~Impl() {
    if (temp_root) {
      std::error_code ec;
      fs::remove_all(upload_root, ec);
    }
  }

  const fs::path& uploads() {
    std::call_once(upload_once, [this] {
      fs::path dir = app->upload_dir();
      if (dir.empty()) {
        dir = fs::temp_directory_path() / ("tessary-uploads-" + base::hex_encode(base::random_bytes(6)));
        temp_root = true;
      }
      prepare_upload_root(dir);
      upload_root = dir;
    });
    return upload_root;
  }

  // Empties the upload directory left by an earlier run and makes it private.
  static void prepare_upload_root(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }

  void accept() {
    asio::io_context& peer = *ctxs[next_ctx++ % ctxs.size()];
    acceptor->async_accept(peer, [this, &peer](beast::error_code ec, tcp::socket sock) {
      if (stopping) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or similar: try again shortly rather than spin.
        auto t = std::make_shared<asio::steady_timer>(*ctxs[0], 50ms);
        t->async_wait([this, t](beast::error_code) {
          if (!stopping) accept();
        });
        return;
      }
      admit_connection(peer, std::move(sock));
      accept();
    });
  }

  void admit_connection(asio::io_context& peer, tcp::socket sock) {
    if (open_count >= limits.max_connections) {
      std::shared_ptr<Connection> oldest;
      {
        std::lock_guard lock(reg_mutex);
        while (!idle.empty() && !oldest) {
          oldest = idle.front().lock();
          idle.front().reset();
          if (oldest) oldest->in_idle_list = false;
          idle.pop_front();
        }
      }
      if (!oldest) return;  // nothing idle or half-sent to give way: the new connection is closed
      asio::post(oldest->context(), [oldest] { oldest->close_idle(); });
    }
    auto conn = std::make_shared<Connection>(*this, peer, std::move(sock));
    {
      std::lock_guard lock(reg_mutex);
      all[conn.get()] = conn;
    }
    ++open_count;
    asio::post(peer, [conn] { conn->start(); });
  }

  void closed(Connection* c) {
    {
      std::lock_guard lock(reg_mutex);
      all.erase(c);
    }
    if (--open_count == 0 && stopping) asio::post(*ctxs[0], [this] { finish_stop(); });
  }

  void set_idle(const std::shared_ptr<Connection>& c, bool on) {
    std::lock_guard lock(reg_mutex);
    if (on && !c->in_idle_list) {
      c->idle_pos = idle.insert(idle.end(), c);
      c->in_idle_list = true;
    } else if (!on && c->in_idle_list) {
      idle.erase(c->idle_pos);
      c->in_idle_list = false;
    }
  }

  void begin_stop(std::chrono::milliseconds grace) {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(reg_mutex);
      for (auto& [p, w] : all) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
    }
    for (auto& c : conns) asio::post(c->context(), [c] { c->shutdown(); });
    if (open_count == 0) return finish_stop();
    grace_timer = std::make_unique<asio::steady_timer>(*ctxs[0], grace);
    grace_timer->async_wait([this](beast::error_code e) {
      if (!e) finish_stop();
    });
  }

  void finish_stop() {
    for (auto& g : guards) g.reset();
    for (auto& c : ctxs) c->stop();
  }
};

// ---- Connection ----

void Connection::start() {
  beast::error_code ec;
  auto remote = sock_.remote_endpoint(ec);
  if (!ec) remote_addr_ = remote.address().to_string();
  auto local = sock_.local_endpoint(ec);
  if (!ec) local_port_ = local.port();
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  if (s_.stopping) return close();
  go_idle();
}

void Connection::set_deadline(std::chrono::steady_clock::duration d) {
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_deadline();
  });
}

void Connection::on_deadline() {
  // A wait that expired just as a new deadline was set arrives here without an error.
  if (timer_.expiry() > std::chrono::steady_clock::now()) return;
  if (phase_ == Phase::Waiting && deferred_) {
    // The deferred answer's time is up: its on_timeout() answer is delivered like any other.
    auto st = deferred_;
    st->time_out();
    return;
  }
  close();
}

void Connection::go_idle() {
  phase_ = Phase::Idle;
  if (stopping_) return close();
  if (buf_.size() > 0) return read_head();  // a pipelined request is already here
  buf_.shrink_to_fit();
  s_.set_idle(shared_from_this(), true);
  set_deadline(s_.limits.idle_timeout);
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->phase_ != Phase::Idle) return;
    if (ec) return self->close();
    self->read_head();  // stays on the idle list until its head is whole
  });
}

void Connection::close_idle() {
  // A connection still sending its head gives way as an idle one does: a client that sends a
  // byte and stops must not hold a place at the cap for the whole head deadline.
  if (phase_ == Phase::Idle || phase_ == Phase::Head) close();
}

void Connection::shutdown() {
  stopping_ = true;
  switch (phase_) {
    case Phase::Idle:
    case Phase::Head:
    case Phase::Body:
    case Phase::Waiting:
    case Phase::Lingering:
      close();
      break;
    default:
      break;  // the answer in flight finishes, then the connection closes
  }
}

void Connection::read_head() {
  phase_ = Phase::Head;
  s_.set_idle(shared_from_this(), true);  // kept in its place when already listed
  set_deadline(s_.limits.head_timeout);
  head_.emplace();
  head_->header_limit(HEAD_LIMIT);
  head_->body_limit(boost::none);  // the route's cap is applied once the head is admitted
  body_.reset();
  files_.reset();
  http::async_read_header(sock_, buf_, *head_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_head(ec);
  });
}

void Connection::on_head(beast::error_code ec) {
  if (closed_) return;
  s_.set_idle(shared_from_this(), false);  // a whole head (or an error): no longer evictable
  if (ec == http::error::header_limit) return send_error(431, "Request header fields too large");
  if (ec == http::error::body_limit) return send_error(413, "Request body too large");
  if (ec) {
    bool quiet = ec == http::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                 ec == asio::error::bad_descriptor;
    if (quiet || buf_.size() == 0) return close();
    return send_error(400, "Bad request");
  }
  auto& h = head_->get();
  size_t count = 0;
  for (auto it = h.begin(); it != h.end(); ++it) ++count;
  if (count > MAX_HEADERS) return send_error(431, "Request header fields too large");

  std::string_view target(h.target().data(), h.target().size());
  if (target.empty() || target.front() != '/') return send_error(400, "Bad request");
  req_ = std::make_unique<Request>();
  Request& r = *req_;
  auto method = h.method_string();
  r.method = std::string(method.data(), method.size());
  size_t q = target.find('?');
  r.path = base::percent_decode(target.substr(0, q));
  if (r.path.find('\0') != std::string::npos) return send_error(400, "Bad request");
  if (q != std::string_view::npos) r.query = base::form_decode(target.substr(q + 1));
  r.headers.reserve(count);
  for (auto it = h.begin(); it != h.end(); ++it) {
    auto name = it->name_string();
    auto value = it->value();
    r.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  r.remote_addr = remote_addr_;
  r.local_port = local_port_;
  keep_alive_ = h.keep_alive();
  http10_ = h.version() < 11;
  head_only_ = r.method == "HEAD";
  close_after_ = !keep_alive_;

  try {
    adm_ = s_.app->admit(r);
  } catch (const std::exception& ex) {
    log_line(std::string("admitting a request failed: ") + ex.what());
    return send_error(500, "Internal error");
  }
  auto length = head_->content_length();
  bool has_body = head_->chunked() || (length && *length > 0);
  if (adm_.answered) {
    if (has_body) close_after_ = true;
    Response answer = std::move(adm_.answer);
    adm_.answer = Response();
    return send(std::move(answer));
  }
  if (!has_body) return dispatch();
  if (length && *length > adm_.body_cap) return send_error(413, "Request body too large");
  // A client that waits for "100 Continue" gets it only now that the body is wanted.
  auto expect = h[http::field::expect];
  if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    base::socket_io::send_some(sock_.native_handle(), std::string_view(kContinue, sizeof kContinue - 1), {}, false);
  }
  if (adm_.body == BodyKind::Files) return read_files();
  read_body();
}

void Connection::read_body() {
  phase_ = Phase::Body;
  if (!body_) {
    body_.emplace(std::move(*head_));
    body_->body_limit(adm_.body_cap);
  }
  set_deadline(IO_TIMEOUT);
  http::async_read_some(sock_, buf_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec == http::error::body_limit) return self->send_error(413, "Request body too large");
    if (ec) return self->close();
    if (!self->body_->is_done()) return self->read_body();
    Request& r = *self->req_;
    r.body = self->body_->release().body();
    if (starts_with_ci(r.header("Content-Type"), "application/x-www-form-urlencoded")) {
      r.form = base::form_decode(r.body);
    }
    self->dispatch();
  });
}

void Connection::read_files() {
  phase_ = Phase::Body;
  if (!files_) {
    auto boundary = multipart_boundary(req_->header("Content-Type"));
    if (!boundary) return send_error(400, "A multipart body needs a boundary");
    try {
      uploads_ = std::make_shared<UploadArea>(s_.uploads());
    } catch (const std::exception& ex) {
      log_line(ex.what());
      return send_error(500, "Uploads cannot be stored");
    }
    MultipartParser::Callbacks cb;
    cb.part_begin = [this](const MultipartHead& head) {
      if (head.filename) {
        UploadedFile f{head.name, *head.filename, head.content_type, {}, 0};
        part_ = uploads_->new_file(f.path);
        part_size_ = 0;
        if (!part_) return false;
        req_->files.push_back(std::move(f));
      } else {
        req_->form.emplace_back(head.name, "");
      }
      return true;
    };
    cb.part_data = [this](const char* d, size_t n) {
      if (part_) {
        req_->files.back().size += n;
        try {
          part_->write_all_at(d, n, part_size_);
        } catch (const std::exception&) {
          return false;
        }
        part_size_ += n;
        return true;
      }
      form_text_ += n;
      if (form_text_ > MAX_FORM_TEXT) {
        form_too_large_ = true;
        return false;
      }
      req_->form.back().second.append(d, n);
      return true;
    };
    cb.part_end = [this] {
      part_.reset();
      return true;
    };
    multipart_ = std::make_unique<MultipartParser>(*boundary, std::move(cb));
    files_.emplace(std::move(*head_));
    files_->body_limit(adm_.body_cap);
    piece_.resize(READ_PIECE);
  }
  auto& body = files_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  set_deadline(IO_TIMEOUT);
  http::async_read_some(sock_, buf_, *files_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->closed_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return self->send_error(413, "Request body too large");
    if (ec) return self->close();
    size_t got = self->piece_.size() - self->files_->get().body().size;
    if (got > 0 && !self->multipart_->feed(self->piece_.data(), got)) {
      if (self->form_too_large_) return self->send_error(413, "Request body too large");
      return self->send_error(400, "The multipart body cannot be read: " + self->multipart_->error());
    }
    if (!self->files_->is_done()) return self->read_files();
    self->part_.reset();
    if (!self->multipart_->done()) return self->send_error(400, "The multipart body ended early");
    self->multipart_.reset();
    self->piece_ = std::string();
    self->dispatch();
  });
}

void Connection::dispatch() {
  phase_ = Phase::Handling;
  timer_.cancel();
  head_.reset();
  body_.reset();
  files_.reset();
  if (adm_.run_inline) return after_handler(run_handler());
  s_.pool.post([self = shared_from_this()] {
    Response res = self->run_handler();
    asio::post(self->ctx_, [self, res = std::move(res)]() mutable { self->after_handler(std::move(res)); });
  });
}

Response Connection::run_handler() {
  Response res;
  try {
    s_.app->handle(*req_, res);
  } catch (const std::exception& e) {
    log_line(std::string("a handler failed: ") + e.what());
    res = Response();
    res.json_error("Internal error", 500);
  }
  return res;
}

void Connection::after_handler(Response res) {
  uploads_.reset();  // uploaded files live as long as the handler
  if (closed_) {
    if (res.deferred()) res.deferred_state()->cancel();
    return;
  }
  if (res.deferred()) return wait_deferred(res.deferred_state());
  send(std::move(res));
}

void Connection::wait_deferred(std::shared_ptr<DeferredState> st) {
  phase_ = Phase::Waiting;
  deferred_ = st;
  ++s_.pending_count;
  uint64_t gen = ++wait_gen_;
  set_deadline(st->timeout());
  std::weak_ptr<Connection> weak = shared_from_this();
  asio::io_context* ctx = &ctx_;
  watch_client(gen);
  st->attach([weak, ctx](Response r) {
    auto c = weak.lock();
    if (!c) return false;
    asio::post(*ctx, [c, r = std::move(r)]() mutable { c->on_deferred_answer(std::move(r)); });
    return true;
  });
  if (s_.stopping) shutdown();
}

// While an answer is deferred, a read notices the client leaving (pipelined bytes are kept).
void Connection::watch_client(uint64_t gen) {
  if (buf_.size() >= WAITING_BUFFER) return;
  sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), gen](beast::error_code ec, size_t n) {
    if (self->phase_ != Phase::Waiting || self->wait_gen_ != gen) return;
    if (ec) return self->close();  // the client left: close() cancels the wait
    self->buf_.commit(n);
    self->watch_client(gen);
  });
}

void Connection::on_deferred_answer(Response res) {
  if (phase_ != Phase::Waiting) return;
  ++wait_gen_;  // the pending read's completion is now stale
  --s_.pending_count;
  deferred_.reset();
  beast::error_code ec;
  sock_.cancel(ec);
  send(std::move(res));
}

void Connection::drop_uploads() {
  part_.reset();
  multipart_.reset();
  uploads_.reset();
}

void Connection::send_error(int status, const std::string& message) {
  close_after_ = true;
  if (phase_ != Phase::Handling) drop_uploads();
  Response res;
  res.json_error(message, status);
  send(std::move(res));
}

void Connection::send(Response res) {
  if (closed_) return;
  if (stopping_ || s_.stopping) close_after_ = true;
  std::string head = status_line(res.status);
  for (const auto& [k, v] : res.headers) {
    if (iequals(k, "Content-Type") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") ||
        iequals(k, "Connection")) {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  std::string type = res.content_type.empty() ? "text/plain; charset=utf-8" : res.content_type;
  bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  out_.clear();
  body_out_.clear();
  body_kept_.reset();
  body_view_ = {};
  out_pos_ = 0;
  file_left_ = 0;

  if (!res.file_path.empty() && !no_body) {
    std::optional<base::File> file;
    uint64_t size = 0;
    try {
      // A directory opens on some systems but has no size of its own to send.
      if (base::file_stamp(res.file_path)) {
        file = base::File::open_read(res.file_path);
        size = file->size();
      }
    } catch (const std::exception&) {
      file.reset();
    }
    if (!file) {
      Response missing;
      missing.text("Not found", 404);
      return send(std::move(missing));
    }
    RangePlan plan = plan_range(req_ ? req_->header("Range") : "", size);
    if (plan.status != 200) head.replace(0, head.find("\r\n") + 2, status_line(plan.status));
    head += "Accept-Ranges: bytes\r\n";
    if (!plan.content_range.empty()) head += "Content-Range: " + plan.content_range + "\r\n";
    head += "Content-Type: " + (plan.status == 416 ? std::string("text/plain") : type) + "\r\n";
    head += "Content-Length: " + std::to_string(plan.length) + "\r\n";
    if (plan.length > 0 && !head_only_) {
      file_ = std::move(file);
      file_off_ = plan.offset;
      file_left_ = plan.length;
    }
  } else if (res.provider && !no_body) {
    head += "Content-Type: " + type + "\r\n";
    if (http10_) {
      close_after_ = true;
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after_) head += "Connection: close\r\n";
    head += "\r\n";
    return stream(std::move(res), std::move(head));
  } else if (!no_body) {
    if (res.kept) body_kept_ = res.kept_gzip ? res.kept->gzipped() : res.kept->text();
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + std::to_string(body_kept_ ? body_kept_->size() : res.body.size()) + "\r\n";
  }
  if (close_after_) {
    head += "Connection: close\r\n";
  } else if (http10_) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  out_ = std::move(head);
  if (head_only_ || no_body || !res.file_path.empty()) {
    body_kept_.reset();
  } else if (body_kept_) {
    body_view_ = *body_kept_;
  } else {
    body_out_ = std::move(res.body);
    body_view_ = body_out_;
  }
  phase_ = Phase::Writing;
  set_deadline(IO_TIMEOUT);
  write_more();
}

void Connection::write_more() {
  namespace sio = base::socket_io;
  const sio::Socket fd = sock_.native_handle();
  for (;;) {
    std::ptrdiff_t n;
    size_t total = out_.size() + body_view_.size();
    if (out_pos_ < total) {
      std::string_view head, body;
      if (out_pos_ < out_.size()) {
        head = std::string_view(out_).substr(out_pos_);
        body = body_view_;
      } else {
        body = body_view_.substr(out_pos_ - out_.size());
      }
      n = sio::send_some(fd, head, body, file_left_ > 0);
      if (n > 0) {
        out_pos_ += static_cast<size_t>(n);
        continue;
      }
    } else if (file_left_ > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(file_left_, 1 << 30));
      n = sio::send_file_some(fd, *file_, file_off_, chunk);
      if (n > 0) {
        file_off_ += static_cast<uint64_t>(n);
        file_left_ -= static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return close();  // the file shrank
    } else {
      return finish_write();
    }
    if (n == sio::WOULD_BLOCK) {
      set_deadline(IO_TIMEOUT);
      sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        if (self->closed_ || self->phase_ != Phase::Writing) return;
        if (ec) return self->close();
        self->write_more();
      });
      return;
    }
    return close();
  }
}

void Connection::finish_write() {
  file_.reset();
  out_ = std::string();
  body_out_ = std::string();
  body_kept_.reset();
  body_view_ = {};
  out_pos_ = 0;
  req_.reset();
  if (close_after_) return linger();
  go_idle();
}

// A streamed answer: the provider runs on a worker and writes with blocking sends while the
// connection does nothing else.
void Connection::stream(Response res, std::string head) {
  phase_ = Phase::Streaming;
  timer_.cancel();
  bool chunked = !http10_;
  bool head_only = head_only_;
  s_.pool.post([self = shared_from_this(), res = std::move(res), head = std::move(head), chunked, head_only] {
    namespace sio = base::socket_io;
    const sio::Socket fd = self->sock_.native_handle();
    auto blocking_send = [fd](const char* d, size_t n) { return sio::send_all(fd, std::string_view(d, n), IO_TIMEOUT); };
    bool ok = blocking_send(head.data(), head.size());
    if (ok && !head_only) {
      bool failed = false;
      Sink sink;
      sink.write = [&](const char* d, size_t n) {
        if (failed) return false;
        if (n == 0) return true;
        if (chunked) {
          char size_line[32];
          int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          failed = !blocking_send(size_line, static_cast<size_t>(len)) || !blocking_send(d, n) ||
                   !blocking_send("\r\n", 2);
        } else {
          failed = !blocking_send(d, n);
        }
        return !failed;
      };
      sink.is_writable = [&] { return !failed && !sio::has_failed(fd); };
      try {
        while (!failed && res.provider(sink)) {
        }
      } catch (const std::exception& e) {
        log_line(std::string("a streamed answer failed: ") + e.what());
        failed = true;
      }
      ok = !failed && (!chunked || blocking_send("0\r\n\r\n", 5));
    }
    asio::post(self->ctx_, [self, ok] {
      if (self->closed_) return;
      if (!ok) return self->close();
      self->finish_write();
    });
  });
}

// After an answer that ends the connection: stop sending, and read (and drop) what the client
// still sends for a moment, so that it sees the answer instead of a reset.
void Connection::linger() {
  if (closed_) return;
  if (phase_ != Phase::Lingering) {
    phase_ = Phase::Lingering;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    set_deadline(LINGER_TIMEOUT);
    buf_.consume(buf_.size());
  }
  if (lingered_ > LINGER_BYTES) return close();
  sock_.async_read_some(buf_.prepare(READ_PIECE), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->lingered_ += n;
    self->linger();
  });
}

void Connection::close() {
  if (closed_) return;
  bool handling = phase_ == Phase::Handling || phase_ == Phase::Streaming;
  closed_ = true;
  phase_ = Phase::Closed;
  timer_.cancel();
  s_.set_idle(shared_from_this(), false);
  if (deferred_) {
    --s_.pending_count;
    auto st = std::move(deferred_);
    deferred_.reset();
    st->cancel();
  }
  file_.reset();
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  // Uploads are removed once the handler is done with them (after_handler), never under it.
  if (!handling) drop_uploads();
  s_.closed(this);
}

// ---- HttpServer ----

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  base::ignore_broken_pipes();
  impl_->plain = std::make_unique<PlainApp>(std::move(handler));
  impl_->app = impl_->plain.get();
}

HttpServer::HttpServer(HttpApp& app) : impl_(std::make_unique<Impl>()) {
  base::ignore_broken_pipes();
  impl_->app = &app;
}

HttpServer::~HttpServer() {
  stop(0ms);
  if (impl_->background.joinable()) impl_->background.join();
}

bool HttpServer::bind(const std::string& host, int port, std::string* error) {
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(*impl_->ctxs[0]);
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) acceptor->open(ep.protocol(), ec);
  // SO_REUSEADDR only: with SO_REUSEPORT a second copy would silently share the port.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "cannot listen on " + host + ":" + std::to_string(port) + " (" + ec.message() + ")";
    return false;
  }
  impl_->port = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  // This copy owns the port now: an upload directory left by a crash is emptied.
  if (!impl_->app->upload_dir().empty()) impl_->uploads();
  return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::set_limits(const ServerLimits& limits) {
  impl_->limits = limits;
  impl_->pool.set_idle_exit(limits.worker_idle_exit);
}

void HttpServer::run() {
  Impl& s = *impl_;
  if (!s.acceptor || s.stopping) return;
  s.running = true;
  asio::post(*s.ctxs[0], [&s] { s.accept(); });
  std::vector<std::thread> others;
  for (size_t i = 1; i < s.ctxs.size(); ++i) others.emplace_back([&s, i] { s.ctxs[i]->run(); });
  s.ctxs[0]->run();
  for (auto& t : others) t.join();
  s.running = false;
}

bool HttpServer::start_background(const std::string& host, int port, std::string* error) {
  if (!bind(host, port, error)) return false;
  impl_->background = std::thread([this] { run(); });
  return true;
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  asio::post(*s.ctxs[0], [&s, grace] { s.begin_stop(grace); });
  // Never run: nothing would process the post above.
  if (!s.running && !s.background.joinable()) s.finish_stop();
}

size_t HttpServer::connection_count() const { return impl_->open_count; }
size_t HttpServer::pending_deferred_count() const { return impl_->pending_count; }
size_t HttpServer::worker_count() const { return impl_->pool.size(); }

}  // namespace web
