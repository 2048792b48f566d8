#include "zoom_share.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/clock.h"
#include "base/text.h"
#include "errors.h"

namespace zoom_share {

namespace {

constexpr const char* WEB_DOMAIN = "zoom.us";

const char* const REFUSAL_KEYS[] = {"disableDownload"};
const char* const PERMISSION_KEYS[] = {"isAllowDownload", "allowDownload", "canDownload",
                                       "enableDownload",  "downloadable",  "isDownloadable"};
const char* const NEGATIVE_WORDS[] = {"disable", "forbid", "block", "prevent", "deny"};
const char* const START_KEYS[] = {"meetingStartTime", "startTime", "recordingStart", "fileStartTime"};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII lower-casing: used only on link parts and JSON key names, which are ASCII.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// A scope of the answer as an object (a missing or non-object scope is empty).
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}
const Json& scope(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return empty_object();
  return j[key];
}
const Json& as_scope(const Json& j) { return j.is_object() ? j : empty_object(); }

std::string text_value(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  const Json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

std::string with_query(const std::string& url, const std::string& param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

// The answer as a JSON object; anything else is an unreadable answer.
Json read_json(const base::HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw std::runtime_error("Zoom's answer to " + r.url + " could not be read");
  return j;
}

bool status_false(const Json& j) { return j.contains("status") && j["status"].is_boolean() && !j["status"].get<bool>(); }
bool status_true(const Json& j) { return j.contains("status") && j["status"].is_boolean() && j["status"].get<bool>(); }

std::string zoom_says(const Json& j) {
  std::string msg = text_value(j, "errorMessage");
  return "Zoom says: " + (msg.empty() ? std::string("the recording is not available") : msg);
}

std::string passcode_refused(const Json& j) {
  std::string msg = text_value(j, "errorMessage");
  return msg.empty() ? "Zoom did not accept that passcode." : msg;
}

int64_t whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return static_cast<int64_t>(std::stod(v.get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  return 0;
}

std::optional<std::string> first_text(const Json& result, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = text_value(result, k);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

// ----- The link --------------------------------------------------------------------------------

std::optional<ShareLink> parse_link(std::string_view raw) {
  std::string url = base::trim(raw);
  std::string_view s = url;
  std::string scheme;
  if (starts_with_ci(s, "https://")) scheme = "https";
  else if (starts_with_ci(s, "http://")) scheme = "http";
  else return std::nullopt;
  size_t host_start = scheme.size() + 3;
  if (scheme == "http") {
    url = "https://" + url.substr(host_start);
    s = url;
    scheme = "https";
    host_start = scheme.size() + 3;
  }
  size_t slash = s.find('/', host_start);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(host_start, slash - host_start));
  std::string lhost = ascii_lower(host);
  std::string domain = WEB_DOMAIN;
  if (lhost != domain) {
    // One label below the domain: letters, digits, "_" or "-", then ".".
    if (lhost.size() <= domain.size() + 1 || lhost.compare(lhost.size() - domain.size(), domain.size(), domain) != 0 ||
        lhost[lhost.size() - domain.size() - 1] != '.') {
      return std::nullopt;
    }
    std::string_view label(lhost.data(), lhost.size() - domain.size() - 1);
    for (char c : label) {
      if (!is_alnum(c) && c != '_' && c != '-') return std::nullopt;
    }
  }
  std::string_view path = s.substr(slash + 1);
  for (std::string_view prefix : {std::string_view("rec/"), std::string_view("recording/")}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = path.substr(prefix.size());
    for (std::string_view kind : {std::string_view("play"), std::string_view("share")}) {
      if (rest.substr(0, kind.size() + 1) != std::string(kind) + "/") continue;
      std::string_view id = rest.substr(kind.size() + 1);
      size_t n = 0;
      while (n < id.size() && (is_alnum(id[n]) || id[n] == '_' || id[n] == '.' || id[n] == '-')) ++n;
      if (n == 0) return std::nullopt;
      return ShareLink{url, scheme + "://" + host + "/", std::string(kind)};
    }
  }
  return std::nullopt;
}

// ----- The browsing session --------------------------------------------------------------------

bool is_zoom_url(const std::string& url) {
  if (!starts_with_ci(url, "https://")) return false;
  size_t end = url.find_first_of("/?#", 8);
  std::string authority = ascii_lower(url.substr(8, end == std::string::npos ? std::string::npos : end - 8));
  if (authority.find('@') != std::string::npos) return false;  // user information hides the real host
  size_t colon = authority.find(':');
  if (colon != std::string::npos && authority.substr(colon) != ":443") return false;
  std::string host = authority.substr(0, colon);
  for (std::string domain : {"zoom.us", "zoom.com"}) {
    if (host == domain) return true;
    if (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0 &&
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos) {
      return true;
    }
  }
  return false;
}

BrowsingSession::BrowsingSession(std::string base) : base_(std::move(base)) {}

base::HttpRequest BrowsingSession::request(const std::string& url, long timeout_ms) const {
  if (!is_zoom_url(url)) throw ShareError("Zoom pointed to an address outside Zoom (" + base::url_for_log(url) + "), which is not followed.");
  base::HttpRequest r;
  r.url = url;
  r.headers = {{"User-Agent", USER_AGENT}, {"Referer", base_}};
  r.timeout_ms = timeout_ms;
  r.connect_timeout_ms = std::min(timeout_ms, REQUEST_TIMEOUT_MS);
  r.follow_redirects = true;
  r.redirect_allowed = [](const std::string& next) { return is_zoom_url(next); };
  r.cookies = const_cast<base::CookieJar*>(&jar_);
  return r;
}

base::HttpResponse BrowsingSession::get(const std::string& url, long timeout_ms) {
  return base::http_request_ok(request(url, timeout_ms));
}

base::HttpResponse BrowsingSession::post_form(const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& fields) {
  base::HttpRequest r = request(url, REQUEST_TIMEOUT_MS);
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = base::form_encode(fields);
  return base::http_request_ok(r);
}

// ----- Page values -----------------------------------------------------------------------------

std::optional<std::string> _page_value(std::string_view page, std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (size_t at = page.find(key); at != std::string_view::npos; at = page.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < page.size() && is_space(page[i])) ++i;
    if (i >= page.size() || page[i] != ':') continue;
    ++i;
    while (i < page.size() && is_space(page[i])) ++i;
    if (i >= page.size() || page[i] != '\'') continue;
    size_t end = page.find('\'', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(page.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

namespace {
// The value of attribute `name` inside one tag's text, searching from `from`; npos-safe.
std::optional<std::pair<std::string, size_t>> attribute(std::string_view tag, std::string_view name, size_t from) {
  std::string needle = std::string(name) + "=\"";
  for (size_t at = tag.find(needle, from); at != std::string_view::npos; at = tag.find(needle, at + 1)) {
    // A whole attribute name: preceded by white space (or the tag start).
    if (at > 0 && !is_space(tag[at - 1])) continue;
    size_t start = at + needle.size();
    size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(tag.substr(start, end - start)), end + 1);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> _passcode_form(std::string_view page) {
  std::string lower_page = ascii_lower(page);
  for (size_t at = lower_page.find("<form"); at != std::string::npos; at = lower_page.find("<form", at + 1)) {
    size_t tag_end = page.find('>', at);
    if (tag_end == std::string_view::npos) return std::nullopt;
    std::string_view open = page.substr(at, tag_end - at);
    if (open.find("id=\"password_form\"") == std::string_view::npos) continue;
    size_t close = lower_page.find("</form", tag_end);
    std::string_view body = page.substr(tag_end + 1, (close == std::string::npos ? page.size() : close) - tag_end - 1);
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t t = body.find('<'); t != std::string_view::npos; t = body.find('<', t + 1)) {
      size_t e = body.find('>', t);
      if (e == std::string_view::npos) break;
      std::string_view tag = body.substr(t, e - t);
      auto name = attribute(tag, "name", 0);
      if (!name) continue;
      auto value = attribute(tag, "value", name->second);
      if (value) fields.emplace_back(name->first, value->first);
    }
    return fields;
  }
  return std::nullopt;
}

// ----- Decisions over the answer ---------------------------------------------------------------

std::optional<bool> _truth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n == 1) return true;
    if (n == 0) return false;
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "1" || s == "true" || s == "True") return true;
    if (s == "0" || s == "false" || s == "False") return false;
  }
  return std::nullopt;
}

std::optional<bool> _download_decision(const Json& result) {
  const Json* scopes[] = {&as_scope(result), &scope(result, "recording"), &scope(result, "meet")};
  for (const Json* s : scopes) {
    for (const char* k : REFUSAL_KEYS) {
      if (!s->contains(k)) continue;
      if (auto t = _truth((*s)[k])) return !*t;
    }
  }
  for (const Json* s : scopes) {
    for (const char* k : PERMISSION_KEYS) {
      if (!s->contains(k)) continue;
      if (auto t = _truth((*s)[k])) return *t;
    }
  }
  for (const Json* s : scopes) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      auto t = _truth(it.value());
      if (!t) continue;
      std::string key = ascii_lower(it.key());
      if (key.find("download") == std::string::npos || key.find("clip") != std::string::npos) continue;
      bool negative = false;
      for (const char* w : NEGATIVE_WORDS) negative = negative || key.find(w) != std::string::npos;
      return negative ? !*t : *t;
    }
  }
  return std::nullopt;
}

std::optional<double> _parse_iso(std::string_view s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!is_digit(s[i])) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || s.size() < 10 || s[4] != '-' || s[7] != '-') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  double frac = 0;
  size_t i = 10;
  std::optional<int> offset_s;  // absent: local time
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    int h = digits(i + 1, 2);
    if (h < 0 || h > 23 || i + 6 > s.size() || s[i + 3] != ':') return std::nullopt;
    int m = digits(i + 4, 2);
    if (m < 0 || m > 59) return std::nullopt;
    tm.tm_hour = h;
    tm.tm_min = m;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      int sec = digits(i + 1, 2);
      if (sec < 0 || sec > 59) return std::nullopt;
      tm.tm_sec = sec;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        size_t j = i + 1;
        double scale = 0.1;
        while (j < s.size() && is_digit(s[j])) {
          frac += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        if (j == i + 1) return std::nullopt;
        i = j;
      }
    }
    if (i < s.size()) {
      if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
        offset_s = 0;
      } else if (s[i] == '+' || s[i] == '-') {
        int oh = digits(i + 1, 2);
        if (oh < 0 || oh > 23) return std::nullopt;
        size_t j = i + 3;
        int om = 0;
        if (j < s.size()) {
          if (s[j] == ':') ++j;
          om = digits(j, 2);
          if (om < 0 || om > 59 || j + 2 != s.size()) return std::nullopt;
        }
        offset_s = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
  }
  if (offset_s) return static_cast<double>(base::clock::utc_seconds(tm)) - *offset_s + frac;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t) + frac;
}

std::optional<double> _start_time(const Json& result) {
  const Json* scopes[] = {&scope(result, "recording"), &scope(result, "meet"), &as_scope(result)};
  for (const Json* s : scopes) {
    for (const char* k : START_KEYS) {
      if (!s->contains(k)) continue;
      const Json& v = (*s)[k];
      if (v.is_number() && !v.is_boolean()) {
        double n = v.get<double>();
        if (n > 0) return n > 100000000000.0 ? n / 1000.0 : n;
      } else if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (text.size() >= 10 && is_digit(text[0]) && is_digit(text[3]) && text[4] == '-' && text[7] == '-') {
          if (auto t = _parse_iso(text)) return t;
        }
      }
    }
  }
  return std::nullopt;
}

// ----- inspect -----------------------------------------------------------------------------------

namespace {

ShareDetails read_share(const ShareLink& link, const std::string& passcode, std::shared_ptr<BrowsingSession> session) {
  const std::string& base = link.base;
  std::string play_url = link.url;
  std::string play_param;  // "continueMode=true" after a share page
  if (link.kind == "share") {
    auto page = session->get(link.url);
    auto meeting_id = _page_value(page.body, "meetingId");
    if (!meeting_id) throw ShareError("Zoom did not recognise that link.");
    std::string info_url = base + "nws/recording/1.0/play/share-info/" + base::percent_encode(*meeting_id);
    Json info = read_json(session->get(info_url));
    if (!status_true(info)) {
      throw ShareError(zoom_says(info) + " — the share may have expired or been removed.");
    }
    Json result = scope(info, "result");
    if (text_value(result, "componentName") == "need-password") {
      if (passcode.empty()) throw ShareError("This recording needs its passcode.");
      std::string which = text_value(result, "useWhichPasswd");
      bool meeting = which.empty() || which == "meeting";
      std::string id = text_value(result, meeting ? "meetingId" : "fileId");
      Json answer = read_json(session->post_form(
          base + (meeting ? "nws/recording/1.0/validate-meeting-passwd" : "nws/recording/1.0/validate-passwd"),
          {{"id", id}, {"passwd", passcode}, {"action", text_value(result, "action")}}));
      if (status_false(answer)) throw ShareError(passcode_refused(answer));
      info = read_json(session->get(info_url));
      if (status_false(info)) throw ShareError(zoom_says(info));
      result = scope(info, "result");
    }
    play_url = base::resolve_url(base, text_value(result, "redirectUrl"));
    play_param = "continueMode=true";
  }
  auto play_address = [&] { return play_param.empty() ? play_url : with_query(play_url, play_param); };
  auto page = session->get(play_address());
  if (auto form = _passcode_form(page.body)) {
    if (passcode.empty()) throw ShareError("This recording needs its passcode.");
    auto field = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& [k, v] : *form) {
        if (k == name) return v;
      }
      return std::nullopt;
    };
    bool meeting = field("useWhichPasswd").value_or("") == "meeting";
    std::vector<std::pair<std::string, std::string>> fields{
        {"id", field(meeting ? "meetId" : "fileId").value_or("")}, {"passwd", passcode}};
    if (auto action = field("action")) fields.emplace_back("action", *action);
    Json answer = read_json(session->post_form(base + (meeting ? "rec/validate_meet_passwd" : "rec/validate_passwd"), fields));
    if (status_false(answer)) throw ShareError(passcode_refused(answer));
    page = session->get(play_address());
  }
  auto file_id = _page_value(page.body, "fileId");
  if (!file_id) throw ShareError("Zoom did not show this recording — it may need you to sign in to Zoom.");
  std::string info_url = base + "nws/recording/1.0/play/info/" + base::percent_encode(*file_id);
  if (!play_param.empty()) info_url = with_query(info_url, play_param);
  Json info = read_json(session->get(info_url));
  if (status_false(info)) throw ShareError(zoom_says(info));
  Json result = scope(info, "result");

  ShareDetails d;
  d.session = std::move(session);
  d.base = base;
  d.download_allowed = _download_decision(result);
  if (auto v = first_text(result, {"viewMp4WithshareUrl", "viewMp4Url", "shareMp4Url"})) {
    d.video_url = base::resolve_url(base, *v);
  }
  if (auto t = first_text(result, {"transcriptUrl", "ccUrl"})) d.transcript_url = base::resolve_url(base, *t);
  d.start = _start_time(result);
  d.topic = base::trim(text_value(scope(result, "meet"), "topic"));
  if (result.contains("duration")) d.duration = whole_number(result["duration"]);
  return d;
}

}  // namespace

ShareDetails inspect(const std::string& url, const std::string& passcode) {
  auto link = parse_link(url);
  if (!link) {
    throw ShareError(
        "That is not a Zoom recording link. Paste the link Zoom gave you: it looks like .../rec/share/... or "
        ".../rec/play/...");
  }
  auto session = std::make_shared<BrowsingSession>(link->base);
  try {
    return read_share(*link, passcode, session);
  } catch (const ShareError&) {
    throw;
  } catch (const base::HttpError& e) {
    throw ShareError("Could not reach Zoom: HTTP " + std::to_string(e.status()) + " from " + e.url());
  } catch (const std::exception& e) {
    throw ShareError(std::string("Could not reach Zoom: ") + e.what());
  }
}

void require_download(const ShareDetails& share) {
  if (share.download_allowed == false) throw ShareError(DOWNLOAD_REFUSED);
}

std::filesystem::path download(const ShareDetails& share, const std::string& url, const std::filesystem::path& dest,
                               const std::function<void(int)>& on_progress) {
  // The 60-second limit is on silence, not on the whole transfer: a recording of several
  // gigabytes takes minutes.
  base::HttpRequest r = share.session->request(url, 0);
  std::FILE* out = base::open_c_file(dest, "wb");
  if (!out) throw std::runtime_error("Cannot write " + dest.string());
  r.idle_timeout_ms = DOWNLOAD_TIMEOUT_MS;
  r.connect_timeout_ms = REQUEST_TIMEOUT_MS;
  uint64_t total = 0, done = 0;
  bool write_failed = false;
  r.chunk_size = DOWNLOAD_CHUNK;
  r.on_headers = [&](long, const base::Headers& headers) {
    for (const auto& [k, v] : headers) {
      if (ascii_lower(k) == "content-length") {
        try {
          total = v.empty() ? 0 : std::stoull(v);
        } catch (const std::exception&) {
          total = 0;
        }
      }
    }
  };
  r.on_data = [&](const char* data, size_t len) {
    if (std::fwrite(data, 1, len, out) != len) {
      write_failed = true;
      return false;
    }
    done += len;
    if (on_progress && total > 0) on_progress(static_cast<int>(done * 100 / total));
    return true;
  };
  try {
    base::http_request_ok(r);
  } catch (...) {
    std::fclose(out);
    if (write_failed) throw std::runtime_error("Cannot write " + dest.string());
    throw;
  }
  if (std::fclose(out) != 0) throw std::runtime_error("Cannot write " + dest.string());
  return dest;
}

}  // namespace zoom_share
