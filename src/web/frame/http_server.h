// The HTTP server behind our own Request/Response/Router, so that only http_server.cpp sees
// the HTTP library (Boost.Beast over Boost.Asio). Handlers are plain functions of
// (Request&, Response&).
//
// Connections live on a small event loop (two I/O threads); a handler runs on a worker pool sized
// for blocking calls, or on the I/O thread when its route is marked inline. No slow client holds
// a thread: a request head must arrive within 10 s, an idle keep-alive connection is closed
// after 60 s, at most 10,000 connections stay open (the oldest one that is idle or has not sent a
// whole request head is closed for a new one), and a head over 32 KiB is answered 431. The
// application sees every request head before its body (HttpApp::admit), so bodies are read only
// for routes that take them, up to their cap.
// A handler may answer later (Response::defer) without holding any thread. Files are sent with
// sendfile and single byte ranges. The server binds with SO_REUSEADDR only, so a second copy
// fails to bind instead of silently sharing the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "web/frame/compression.h"
#include "web/frame/route_table.h"

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;
struct Response;

// The session: a small JSON object carried in a signed cookie.
class Session {
 public:
  Json get(const std::string& key) const;  // null when absent
  void set(const std::string& key, const Json& value);
  void erase(const std::string& key);
  void clear();
  bool empty() const { return values_.empty(); }
  // Whether set, erase or clear ran since the session was made or loaded.
  bool changed() const { return changed_; }
  bool contains(const std::string& key) const { return values_.count(key) > 0; }
  // The whole object as JSON text, and back (anything but an object gives an empty session).
  std::string dump() const;
  void load(std::string_view json_text);

 private:
  std::map<std::string, std::string> values_;  // key -> JSON text of the value
  bool changed_ = false;
};

// A part of a multipart/form-data body that carried a file, streamed to `path`.
struct UploadedFile {
  std::string field;
  std::string filename;  // as the browser sent it: never use it as a path as it stands
  std::string content_type;
  std::filesystem::path path;
  uint64_t size = 0;
};

struct Request {
  std::string method;
  std::string path;  // percent-decoded
  Pairs headers;
  Pairs query;
  std::map<std::string, std::string> path_params;
  std::string body;                         // non-multipart bodies
  Pairs form;                               // urlencoded body fields or multipart text fields
  std::vector<UploadedFile> files;          // multipart file parts
  std::string remote_addr;
  int local_port = 0;  // the port the request came in on (0 without a socket)
  Session session;
  // Set by the application frame: the route's row, and whether the head was already admitted
  // (session read, access checked) before the body was read.
  const RouteRow* row = nullptr;
  const std::function<void(Request&, Response&)>* handler = nullptr;  // the route's
  bool admitted = false;
  bool had_session = false;  // a valid session cookie came with the request
  double session_issued = 0;  // when that cookie was signed (0 without one)
  // A JSON body the frame already parsed and checked; json() returns it.
  std::shared_ptr<const Json> parsed_json;

  std::string header(std::string_view name) const;  // last value, case-insensitive; "" if none
  std::string query_param(std::string_view name, const std::string& fallback = "") const;
  bool has_query(std::string_view name) const;
  std::string param(const std::string& name) const;  // path parameter, "" if none
  std::string form_value(std::string_view name, const std::string& fallback = "") const;
  // The body parsed as JSON: the frame's checked value on JSON routes; elsewhere the body parsed
  // here, null when it is empty, not JSON or nested deeper than base::JSON_MAX_DEPTH.
  Json json() const;
};

// The truth of a JSON body value: true, a non-zero number, or a text that is "1", "true", "yes"
// or "on" after trimming and lower-casing; anything else is false.
bool json_truth(const Json& value);

// A piece of a streamed answer goes through write(); is_writable() turns false when the client
// has gone away.
struct Sink {
  std::function<bool(const char*, size_t)> write;
  std::function<bool()> is_writable;
};

class DeferredState;

// The later answer of a deferred request (Response::defer).
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Answers the request, from any thread, once. The frame's response rules (session cookie,
  // Location prefix, no-store) are applied to it as to a direct answer. Returns false when the
  // client has gone, the server is stopping, or it was already answered.
  virtual bool complete(Response res) = 0;
  // `fn` runs once when the client goes away, the server stops, or the timeout fires before
  // complete(); at once when that already happened. Must not block.
  virtual void on_cancel(std::function<void()> fn) = 0;
  virtual bool finished() const = 0;
};

struct Response {
  int status = 200;
  Pairs headers;
  std::string body;
  std::string content_type;
  // Streamed answer of unknown length: called until it returns false.
  std::function<bool(Sink&)> provider;
  // A file answer, with byte ranges: see set_file.
  std::filesystem::path file_path;
  // A body made once and shared by many answers (a kept page, a static file), sent without a
  // copy instead of `body`: its text, or its gzip form when `kept_gzip` (the frame sets that,
  // and Content-Encoding, when the browser takes gzip).
  std::shared_ptr<const KeptBody> kept;
  bool kept_gzip = false;

  void set_header(const std::string& name, const std::string& value);  // replaces
  void add_header(const std::string& name, const std::string& value);
  std::string header(std::string_view name) const;
  void remove_header(std::string_view name);

  void redirect(const std::string& location, int status = 307);
  void html(std::string text, int status = 200);
  void text(std::string text, int status = 200, const std::string& type = "text/plain; charset=utf-8");
  void json(const Json& value, int status = 200);
  // {"ok": false, "error": message}
  void json_error(const std::string& message, int status);
  // Answers the kept body with `type` (see `kept`).
  void send_kept(std::shared_ptr<const KeptBody> body, const std::string& type, int status = 200);
  // Serves the file with single byte ranges (206, or 416 for a start past the end or several
  // ranges). `type` empty: guessed from the extension.
  void set_file(const std::filesystem::path& path, const std::string& type = "");

  // The handler returns without answering; the answer comes through complete(). When `timeout`
  // passes first, the server answers on_timeout() (and runs on_cancel). While it waits the
  // request holds no thread. Files uploaded with the request are removed when the handler
  // returns, as for a direct answer.
  std::shared_ptr<DeferredAnswer> defer(std::chrono::milliseconds timeout,
                                        std::function<Response()> on_timeout);
  bool deferred() const { return deferred_ != nullptr; }
  // For a deferred answer: `rules` is applied to the later answer before it is sent (the frame's
  // response rules). Replaces any earlier rules.
  void on_answer(std::function<void(Response&)> rules);
  const std::shared_ptr<DeferredState>& deferred_state() const { return deferred_; }

 private:
  std::shared_ptr<DeferredState> deferred_;
};

// An error whose message may be shown as it stands, with its HTTP status: handlers throw it and
// the frame answers {"ok": false, "error": public_message} with that status.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& public_message)
      : std::runtime_error(public_message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using Handler = std::function<void(Request&, Response&)>;
// A route's fast path: answers and returns true only when it can without blocking (a page kept
// in memory); returns false, having answered nothing, when the full handler must run.
using QuickHandler = std::function<bool(Request&, Response&)>;

// Routes by method and pattern. "{name}" matches one non-empty path segment, "{name:path}" the
// rest of the path, slashes included. The route added first wins.
//
// A router that requires rows (the application's) takes each route's row from the route table
// and throws std::logic_error for a route that has none; a plain router (the fake cloud, tests)
// takes any route.
class Router {
 public:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    RouteRow row;
    QuickHandler quick;  // may be empty
  };

  Router() = default;
  explicit Router(bool rows_required) : rows_required_(rows_required) {}

  void add(const std::string& method, const std::string& pattern, Handler handler);
  // Adds a route with its own row instead of the table's (routes that exist only in tests).
  void add(RouteRow row, Handler handler);
  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void patch(const std::string& pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void del(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }
  // Gives the route added earlier under `method` and `pattern` a fast path, tried on the I/O
  // thread before the handler is sent to the worker pool. Throws std::logic_error when there is
  // no such route.
  void set_quick(const std::string& method, const std::string& pattern, QuickHandler quick);

  // The route for the request, with its path parameters stored into `params`; null when no
  // route matches. HEAD requests use GET routes.
  const Route* find(const std::string& method, const std::string& path,
                    std::map<std::string, std::string>& params) const;
  const Handler* match(const std::string& method, const std::string& path,
                       std::map<std::string, std::string>& params) const;
  // True when some route of another method matches the path.
  bool path_known(const std::string& path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  static bool match_route(const Route& r, const std::vector<std::string>& parts,
                          std::map<std::string, std::string>& params);
  bool rows_required_ = false;
  std::vector<Route> routes_;
};

// Matches `path` against `pattern`; exposed for tests.
bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params);

// The full answer for a file request: status, headers and the byte span to send.
struct RangePlan {
  int status = 200;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string content_range;  // empty when none
};
// Plans the answer to `range_header` (may be empty) for a file of `size` bytes.
RangePlan plan_range(std::string_view range_header, uint64_t size);

// What the server decides from a request head, before any of the body is read.
struct Admission {
  bool answered = false;  // `answer` is sent at once; the body is not read
  Response answer;
  BodyKind body = BodyKind::None;  // Files: multipart parsed to disk; else the bytes in Request::body
  uint64_t body_cap = NONE_CAP;    // a longer body is answered 413 without reading it all
  bool run_inline = false;         // run the handler on the I/O thread (it must not block)
};

// The application behind a server.
class HttpApp {
 public:
  virtual ~HttpApp() = default;
  // Called on an I/O thread with the head only (no body yet); must not block.
  virtual Admission admit(Request& req) = 0;
  // Answers the request with its body (on a worker thread, or the I/O thread when admitted
  // inline). May throw: the server answers 500.
  virtual void handle(Request& req, Response& res) = 0;
  // Where file parts of multipart bodies are streamed (made 0700; emptied when the server
  // starts). Empty: under the system's temporary directory.
  virtual std::filesystem::path upload_dir() const { return {}; }
};

// The server's limits on clients (defaults as in the comment at the top of this file).
struct ServerLimits {
  std::chrono::milliseconds head_timeout{10000};  // a request head must arrive whole within this
  std::chrono::milliseconds idle_timeout{60000};  // an idle connection is closed after this
  size_t max_connections = 10000;                 // beyond, the oldest idle or head-less one is closed
  std::chrono::milliseconds worker_idle_exit{30000};  // a worker idle this long ends, down to the pool's minimum
};

class HttpServer {
 public:
  // Every request is answered by `handler`, its body (up to 64 MiB) read whole into
  // Request::body (the fake cloud, tests).
  explicit HttpServer(Handler handler);
  // Every request is admitted and answered by `app`, which must outlive the server.
  explicit HttpServer(HttpApp& app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port). On failure returns false with the reason in `error`.
  bool bind(const std::string& host, int port, std::string* error = nullptr);
  int port() const;
  // Call before run().
  void set_limits(const ServerLimits& limits);
  // Serves until stop(). Blocks. Returns once answers in flight are done or the grace period of
  // stop() has passed; a handler still running on a worker then is left to finish on its own.
  void run();
  // Binds and serves on a background thread; returns false when binding fails.
  bool start_background(const std::string& host, int port, std::string* error = nullptr);
  // Stops accepting, cancels pending deferred answers, closes idle connections and lets answers
  // in flight finish for up to `grace`. Returns at once; safe from any thread, and more than once.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // Open connections and pending deferred answers (for benchmarks and tests).
  size_t connection_count() const;
  size_t pending_deferred_count() const;
  // Worker threads started so far.
  size_t worker_count() const;


  struct Impl;  // the server's state, opaque outside http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// A guessed Content-Type for a file name.
std::string mime_type_for(const std::string& filename);

// Whether bytes this server did not make may be served with `content_type` from our own origin:
// video, audio, images other than SVG, and PDF. Anything that can carry script (HTML, SVG, XML,
// XHTML) or that a browser might sniff into it is not.
bool is_servable_media_type(std::string_view content_type);

// Marks `res` as foreign bytes: `X-Content-Type-Options: nosniff`, a Content-Security-Policy that
// sandboxes the answer and allows it nothing, and a Content-Disposition (inline, or attachment
// when `attachment`) naming `filename`, reduced to safe characters.
void mark_foreign_bytes(Response& res, const std::string& filename, bool attachment = false);

}  // namespace web
