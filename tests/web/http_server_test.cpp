#include "web/frame/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/http.h"
#include "base/platform.h"
#include "raw_tcp.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A plain TCP client, for what an HTTP client library will not do (slow heads, idle
// connections, bodies that are never sent).
class RawClient {
 public:
  explicit RawClient(int port) : tcp_(testing_support::RawTcp::connect_to(port)) {}
  void close() { tcp_.close(); }
  bool connected() const { return tcp_.connected(); }
  bool send(std::string_view data) { return tcp_.send(data); }
  // Reads until `done(text)` holds, the peer closes, or `timeout` passes.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                         bool* closed = nullptr) {
    return tcp_.read_until(done, timeout, closed);
  }
  // One whole answer with a Content-Length body.
  std::string read_answer(std::chrono::milliseconds timeout = 5000ms) {
    return read_until(
        [](const std::string& t) {
          size_t end = t.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          size_t cl = t.find("Content-Length: ");
          size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(t.substr(cl + 16));
          return t.size() >= end + 4 + len;
        },
        timeout);
  }
  // True when the server closes the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    bool closed = false;
    read_until([](const std::string&) { return false; }, timeout, &closed);
    return closed;
  }

 private:
  testing_support::RawTcp tcp_;
};

int status_of(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// An application for the server alone: admission and handling given by each test.
class TestApp : public web::HttpApp {
 public:
  std::function<web::Admission(web::Request&)> on_admit;
  std::function<void(web::Request&, web::Response&)> on_handle = [](web::Request&, web::Response& res) {
    res.text("ok");
  };
  fs::path uploads;

  web::Admission admit(web::Request& req) override {
    if (on_admit) return on_admit(req);
    web::Admission a;
    a.body = web::BodyKind::Json;
    a.body_cap = 1 << 20;
    return a;
  }
  void handle(web::Request& req, web::Response& res) override { on_handle(req, res); }
  fs::path upload_dir() const override { return uploads; }
};

struct Served {
  TestApp app;
  std::unique_ptr<web::HttpServer> server;
  void start(web::ServerLimits limits = {}) {
    server = std::make_unique<web::HttpServer>(app);
    server->set_limits(limits);
    ASSERT_TRUE(server->start_background("127.0.0.1", 0));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  int port() const { return server->port(); }
};

// File parts of a multipart body land in a private directory under the application's upload
// directory, whatever name the browser claims, and are gone once the handler has answered; a
// directory left from an earlier run is emptied at start.
TEST(HttpServer, MultipartFilesAreStreamedToAPrivateDirectoryAndRemoved) {
  testing_support::TempDir root;
  Served s;
  s.app.uploads = root / "uploads";
  root.write("uploads/left-by-a-crash/part", "old");
  s.app.on_admit = [](web::Request&) {
    web::Admission a;
    a.body = web::BodyKind::Files;
    a.body_cap = 10 << 20;
    return a;
  };
  fs::path seen_path;
  std::string seen_content, seen_name, seen_field;
  bool file_private = false;
  unsigned dir_mode = 0;
  s.app.on_handle = [&](web::Request& req, web::Response& res) {
    ASSERT_EQ(req.files.size(), 1u);
    seen_path = req.files[0].path;
    seen_name = req.files[0].filename;
    seen_content = testing_support::slurp(seen_path);
    seen_field = req.form_value("title");
    file_private = base::is_owner_only(seen_path);
    dir_mode = testing_support::file_mode(seen_path.parent_path());
    res.text("done");
  };
  s.start();
  EXPECT_FALSE(fs::exists(root / "uploads/left-by-a-crash"));
  std::string payload(300000, 'v');
  payload += "\r\n--XY\r\n-";  // nearly a delimiter
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nWeekly sync\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../etc/evil.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n" +
      payload + "\r\n--XyZ--\r\n";
  base::HttpRequest r;
  r.method = "POST";
  r.url = s.url("/api/import/upload");
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  r.body = body;
  auto resp = base::http_request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(seen_field, "Weekly sync");
  EXPECT_EQ(seen_name, "../../etc/evil.mp4");  // reported as sent, never used as a path
  EXPECT_EQ(seen_content, payload);
  EXPECT_EQ(seen_path.parent_path().parent_path(), root / "uploads");
  EXPECT_TRUE(file_private || !testing_support::owner_only_is_kept());
  // Windows keeps a directory's inherited access list (its mode bits are not an access list).
  if (base::this_platform() != base::Platform::Windows) {
    EXPECT_EQ(dir_mode, 0700u);
  }
  EXPECT_FALSE(fs::exists(seen_path));

  // A body cut short is refused and leaves nothing behind.
  r.body = body.substr(0, 1000);
  EXPECT_EQ(base::http_request(r).status, 400);
  EXPECT_TRUE(fs::is_empty(root / "uploads"));
}

TEST(HttpServer, SecondServerCannotShareAPort) {
  web::HttpServer first([](web::Request&, web::Response& res) { res.text("one"); });
  ASSERT_TRUE(first.start_background("127.0.0.1", 0));
  web::HttpServer second([](web::Request&, web::Response& res) { res.text("two"); });
  std::string error;
  EXPECT_FALSE(second.bind("127.0.0.1", first.port(), &error));
  EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos);
  first.stop();
}

// Clients that send a head one line at a time are closed at the head deadline; meanwhile every
// other request is answered.
TEST(HttpServer, SlowHeadsAreClosedAtTheDeadlineWhileOthersAreServed) {
  Served s;
  web::ServerLimits limits;
  limits.head_timeout = 400ms;
  s.start(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->send("X-Slow: yes\r\n");
    EXPECT_EQ(base::http_get(s.url("/")).status, 200);
    std::this_thread::sleep_for(100ms);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closed_within(3000ms));
}

// A thousand idle connections cost no request its answer; at the connection cap the oldest idle
// connection gives way to a new one.
TEST(HttpServer, IdleConnectionsDoNotStopRequestsAndTheOldestGivesWayAtTheCap) {
  Served s;
  web::ServerLimits limits;
  limits.max_connections = 1100;
  s.start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(base::http_get(s.url("/")).status, 200);
  for (int i = 0; i < 200 && s.server->connection_count() < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(s.server->connection_count(), 1000u);

  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
  RawClient newest(s.port());
  ASSERT_TRUE(newest.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(newest.read_answer()), 200);
  EXPECT_TRUE(idle.front()->closed_within(3000ms));  // the oldest idle one
  EXPECT_FALSE(idle.back()->closed_within(100ms));
}

// Given a burst of 40 slow requests: the pool grows to serve them at once, then shrinks back to
// its minimum once idle, and a later request still finds a worker.
TEST(HttpServer, TheWorkerPoolShrinksBackAfterABurst) {
  Served s;
  s.app.on_handle = [](web::Request&, web::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.text("ok");
  };
  web::ServerLimits limits;
  limits.worker_idle_exit = 200ms;
  s.start(limits);
  std::vector<std::thread> burst;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i) burst.emplace_back([&] { ok += base::http_get(s.url("/")).status == 200; });
  for (auto& t : burst) t.join();
  EXPECT_EQ(ok, 40);
  EXPECT_GE(s.server->worker_count(), 20u);
  size_t workers = s.server->worker_count();
  for (int i = 0; i < 500 && workers > 8; ++i) {
    std::this_thread::sleep_for(10ms);
    workers = s.server->worker_count();
  }
  EXPECT_EQ(workers, 8u);
  EXPECT_EQ(base::http_get(s.url("/")).status, 200);
}

// Given the cap filled with connections that each sent one byte of a head: a new connection is
// still answered, and the oldest half-sent one gives way.
TEST(HttpServer, AtTheCapTheOldestConnectionWithoutAWholeHeadGivesWay) {
  Served s;
  web::ServerLimits limits;
  limits.max_connections = 50;
  s.start(limits);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(stalled.back()->send("G"));
  }
  for (int i = 0; i < 200 && s.server->connection_count() < 50; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->connection_count(), 50u);
  std::this_thread::sleep_for(50ms);  // every stalled connection is reading its head
  RawClient newest(s.port());
  ASSERT_TRUE(newest.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(newest.read_answer()), 200);
  EXPECT_TRUE(stalled.front()->closed_within(3000ms));
  EXPECT_FALSE(stalled.back()->closed_within(100ms));
}

// A body longer than the route's cap is answered 413 as soon as that is known: from its length
// before any of it is sent, or when a chunked body passes the cap.
TEST(HttpServer, BodiesOverTheCapAre413WithoutReadingThemWhole) {
  Served s;
  std::atomic<int> handled{0};
  s.app.on_admit = [](web::Request&) {
    web::Admission a;
    a.body = web::BodyKind::Json;
    a.body_cap = 1000;
    return a;
  };
  s.app.on_handle = [&](web::Request&, web::Response& res) {
    ++handled;
    res.text("ok");
  };
  s.start();
  RawClient announced(s.port());
  announced.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(status_of(announced.read_answer()), 413);

  RawClient chunked(s.port());
  chunked.send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) chunked.send("200\r\n" + std::string(512, 'a') + "\r\n");
  EXPECT_EQ(status_of(chunked.read_answer()), 413);
  EXPECT_EQ(handled, 0);

  // At the cap it goes through.
  base::HttpRequest r;
  r.method = "POST";
  r.url = s.url("/x");
  r.body = std::string(1000, 'a');
  EXPECT_EQ(base::http_request(r).status, 200);
}

TEST(HttpServer, HeadsOverTheLimitsAre431) {
  Served s;
  s.start();
  RawClient big(s.port());
  big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n");
  EXPECT_EQ(status_of(big.read_answer()), 431);
  RawClient many(s.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) head += "X-" + std::to_string(i) + ": 1\r\n";
  many.send(head + "\r\n");
  EXPECT_EQ(status_of(many.read_answer()), 431);
}

// A deferred answer holds no thread: it is completed from another thread, gets the frame's
// rules, and the connection serves the next request.
TEST(HttpServer, DeferredAnswerCompletedFromAnotherThread) {
  Served s;
  std::shared_ptr<web::DeferredAnswer> pending;
  std::promise<void> deferred;
  s.app.on_handle = [&](web::Request& req, web::Response& res) {
    if (req.path != "/wait") return res.text("plain");
    pending = res.defer(10s, [] {
      web::Response r;
      r.text("too late", 504);
      return r;
    });
    res.on_answer([](web::Response& r) { r.set_header("X-Rules", "applied"); });
    deferred.set_value();
  };
  s.start();
  RawClient client(s.port());
  client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  deferred.get_future().wait();
  for (int i = 0; i < 200 && s.server->pending_deferred_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.server->pending_deferred_count(), 1u);
  bool completed = false;
  std::thread([&] {
    web::Response r;
    r.json(Json{{"ok", true}});
    completed = pending->complete(std::move(r));
  }).join();
  EXPECT_TRUE(completed);
  std::string answer = client.read_answer();
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_NE(answer.find("X-Rules: applied"), std::string::npos);
  EXPECT_NE(answer.find("{\"ok\":true}"), std::string::npos);
  EXPECT_TRUE(pending->finished());
  EXPECT_FALSE(pending->complete(web::Response()));  // once only
  client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_answer().find("plain"), std::string::npos);
  EXPECT_EQ(s.server->pending_deferred_count(), 0u);
}

// A client that leaves cancels its wait; a wait that outlives its timeout is answered by
// on_timeout(); a server that stops cancels what is still pending and returns.
TEST(HttpServer, DeferredAnswersAreCancelledByALeavingClientTheTimeoutAndStop) {
  Served s;
  std::mutex m;
  std::map<std::string, std::shared_ptr<web::DeferredAnswer>> waits;
  std::map<std::string, std::shared_ptr<std::promise<void>>> cancelled;
  for (const char* p : {"/leave", "/timeout", "/stop"}) cancelled[p] = std::make_shared<std::promise<void>>();
  s.app.on_handle = [&](web::Request& req, web::Response& res) {
    auto ms = req.path == "/timeout" ? 200ms : 60000ms;
    auto d = res.defer(ms, [] {
      web::Response r;
      r.json(Json{{"ok", false}, {"timeout", true}}, 200);
      return r;
    });
    auto done = cancelled.at(req.path);
    d->on_cancel([done] { done->set_value(); });
    std::lock_guard lock(m);
    waits[req.path] = d;
  };
  s.start();

  auto leaving = std::make_unique<RawClient>(s.port());
  leaving->send("GET /leave HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && s.server->pending_deferred_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  leaving->close();
  EXPECT_EQ(cancelled["/leave"]->get_future().wait_for(3s), std::future_status::ready);
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(waits["/leave"]->complete(web::Response()));
  }

  RawClient timing_out(s.port());
  timing_out.send("GET /timeout HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(timing_out.read_answer().find("\"timeout\":true"), std::string::npos);
  EXPECT_EQ(cancelled["/timeout"]->get_future().wait_for(3s), std::future_status::ready);

  RawClient at_stop(s.port());
  at_stop.send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && s.server->pending_deferred_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  s.server->stop();
  EXPECT_EQ(cancelled["/stop"]->get_future().wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(at_stop.closed_within(3000ms));
}

// File answers go out with sendfile, honouring a single byte range as plan_range decides.
TEST(HttpServer, FileAnswersHonourSingleRanges) {
  testing_support::TempDir dir;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  fs::path file = dir.write("data.bin", content);
  Served s;
  s.app.on_handle = [&](web::Request& req, web::Response& res) {
    if (req.path == "/stream") {
      auto left = std::make_shared<int>(3);
      res.provider = [left](web::Sink& sink) { return (*left)-- > 0 && sink.write("piece;", 6); };
      return;
    }
    res.set_file(file);
  };
  s.start();
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, content, ""},
      {"bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/1000"},
      {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
      {"bytes=500-5000", 206, content.substr(500), "bytes 500-999/1000"},  // clamped
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-6", 416, "", "bytes */1000"},
      {"items=0-5", 200, content, ""},  // unknown unit: the whole file
  };
  for (const auto& c : cases) {
    base::HttpRequest r;
    r.url = s.url("/data.bin");
    if (!c.range.empty()) r.headers = {{"Range", c.range}};
    auto resp = base::http_request(r);
    EXPECT_EQ(resp.status, c.status) << c.range;
    EXPECT_EQ(resp.body, c.body) << c.range;
    EXPECT_EQ(resp.header("Content-Range"), c.content_range) << c.range;
  }
  // Streamed answers of unknown length arrive chunked.
  auto streamed = base::http_get(s.url("/stream"));
  EXPECT_EQ(streamed.body, "piece;piece;piece;");
}

// The real executable ends on SIGTERM while a request waits on a worker for Google's consent
// (which could take 15 minutes), with an idle connection and half a request head open.
TEST(HttpServerProcess, SigtermEndsTheServerWhileARequestWaits) {
  testing_support::TempDir project, bin;
  testing_support::write_script(bin.path(), "xdg-open", "exit 0\n");
  project.write("oauth_credentials.json",
                R"({"installed": {"client_id": "cid", "client_secret": "secret",
                    "auth_uri": "https://accounts.google.com/o/oauth2/auth",
                    "token_uri": "https://oauth2.googleapis.com/token"}})");
  int port = testing_support::free_port();
  testing_support::TessaryProcess app(project.path(), port,
                                      {{"PATH", testing_support::path_with(bin.path())},
                                       {"ZOOM_APP_MODE", "local"},
                                       {"TRUST_PROXY_AUTH", "1"},
                                       {"GATEWAY_SECRET", "gw-secret"}});
  ASSERT_TRUE(app.wait_ready()) << app.output();
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::thread waiting([&] {
    base::HttpRequest r;
    r.method = "POST";
    r.url = origin + "/api/google/authorise";
    r.headers = {{"Content-Type", "application/json"}, {"Origin", origin},
                 {"x-lm-gateway", "gw-secret"}, {"x-lm-user-email", "ann@example.com"}};
    r.body = "{}";
    try {
      base::http_request(r);
    } catch (const std::exception&) {
      // The server went away under the request, as it should.
    }
  });
  for (int i = 0; i < 500 && app.output().find("Please visit this URL") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(app.output().find("Please visit this URL"), std::string::npos) << app.output();
  RawClient idle(port), half(port);
  half.send("GET / HTTP/1.1\r\n");
  double started = base::clock::monotonic();
  EXPECT_EQ(app.stop(), 0);
  EXPECT_LT(base::clock::monotonic() - started, 20.0);  // not the consent's 15 minutes
  waiting.join();
}

}  // namespace
