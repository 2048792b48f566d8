#include "fakes/fake_zoom.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/dates.h"
#include "base/text.h"

namespace fakes {

namespace {

void oauth_error(web::Response& res, int status, const std::string& reason, const std::string& error) {
  res.json(Json{{"reason", reason}, {"error", error}}, status);
}

void rest_error(web::Response& res, int status, int code, const std::string& message) {
  res.json(Json{{"code", code}, {"message", message}}, status);
}

// Form body fields first, then query parameters (Zoom's token endpoint accepts both).
std::string param(const web::Request& req, const std::string& name) {
  std::string v = req.form_value(name);
  return v.empty() ? req.query_param(name) : v;
}

// Client id and secret from "Authorization: Basic …"; false when there is no such header.
bool basic_auth(const web::Request& req, std::string& id, std::string& secret) {
  std::string h = req.header("Authorization");
  if (h.rfind("Basic ", 0) != 0) return false;
  std::string raw;
  if (!base::base64_decode(h.substr(6), raw)) return false;
  size_t colon = raw.find(':');
  if (colon == std::string::npos) return false;
  id = raw.substr(0, colon);
  secret = raw.substr(colon + 1);
  return true;
}

bool is_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

FakeZoom::FakeZoom(FakeCloud& cloud) : cloud_(cloud) {
  route("GET", OAUTH_HOST, "/oauth/authorize", [this](auto& q, auto& s) { authorize(q, s); });
  route("POST", OAUTH_HOST, "/oauth/token", [this](auto& q, auto& s) { token(q, s); });
  route("POST", OAUTH_HOST, "/oauth/revoke", [this](auto& q, auto& s) { revoke(q, s); });
  route("GET", OAUTH_HOST, "/rec/download/{id}", [this](auto& q, auto& s) { download(q, s); });
  route("GET", API_HOST, "/v2/users/me", [this](auto& q, auto& s) { users_me(q, s); });
  route("GET", API_HOST, "/v2/users/me/recordings", [this](auto& q, auto& s) { recordings(q, s); });
  route("GET", API_HOST, "/v2/users/me/meetings", [this](auto& q, auto& s) { upcoming(q, s); });
  route("GET", API_HOST, "/v2/users/me/token", [this](auto& q, auto& s) { user_token(q, s); });
  route("GET", API_HOST, "/v2/meetings/{n}", [this](auto& q, auto& s) { meeting_get(q, s, false); });
  route("GET", API_HOST, "/v2/webinars/{n}", [this](auto& q, auto& s) { meeting_get(q, s, true); });
  route("GET", API_HOST, "/v2/meetings/{n}/registrants", [this](auto& q, auto& s) { people_list(q, s, "meeting registrants"); });
  route("GET", API_HOST, "/v2/webinars/{n}/registrants", [this](auto& q, auto& s) { people_list(q, s, "webinar registrants"); });
  route("GET", API_HOST, "/v2/webinars/{n}/panelists", [this](auto& q, auto& s) { people_list(q, s, "panelists"); });
  route("GET", STORAGE_HOST, "/replay/{id}", [this](auto& q, auto& s) { storage(q, s); });
  route("GET", OAUTH_HOST, "/rec/share/{id}", [this](auto& q, auto& s) { share_page(q, s); });
  route("GET", OAUTH_HOST, "/rec/play/{id}", [this](auto& q, auto& s) { play_page(q, s); });
  route("GET", OAUTH_HOST, "/nws/recording/1.0/play/share-info/{id}", [this](auto& q, auto& s) { share_info(q, s); });
  route("GET", OAUTH_HOST, "/nws/recording/1.0/play/info/{id}", [this](auto& q, auto& s) { play_info(q, s); });
  route("POST", OAUTH_HOST, "/nws/recording/1.0/validate-meeting-passwd",
        [this](auto& q, auto& s) { validate(q, s, false, true); });
  route("POST", OAUTH_HOST, "/nws/recording/1.0/validate-passwd", [this](auto& q, auto& s) { validate(q, s, true, false); });
  route("POST", OAUTH_HOST, "/rec/validate_meet_passwd", [this](auto& q, auto& s) { validate(q, s, false, true); });
  route("POST", OAUTH_HOST, "/rec/validate_passwd", [this](auto& q, auto& s) { validate(q, s, true, false); });
  route("GET", OAUTH_HOST, "/rec/share-file/{token}", [this](auto& q, auto& s) { share_file(q, s); });
}

void FakeZoom::route(const std::string& method, const std::string& host, const std::string& pattern,
                     web::Handler h) {
  cloud_.on(method, host, pattern, [this, host, h](web::Request& req, web::Response& res) {
    std::string path = req.path.substr(host.size() + 1);
    {
      std::lock_guard lock(mutex_);
      for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->host == host && path.rfind(it->prefix, 0) == 0) {
          if (it->pass > 0) {
            --it->pass;
            break;
          }
          if (it->location.empty()) res.text(it->body, it->status, it->content_type);
          else res.redirect(it->location, it->status);
          failures_.erase(it);
          return;
        }
      }
    }
    h(req, res);
  });
}

void FakeZoom::fail_next(const std::string& host, const std::string& path_prefix, int status,
                         const std::string& body, const std::string& content_type, int pass) {
  std::lock_guard lock(mutex_);
  failures_.push_back({host, path_prefix, status, body, content_type, "", pass});
}

void FakeZoom::redirect_next(const std::string& host, const std::string& path_prefix, const std::string& location) {
  std::lock_guard lock(mutex_);
  failures_.push_back({host, path_prefix, 302, "", "", location, 0});
}

FakeZoom::Grant FakeZoom::issue_locked(const std::string& scope, bool with_refresh) {
  ++counter_;
  Grant g;
  g.access_token = "zat-" + std::to_string(counter_) + "-" + base::random_token(12);
  if (with_refresh) {
    g.refresh_token = "zrt-" + std::to_string(counter_) + "-" + base::random_token(12);
    refresh_[g.refresh_token] = scope;
  }
  access_[g.access_token] = {scope, base::clock::now() + expires_in, g.refresh_token};
  return g;
}

FakeZoom::Grant FakeZoom::issue_grant(const std::string& scope) {
  std::lock_guard lock(mutex_);
  return issue_locked(scope.empty() ? default_scope : scope, true);
}

bool FakeZoom::refresh_token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return refresh_.count(token) > 0;
}

bool FakeZoom::access_token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  return it != access_.end() && base::clock::now() < it->second.expires_at;
}

int FakeZoom::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

int FakeZoom::s2s_tokens_issued() const {
  std::lock_guard lock(mutex_);
  return s2s_issued_;
}

void FakeZoom::add_recording(const Json& meeting) {
  std::lock_guard lock(mutex_);
  meetings_.push_back(meeting);
}

std::string FakeZoom::add_file(const std::string& content, bool redirect, bool chunked) {
  std::lock_guard lock(mutex_);
  std::string id = "f" + std::to_string(++counter_) + base::random_token(6);
  files_[id] = {content, redirect, chunked, base::random_token(16), {}};
  return std::string("https://") + OAUTH_HOST + "/rec/download/" + id;
}

std::string FakeZoom::add_file_from_disk(const std::filesystem::path& path, bool redirect) {
  std::lock_guard lock(mutex_);
  std::string id = "f" + std::to_string(++counter_) + base::random_token(6);
  files_[id] = {"", redirect, false, base::random_token(16), path};
  return std::string("https://") + OAUTH_HOST + "/rec/download/" + id;
}

// ---- OAuth ------------------------------------------------------------------------------------

void FakeZoom::authorize(web::Request& req, web::Response& res) {
  // The browser step: Zoom shows its own error page for a bad request; otherwise the person
  // consents at once and is sent back with a code.
  auto page = [&](const std::string& message) {
    res.html("<!doctype html><html><head><title>Error - Zoom</title></head><body><h1>Oops!</h1><p>" + message +
                 "</p></body></html>",
             400);
  };
  std::string client_id = req.query_param("client_id");
  std::string redirect_uri = req.query_param("redirect_uri");
  if (req.query_param("response_type") != "code") return page("Invalid response_type (4,700)");
  if (client_id != public_client_id) return page("Invalid client_id: " + client_id + " (4,702)");
  if (redirect_uri.empty()) return page("Invalid redirect: (4,700)");
  std::string challenge = req.query_param("code_challenge");
  std::string method = req.query_param("code_challenge_method", "plain");
  if (challenge.empty()) return page("Invalid code_challenge (4,700)");
  std::string code = "zc-" + base::random_token(16);
  {
    std::lock_guard lock(mutex_);
    codes_[code] = {redirect_uri, challenge, method, default_scope, base::clock::now(), false};
  }
  std::string loc = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                    "code=" + base::percent_encode(code);
  if (req.has_query("state")) loc += "&state=" + base::percent_encode(req.query_param("state"));
  res.redirect(loc, 302);
}

void FakeZoom::token(web::Request& req, web::Response& res) {
  std::string grant_type = param(req, "grant_type");
  std::string basic_id, basic_secret;
  bool has_basic = basic_auth(req, basic_id, basic_secret);

  auto answer = [&](const Grant& g, const std::string& scope) {
    Json j{{"access_token", g.access_token}, {"token_type", "bearer"}};
    if (!g.refresh_token.empty()) j["refresh_token"] = g.refresh_token;
    j["expires_in"] = expires_in;
    j["scope"] = scope;
    j["api_url"] = "https://api.zoom.us";
    res.json(j);
  };

  if (grant_type == "account_credentials") {
    if (!has_basic || basic_id != s2s_client_id || basic_secret != s2s_client_secret) {
      return oauth_error(res, 401, "Invalid client_id or client_secret", "invalid_client");
    }
    if (param(req, "account_id") != account_id) return oauth_error(res, 400, "Invalid account_id", "invalid_request");
    std::lock_guard lock(mutex_);
    ++s2s_issued_;
    std::string scope = "cloud_recording:read:list_user_recordings:admin user:read:user:admin";
    return answer(issue_locked(scope, false), scope);
  }

  // User grants come from the public PKCE client only: its id in the body, no secret.
  std::string client_id = has_basic ? basic_id : param(req, "client_id");
  if (has_basic || client_id != public_client_id) {
    return oauth_error(res, 401, "Invalid client_id or client_secret", "invalid_client");
  }

  if (grant_type == "authorization_code") {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(param(req, "code"));
    if (it == codes_.end() || it->second.used || base::clock::now() - it->second.created > 300) {
      return oauth_error(res, 400, "Invalid authorization code", "invalid_request");
    }
    Code& c = it->second;
    if (param(req, "redirect_uri") != c.redirect_uri) {
      return oauth_error(res, 400, "Redirect URI mismatch.", "invalid_request");
    }
    std::string verifier = param(req, "code_verifier");
    std::string expect = c.method == "S256" ? base::base64url_encode(base::sha256(verifier)) : verifier;
    if (verifier.empty() || !base::constant_time_equal(expect, c.challenge)) {
      return oauth_error(res, 400, "Invalid code_verifier", "invalid_request");
    }
    c.used = true;
    return answer(issue_locked(c.scope, true), c.scope);
  }

  if (grant_type == "refresh_token") {
    if (refresh_delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(refresh_delay_s));
    std::lock_guard lock(mutex_);
    auto it = refresh_.find(param(req, "refresh_token"));
    if (it == refresh_.end()) return oauth_error(res, 400, "Invalid Token!", "invalid_request");
    // Rotation: the old refresh token stops working at once.
    std::string scope = it->second;
    refresh_.erase(it);
    ++refreshes_;
    return answer(issue_locked(scope, true), scope);
  }

  oauth_error(res, 400, "Unsupported grant type", "unsupported_grant_type");
}

void FakeZoom::revoke(web::Request& req, web::Response& res) {
  std::string basic_id, basic_secret;
  std::string client_id = basic_auth(req, basic_id, basic_secret) ? basic_id : param(req, "client_id");
  if (client_id != public_client_id) return oauth_error(res, 401, "Invalid client_id or client_secret", "invalid_client");
  std::lock_guard lock(mutex_);
  auto it = access_.find(param(req, "token"));
  if (it == access_.end()) return oauth_error(res, 400, "Invalid Token!", "invalid_request");
  // Revoking ends the whole authorisation: the refresh token goes with it.
  refresh_.erase(it->second.refresh_token);
  access_.erase(it);
  res.json(Json{{"status", "success"}});
}

// ---- REST -------------------------------------------------------------------------------------

bool FakeZoom::check_bearer(web::Request& req, web::Response& res) {
  if (req.has_query("access_token")) {  // tokens in URLs are refused
    rest_error(res, 401, 124, "Invalid access token.");
    return false;
  }
  std::string h = req.header("Authorization");
  if (h.rfind("Bearer ", 0) != 0) {
    rest_error(res, 401, 124, "Invalid access token.");
    return false;
  }
  std::lock_guard lock(mutex_);
  auto it = access_.find(h.substr(7));
  if (it == access_.end()) {
    rest_error(res, 401, 124, "Invalid access token.");
    return false;
  }
  if (base::clock::now() >= it->second.expires_at) {
    rest_error(res, 401, 124, "Access token is expired.");
    return false;
  }
  return true;
}

void FakeZoom::users_me(web::Request& req, web::Response& res) {
  if (!check_bearer(req, res)) return;
  res.json(Json{{"id", profile.id},
                {"first_name", profile.first_name},
                {"last_name", profile.last_name},
                {"display_name", profile.display_name},
                {"email", profile.email},
                {"type", 2},
                {"pmi", 4155550123LL},
                {"timezone", "Europe/London"},
                {"account_id", profile.account_id},
                {"pic_url", "https://zoom.us/p/v2/abc/def.png"},
                {"status", "active"}});
}

void FakeZoom::recordings(web::Request& req, web::Response& res) {
  if (!check_bearer(req, res)) return;
  std::string from = req.query_param("from"), to = req.query_param("to");
  if ((!from.empty() && !is_date(from)) || (!to.empty() && !is_date(to))) {
    return rest_error(res, 400, 300, "Invalid parameter: " + std::string(!from.empty() && !is_date(from) ? "from" : "to"));
  }
  int page_size = 30;
  if (req.has_query("page_size")) {
    try {
      page_size = std::stoi(req.query_param("page_size"));
    } catch (...) {
      return rest_error(res, 400, 300, "Invalid field.");
    }
  }
  if (page_size < 1 || page_size > 300) return rest_error(res, 400, 300, "page_size must be between 1 and 300.");
  // Zoom answers at most one month from `from`: a longer range is cut short without a word, and
  // the answer's "to" says where it stopped.
  if (auto f = base::dates::day_number(from), t = base::dates::day_number(to); f && t) {
    long last = base::dates::add_months(*f, 1);
    if (*t > last) to = base::dates::date_of_day(last);
  }

  std::lock_guard lock(mutex_);
  std::vector<Json> matching;
  for (const auto& m : meetings_) {
    std::string day = m.value("start_time", "").substr(0, 10);
    if ((from.empty() || day >= from) && (to.empty() || day <= to)) matching.push_back(m);
  }
  size_t offset = 0;
  std::string token = req.query_param("next_page_token");
  if (!token.empty()) {
    auto it = page_tokens_.find(token);
    if (it == page_tokens_.end()) return rest_error(res, 400, 300, "Invalid next_page_token.");
    offset = it->second;
  }
  Json page = Json::array();
  for (size_t i = offset; i < matching.size() && i < offset + static_cast<size_t>(page_size); ++i) {
    page.push_back(matching[i]);
  }
  std::string next;
  if (offset + page_size < matching.size()) {
    next = base::random_token(24);
    page_tokens_[next] = offset + page_size;
  }
  res.json(Json{{"from", from},
                {"to", to},
                {"page_count", (matching.size() + page_size - 1) / page_size},
                {"page_size", page_size},
                {"total_records", matching.size()},
                {"next_page_token", next},
                {"meetings", page}});
}

// ---- Live meetings ----------------------------------------------------------------------------

void FakeZoom::add_upcoming(const Json& meeting) {
  std::lock_guard lock(mutex_);
  upcoming_.push_back(meeting);
}

void FakeZoom::add_meeting(const std::string& number, const Json& meeting, const Json& registrants) {
  std::lock_guard lock(mutex_);
  live_[number] = {meeting, false, Json::array(), registrants};
}

void FakeZoom::add_webinar(const std::string& number, const Json& webinar, const Json& panelists,
                           const Json& registrants) {
  std::lock_guard lock(mutex_);
  live_[number] = {webinar, true, panelists, registrants};
}

bool FakeZoom::check_scope(web::Request& req, web::Response& res, const std::string& scope) {
  if (!check_bearer(req, res)) return false;
  std::lock_guard lock(mutex_);
  const auto& info = access_.at(req.header("Authorization").substr(7));
  for (const auto& s : base::split(info.scope, ' ')) {
    if (s == scope || s == scope + ":admin") return true;
  }
  rest_error(res, 400, 4711, "Invalid access token, does not contain scopes:[" + scope + "].");
  return false;
}

void FakeZoom::upcoming(web::Request& req, web::Response& res) {
  if (!check_scope(req, res, "meeting:read:list_meetings")) return;
  int page_size = std::stoi(req.query_param("page_size", "30"));
  if (page_size < 1 || page_size > 300) return rest_error(res, 400, 300, "page_size must be between 1 and 300.");
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (size_t i = 0; i < upcoming_.size() && i < static_cast<size_t>(page_size); ++i) list.push_back(upcoming_[i]);
  res.json(Json{{"page_size", page_size}, {"total_records", upcoming_.size()}, {"next_page_token", ""}, {"meetings", list}});
}

void FakeZoom::user_token(web::Request& req, web::Response& res) {
  if (req.query_param("type") != "zak" && req.query_param("type") != "token") {
    if (!check_bearer(req, res)) return;
    return rest_error(res, 400, 300, "Invalid field.");
  }
  if (!check_scope(req, res, "user:read:token")) return;
  res.json(Json{{"token", zak}});
}

void FakeZoom::meeting_get(web::Request& req, web::Response& res, bool webinar) {
  if (!check_bearer(req, res)) return;
  std::lock_guard lock(mutex_);
  auto it = live_.find(req.param("n"));
  if (it == live_.end() || it->second.webinar != webinar) {
    return rest_error(res, 404, 3001, std::string(webinar ? "Webinar" : "Meeting") + " does not exist: " + req.param("n") + ".");
  }
  Json m = it->second.meeting;
  m["id"] = std::stoll(req.param("n"));
  res.json(m);
}

void FakeZoom::people_list(web::Request& req, web::Response& res, const char* what) {
  if (!check_bearer(req, res)) return;
  std::string kind = what;
  bool webinar = kind != "meeting registrants";
  std::lock_guard lock(mutex_);
  auto it = live_.find(req.param("n"));
  if (it == live_.end() || it->second.webinar != webinar) {
    return rest_error(res, 404, 3001, std::string(webinar ? "Webinar" : "Meeting") + " does not exist: " + req.param("n") + ".");
  }
  if (kind == "panelists") {
    res.json(Json{{"total_records", it->second.panelists.size()}, {"panelists", it->second.panelists}});
    return;
  }
  int page_size = std::stoi(req.query_param("page_size", "30"));
  if (page_size < 1 || page_size > 300) return rest_error(res, 400, 300, "page_size must be between 1 and 300.");
  Json list = Json::array();
  for (const auto& r : it->second.registrants) {
    if (list.size() < static_cast<size_t>(page_size)) list.push_back(r);
  }
  res.json(Json{{"page_size", page_size}, {"total_records", it->second.registrants.size()}, {"next_page_token", ""},
                {"registrants", list}});
}

// ---- Downloads --------------------------------------------------------------------------------

void FakeZoom::download(web::Request& req, web::Response& res) {
  if (!check_bearer(req, res)) return;
  File f;
  std::string id = req.param("id");
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    if (it == files_.end()) return rest_error(res, 404, 3301, "This recording does not exist.");
    f = it->second;
  }
  if (f.redirect) {
    res.redirect(std::string("https://") + STORAGE_HOST + "/replay/" + id + "?Expires=1999999999&Signature=" +
                     f.signature,
                 302);
    return;
  }
  if (f.chunked) {
    auto sent = std::make_shared<size_t>(0);
    res.content_type = "application/octet-stream";
    res.provider = [f, sent](web::Sink& sink) {
      if (*sent >= f.content.size()) return false;
      size_t n = std::min<size_t>(64 * 1024, f.content.size() - *sent);
      if (!sink.write(f.content.data() + *sent, n)) return false;
      *sent += n;
      return true;
    };
    return;
  }
  if (!f.path.empty()) return res.set_file(f.path, "application/octet-stream");
  res.text(f.content, 200, "application/octet-stream");
}

void FakeZoom::storage(web::Request& req, web::Response& res) {
  auto xml_error = [&](int status, const std::string& code, const std::string& message) {
    res.text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                 "</Message></Error>",
             status, "application/xml");
  };
  // A signed address carries its own authorisation; a second mechanism is refused.
  if (!req.header("Authorization").empty()) {
    return xml_error(400, "InvalidArgument", "Only one auth mechanism allowed");
  }
  File f;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(req.param("id"));
    if (it == files_.end() || req.query_param("Signature") != it->second.signature) {
      return xml_error(403, "AccessDenied", "Access Denied");
    }
    f = it->second;
  }
  if (!f.path.empty()) return res.set_file(f.path, "video/mp4");
  res.text(f.content, 200, "video/mp4");
}

// ---- Shared recordings (the web side) ---------------------------------------------------------

namespace {
constexpr const char* WEB_COOKIE = "_zm_ssid";

std::string cookie_of(const web::Request& req, const std::string& name) {
  for (const auto& part : base::split(req.header("Cookie"), ';')) {
    std::string p = base::trim(part);
    if (p.rfind(name + "=", 0) == 0) return p.substr(name.size() + 1);
  }
  return "";
}

void web_json(web::Response& res, bool ok, const std::string& message, int code = 0, const Json& result = Json()) {
  Json j{{"status", ok}, {"errorCode", code}, {"errorMessage", message.empty() ? Json() : Json(message)}};
  if (!result.is_null()) j["result"] = result;
  res.json(j);
}
}  // namespace

FakeZoom::ShareLinks FakeZoom::add_share(const Share& share) {
  std::lock_guard lock(mutex_);
  ShareEntry e;
  e.share = share;
  e.share_id = "Sh" + base::random_token(20) + ".x-" + std::to_string(++counter_);
  e.meeting_id = "M" + base::random_token(16) + "==";
  e.play_id = "Pl" + base::random_token(24);
  e.file_id = "F" + base::random_token(12);
  e.video_token = base::random_token(16);
  e.transcript_token = base::random_token(16);
  shares_.push_back(e);
  return {std::string("https://") + OAUTH_HOST + "/rec/share/" + e.share_id,
          std::string("https://") + OAUTH_HOST + "/rec/play/" + e.play_id};
}

int FakeZoom::share_file_requests() const {
  std::lock_guard lock(mutex_);
  return share_file_requests_;
}

std::string FakeZoom::web_session(web::Request& req, web::Response& res) {
  std::string s = cookie_of(req, WEB_COOKIE);
  if (s.empty()) {
    s = base::random_token(20);
    res.add_header("Set-Cookie", std::string(WEB_COOKIE) + "=" + s + "; Path=/; HttpOnly");
  }
  return s;
}

bool FakeZoom::passed(const std::string& session, const ShareEntry& e) const {
  if (e.share.passcode.empty()) return true;
  auto it = validated_.find(session);
  return it != validated_.end() && it->second.count(e.share_id) > 0;
}

void FakeZoom::share_page(web::Request& req, web::Response& res) {
  std::string session = web_session(req, res);
  std::lock_guard lock(mutex_);
  for (const auto& e : shares_) {
    if (e.share_id != req.param("id")) continue;
    res.html("<!doctype html><html><head><title>" + e.share.topic +
             " - Zoom</title></head><body><div id=\"app\"></div><script>\nwindow.__data__ = {\n  meetingId : '" +
             e.meeting_id + "',\n  isShare: true\n};\n</script></body></html>");
    return;
  }
  res.html("<!doctype html><html><body><h1>This recording does not exist.</h1></body></html>", 404);
}

void FakeZoom::share_info(web::Request& req, web::Response& res) {
  std::string session = cookie_of(req, WEB_COOKIE);
  std::lock_guard lock(mutex_);
  if (session.empty()) return web_json(res, false, "Your session has expired, refresh the page.", 3001);
  for (const auto& e : shares_) {
    if (e.meeting_id != req.param("id")) continue;
    if (!passed(session, e)) {
      return web_json(res, true, "", 0,
                      Json{{"componentName", "need-password"},
                           {"meetingId", e.meeting_id},
                           {"fileId", e.file_id},
                           {"useWhichPasswd", e.share.passcode_kind},
                           {"action", "viewdetailpage"}});
    }
    return web_json(res, true, "", 0,
                    Json{{"componentName", "play-view"}, {"redirectUrl", "/rec/play/" + e.play_id + "?from=share"}});
  }
  web_json(res, false, "This recording does not exist.", 3301);
}

void FakeZoom::validate(web::Request& req, web::Response& res, bool file_id, bool meeting_kind) {
  std::string session = cookie_of(req, WEB_COOKIE);
  std::lock_guard lock(mutex_);
  if (session.empty()) return web_json(res, false, "Your session has expired, refresh the page.", 3001);
  std::string id = req.form_value("id");
  for (const auto& e : shares_) {
    if (id != (file_id ? e.file_id : e.meeting_id)) continue;
    if ((e.share.passcode_kind == "meeting") != meeting_kind || req.form_value("passwd") != e.share.passcode) {
      return web_json(res, false, e.share.wrong_passcode_message, 3302);
    }
    validated_[session].insert(e.share_id);
    return web_json(res, true, "", 0, Json{{"viewUrl", "/rec/play/" + e.play_id}});
  }
  web_json(res, false, "This recording does not exist.", 3301);
}

void FakeZoom::play_page(web::Request& req, web::Response& res) {
  std::string session = web_session(req, res);
  std::lock_guard lock(mutex_);
  for (const auto& e : shares_) {
    if (e.play_id != req.param("id")) continue;
    if (!passed(session, e)) {
      res.html(
          "<!doctype html><html><body><form class=\"pwd\" id=\"password_form\" method=\"post\">\n"
          "  <input type=\"hidden\" name=\"meetId\" value=\"" + e.meeting_id + "\">\n"
          "  <input type=\"hidden\" name=\"fileId\" value=\"" + e.file_id + "\">\n"
          "  <input type=\"hidden\" name=\"useWhichPasswd\" value=\"" + e.share.passcode_kind + "\">\n"
          "  <input type=\"hidden\" name=\"action\" value=\"viewdetailpage\">\n"
          "  <input type=\"password\" name=\"password\" id=\"password\">\n"
          "</form></body></html>");
      return;
    }
    res.html("<!doctype html><html><body><script>\nwindow.__data__ = { fileId: '" + e.file_id +
             "', isPlay: true };\n</script></body></html>");
    return;
  }
  res.html("<!doctype html><html><body><h1>This recording does not exist.</h1></body></html>", 404);
}

void FakeZoom::play_info(web::Request& req, web::Response& res) {
  std::string session = cookie_of(req, WEB_COOKIE);
  std::lock_guard lock(mutex_);
  if (session.empty()) return web_json(res, false, "Your session has expired, refresh the page.", 3001);
  for (const auto& e : shares_) {
    if (e.file_id != req.param("id")) continue;
    if (!passed(session, e)) return web_json(res, false, "Please enter the passcode.", 3302);
    Json result = e.share.result.is_object() ? e.share.result : Json::object();
    if (!result.contains("meet")) result["meet"] = Json::object();
    if (!result["meet"].contains("topic")) result["meet"]["topic"] = e.share.topic;
    if (e.share.video || !e.share.video_path.empty()) {
      result["viewMp4Url"] = std::string("https://") + OAUTH_HOST + "/rec/share-file/" + e.video_token;
    }
    if (e.share.transcript) result["transcriptUrl"] = "/rec/share-file/" + e.transcript_token;
    return web_json(res, true, "", 0, result);
  }
  web_json(res, false, "This recording does not exist.", 3301);
}

void FakeZoom::share_file(web::Request& req, web::Response& res) {
  std::string session = cookie_of(req, WEB_COOKIE);
  std::lock_guard lock(mutex_);
  ++share_file_requests_;
  for (const auto& e : shares_) {
    bool video = e.video_token == req.param("token"), transcript = e.transcript_token == req.param("token");
    if (!video && !transcript) continue;
    if (session.empty() || !passed(session, e)) return res.text("Forbidden", 403);
    if (video && !e.share.video_path.empty()) return res.set_file(e.share.video_path, "video/mp4");
    if (video) return res.text(e.share.video.value_or(""), 200, "video/mp4");
    return res.text(e.share.transcript.value_or(""), 200, "text/vtt");
  }
  res.text("Not found", 404);
}

}  // namespace fakes
