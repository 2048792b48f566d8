#include "fetch_phase.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "phase_failure.h"
#include "processed_state.h"
#include "progress.h"
#include "transcript_index.h"
#include "runtime_paths.h"
#include "user_store.h"
#include "zoom_client.h"

namespace fetch_phase {
namespace fs = std::filesystem;

namespace {

const std::string RULE(50, '=');

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

std::string today_local() { return base::clock::format_local(base::clock::now(), "%Y-%m-%d"); }

std::string days_before(const std::string& date, int days) {
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2)) - days;
  tm.tm_hour = 12;  // away from daylight-saving edges
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string text_of(const Json& j, const char* key, const std::string& fallback = "") {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return fallback;
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

std::string mebibytes(const Json& file) {
  double bytes = file.is_object() && file.contains("file_size") && file["file_size"].is_number()
                     ? file["file_size"].get<double>()
                     : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0));
  return buf;
}

double media_cache_cap_bytes(const std::optional<std::string>& cache_gb) {
  std::string text = base::trim(cache_gb ? *cache_gb : base::get_env("MEDIA_CACHE_GB").value_or("5"));
  char* end = nullptr;
  double gb = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(gb >= 0)) gb = 5;
  return gb * 1073741824.0;
}

void write_last_run(const std::optional<std::string>& user_key, const std::string& date) {
  if (user_key) {
    user_store::set_last_run(*user_key, date);
  } else {
    base::write_file_atomically(runtime_paths::project_dir() / ".last_run", date);
  }
}

std::optional<std::string> read_last_run(const std::optional<std::string>& user_key) {
  if (user_key) return user_store::get_last_run(*user_key);
  auto text = base::read_file(runtime_paths::project_dir() / ".last_run");
  if (!text) return std::nullopt;
  std::string t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The temporary download directory, removed however the run ends.
struct TempDownloads {
  fs::path dir;
  TempDownloads() {
    dir = fs::temp_directory_path() / ("tessary-fetch-" + base::hex_encode(base::random_bytes(6)));
    fs::create_directories(dir);
  }
  ~TempDownloads() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Throws NotAuthorised unless a current Google access token can be had now (no grant, or a
// refresh Google refuses, ends the run before anything is listed or filed).
void require_google_grant() {
  try {
    google_auth::credentials(false);
  } catch (const google_auth::GoogleError& e) {
    throw NotAuthorised("Google refused to renew the grant — connect Google again on /settings (" +
                        std::string(e.what()) + ")");
  }
}

}  // namespace

std::string clean_topic(const std::string& topic) {
  std::string t = topic;
  std::replace(t.begin(), t.end(), '/', '-');
  std::replace(t.begin(), t.end(), '\\', '-');
  return first_chars(t, 50);
}

std::string build_filename(const std::string& meeting_date, const std::string& topic, const std::string& suffix,
                           const std::string& start_hhmm) {
  std::string stamp = base::trim(meeting_date + " " + start_hhmm);
  return stamp + " " + clean_topic(topic) + suffix;
}

fs::path media_cache_dir() { return transcript_index::media_dir(); }

bool _seed_media_cache(const fs::path& local_video, const std::string& folder_id,
                       const std::optional<std::string>& cache_gb) {
  fs::path cache = media_cache_dir();
  fs::path target = cache / (folder_id + ".mp4");
  struct Entry {
    fs::file_time_type mtime;
    uintmax_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  uintmax_t total = 0;
  try {
    fs::create_directories(cache);
    fs::path seed = cache / (folder_id + ".mp4.seed");
    std::error_code ec;
    fs::rename(local_video, seed, ec);
    if (ec) {  // another file system: copy, then delete the original
      fs::copy_file(local_video, seed, fs::copy_options::overwrite_existing);
      fs::remove(local_video);
    }
    fs::rename(seed, target);
    for (const auto& e : fs::directory_iterator(cache)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      if (name.ends_with(".part") || name.ends_with(".seed")) continue;
      entries.push_back({e.last_write_time(), e.file_size(), e.path()});
      total += entries.back().size;
    }
  } catch (const std::exception&) {
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.mtime, a.size, a.path) < std::tie(b.mtime, b.size, b.path); });
  double cap = media_cache_cap_bytes(cache_gb);
  for (const auto& e : entries) {
    if (e.path == target) continue;
    if (static_cast<double>(total) <= cap) break;
    std::error_code ec;
    if (fs::remove(e.path, ec)) total -= e.size;
  }
  return true;
}

std::pair<std::string, std::string> date_range(const std::optional<std::string>& from_date,
                                               const std::optional<std::string>& to_date,
                                               const std::optional<std::string>& last_run, const std::string& today,
                                               int days_to_look_back) {
  std::string to = to_date ? *to_date : today;
  if (from_date) return {*from_date, to};
  std::string cutoff = days_before(today, days_to_look_back);
  std::string from = last_run && *last_run < cutoff ? *last_run : cutoff;
  return {from, to};
}

void process_meetings(const std::optional<std::string>& from_date, const std::optional<std::string>& to_date,
                      const std::optional<std::string>& user_key_arg) {
  config::validate_config(1);
  std::optional<std::string> user_key = user_key_arg;
  if (!user_key && config::user_mode()) {
    if (std::string env = base::env_or("ZOOM_USER_KEY"); !env.empty()) user_key = env;
  }
  auto [from, to] = date_range(from_date, to_date, read_last_run(user_key), today_local(),
                               config::settings().DAYS_TO_LOOK_BACK);

  std::cout << "\n" << RULE << "\n  Zoom -> Google Drive Sync\n";
  if (user_key) std::cout << "  User: " << *user_key << "\n";
  std::cout << "  Date range: " << from << "  ->  " << to << "\n" << RULE << "\n\n" << std::flush;

  zoom_client::ZoomClient zoom = zoom_client::ZoomClient::resolve(user_key);
  gdrive::GoogleDriveClient drive(google_auth::token_source());
  // Without a usable Google grant every meeting would fail on its own and the run would still
  // move the last-run date on, leaving those recordings behind the look-back window for good.
  require_google_grant();

  std::cout << "Fetching Zoom recordings..." << std::endl;
  Json recordings = zoom.get_recordings(from, to);
  std::cout << "Found " << recordings.size() << " total recording(s)" << std::endl;
  Json meetings = zoom.filter_valid_meetings(recordings);
  int minimum = config::settings().MIN_MEETING_DURATION_MINUTES;
  std::cout << "Processing " << meetings.size() << " meeting(s)"
            << (minimum != 0 ? " (>= " + std::to_string(minimum) + " min)" : std::string(" (no minimum duration)"))
            << "\n" << std::endl;
  if (meetings.empty()) {
    std::cout << "Nothing to process. Done." << std::endl;
    return;
  }

  progress::Writer prog;
  int success = 0, skipped = 0, errors = 0;
  {
    TempDownloads downloads;
    const int count = static_cast<int>(meetings.size());
    int number = 0;
    for (const Json& meeting : meetings) {
      ++number;
      try {
        std::string topic = text_of(meeting, "topic", "Unknown Meeting");
        std::string duration = text_of(meeting, "duration", "0");
        std::string start_time = text_of(meeting, "start_time");
        std::string date = start_time.size() >= 10 ? start_time.substr(0, 10) : today_local();
        std::string hhmm;
        if (start_time.size() >= 16) hhmm = start_time.substr(11, 2) + start_time.substr(14, 2);
        std::string meeting_id = text_of(meeting, "uuid", text_of(meeting, "id", "unknown"));

        std::cout << "[" << number << "/" << count << "] " << topic << "\n"
                  << "  Date: " << date << "  |  Duration: " << duration << " min  |  ID: " << meeting_id
                  << std::endl;
        prog.item(number, count, base::trim(date + " " + topic));

        Json files = zoom.get_files(meeting);
        const Json video = files.value("video", Json()), transcript = files.value("transcript", Json()),
                   chat = files.value("chat", Json());
        if (video.is_null() && transcript.is_null()) {
          std::cout << "  No downloadable files found -- skipping\n" << std::endl;
          ++skipped;
          continue;
        }
        if (drive.find_meeting_folder(date + " " + clean_topic(topic))) {
          std::cout << "  Already filed (pre-time-stamp naming) — skipping\n" << std::endl;
          ++skipped;
          continue;
        }
        std::string folder_id = drive.create_meeting_folder(date, topic, hhmm);
        std::cout << "  Drive folder ready" << std::endl;

        std::string stem = meeting_id;
        std::replace(stem.begin(), stem.end(), '/', '_');
        std::erase(stem, '=');
        bool landed = false;
        auto on_percent = [&prog](double p) { prog.percent(p); };

        if (!video.is_null()) {
          std::string name = build_filename(date, topic, ".mp4", hhmm);
          if (drive.file_exists(name, folder_id)) {
            std::cout << "  Video already on Drive — skipping download" << std::endl;
          } else {
            std::cout << "  Downloading video (" << text_of(video, "recording_type", "video") << ", "
                      << mebibytes(video) << " MB)..." << std::endl;
            prog.stage("downloading video");
            fs::path local = downloads.dir / (stem + ".mp4");
            zoom.download_file(text_of(video, "download_url"), local, on_percent);
            prog.stage("uploading video");
            drive.upload_file(local.string(), name, folder_id, on_percent);
            landed = true;
            if (!_seed_media_cache(local, folder_id)) remove_quietly(local);
          }
        }
        struct Small {
          const Json& file;
          const char* suffix;
          const char* present;
          const char* downloading;
          const char* stage;
        };
        for (const Small& f : {Small{transcript, ".vtt", "  Transcript already on Drive — skipping download",
                                     "  Downloading transcript...", "transcript"},
                               Small{chat, "_chat.txt", "  Chat log already on Drive — skipping download",
                                     "  Downloading chat log...", "chat log"}}) {
          if (f.file.is_null()) continue;
          std::string name = build_filename(date, topic, f.suffix, hhmm);
          if (drive.file_exists(name, folder_id)) {
            std::cout << f.present << std::endl;
            continue;
          }
          std::cout << f.downloading << std::endl;
          prog.stage(f.stage);
          fs::path local = downloads.dir / (stem + f.suffix);
          zoom.download_file(text_of(f.file, "download_url"), local);
          drive.upload_file(local.string(), name, folder_id);
          remove_quietly(local);
          landed = true;
        }
        std::cout << "  Done\n" << std::endl;
        ++success;
        if (landed) {
          processed_state::clear_folder(folder_id);
          std::cout << MEETING_READY_MARKER << base::trim(date + " " + hhmm) << std::endl;
        }
      } catch (const std::exception& e) {
        std::cout << "  ERROR: " << e.what() << "\n" << std::endl;
        ++errors;
      }
    }
  }
  std::cout << RULE << std::endl;
  prog.clear();
  std::cout << "  Complete: " << success << " uploaded, " << skipped << " skipped, " << errors << " errors\n"
            << RULE << "\n" << std::endl;
  write_last_run(user_key, to);
}

int main(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::optional<std::string> user;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--user") continue;
    if (i + 1 >= args.size()) {
      std::cout << "--user requires an email address" << std::endl;
      return 1;
    }
    user = args[i + 1];
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    break;
  }
  if (!args.empty() && args.size() != 2) {
    std::cout << "Usage: " << base::join(runtime_paths::entry_command("main"), " ")
              << " [from-date YYYY-MM-DD] [to-date YYYY-MM-DD] [--user EMAIL]" << std::endl;
    return 1;
  }
  std::optional<std::string> from, to;
  if (args.size() == 2) {
    from = args[0];
    to = args[1];
  }
  try {
    config::load();
    process_meetings(from, to, user);
  } catch (const std::exception& e) {
    phase_failure::print(e.what());
    return 1;
  }
  return 0;
}

}  // namespace fetch_phase
