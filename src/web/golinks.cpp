#include "web/golinks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "action_links.h"
#include "base/clock.h"
#include "base/text.h"
#include "config.h"
#include "google_auth.h"
#include "runtime_paths.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/live.h"

namespace web {

namespace {

constexpr size_t PIECE = 262144;        // streamed answers go out in pieces of this size
constexpr size_t PIECES_AHEAD = 4;      // most pieces read from Drive ahead of the client
constexpr long UPSTREAM_TIMEOUT_MS = 30000;
constexpr int MAX_REDIRECTS = 5;
constexpr const char* UNREADABLE =
    "That video can't be read: choose it in the picker, or share it with anyone who has the link.";

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

bool is_true(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

std::string first_value(const std::string& header) { return base::trim(header.substr(0, header.find(','))); }

// The host and port of an address ("host:port"), "" when it has none.
std::string host_part(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  return at == std::string::npos ? rest : rest.substr(at + 1);
}

Json not_connected() {
  return Json{{"ok", false},
              {"needs_helper", true},
              {"error", "The helper is not connected: open the facilitation view and bring the helper in."}};
}

// The answer to a helper's result: `ok` as the helper's, `said` the success text or the failure
// prefix with the helper's error.
std::function<Json(const Json&)> word_result(std::string success, std::string failure_prefix) {
  return [success, failure_prefix](const Json& result) {
    bool ok = is_true(result, "ok");
    std::string error = text_of(result, "error");
    return Json{{"ok", ok}, {"said", ok ? success : failure_prefix + (error.empty() ? "no reason given" : error)}};
  };
}

}  // namespace

std::vector<std::string> link_hosts(const Request& req) {
  const auto& c = config::settings();
  std::vector<std::string> hosts = c.ACTION_LINK_HOSTS;
  for (const char* name : {"x-forwarded-host", "host"}) {
    std::string v = first_value(req.header(name));
    if (!v.empty()) hosts.push_back(v);
  }
  std::string base_host = host_part(c.BASE_URL);
  if (!base_host.empty()) hosts.push_back(base_host);
  return hosts;
}

std::optional<Json> match_participant(const std::string& who, const Json& participants) {
  std::string name, email;
  std::string t = base::trim(who);
  size_t lt = t.find('<');
  if (lt != std::string::npos && t.size() >= lt + 3 && t.back() == '>' && t.find('>') == t.size() - 1) {
    name = base::trim(t.substr(0, lt));
    email = t.substr(lt + 1, t.size() - lt - 2);
  } else if (who.find('@') != std::string::npos) {
    email = who;
  } else {
    name = who;
  }
  std::vector<std::string> forms;
  if (std::string n = base::lower(base::trim(name)); !n.empty()) forms.push_back(n);
  if (!email.empty()) {
    std::string local = email.substr(0, email.find('@'));
    for (char& ch : local) {
      if (ch == '.') ch = ' ';
    }
    if (std::string l = base::lower(base::trim(local)); !l.empty()) forms.push_back(l);
  }
  std::vector<const Json*> candidates;
  if (participants.is_array()) {
    for (const auto& p : participants) {
      if (p.is_object() && !is_true(p, "me")) candidates.push_back(&p);
    }
  }
  using Test = bool (*)(const std::string&, const std::string&);
  const Test tests[] = {
      [](const std::string& n, const std::string& f) { return n == f; },
      [](const std::string& n, const std::string& f) { return n.rfind(f, 0) == 0; },
      [](const std::string& n, const std::string& f) { return n.find(f) != std::string::npos; },
  };
  for (Test test : tests) {
    for (const auto& form : forms) {
      const Json* found = nullptr;
      int count = 0;
      for (const Json* p : candidates) {
        if (test(base::lower(text_of(*p, "name")), form)) {
          found = p;
          ++count;
        }
      }
      if (count == 1) return *found;
    }
  }
  return std::nullopt;
}

GoPlan plan_go(HelperRelay& relay, const std::string& email, const std::string& href,
               const std::vector<std::string>& hosts, const std::string& deck_name, const std::string& base_path) {
  GoPlan plan;
  auto action = action_links::parse(href, hosts);
  if (!action) {
    plan.answer = std::make_shared<const Json>(Json{{"ok", false}, {"error", "That is not a meeting action link."}});
    return plan;
  }
  const std::string kind = text_of(*action, "action");
  auto code = relay.paired_code(email);
  auto view = code ? relay.view(*code) : std::nullopt;

  if (kind == "spotlight" || kind == "unspotlight" || kind == "chat") {
    if (!view || !view->connected) {
      plan.answer = std::make_shared<const Json>(not_connected());
      return plan;
    }
    Json state = relay.state(*code);
    if (!is_true(state, "inMeeting")) {
      plan.answer = std::make_shared<const Json>(Json{{"ok", false}, {"error", "The helper is not in the meeting yet."}});
      return plan;
    }
    if (kind == "chat") {
      plan.command = std::make_shared<const Json>(Json{{"action", "chat"}, {"args", {{"text", text_of(*action, "text")}}}});
      plan.word = word_result("Sent to everyone in the chat.", "The chat was not sent: ");
      return plan;
    }
    std::string who = text_of(*action, "who");
    if (kind == "unspotlight" && who.empty()) {
      plan.command = std::make_shared<const Json>(Json{{"action", "unspotlightAll"}, {"args", Json::object()}});
      plan.word = word_result("Every spotlight removed.", "Could not remove the spotlights: ");
      return plan;
    }
    auto person = match_participant(who, state.value("participants", Json::array()));
    if (!person) {
      plan.answer = std::make_shared<const Json>(Json{{"ok", false}, {"error", "Nobody matching \u201c" + who + "\u201d is in the meeting."}});
      return plan;
    }
    std::string name = text_of(*person, "name");
    Json user_id = person->value("userId", Json(nullptr));
    if (kind == "spotlight") {
      if (!is_true(*person, "video")) {
        plan.answer = std::make_shared<const Json>(Json{{"ok", false}, {"error", name + " has no video on; Zoom only spotlights a video that is on."}});
        return plan;
      }
      plan.command = std::make_shared<const Json>(Json{{"action", "spotlight"}, {"args", {{"userId", user_id}, {"name", name}, {"replace", true}}}});
      plan.word = word_result(name + " spotlighted for everyone.", "Could not spotlight " + name + ": ");
      return plan;
    }
    plan.command = std::make_shared<const Json>(Json{{"action", "unspotlight"}, {"args", {{"userId", user_id}, {"name", name}}}});
    plan.word = word_result("Spotlight removed from " + name + ".", "Could not remove the spotlight from " + name + ": ");
    return plan;
  }

  // Stage actions need no helper connection.
  std::string stage_code = relay.pair(email);
  double now = base::clock::now();
  auto now_ms = static_cast<int64_t>(now * 1000);
  std::string said;
  bool slide = false;
  relay.update_stage(stage_code, [&](Json& stage) {
    if (kind == "slide" && text_of(*action, "provider") == "google") {
      stage["provider"] = "google";
      stage["deck"] = text_of(*action, "deck");
      stage["slide"] = text_of(*action, "slide");
      stage.erase("frameId");
      stage.erase("n");
      std::string name = !deck_name.empty() ? deck_name : text_of(stage, "name");
      if (name.empty()) stage.erase("name");
      else stage["name"] = name;
      said = "The stage shows that slide.";
      slide = true;
    } else if (kind == "slide") {
      stage["provider"] = "lumaro";
      stage["deck"] = text_of(*action, "deck");
      stage["frameId"] = text_of(*action, "slide");
      stage.erase("slide");
      stage["n"] = 0;
      stage.erase("name");
      said = "The stage shows that slide.";
      slide = true;
    } else if (kind == "timer") {
      const Json& seconds = (*action)["seconds"];
      if (seconds.is_string()) {
        stage.erase("timer");
        said = "Timer stopped.";
      } else {
        stage["timer"] = Json{{"until", static_cast<int64_t>((now + seconds.get<double>()) * 1000)}};
        said = "Timer started on the stage.";
      }
    } else if (kind == "music") {
      std::string source = text_of(*action, "source");
      if (source == "stop") {
        stage.erase("music");
        said = "Music stopped.";
      } else {
        stage["music"] = Json{{"href", source}, {"startedAt", now_ms}};
        said = "Music playing on the stage.";
      }
    } else if (kind == "video") {
      std::string src = text_of(*action, "provider") == "google"
                            ? base_path + "/api/media/drive/" + base::percent_encode(text_of(*action, "file")) +
                                  "?code=" + stage_code
                            : text_of(*action, "url");
      stage["video"] = Json{{"src", src}, {"name", ""}, {"startedAt", now_ms}, {"paused", false}};
      said = "The video plays on the stage.";
    } else {
      return;
    }
    stage["at"] = now;
  });
  if (said.empty()) {
    plan.answer = std::make_shared<const Json>(Json{{"ok", false}, {"error", "That action is not supported here."}});
  } else {
    Json answer{{"ok", true}, {"said", said}};
    if (slide) answer["stage"] = true;
    plan.answer = std::make_shared<const Json>(answer);
  }
  return plan;
}

bool is_drive_file_id(const std::string& id) {
  if (id.size() < 10) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_google_url(const std::string& url) {
  if (base::lower(url.substr(0, 8)) != "https://") return false;
  std::string host = base::lower(host_part(url));
  host = host.substr(0, host.find(':'));
  for (const char* domain : {"google.com", "googleapis.com", "googleusercontent.com"}) {
    std::string d = domain;
    if (host == d || (host.size() > d.size() && host.compare(host.size() - d.size() - 1, std::string::npos, "." + d) == 0)) {
      return true;
    }
  }
  return false;
}

namespace {

// One upstream GET read on a thread of its own into a small queue of pieces that the client's
// answer drains. The reader waits while PIECES_AHEAD pieces are queued, so memory stays bounded
// whatever the file's size; cancel() (the client went away) ends the transfer.
class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  enum class Phase { waiting, streaming, done };

  void start(base::HttpRequest req) {
    auto self = shared_from_this();
    req.follow_redirects = false;
    req.timeout_ms = 0;  // a long video streams for as long as it is watched
    req.connect_timeout_ms = UPSTREAM_TIMEOUT_MS;
    req.idle_timeout_ms = UPSTREAM_TIMEOUT_MS;
    req.chunk_size = PIECE;
    req.on_headers = [self](long status, const base::Headers& headers) { self->headers_arrived(status, headers); };
    req.on_data = [self](const char* data, size_t len) { return self->piece(data, len); };
    std::thread([self, req] {
      try {
        base::HttpResponse r = base::http_request(req);
        std::lock_guard lock(self->mutex_);
        if (self->phase_ == Phase::waiting) {  // no body reached the stream: an error, a redirect or nothing
          self->status_ = r.status;
          self->headers_ = r.headers;
          self->phase_ = Phase::done;
        }
        self->ended_ = true;
      } catch (const std::exception&) {
        std::lock_guard lock(self->mutex_);
        if (self->phase_ == Phase::waiting) {
          self->status_ = 0;
          self->phase_ = Phase::done;
        }
        self->ended_ = self->failed_ = true;
      }
      self->cv_.notify_all();
    }).detach();
  }

  // Waits until the answer's head is known: streaming, or done without a body.
  Phase wait_head() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return phase_ != Phase::waiting; });
    return phase_;
  }
  long status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  base::Headers headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // The next piece for the client; false at the end (or after a failure midway).
  bool next(std::string& out) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !pieces_.empty() || ended_ || cancelled_; });
    if (pieces_.empty()) return false;
    out = std::move(pieces_.front());
    pieces_.pop_front();
    cv_.notify_all();
    return true;
  }

 private:
  void headers_arrived(long status, const base::Headers& headers) {
    std::lock_guard lock(mutex_);
    status_ = status;
    headers_ = headers;
    std::string type;
    for (const auto& [k, v] : headers) {
      if (base::lower(k) == "content-type") type = base::lower(v);
    }
    // A redirect's body, Google's sign-in page, or anything but media never reaches the client:
    // an SVG or XHTML file served from our origin would run its script as this app.
    bool refuse = status < 200 || status >= 300 || !is_servable_media_type(type);
    phase_ = refuse ? Phase::done : Phase::streaming;
    if (refuse) cancelled_ = failed_ = true;
    cv_.notify_all();
  }
  bool piece(const char* data, size_t len) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pieces_.size() < PIECES_AHEAD || cancelled_; });
    if (cancelled_) return false;
    pieces_.emplace_back(data, len);
    cv_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Phase phase_ = Phase::waiting;
  long status_ = 0;
  base::Headers headers_;
  std::deque<std::string> pieces_;
  bool ended_ = false, failed_ = false, cancelled_ = false;
};

// Ends the upstream transfer when the answer's stream is dropped, however that happens.
struct CancelOnDrop {
  explicit CancelOnDrop(std::shared_ptr<Upstream> up) : upstream(std::move(up)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { upstream->cancel(); }
  std::shared_ptr<Upstream> upstream;
};

std::string header_of(const base::Headers& headers, const std::string& name) {
  std::string value;
  for (const auto& [k, v] : headers) {
    if (base::lower(k) == base::lower(name)) value = v;
  }
  return value;
}

std::string public_download_url(const std::string& file_id) {
  return "https://drive.usercontent.google.com/download?" +
         base::form_encode({{"id", file_id}, {"export", "download"}, {"confirm", "t"}});
}

// The Bearer header of this install's Google grant, or absent. Only in user mode: there the
// grant belongs to the install's person; a shared server has no person's grant to lend.
std::optional<std::string> install_bearer() {
  if (!config::user_mode()) return std::nullopt;
  try {
    auto creds = google_auth::user_credentials(false);
    if (creds.token.empty()) return std::nullopt;
    return "Bearer " + creds.token;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Opens `url` and follows redirects that stay with Google; absent when the file cannot be
// streamed from this source (the caller decides between a fallback and the unreadable answer).
std::shared_ptr<Upstream> open_upstream(std::string url, base::Headers headers, long& status) {
  for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
    auto up = std::make_shared<Upstream>();
    base::HttpRequest req;
    req.url = url;
    req.headers = headers;
    up->start(req);
    Upstream::Phase phase = up->wait_head();
    status = up->status();
    if (phase == Upstream::Phase::streaming) return up;
    std::string location = header_of(up->headers(), "Location");
    if (status >= 300 && status < 400 && !location.empty()) {
      std::string next = base::resolve_url(url, location);
      if (!is_google_url(next)) return nullptr;  // never off to another host
      if (base::url_origin(next) != base::url_origin(url)) {  // the grant stays with its own server
        std::erase_if(headers, [](const auto& h) { return base::lower(h.first) == "authorization"; });
      }
      url = next;
      continue;
    }
    if (status >= 200 && status < 300 && !up->failed()) return up;  // an empty body
    return nullptr;
  }
  return nullptr;
}

void stream_drive_file(const std::string& file_id, const Request& req, Response& res) {
  base::Headers range;
  if (std::string r = req.header("Range"); !r.empty()) range.emplace_back("Range", r);
  std::shared_ptr<Upstream> up;
  long status = 0;
  if (auto bearer = install_bearer()) {
    base::Headers h = range;
    h.emplace_back("Authorization", *bearer);
    up = open_upstream("https://www.googleapis.com/drive/v3/files/" + file_id + "?alt=media&supportsAllDrives=true", h,
                       status);
    if (!up && status != 401 && status != 403 && status != 404) return res.json_error(UNREADABLE, 404);
  }
  if (!up) up = open_upstream(public_download_url(file_id), range, status);
  if (!up) return res.json_error(UNREADABLE, 404);

  res.status = static_cast<int>(up->status());
  base::Headers upstream_headers = up->headers();
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag"}) {
    std::string v = header_of(upstream_headers, name);
    if (v.empty()) continue;
    if (std::string(name) == "Content-Type") res.content_type = v;
    else res.set_header(name, v);
  }
  if (res.header("Accept-Ranges").empty()) res.set_header("Accept-Ranges", "bytes");
  mark_foreign_bytes(res, file_id);
  auto guard = std::make_shared<CancelOnDrop>(up);
  res.provider = [guard](Sink& sink) {
    std::string piece;
    if (!guard->upstream->next(piece)) return false;
    if (!sink.write(piece.data(), piece.size())) {
      guard->upstream->cancel();
      return false;
    }
    return true;
  };
}

}  // namespace

void add_golinks_routes(App& app, std::shared_ptr<live::Context> live) {
  Router& r = app.router();

  r.get("/static/action-links.js", [](Request&, Response& res) {
    res.set_file(runtime_paths::script_dir() / "static" / "action_links.js", "text/javascript");
    res.content_type = "text/javascript";
    res.set_header("Cache-Control", "no-cache");
  });

  r.get("/stage", [&app](Request& req, Response& res) {
    // A window of its own, shared into the meeting: no menu around it.
    res.html(app.templates().render("stage.html", Json{{"request", {{"path", req.path}}}}));
  });

  r.get("/go/{rest:path}", [&app](Request& req, Response& res) {
    Json hosts = Json::array();
    for (const auto& h : link_hosts(req)) hosts.push_back(h);
    res.html(app.templates().page(
        "go.html", Json{{"title", "Meeting action"}, {"request", {{"path", req.path}}}, {"hosts", hosts}, {"hosts_json", hosts.dump()}}));
  });

  r.post("/api/live/go", [live, &app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    GoPlan plan = plan_go(live->relay, user.email, text_of(body, "href"), link_hosts(req), text_of(body, "name"),
                          app.templates().base_path());
    if (!plan.command) return res.json(*plan.answer);
    auto word = plan.word;
    live->ask_helper(res, *live->relay.paired_code(user.email), *plan.command, [word](const Json& result) {
      Response answer;
      answer.json(word(result));
      return answer;
    });
  });

  r.get("/api/media/drive/{file_id}", [live](Request& req, Response& res) {
    std::string file_id = req.param("file_id");
    if (!is_drive_file_id(file_id)) return res.json_error("not a Drive file id", 400);
    std::string code = req.query_param("code");
    if (!code.empty()) {
      if (!live->code_for(req, code, res, "unknown pairing code", 403)) return;
    } else {
      require_user(req);
    }
    stream_drive_file(file_id, req, res);
  });
}

}  // namespace web
