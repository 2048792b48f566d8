#include "zoom_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/dates.h"
#include "base/text.h"
#include "config.h"
#include "user_store.h"

namespace zoom_client {

namespace {

constexpr long REQUEST_TIMEOUT_MS = 30000;
constexpr long DOWNLOAD_TIMEOUT_MS = 300000;  // connect, and the longest silence while reading
constexpr size_t CHUNK = 1048576;

double number_or(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

std::string text_or(const Json& obj, const char* key, const std::string& fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A whole number prints without a fraction ("30"), anything else as it is ("29.5").
std::string number_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  Json j = v;
  return j.dump();
}

}  // namespace

TokenProvider s2s_token_provider() {
  struct Cache {
    std::mutex mutex;
    std::string token;
    double until = 0;  // guarded by mutex
  };
  auto cache = std::make_shared<Cache>();
  return [cache]() -> std::string {
    std::lock_guard lock(cache->mutex);
    double now = base::clock::now();
    if (!cache->token.empty() && now < cache->until) return cache->token;
    const auto& c = config::settings();
    std::vector<std::string> missing;
    if (!c.ZOOM_ACCOUNT_ID || c.ZOOM_ACCOUNT_ID->empty()) missing.push_back("ZOOM_ACCOUNT_ID");
    if (!c.ZOOM_CLIENT_ID || c.ZOOM_CLIENT_ID->empty()) missing.push_back("ZOOM_CLIENT_ID");
    if (!c.ZOOM_CLIENT_SECRET || c.ZOOM_CLIENT_SECRET->empty()) missing.push_back("ZOOM_CLIENT_SECRET");
    if (!missing.empty()) throw config::ConfigError("Missing required config: " + base::join(missing, ", "));
    base::HttpRequest r;
    r.method = "POST";
    r.url = std::string(user_store::ZOOM_OAUTH_BASE) + "/token?" +
            base::form_encode({{"grant_type", "account_credentials"}, {"account_id", *c.ZOOM_ACCOUNT_ID}});
    r.headers = {{"Authorization", "Basic " + base::base64_encode(*c.ZOOM_CLIENT_ID + ":" + *c.ZOOM_CLIENT_SECRET)},
                 {"Accept", "application/json"}};
    r.timeout_ms = REQUEST_TIMEOUT_MS;
    auto resp = base::http_request(r);
    Json data = user_store::_zoom_json(resp, "server-to-server token request");
    std::string token = text_or(data, "access_token");
    if (token.empty()) {
      throw user_store::ZoomError(resp.status, resp.body, resp.url,
                                  "Zoom server-to-server token request failed: the answer holds no access token");
    }
    cache->token = token;
    cache->until = now + number_or(data, "expires_in", 3600) - 60;
    return token;
  };
}

ZoomClient::ZoomClient(TokenProvider token_provider)
    : token_provider_(token_provider ? std::move(token_provider) : s2s_token_provider()) {}

ZoomClient ZoomClient::for_user(const std::string& user_key) {
  return ZoomClient([user_key] { return user_store::get_access_token(user_key); });
}

ZoomClient ZoomClient::resolve(const std::optional<std::string>& user_key) {
  if (!config::user_mode()) return ZoomClient();
  if (!user_key || base::trim(*user_key).empty()) {
    throw config::ConfigError(
        "A user key is required in local mode: set ZOOM_USER_KEY or pass --user with the person's e-mail address");
  }
  return for_user(*user_key);
}

base::Headers ZoomClient::_headers() const { return {{"Authorization", "Bearer " + token_provider_()}}; }

std::vector<std::pair<std::string, std::string>> recording_windows(const std::string& from_date,
                                                                   const std::string& to_date) {
  auto from = base::dates::day_number(from_date), to = base::dates::day_number(to_date);
  if (!from || !to || *from > *to) return {{from_date, to_date}};
  std::vector<std::pair<std::string, std::string>> windows;
  for (long start = *from; start <= *to;) {
    long end = std::min({*to, start + MAX_WINDOW_DAYS - 1, base::dates::add_months(start, 1) - 1});
    windows.emplace_back(base::dates::date_of_day(start), base::dates::date_of_day(end));
    start = end + 1;
  }
  return windows;
}

Json ZoomClient::get_recordings(const std::string& from_date, const std::string& to_date) const {
  Json all = Json::array();
  for (const auto& [from, to] : recording_windows(from_date, to_date)) {
    std::string page_token;
    do {
      std::vector<std::pair<std::string, std::string>> query{{"from", from}, {"to", to}, {"page_size", "300"}};
      if (!page_token.empty()) query.emplace_back("next_page_token", page_token);
      base::HttpRequest r;
      r.url = std::string(user_store::ZOOM_API_BASE) + "/users/me/recordings?" + base::form_encode(query);
      r.headers = _headers();
      r.headers.emplace_back("Accept", "application/json");
      r.timeout_ms = REQUEST_TIMEOUT_MS;
      Json page = user_store::_zoom_json(base::http_request(r), "recordings request");
      auto meetings = page.find("meetings");
      if (meetings != page.end() && meetings->is_array()) {
        for (const auto& m : *meetings) all.push_back(m);
      }
      page_token = text_or(page, "next_page_token");
    } while (!page_token.empty());
  }
  return all;
}

Json ZoomClient::filter_valid_meetings(const Json& meetings) const {
  int minimum = config::settings().MIN_MEETING_DURATION_MINUTES;
  Json kept = Json::array();
  if (!meetings.is_array()) return kept;
  for (const auto& m : meetings) {
    double duration = number_or(m, "duration", 0);
    if (duration >= minimum) {
      kept.push_back(m);
      continue;
    }
    std::cout << "  Skipping '" << text_or(m, "topic", "Unknown") << "' — " << number_text(duration) << " min (under "
              << minimum << " min threshold)" << std::endl;
  }
  return kept;
}

Json ZoomClient::get_files(const Json& meeting) const {
  Json choice{{"video", nullptr}, {"transcript", nullptr}, {"chat", nullptr}};
  std::vector<Json> videos;
  auto files = meeting.is_object() ? meeting.find("recording_files") : Json::const_iterator();
  if (meeting.is_object() && files != meeting.end() && files->is_array()) {
    for (const auto& f : *files) {
      if (text_or(f, "status") != "completed") continue;
      std::string type = text_or(f, "file_type");
      if (type == "MP4") videos.push_back(f);
      else if (type == "TRANSCRIPT") choice["transcript"] = f;
      else if (type == "CHAT") choice["chat"] = f;
    }
  }
  if (videos.empty()) return choice;
  for (const auto& view : config::VIDEO_TYPE_PRIORITY) {
    for (const auto& v : videos) {
      if (text_or(v, "recording_type") == view) {
        choice["video"] = v;
        return choice;
      }
    }
  }
  const Json* largest = &videos.front();
  for (const auto& v : videos) {
    if (number_or(v, "file_size", 0) > number_or(*largest, "file_size", 0)) largest = &v;
  }
  choice["video"] = *largest;
  return choice;
}

std::string _progress_text(uint64_t done, uint64_t total) {
  char buf[96];
  double pct = total ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0;
  std::snprintf(buf, sizeof buf, "    %.1f / %.1f MB (%.0f%%)", static_cast<double>(done) / 1048576.0,
                static_cast<double>(total) / 1048576.0, std::round(pct));
  return buf;
}

std::filesystem::path ZoomClient::download_file(const std::string& download_url, const std::filesystem::path& dest_path,
                                                 const std::function<void(double)>& on_progress) const {
  base::HttpRequest r;
  r.url = download_url;
  // The token only ever travels in this header; base::http_request drops it on a redirect that
  // leaves the download address's server.
  r.headers = _headers();
  r.timeout_ms = 0;  // a long recording may take as long as it takes, as long as bytes keep coming
  r.connect_timeout_ms = DOWNLOAD_TIMEOUT_MS;
  r.idle_timeout_ms = DOWNLOAD_TIMEOUT_MS;
  r.chunk_size = CHUNK;

  uint64_t total = 0, done = 0;
  std::ofstream out;
  bool opened = false;
  std::string write_error;
  auto open = [&] {
    out.open(dest_path, std::ios::binary | std::ios::trunc);
    opened = true;
    if (!out) write_error = "Cannot write " + dest_path.string();
    return static_cast<bool>(out);
  };
  r.on_headers = [&](long, const base::Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (base::lower(name) == "content-length") {
        try {
          total = std::stoull(value);
        } catch (...) {
          total = 0;
        }
      }
    }
  };
  r.on_data = [&](const char* data, size_t len) {
    if (!opened && !open()) return false;
    out.write(data, static_cast<std::streamsize>(len));
    if (!out) {
      write_error = "Cannot write " + dest_path.string();
      return false;
    }
    done += len;
    if (total > 0) {
      std::cout << '\r' << _progress_text(done, total) << std::flush;
      if (on_progress) on_progress(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    }
    return true;
  };

  base::HttpResponse resp;
  try {
    resp = base::http_request(r);
  } catch (const base::NetworkError&) {
    if (!write_error.empty()) throw std::runtime_error(write_error);
    throw;
  }
  if (!resp.ok()) {
    std::string what = "download";
    user_store::_zoom_json(resp, what);  // throws with Zoom's reason for an error status
    throw user_store::ZoomError(resp.status, resp.body, resp.url,
                                "Zoom download failed (HTTP " + std::to_string(resp.status) + ")");
  }
  if (!opened && !open()) throw std::runtime_error(write_error);
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + dest_path.string());
  std::cout << std::endl;
  return dest_path;
}

}  // namespace zoom_client
