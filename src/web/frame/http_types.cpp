// Request, Response, Session and Router: everything of the server that needs no socket.
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "web/frame/http_deferred.h"
#include "web/frame/http_server.h"

namespace web {

namespace {
// Compares through std::tolower after casting to unsigned char, since tolower is undefined for
// negative values; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Scans from the back, so a repeated name yields its last value; ci selects case-insensitive
// matching. The result points into pairs, or is nullptr when nothing matches.
const std::string* find_last(const Pairs& pairs, std::string_view name, bool ci) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (ci ? iequals(it->first, name) : it->first == name) return &it->second;
  }
  return nullptr;
}

// Only the empty piece that a leading slash produces is dropped, so "/a/b" and "a/b" both give
// ["a", "b"].
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> parts = base::split(path, '/');
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  return parts;
}
}  // namespace

// ---- Session ----

Json Session::get(const std::string& key) const {
  // Values are stored as JSON text and reparsed on each get; a missing key gives a null Json.
  auto it = values_.find(key);
  if (it == values_.end()) return Json();
  return base::parse_json_tolerant(it->second);
}

void Session::set(const std::string& key, const Json& value) {
  values_[key] = value.dump();
  changed_ = true;
}
void Session::erase(const std::string& key) {
  // changed_ is raised only when a key was actually removed, and clear raises it only when there
  // was something to drop; set always raises it.
  if (values_.erase(key) > 0) changed_ = true;
}
void Session::clear() {
  if (!values_.empty()) changed_ = true;
  values_.clear();
}

std::string Session::dump() const {
  Json obj = Json::object();
  for (const auto& [k, v] : values_) obj[k] = base::parse_json_tolerant(v);
  return obj.dump();
}

void Session::load(std::string_view json_text) {
  values_.clear();
  // Loading replaces everything and counts as unchanged; text that is not a JSON object leaves the
  // session empty.
  changed_ = false;
  Json obj = base::parse_json_tolerant(json_text);
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) values_[it.key()] = it.value().dump();
}

// ---- Request ----

std::string Request::header(std::string_view name) const {
  const std::string* v = find_last(headers, name, true);
  return v ? *v : "";
}

std::string Request::query_param(std::string_view name, const std::string& fallback) const {
  // Unlike header, query names match exactly and the first pair wins: the pairs (a,1),(a,2) give
  // "1". form_value below behaves the same way.
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return fallback;
}

bool Request::has_query(std::string_view name) const {
  for (const auto& kv : query) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? "" : it->second;
}

std::string Request::form_value(std::string_view name, const std::string& fallback) const {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return fallback;
}

Json Request::json() const {
  if (parsed_json) return *parsed_json;
  return base::parse_json_tolerant(body);
}

// Nonzero numbers are true. A string is true only when, trimmed and lower-cased, it is "1",
// "true", "yes" or "on", so " Yes " is true and "0" is false. Null, arrays and objects are false.
bool json_truth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = base::lower(base::trim(v.get<std::string>()));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  }
  return false;
}

// ---- Response ----

void Response::set_header(const std::string& name, const std::string& value) {
  // Dropping every case-insensitive match first leaves a single header of this name, whatever case
  // earlier copies used; add_header appends duplicates instead.
  remove_header(name);
  headers.emplace_back(name, value);
}

void Response::add_header(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
}

std::string Response::header(std::string_view name) const {
  const std::string* v = find_last(headers, name, true);
  return v ? *v : "";
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void Response::redirect(const std::string& location, int code) {
  status = code;
  set_header("Location", location);
  body.clear();
  content_type = "text/plain; charset=utf-8";
}

void Response::html(std::string text_, int code) {
  status = code;
  body = std::move(text_);
  content_type = "text/html; charset=utf-8";
}

void Response::text(std::string text_, int code, const std::string& type) {
  status = code;
  body = std::move(text_);
  content_type = type;
}

void Response::json(const Json& value, int code) {
  status = code;
  body = value.dump();
  content_type = "application/json";
}

void Response::json_error(const std::string& message, int code) {
  json(Json{{"ok", false}, {"error", message}}, code);
}

void Response::send_kept(std::shared_ptr<const KeptBody> text, const std::string& type, int code) {
  status = code;
  content_type = type;
  body.clear();
  kept = std::move(text);
  kept_gzip = false;
}

void Response::set_file(const std::filesystem::path& path, const std::string& type) {
  file_path = path;
  content_type = type.empty() ? mime_type_for(path.filename().string()) : type;
}

std::shared_ptr<DeferredAnswer> Response::defer(std::chrono::milliseconds timeout,
                                                std::function<Response()> on_timeout) {
  // Each call replaces any earlier deferred state. The object kept here is the one returned, so
  // on_answer has an effect only after defer.
  deferred_ = std::make_shared<DeferredState>(timeout, std::move(on_timeout));
  return deferred_;
}

void Response::on_answer(std::function<void(Response&)> rules) {
  if (deferred_) deferred_->set_rules(std::move(rules));
}

// ---- DeferredState ----

DeferredState::DeferredState(std::chrono::milliseconds timeout, std::function<Response()> on_timeout)
    : timeout_(timeout), on_timeout_(std::move(on_timeout)) {}

void DeferredState::set_rules(std::function<void(Response&)> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

// Only the first of complete, cancel and time_out takes effect. If the server has not attached
// yet, the response is parked in early_ and true is returned. Otherwise the rules and the delivery
// run after the lock is released, so they can call back into this object without blocking on
// mutex_. A completed answer never runs its cancel callback.
bool DeferredState::complete(Response res) {
  std::function<bool(Response)> deliver;
  std::function<void(Response&)> rules;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    cancel_fn_ = nullptr;
    rules = rules_;
    if (!deliver_) {
      early_ = std::move(res);  // the rules are applied when the server attaches
      return true;
    }
    deliver = std::move(deliver_);
    deliver_ = nullptr;
  }
  if (rules) rules(res);
  return deliver(std::move(res));
}

void DeferredState::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Once cancelled, whether by cancel or time_out, fn runs at once and outside the lock.
    // Otherwise fn is stored only while the answer is pending, so one registered after completion
    // is dropped.
    if (!cancelled_) {
      if (!done_) cancel_fn_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

bool DeferredState::finished() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// attach and complete may come in either order. A parked response is given the rules and delivered
// at once; otherwise deliver is stored for complete or time_out to use, unless the answer has
// already ended.
void DeferredState::attach(std::function<bool(Response)> deliver) {
  std::optional<Response> early;
  std::function<void(Response&)> rules;
  {
    std::lock_guard lock(mutex_);
    if (!early_) {
      if (!done_) deliver_ = std::move(deliver);
      return;
    }
    early = std::move(early_);
    early_.reset();
    rules = rules_;
  }
  if (rules) rules(*early);
  deliver(std::move(*early));
}

void DeferredState::cancel() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    // deliver_ is dropped even when the answer has already finished; the cancel callback runs only
    // if this call is the one that ends the answer.
    deliver_ = nullptr;
    if (done_) return;
    done_ = cancelled_ = true;
    fn = std::move(cancel_fn_);
    cancel_fn_ = nullptr;
  }
  if (fn) fn();
}

void DeferredState::time_out() {
  std::function<bool(Response)> deliver;
  std::function<void(Response&)> rules;
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    // A timeout counts as both done and cancelled, so a later complete returns false and a later
    // on_cancel runs at once. The cancel callback runs only after the fallback response has been
    // delivered.
    if (done_) return;
    done_ = cancelled_ = true;
    deliver = std::move(deliver_);
    deliver_ = nullptr;
    rules = rules_;
    fn = std::move(cancel_fn_);
    cancel_fn_ = nullptr;
  }
  Response res;
  // If on_timeout_ throws a std::exception, or none was given, the response is a 504 JSON error.
  if (on_timeout_) {
    try {
      res = on_timeout_();
    } catch (const std::exception&) {
      res = Response();
      res.json_error("The answer took too long", 504);
    }
  } else {
    res.json_error("The answer took too long", 504);
  }
  if (rules) rules(res);
  if (deliver) deliver(std::move(res));
  if (fn) fn();
}

std::string mime_type_for(const std::string& filename) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".mp4", "video/mp4"}, {".m4a", "audio/mp4"}, {".vtt", "text/vtt; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".pdf", "application/pdf"},
      {".zip", "application/zip"}, {".dmg", "application/x-apple-diskimage"},
      {".exe", "application/vnd.microsoft.portable-executable"}};
  // Matches the lower-cased last extension, so "A.PNG" gives "image/png" and "x.tar.gz" looks up
  // ".gz"; an unknown or missing extension gives "application/octet-stream".
  std::string ext = base::lower(std::filesystem::path(filename).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_servable_media_type(std::string_view content_type) {
  std::string type = base::lower(base::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/pdf") return true;
  // After trimming, "Video/MP4; codecs=x" is checked as "video/mp4" and passes, as does
  // "image/png", while "image/svg+xml", a bare "image/" and "text/html" do not; PDF is the only
  // other type let through.
  for (const char* kind : {"video/", "audio/", "image/"}) {
    if (type.rfind(kind, 0) != 0) continue;
    std::string sub = type.substr(std::string_view(kind).size());
    // A subtype of letters, digits and ".-+" with nothing XML about it ("svg+xml", "xml").
    if (sub.empty() || sub.find("svg") != std::string::npos || sub.find("xml") != std::string::npos) return false;
    for (char c : sub) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

void mark_foreign_bytes(Response& res, const std::string& filename, bool attachment) {
  std::string name;
  // Every byte outside [A-Za-z0-9._-] becomes '_', including '/', '"' and non-ASCII bytes, so
  // "../a b.pdf" becomes ".._a_b.pdf" and no quote or slash reaches the header.
  for (char c : filename) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    name += ok ? c : '_';
  }
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "file";
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
  res.set_header("Content-Disposition", std::string(attachment ? "attachment" : "inline") + "; filename=\"" + name + "\"");
}

// ---- Router ----

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  // Without a required table, each route gets this default row: Public access, a JSON body and 64
  // << 20 = 67,108,864 as its last field. With rows_required_, the table row replaces it whole,
  // and a route missing from the table throws at registration.
  RouteRow row{method, pattern, Access::Public, BodyKind::Json, 64ull << 20};
  if (rows_required_) {
    const RouteRow* found = find_route_row(method, pattern);
    if (!found) {
      throw std::logic_error("The route " + method + " " + pattern +
                             " has no row in the route table (src/web/frame/route_table.cpp)");
    }
    row = *found;
  }
  // Routes keep insertion order and find returns the first match, so an earlier pattern shadows a
  // later one for the same method.
  routes_.push_back(Route{method, path_segments(pattern), std::move(handler), std::move(row), {}});
}

void Router::set_quick(const std::string& method, const std::string& pattern, QuickHandler quick) {
  auto segments = path_segments(pattern);
  for (auto& r : routes_) {
    if (r.method == method && r.segments == segments) {
      r.quick = std::move(quick);
      return;
    }
  }
  throw std::logic_error("No route " + method + " " + pattern + " to give a fast path");
}

void Router::add(RouteRow row, Handler handler) {
  std::string method = row.method;
  auto segments = path_segments(row.pattern);
  routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler), std::move(row), {}});
}

bool Router::match_route(const Route& r, const std::vector<std::string>& parts,
                         std::map<std::string, std::string>& params) {
  // Captures reach params only on success, so a failed attempt leaves the caller's map untouched.
  std::map<std::string, std::string> found;
  size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const std::string& seg = r.segments[i];
    bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    // A "{name:path}" segment takes all remaining parts joined by '/' and ends the match even if
    // more pattern segments follow. For example, "/files/{rest:path}" on "/files/a/b" gives rest =
    // "a/b", while "/files" fails because nothing is left.
    if (is_param && seg.size() > 7 && seg.compare(seg.size() - 6, 6, ":path}") == 0) {
      if (i >= parts.size()) return false;
      std::vector<std::string> rest(parts.begin() + static_cast<long>(i), parts.end());
      std::string value = base::join(rest, "/");
      if (value.empty()) return false;
      found[seg.substr(1, seg.size() - 7)] = value;
      params = std::move(found);
      return true;
    }
    if (i >= parts.size()) return false;
    // A single-part parameter must be nonempty; literal segments compare exactly, case included.
    if (is_param) {
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = parts[i];
    } else if (seg != parts[i]) {
      return false;
    }
  }
  if (i != parts.size()) return false;
  params = std::move(found);
  return true;
}

const Router::Route* Router::find(const std::string& method, const std::string& path,
                                  std::map<std::string, std::string>& params) const {
  // HEAD requests are served by GET routes; the const reference extends the temporary's lifetime
  // to the end of the function.
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  auto parts = path_segments(path);
  for (const auto& r : routes_) {
    if (r.method != m) continue;
    if (match_route(r, parts, params)) return &r;
  }
  return nullptr;
}

const Handler* Router::match(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& params) const {
  const Route* r = find(method, path, params);
  return r ? &r->handler : nullptr;
}

// Routes of any method count, so a path served only by POST is still known.
bool Router::path_known(const std::string& path) const {
  auto parts = path_segments(path);
  std::map<std::string, std::string> ignored;
  for (const auto& r : routes_) {
    if (match_route(r, parts, ignored)) return true;
  }
  return false;
}

bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
  Router r;
  r.add("GET", pattern, [](Request&, Response&) {});
  return r.match("GET", path, params) != nullptr;
}

RangePlan plan_range(std::string_view header, uint64_t size) {
  RangePlan plan;
  plan.length = size;
  std::string h = base::trim(header);
  if (h.empty()) return plan;
  auto unsatisfiable = [&] {
    RangePlan p;
    p.status = 416;
    p.length = 0;
    p.content_range = "bytes */" + std::to_string(size);
    return p;
  };
  if (h.rfind("bytes=", 0) != 0) return plan;  // unknown unit: ignore the header
  std::string spec = base::trim(h.substr(6));
  if (spec.find(',') != std::string::npos) return unsatisfiable();
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return unsatisfiable();
  std::string a = base::trim(spec.substr(0, dash)), b = base::trim(spec.substr(dash + 1));
  auto all_digits = [](const std::string& s) {
    // At most 19 digits keeps std::stoull from overflowing, since nineteen nines are below 2^64.
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  uint64_t start, end;
  if (a.empty()) {
    if (!all_digits(b)) return unsatisfiable();
    uint64_t suffix = std::stoull(b);
    if (suffix == 0 || size == 0) return unsatisfiable();
    // For size 1000, "bytes=-100" gives 900–999 and a suffix of 5000 covers everything from 0; an
    // empty body satisfies no suffix.
    start = suffix >= size ? 0 : size - suffix;
    end = size - 1;
  } else {
    if (!all_digits(a) || (!b.empty() && !all_digits(b))) return unsatisfiable();
    start = std::stoull(a);
    // For size 1000, "bytes=500-" gives 500–999 with length 500 and "bytes 500-999/1000";
    // "bytes=0-5000" is clamped to 0–999, and "bytes=1000-" starts past the end and is refused.
    end = b.empty() ? size - 1 : std::stoull(b);
    if (start >= size || end < start) return unsatisfiable();
    if (end >= size) end = size - 1;
  }
  plan.status = 206;
  plan.offset = start;
  plan.length = end - start + 1;
  plan.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
  return plan;
}

}  // namespace web
