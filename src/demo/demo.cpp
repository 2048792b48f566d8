// `tessary --demo`: the sandbox (a fresh project directory, the fake cloud in this process, the
// sample meetings filed by a real daily run) around the launcher's own server.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "config.h"
#include "demo/demo.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_github.h"
#include "fakes/fake_google.h"
#include "fakes/fake_reports.h"
#include "fakes/fake_zoom.h"
#include "launcher.h"
#include "pipeline_status.h"
#include "runtime_paths.h"
#include "scheduler.h"
#include "user_store.h"
#include "vtt_parser.h"
#include "web/app.h"

namespace fs = std::filesystem;

namespace demo {

namespace {

// Every setting and file location the app takes from the environment. The demo starts without
// any of them, so nothing of the person's own copy (its mode, its files, its state directory)
// reaches the demo or the phases it starts; the demo's own ".env" fills what it needs.
const char* const INHERITED_KEYS[] = {
    "ZOOM_APP_MODE", "ZOOM_ACCOUNT_ID", "ZOOM_CLIENT_ID", "ZOOM_CLIENT_SECRET", "ZOOM_PUBLIC_CLIENT_ID",
    "LOCAL_HOSTNAME", "LOCAL_PORT", "BASE_URL", "ZOOM_REDIRECT_URI", "BASE_PATH", "ACTION_LINK_HOSTS",
    "TRUST_PROXY_AUTH", "GATEWAY_SECRET", "GATEWAY_URL", "GOOGLE_REDIRECT_URI", "ZOOM_TOKEN_ENCRYPTION_KEY",
    "ZOOM_OAUTH_SCOPES", "GOOGLE_SERVICE_ACCOUNT_FILE", "GOOGLE_DRIVE_FOLDER_ID", "MASTER_SHEET_ID",
    "ANTHROPIC_API_KEY", "OAUTH_CREDENTIALS_FILE", "OAUTH_TOKEN_FILE", "GOOGLE_OAUTH_CLIENT_ID",
    "GOOGLE_OAUTH_CLIENT_SECRET", "SESSION_SECRET_KEY", "GOOGLE_PICKER_API_KEY", "GOOGLE_CLOUD_PROJECT_NUMBER",
    "ROLES_FILE", "HELPER_DIST", "ERROR_REPORT_URL", "UPDATE_REPO", "MY_NAME", "MIN_MEETING_DURATION_MINUTES",
    "DAYS_TO_LOOK_BACK", "MEDIA_CACHE_GB", "GOOGLE_TASKS_FEATURE", "MEETING_TYPES", "SPLIT_KEYWORDS", "STATE_DIR",
    "USER_STORE_FILE", "ZOOM_TOKEN_KEY_FILE", "ZOOM_USER_KEY", "SEARCH_MODEL", "ANALYSIS_MODEL",
    "ANALYSIS_PART_CHARS", "NAMING_MODEL", "ZOOM_SDK_KEY", "ZOOM_SDK_SECRET", "ZOOM_SDK_VERSION", "WHITEBOARD_URL",
    "WHITEBOARD_API_KEY", "WHITEBOARD_PUBLIC_URL", "TESSARY_PROJECT_DIR", "TESSARY_CLOUD_URL",
    pipeline_status::LOCK_FD_ENV};

constexpr const char* UPDATE_REPO = "tessary/tessary";
// Bumped when the made videos change, so an old cache is not used.
constexpr const char* VIDEO_VERSION = "v1";

int free_loopback_port() {
  int port = base::free_loopback_port();
  if (port <= 0) throw std::runtime_error("Cannot find a free port on 127.0.0.1.");
  return port;
}

fs::path make_project_dir() {
  return base::make_temp_dir(fs::temp_directory_path(), "tessary-demo-");
}

// Where the made sample videos are kept between demos (they take a while to make).
fs::path video_cache_dir() {
  std::string xdg = base::env_or("XDG_CACHE_HOME");
  fs::path home = base::home_dir();
  if (!xdg.empty()) return base::path_from_utf8(xdg) / "tessary-demo";
  if (!home.empty()) return home / ".cache" / "tessary-demo";
  return fs::temp_directory_path() / "tessary-demo-cache";
}

int transcript_seconds(const std::string& vtt) {
  double longest = 0;
  for (const auto& e : vtt_parser::parse_vtt(vtt)) longest = std::max(longest, vtt_parser::_ts_to_seconds(e.end));
  return static_cast<int>(std::ceil(longest)) + 1;
}

// The video encoder options for the sample videos: H.264 through libx264 where this ffmpeg has
// it (browsers play it); otherwise ffmpeg's own MPEG-4 Part 2 encoder, which the ffmpeg.exe
// shipped for Windows carries instead (it has no outside libraries).
std::vector<std::string> video_encoder(const std::string& ffmpeg) {
  static std::mutex mutex;
  static std::map<std::string, bool> has_x264;
  std::lock_guard lock(mutex);
  auto it = has_x264.find(ffmpeg);
  if (it == has_x264.end()) {
    auto r = base::capture({ffmpeg, "-hide_banner", "-encoders"}, 30);
    it = has_x264.emplace(ffmpeg, r.exit_code == 0 && r.out.find(" libx264 ") != std::string::npos).first;
  }
  if (it->second) return {"-c:v", "libx264", "-preset", "ultrafast"};
  return {"-c:v", "mpeg4", "-q:v", "5"};
}

// A test-pattern video with a tone, as long as the sample's transcript; made once and kept.
fs::path sample_video(const std::string& ffmpeg, const fs::path& cache, const Sample& sample, int seconds, int tone) {
  fs::path file = cache / (sample.name + "-" + std::to_string(seconds) + "s-" + VIDEO_VERSION + ".mp4");
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0) return file;
  base::ensure_dir(cache);
  fs::path part = file;
  part += ".part.mp4";
  std::string d = std::to_string(seconds);
  std::vector<std::string> argv{ffmpeg, "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=" + d,
                                "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":duration=" + d};
  for (auto& a : video_encoder(ffmpeg)) argv.push_back(std::move(a));
  for (const char* a : {"-g", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-shortest"}) argv.emplace_back(a);
  argv.push_back(part.string());
  auto r = base::capture(argv, 300);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the sample video " + file.string() + ": " + r.err);
  fs::rename(part, file);
  return file;
}

// Every sample's video, those not made yet made side by side (one ffmpeg per core).
std::vector<fs::path> make_videos(const std::string& ffmpeg, const fs::path& cache, const std::vector<Sample>& samples,
                                  const std::vector<int>& lengths) {
  std::vector<fs::path> videos(samples.size());
  std::vector<std::string> errors(samples.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < samples.size(); i = next++) {
      try {
        videos[i] = sample_video(ffmpeg, cache, samples[i], lengths[i], 330 + 40 * static_cast<int>(i));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    }
  };
  std::vector<std::thread> workers;
  size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, samples.size());
  for (size_t k = 0; k < n; ++k) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  for (const auto& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  return videos;
}

// The start of a sample as Zoom gives it (UTC), from its local day and time.
std::string start_time(const Sample& s, double now) {
  std::time_t t = static_cast<std::time_t>(now);
  if (s.time.empty()) {
    t -= 2 * 3600;
  } else {
    std::tm tm{};
    localtime_r(&t, &tm);
    int hour = 9, minute = 0;
    std::sscanf(s.time.c_str(), "%d:%d", &hour, &minute);
    tm.tm_mday -= s.days_ago;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  t -= t % 60;
  return base::clock::format_utc(static_cast<double>(t), "%Y-%m-%dT%H:%M:%SZ");
}

Json recording(fakes::FakeZoom& zoom, const Sample& s, size_t index, const fs::path& video, int seconds, double now) {
  std::error_code ec;
  auto video_size = fs::file_size(video, ec);
  return Json{{"uuid", "demo-" + s.name},
              {"id", 81000000000 + static_cast<long long>(index)},
              {"topic", s.topic},
              {"start_time", start_time(s, now)},
              {"duration", (seconds + 59) / 60},
              {"recording_files",
               Json::array({{{"id", s.name + "-video"},
                             {"file_type", "MP4"},
                             {"recording_type", "shared_screen_with_speaker_view"},
                             {"status", "completed"},
                             {"file_size", video_size},
                             {"download_url", zoom.add_file_from_disk(video, /*redirect=*/true)}},
                            {{"id", s.name + "-transcript"},
                             {"file_type", "TRANSCRIPT"},
                             {"recording_type", "audio_transcript"},
                             {"status", "completed"},
                             {"file_size", s.vtt.size()},
                             {"download_url", zoom.add_file(s.vtt)}}})}};
}

void clear_inherited_environment() {
  for (const char* key : INHERITED_KEYS) base::unset_env(key);
}

void write_env_file(const fs::path& dir, int port, const std::string& zoom_client_id) {
  std::string env =
      "# The demo's own settings: a one-person copy on a port of its own, against the fake cloud.\n"
      "ZOOM_APP_MODE=local\n"
      "LOCAL_PORT=" + std::to_string(port) + "\n"
      "ZOOM_PUBLIC_CLIENT_ID=" + zoom_client_id + "\n"
      "MIN_MEETING_DURATION_MINUTES=1\n"
      "DAYS_TO_LOOK_BACK=30\n"
      "UPDATE_REPO=" + UPDATE_REPO + "\n"
      "ERROR_REPORT_URL=" + fakes::FakeReportServer::URL + "\n";
  base::write_file_atomically(dir / ".env", env, 0600);
}

// Stops a daily run the demo's dashboard started (the runner leads its own process group, and
// its phases end with it).
void stop_running_pipeline() {
  Json status = pipeline_status::read();
  Json current = status.is_object() ? status.value("current", Json()) : Json();
  if (!current.is_object() || !pipeline_status::run_alive(current)) return;
  long pid = pipeline_status::_pid_of(current.value("pid", Json()));
  if (pid <= 1) return;
  base::signal_group(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 50 && pipeline_status::run_alive(current); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(bool no_browser) {
  // Stop signals are taken by the launcher's signal thread; threads started before it (the fake
  // cloud's) must block them too, so no signal ends the process before it has cleaned up.
  base::hold_end_requests();

  const double started = base::clock::monotonic();
  clear_inherited_environment();
  SampleSet samples;
  try {
    samples = load_samples(runtime_paths::script_dir() / "demo");
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  fs::path dir;
  try {
    dir = make_project_dir();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  std::once_flag cleaned;
  auto clean_up = [&] {
    std::call_once(cleaned, [&] {
      stop_running_pipeline();
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) std::cerr << "Could not remove the demo's directory " << dir << ": " << ec.message() << std::endl;
    });
  };

  int status = 1;
  try {
    // The project directory, its temporary files and the cloud are the demo's own from here on.
    fs::path tmp = dir / "tmp";
    base::ensure_dir(tmp);
    base::set_temp_dir(tmp);
    base::set_env("TESSARY_PROJECT_DIR", base::path_to_utf8(dir));

    fakes::FakeGoogle google;
    fakes::FakeZoom zoom{google.cloud};
    fakes::FakeAnthropic claude{google.cloud};
    fakes::FakeGitHub github{google.cloud, UPDATE_REPO};
    fakes::FakeReportServer reports{google.cloud};
    github.publish(std::string("v") + config::APP_VERSION, {});  // the dashboard finds itself up to date
    base::set_env("TESSARY_CLOUD_URL", google.cloud.url());

    const int port = free_loopback_port();
    write_env_file(dir, port, zoom.public_client_id);
    std::error_code ec;
    fs::current_path(dir, ec);
    config::load();

    auto ffmpeg = config::find_ffmpeg();
    if (!ffmpeg) {
      std::cerr << "The demo needs ffmpeg to make its sample videos; install it (Debian: apt install ffmpeg) and "
                   "start the demo again."
                << std::endl;
      clean_up();
      return 1;
    }

    // The demo person: one account across Google and Zoom, set up as the setup pages leave it.
    const std::string email = samples.person_email, name = samples.person_name;
    fakes::GoogleAccount account{email, name, "", "demo-person-1", true};
    google.auth.set_account(account);
    google.drive.email = email;
    google.drive.display_name = name;
    zoom.profile.email = email;
    zoom.profile.display_name = name;
    zoom.profile.first_name = name.substr(0, name.find(' '));
    zoom.profile.last_name = name.find(' ') == std::string::npos ? "" : name.substr(name.find(' ') + 1);
    // Google's consent page as the browser meets it is the fake's too (it consents at once), so
    // signing in again after signing out stays inside the demo.
    Json client = Json::parse(google.auth.desktop_client_json());
    client["installed"]["auth_uri"] = google.cloud.url() + "/accounts.google.com/o/oauth2/auth";
    base::write_json_atomically(dir / "oauth_credentials.json", client, 2, 0600);
    google.write_user_grant(dir, email, /*with_tasks=*/true);
    const std::string root = google.drive.add_folder("Meetings");
    zoom.default_scope = config::settings().ZOOM_OAUTH_SCOPES;
    auto grant = zoom.issue_grant(zoom.default_scope);
    user_store::save_grant(email,
                           Json{{"access_token", grant.access_token}, {"refresh_token", grant.refresh_token},
                                {"expires_in", zoom.expires_in}, {"scope", config::settings().ZOOM_OAUTH_SCOPES}},
                           Json{{"email", email}, {"display_name", name}});
    user_store::update_settings(email, Json{{"drive_folder_id", root},
                                            {"my_name", name},
                                            {"anthropic_api_key", fakes::FakeAnthropic::KEY},
                                            {"split_keywords", samples.split_keywords}});
    scheduler::use_sandbox(dir / "demo_schedule.json");
    claude.set_responder([&samples](const Json& request) { return model_answer(samples, request); });

    std::cout << "Preparing the demo's sample meetings…" << std::endl;
    const double now = base::clock::now();
    const fs::path cache = video_cache_dir();
    const size_t count = samples.meetings.size();
    std::vector<int> lengths(count);
    for (size_t i = 0; i < count; ++i) lengths[i] = transcript_seconds(samples.meetings[i].vtt);
    std::vector<fs::path> videos = make_videos(*ffmpeg, cache, samples.meetings, lengths);
    std::vector<Json> waiting;
    std::string share_url;
    for (size_t i = 0; i < count; ++i) {
      const Sample& s = samples.meetings[i];
      const int seconds = lengths[i];
      const fs::path& video = videos[i];
      Json rec = recording(zoom, s, i, video, seconds, now);
      if (s.is_new) waiting.push_back(std::move(rec));
      else zoom.add_recording(rec);
      // A colleague's copy of one sample, shared by link, for the import page.
      if (share_url.empty() && !s.is_new && i > 0) {
        fakes::FakeZoom::Share share;
        share.topic = s.topic + " (shared by a colleague)";
        share.video_path = video;
        share.transcript = s.vtt;
        share.result = Json{{"duration", seconds},
                            {"recording", {{"meetingStartTime", static_cast<long long>(now - 86400) * 1000}}},
                            {"canDownload", true}};
        share_url = zoom.add_share(share).share_url;
      }
    }

    // The meetings already there were filed by the app's own daily run, as a real night would.
    auto seeded = base::capture(runtime_paths::entry_command("run_daily", {"--trigger", "demo"}), 600);
    if (seeded.exit_code != 0) {
      std::cerr << "The demo could not file its sample meetings:\n" << seeded.out << seeded.err << std::endl;
      clean_up();
      return 1;
    }
    for (const auto& rec : waiting) zoom.add_recording(rec);

    std::cout << "Demo ready in " << static_cast<int>(std::round(base::clock::monotonic() - started))
              << " s: sample meetings in a sandbox on this computer; your own data is untouched.\n"
              << "Signed in as " << name << ". One new recording waits in the sample Zoom: Pipeline → Run now "
              << "files it.\nTo try Import from a share link, paste: " << share_url << "\nSandbox: " << base::path_to_utf8(dir) << " (removed when the demo stops; stop it with Ctrl+C)"
              << std::endl;

    launcher::ServeHooks hooks;
    hooks.make_app = [] {
      web::AppCollaborators parts;
      parts.start_update = [] { return Json{{"ok", false}, {"error", "The demo does not update the app."}}; };
      return web::create_app(std::move(parts));
    };
    hooks.prepare = [&](web::App& app) { app.set_demo_person(web::User{email, name, "", std::nullopt}); };
    hooks.after_stop = clean_up;
    status = launcher::main(no_browser, hooks);
  } catch (const std::exception& e) {
    std::cerr << "The demo could not start: " << e.what() << std::endl;
    status = 1;
  }
  clean_up();
  return status;
}

}  // namespace demo
