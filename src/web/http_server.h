// The HTTP server behind our own Request/Response/Router, so that only http_server.cpp sees
// cpp-httplib. Handlers are plain functions of (Request&, Response&).
//
// The server binds with SO_REUSEADDR only (a second copy fails to bind instead of silently
// sharing the port), serves from a pool of 64 threads, validates byte ranges itself, and streams
// multipart uploads to disk instead of buffering them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The session: a small JSON object carried in a signed cookie.
class Session {
 public:
  Json get(const std::string& key) const;  // null when absent
  void set(const std::string& key, const Json& value);
  void erase(const std::string& key);
  void clear();
  bool empty() const { return values_.empty(); }
  bool contains(const std::string& key) const { return values_.count(key) > 0; }
  // The whole object as JSON text, and back (anything but an object gives an empty session).
  std::string dump() const;
  void load(std::string_view json_text);

 private:
  std::map<std::string, std::string> values_;  // key -> JSON text of the value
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
  Session session;

  std::string header(std::string_view name) const;  // last value, case-insensitive; "" if none
  std::string query_param(std::string_view name, const std::string& fallback = "") const;
  bool has_query(std::string_view name) const;
  std::string param(const std::string& name) const;  // path parameter, "" if none
  std::string form_value(std::string_view name, const std::string& fallback = "") const;
  // The body parsed as JSON; null when it is empty or not JSON.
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

struct Response;

// An answer given later, from any thread (long polls, commands waiting for a helper).
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Answers the request, from any thread, once. Returns false when the client has gone, the
  // server is stopping, or it was already answered.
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
  // Serves the file with single byte ranges (206, or 416 for a start past the end or several
  // ranges). `type` empty: guessed from the extension.
  void set_file(const std::filesystem::path& path, const std::string& type = "");

  // The handler returns without answering; the answer comes through complete(). When `timeout`
  // passes first, the server answers on_timeout().
  std::shared_ptr<DeferredAnswer> defer(std::chrono::milliseconds timeout, std::function<Response()> on_timeout);
  // Interim, until the event-loop server: the deferred answer the serving thread awaits.
  std::shared_ptr<DeferredAnswer> deferred;
};

// Interim, until the event-loop server: waits for `res`'s deferred answer (or its time-out) and
// returns it; `res` itself when it has none.
Response await_deferred(const Response& res);
// Interim: ends every deferred wait at once (the server is stopping).
void stop_awaiting();

using Handler = std::function<void(Request&, Response&)>;

// Routes by method and pattern. "{name}" matches one non-empty path segment, "{name:path}" the
// rest of the path, slashes included. The route added first wins.
class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void patch(const std::string& pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void del(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }

  // The handler for the request, with its path parameters stored into `params`; null when no
  // route matches. HEAD requests use GET routes.
  const Handler* match(const std::string& method, const std::string& path,
                       std::map<std::string, std::string>& params) const;
  // True when some route of another method matches the path.
  bool path_known(const std::string& path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match_route(const Route& r, const std::vector<std::string>& parts,
                          std::map<std::string, std::string>& params);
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

class HttpServer {
 public:
  // Every request is answered by `handler`.
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port). On failure returns false with the reason in `error`.
  bool bind(const std::string& host, int port, std::string* error = nullptr);
  int port() const;
  // Serves until stop(). Blocks.
  void run();
  // Binds and serves on a background thread; returns false when binding fails.
  bool start_background(const std::string& host, int port, std::string* error = nullptr);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A guessed Content-Type for a file name.
std::string mime_type_for(const std::string& filename);

}  // namespace web
