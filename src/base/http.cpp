/*
 * Runs HTTP exchanges through libcurl and follows redirects itself instead of leaving them to
 * curl. http_request loops over perform_once, one easy handle per hop, and after each response
 * decides whether to follow Location, what method and headers the next hop keeps and whether plain
 * http is allowed. Within a hop, on_header and on_write share a Transfer: headers are gathered for
 * the latest response, and body bytes go either into the response body or, in fixed-size chunks,
 * to the request's on_data. The one-time curl init, the CA bundle path and CookieJar's share are
 * the state shared between requests.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/platform.h"
#include "base/text.h"

namespace base {

namespace {
// Shared by every entry point that needs curl_global_init, so the init runs only once per process.
std::once_flag g_init_once;
// Guards g_ca_bundle, which set_ca_bundle writes and each exchange reads.
std::mutex g_ca_mutex;
std::string g_ca_bundle;

// Compares ignoring ASCII case only; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Lowercases the host first. Any host starting with "127." counts as loopback, as do localhost and
// ::1 with or without brackets.
bool is_loopback_host(std::string host) {
  host = lower(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.rfind("127.", 0) == 0;
}

// Splits "scheme://authority/rest" into its parts; false when there is no "://".
bool split_url(const std::string& url, std::string& scheme, std::string& authority,
               std::string& rest) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = lower(url.substr(0, sep));
  size_t start = sep + 3;
  // The authority ends at the first '/', '?' or '#', so a query right after the host lands in
  // `rest` with its '?'.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  authority = url.substr(start, end - start);
  rest = url.substr(end);
  return true;
}

// Drops user info up to the last '@', then the port. A bracketed IPv6 host keeps its brackets, and
// an unclosed bracket returns the rest unchanged.
std::string host_of_authority(const std::string& authority) {
  std::string a = authority;
  size_t at = a.rfind('@');
  if (at != std::string::npos) a = a.substr(at + 1);
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    return close == std::string::npos ? a : a.substr(0, close + 1);
  }
  size_t colon = a.find(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-exchange state that the header and write callbacks share through curl's user pointer.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  bool following;
  long current_status = 0;
  std::string pending;  // gathered data for chunked delivery
  bool aborted = false;
  bool announced = false;  // on_headers was called

  // Body bytes go to on_data only for a status below 400 and only when the response is not a
  // redirect this call will follow. Error and redirect bodies stay in response->body.
  bool deliver_to_sink() const {
    if (!request->on_data) return false;
    if (current_status >= 400) return false;
    if (following && is_redirect(current_status) && !response->header("Location").empty()) return false;
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 1xx or a redirect hop): start its headers afresh.
    t->response->headers.clear();
    size_t sp = line.find(' ');
    // The status is the number after the first space, or 0 when the line has no space.
    t->current_status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
  } else if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Header names keep their case and values are trimmed; repeated names are all kept in order.
      t->response->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!t->deliver_to_sink()) {
    t->response->body.append(data, len);
    return len;
  }
  const HttpRequest& r = *t->request;
  // on_headers runs once, just before the first delivered bytes, with the final response's status
  // and headers.
  if (!t->announced) {
    t->announced = true;
    if (r.on_headers) r.on_headers(t->current_status, t->response->headers);
  }
  // With chunk_size 0, each piece is passed on as curl hands it over.
  if (r.chunk_size == 0) {
    if (!r.on_data(data, len)) {
      t->aborted = true;
      // Returning a count other than len makes curl stop with an error, which perform_once reports
      // as an abort.
      return 0;
    }
    return len;
  }
  t->pending.append(data, len);
  // With chunk_size 4 and 10 bytes arriving, on_data gets two 4-byte chunks and 2 bytes wait in
  // pending.
  while (t->pending.size() >= r.chunk_size) {
    if (!r.on_data(t->pending.data(), r.chunk_size)) {
      t->aborted = true;
      return 0;
    }
    t->pending.erase(0, r.chunk_size);
  }
  return len;
}

struct ReadState {
  const HttpRequest* request;
  size_t offset = 0;
};

// Fills curl's upload buffer from body_reader when there is one, otherwise from the request body
// past the bytes already sent, returning 0 once the body is used up.
size_t on_read(char* buf, size_t size, size_t n, void* userp) {
  auto* s = static_cast<ReadState*>(userp);
  size_t cap = size * n;
  if (s->request->body_reader) return s->request->body_reader(buf, cap);
  const std::string& body = s->request->body;
  size_t k = std::min(cap, body.size() - s->offset);
  std::memcpy(buf, body.data() + s->offset, k);
  s->offset += k;
  return k;
}

// Removes every header with this name, in any case.
void remove_header(Headers& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
}

std::string scheme_of(const std::string& url) {
  std::string scheme, authority, rest;
  return split_url(url, scheme, authority, rest) ? scheme : "";
}

bool loopback_url(const std::string& url) {
  std::string scheme, authority, rest;
  return split_url(url, scheme, authority, rest) && is_loopback_host(host_of_authority(authority));
}

// One exchange, no redirect handling. `req` carries the logical address; `http_ok` says whether
// it may be plain http (see the top of http.h).
HttpResponse perform_once(const HttpRequest& req, bool following, bool http_ok) {
  // curl needs its one-time global init before any handle is made.
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse resp;
  // The response keeps the address as given, not the one cloud_url may produce.
  resp.url = req.url;
  std::string scheme = scheme_of(req.url);
  if (scheme != "https" && !(scheme == "http" && http_ok)) {
    throw NetworkError("Refused to contact " + url_for_log(req.url) + ": only https addresses are allowed", false);
  }
  std::string target = cloud_url(req.url);
  // The rewrite to the local stand-in is the one https address that may travel as http.
  const char* protocols = target != req.url ? "http,https" : scheme == "http" ? "http" : "https";
  CURL* curl = curl_easy_init();
  if (!curl) throw NetworkError("Cannot create an HTTP handle", false);
  Transfer transfer{&req, &resp, following, 0, {}, false, false};
  ReadState read_state{&req};
  curl_slist* header_list = nullptr;
  for (const auto& [k, v] : req.headers) {
    // An empty value is sent as "Name;", which is how curl sends a header with no value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // An empty Expect header stops curl from waiting for a 100 Continue before it sends a body.
  header_list = curl_slist_append(header_list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to http_request, which applies its own rules at each hop.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  // curl aborts when less than 1 byte per second arrives over the whole period; 2500 ms rounds up
  // to 3 s.
  if (req.idle_timeout_ms > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (req.idle_timeout_ms + 999) / 1000));
  }
  {
    std::lock_guard lock(g_ca_mutex);
    if (!g_ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, g_ca_bundle.c_str());
  }
  // Attaching the share makes this handle read and store cookies in the jar. The empty COOKIEFILE
  // turns on the cookie engine without reading a file.
  if (req.cookies) {
    curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(req.cookies->handle()));
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  }

  const std::string& method = req.method;
  bool streamed = static_cast<bool>(req.body_reader);
  // HEAD fetches no body, and a streamed body is uploaded under the method named. GET and DELETE
  // without a body send nothing. Any other request sends the body as POST fields, renamed to its
  // method when that is not POST.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (streamed) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &read_state);
    if (req.body_size) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_size));
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "DELETE" && req.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the handle is freed. The header list has to outlive the perform
  // call.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    // `aborted` separates a refusal by on_data from a network failure; only a timeout sets the
    // error's second argument.
    if (transfer.aborted) throw NetworkError("Transfer of " + url_for_log(req.url) + " was aborted", false);
    bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    throw NetworkError(std::string(timed_out ? "Timed out: " : "Cannot reach ") + url_for_log(req.url) + " (" +
                           curl_easy_strerror(rc) + ")",
                       timed_out);
  }
  resp.status = status;
  // Delivers bytes left below one chunk once the transfer ends; pending fills only when chunk_size
  // is set.
  if (!transfer.pending.empty() && transfer.deliver_to_sink()) {
    if (!req.on_data(transfer.pending.data(), transfer.pending.size())) {
      throw NetworkError("Transfer of " + url_for_log(req.url) + " was aborted", false);
    }
  }
  return resp;
}

}  // namespace

// Impl's address is given to curl as the lock functions' user data, and the unique_ptr keeps that
// address fixed for the jar's life.
struct CookieJar::Impl {
  CURLSH* share = nullptr;
  std::mutex mutex;
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // curl calls these around each access to the shared cookies, so handles on different threads
  // take turns on one mutex.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC,
                    +[](CURL*, curl_lock_data, curl_lock_access, void* p) {
                      static_cast<Impl*>(p)->mutex.lock();
                    });
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* p) {
    static_cast<Impl*>(p)->mutex.unlock();
  });
}

CookieJar::~CookieJar() { curl_share_cleanup(impl_->share); }

void* CookieJar::handle() const { return impl_->share; }

// Reads the cookies by attaching a throwaway handle to the share and asking it for the cookie
// list; each line yields its name and value.
std::vector<std::pair<std::string, std::string>> CookieJar::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list);
  for (curl_slist* p = list; p; p = p->next) {
    // Netscape format: domain, flag, path, secure, expiry, name, value (tab separated).
    auto fields = split(p->data, '\t');
    if (fields.size() >= 7) out.emplace_back(fields[5], fields[6]);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

std::string HttpResponse::header(std::string_view name) const {
  // Searches from the end, so the last header with the name wins; with none, the result is empty.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->first, name)) return it->second;
  }
  return "";
}

// Hides the values of query parameters that look secret, judged after percent-decoding and
// lowercasing the name: pwd, code, sig, or any name containing token, secret, key, password,
// signature or auth. "?api_key=abc&x=1" logs as "?api_key=[removed]&x=1". A parameter without '='
// is kept whole, and everything from '#' on is dropped.
std::string url_for_log(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  size_t end = url.find('#', q);
  std::string query = url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
  std::vector<std::string> out;
  for (const auto& pair : split(query, '&')) {
    size_t eq = pair.find('=');
    std::string name = lower(percent_decode(pair.substr(0, eq)));
    bool secret = name == "pwd" || name == "code" || name == "sig";
    for (const char* word : {"token", "secret", "key", "password", "signature", "auth"}) {
      if (name.find(word) != std::string::npos) secret = true;
    }
    out.push_back(secret && eq != std::string::npos ? pair.substr(0, eq + 1) + "[removed]" : pair);
  }
  return url.substr(0, q + 1) + join(out, "&");
}

// The message carries at most the first 500 characters of the body; the whole body stays in body_.
HttpError::HttpError(long status, std::string body, std::string url)
    : std::runtime_error("HTTP " + std::to_string(status) + " from " + url_for_log(url) +
                         (body.empty() ? "" : ": " + body.substr(0, 500))),
      status_(status),
      body_(std::move(body)),
      url_(std::move(url)) {}

void http_global_init() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_ca_bundle(const std::string& path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_bundle = path;
}

std::string cloud_url(const std::string& url) {
  std::string env = env_or("TESSARY_CLOUD_URL");
  if (env.empty()) return url;
  std::string scheme, authority, rest;
  if (!split_url(url, scheme, authority, rest) || scheme != "https") return url;
  if (is_loopback_host(host_of_authority(authority))) return url;
  std::string base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  return base + "/" + authority + rest;
}

std::string url_origin(const std::string& url) {
  std::string scheme, authority, rest;
  if (!split_url(url, scheme, authority, rest)) return "";
  std::string host = lower(host_of_authority(authority));
  std::string a = authority;
  size_t at = a.rfind('@');
  if (at != std::string::npos) a = a.substr(at + 1);
  std::string port;
  size_t colon = a.rfind(':');
  if (colon != std::string::npos && a.find(']', colon) == std::string::npos) port = a.substr(colon + 1);
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

// Lets curl resolve `location` against `base`. If either fails to parse, `location` comes back
// unchanged.
std::string resolve_url(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out = location;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Follows at most max_redirects hops; when the limit is reached, the last redirect response itself
// is returned.
HttpResponse http_request(const HttpRequest& request) {
  // Plain http: a request that starts on this machine (or may use it), never one that began as https.
  const bool local_start = scheme_of(request.url) == "http";
  auto http_ok = [&](const std::string& url) {
    return local_start && (request.plain_http_allowed || loopback_url(url));
  };
  if (!request.follow_redirects) return perform_once(request, false, http_ok(request.url));
  HttpRequest current = request;
  // The origin is fixed from the first address. Once Authorization is removed, it stays removed
  // even if a later hop returns to that origin.
  const std::string origin = url_origin(request.url);
  for (int hop = 0;; ++hop) {
    HttpResponse resp = perform_once(current, true, http_ok(current.url));
    std::string location = resp.header("Location");
    if (!is_redirect(resp.status) || location.empty() || hop >= request.max_redirects) return resp;
    // A streamed body cannot be sent twice.
    bool keeps_body = resp.status == 307 || resp.status == 308;
    // With a streamed body, a 307 or 308 goes back to the caller as it is.
    if (keeps_body && current.body_reader) return resp;
    std::string next = resolve_url(current.url, location);
    // redirect_allowed sees the resolved absolute address before anything is sent there.
    if (request.redirect_allowed && !request.redirect_allowed(next)) {
      throw NetworkError("Refused to follow a redirect to " + url_for_log(next), false);
    }
    current.url = next;
    // A 303, or a 301 or 302 after a POST, turns into a GET without a body. A 307 or 308 keeps
    // both method and body.
    if (!keeps_body && current.method != "GET" && current.method != "HEAD" &&
        (resp.status == 303 || current.method == "POST")) {
      current.method = "GET";
      current.body.clear();
      remove_header(current.headers, "Content-Type");
      remove_header(current.headers, "Content-Length");
    }
    // Credentials go only to the server they were meant for.
    if (url_origin(current.url) != origin) remove_header(current.headers, "Authorization");
  }
}

// Any status of 400 or above becomes an HttpError carrying the body and the address.
HttpResponse http_request_ok(const HttpRequest& request) {
  HttpResponse resp = http_request(request);
  if (resp.status >= 400) throw HttpError(resp.status, resp.body, resp.url);
  return resp;
}

HttpResponse http_get(const std::string& url, const Headers& headers) {
  HttpRequest r;
  r.url = url;
  r.headers = headers;
  return http_request(r);
}

HttpResponse http_post_form(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const Headers& headers) {
  // The fields are form-encoded, and the Content-Type header is added after the caller's headers.
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = form_encode(fields);
  return http_request(r);
}

HttpResponse http_post_json(const std::string& url, const std::string& json_text,
                            const Headers& headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json_text;
  return http_request(r);
}

}  // namespace base
