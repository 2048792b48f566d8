#include "launcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/platform.h"
#include "base/process.h"
#include "config.h"
#include "entries.h"
#include "phase_failure.h"
#include "runtime_paths.h"
#include "web/app.h"
#include "web/frame/http_server.h"

namespace launcher {
namespace {

std::mutex g_entries_mutex;
std::map<std::string, Entry>& entries() {
  static std::map<std::string, Entry> map;
  static bool registered = false;
  if (!registered) {
    registered = true;
    for (auto& [name, entry] : builtin_entries()) map[name] = entry;
  }
  return map;
}

// Temporary files of state writes older than this were left by a process killed mid-write; a
// write in flight lasts well under a second.
constexpr double STALE_TEMP_AGE_S = 300;

// Removes the stale temporary files of state writes from every directory state files live in.
void remove_stale_temp_files() {
  const config::Settings& s = config::settings();
  std::set<std::filesystem::path> dirs{runtime_paths::project_dir(), runtime_paths::app_dir()};
  for (const auto& file : {s.USER_STORE_FILE, s.ZOOM_TOKEN_KEY_FILE, s.OAUTH_TOKEN_FILE}) {
    if (file.has_parent_path()) dirs.insert(file.parent_path());
  }
  size_t removed = 0;
  for (const auto& dir : dirs) removed += base::remove_stale_temp_files(dir, STALE_TEMP_AGE_S);
  if (removed > 0) std::cout << "Removed " << removed << " temporary file(s) left by an interrupted write" << std::endl;
}

std::atomic<bool> g_browser_opened{false};
// The arguments this process was started with, for a restart in place.
std::vector<std::string> g_args;

// Starts this program again in this process: same arguments (never opening a second browser
// tab), the environment less the values `.env` gave, so that the new start reads `.env` afresh.
// Every descriptor but the standard three closes on the way (the listening socket among them);
// on Windows the new start is a new process on this console, and this one waits for it.
[[noreturn]] void restart_in_place() {
  std::cout << "Settings in .env changed — starting again to read them." << std::endl;
  std::vector<std::string> args{runtime_paths::executable_path().string()};
  args.insert(args.end(), g_args.begin(), g_args.end());
  if (std::find(args.begin(), args.end(), "--no-browser") == args.end()) args.push_back("--no-browser");
  std::vector<std::string> env = config::environment_without_dotenv();
  std::string why = base::restart_self(args, env);
  std::cerr << "Could not start again (" << why << "): start Tessary again yourself." << std::endl;
  std::fflush(nullptr);
  std::_Exit(1);
}

// A stream buffer that stamps each line and forwards every write, flushed, to `target`.
class StampedBuf : public std::streambuf {
 public:
  explicit StampedBuf(std::streambuf* target) : target_(target) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    char c = static_cast<char>(ch);
    write(std::string_view(&c, 1));
    return ch;
  }
  int sync() override { return target_->pubsync(); }

 private:
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string stamp = base::clock::format_local(base::clock::now(), "[%Y-%m-%d %H:%M:%S] ");
    std::string out = stamp_text(text, at_line_start_, stamp);
    target_->sputn(out.data(), static_cast<std::streamsize>(out.size()));
    target_->pubsync();
  }

  std::streambuf* target_;
  std::mutex mutex_;
  bool at_line_start_ = true;
};

void port_taken(int port) {
  std::cerr << "Port " << port << " is in use by another program. Set LOCAL_PORT in .env to a free port." << std::endl;
}

void serve_failed(const std::string& error, bool no_browser, const std::string& landing, int& status) {
  if (tessary_answers(config::settings().LOCAL_PORT)) {
    std::cout << "Another copy won the port — opening the browser on it." << std::endl;
    if (!no_browser) open_browser(landing);
    status = 0;
    return;
  }
  std::cerr << "Cannot start the web server: " << error << std::endl;
  status = 1;
}

}  // namespace

void register_entry(const std::string& name, Entry entry) {
  std::lock_guard lock(g_entries_mutex);
  entries()[name] = std::move(entry);
}

bool has_entry(const std::string& name) {
  std::lock_guard lock(g_entries_mutex);
  return entries().count(name) > 0;
}

int run_entry(const std::string& name, const std::vector<std::string>& argv) {
  Entry entry;
  {
    std::lock_guard lock(g_entries_mutex);
    auto it = entries().find(name);
    if (it == entries().end()) {
      std::cerr << "Bundled script not found: " << name << std::endl;
      return 2;
    }
    entry = it->second;
  }
  std::vector<std::string> full{name};
  full.insert(full.end(), argv.begin(), argv.end());
  try {
    return entry(full);
  } catch (const EntryExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    phase_failure::print(e.what());
    return 1;
  }
}

int process_start(int argc, char** argv, const DemoMain& demo) {
  base::ignore_broken_pipes();
  std::error_code ec;
  std::filesystem::current_path(runtime_paths::project_dir(), ec);
  base::http_global_init();

  std::vector<std::string> args(argv + 1, argv + argc);
  g_args = args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--run-script") continue;
    if (i + 1 >= args.size()) {
      std::cerr << "usage: tessary --run-script NAME [ARGS...]" << std::endl;
      return 2;
    }
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());
    return run_entry(args[i + 1], rest);
  }

  bool no_browser = false, want_demo = false;
  for (const auto& a : args) {
    if (a == "--no-browser") no_browser = true;
    if (a == "--demo") want_demo = true;
  }
  if (want_demo) {
    if (!demo) {
      std::cerr << "This build has no demo." << std::endl;
      return 2;
    }
    return demo(no_browser);
  }
  install_stamped_streams();  // before the .env is read: its warnings are server output too
  try {
    config::load();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return main(no_browser);
}

int main(bool no_browser, const ServeHooks& hooks) {
  const config::Settings& s = config::settings();
  const std::string landing = s.BASE_URL + "/";
  const int port = s.LOCAL_PORT;
  install_stamped_streams();

  if (probe_port(HOST, port)) {
    if (!tessary_answers(port)) {
      port_taken(port);
      return 1;
    }
    if (no_browser) {
      std::cout << "Already running — nothing to do." << std::endl;
    } else {
      std::cout << "Already running — opening " << landing << std::endl;
      open_browser(landing);
    }
    return 0;
  }

  // Requests to end (signals, console events) are taken by one thread, which stops the server;
  // every other thread blocks them.
  base::hold_end_requests();

  if (!no_browser) {
    std::thread([landing, port] {
      double deadline = base::clock::monotonic() + STARTUP_TIMEOUT_S;
      while (base::clock::monotonic() < deadline) {
        if (probe_port(HOST, port)) {
          open_browser(landing);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      std::cerr << "Server did not start within 30s" << std::endl;
    }).detach();
  }

  std::cout << "Tessary — " << landing << "\n"
            << "This window is the app. Closing it shuts down the web interface,\n"
            << "and the page in your browser stops loading.\n"
            << "Scheduled daily processing runs separately and is unaffected." << std::endl;

  remove_stale_temp_files();
  int status = 0;
  std::unique_ptr<web::App> app;
  try {
    app = hooks.make_app ? hooks.make_app() : web::create_app();
  } catch (const std::exception& e) {
    std::cerr << "Cannot start the web application: " << e.what() << std::endl;
    return 1;
  }
  if (hooks.prepare) hooks.prepare(*app);
  base::prepare_server_process();
  web::HttpServer server(*app);
  std::string error;
  if (!server.bind(HOST, port, &error)) {
    serve_failed(error, no_browser, landing, status);
    if (hooks.after_stop) hooks.after_stop();
    return status;
  }
  std::thread([&server] {
    base::wait_for_end_request();
    server.stop();
  }).detach();
  server.run();
  if (hooks.after_stop) hooks.after_stop();
  if (web::restart_requested()) restart_in_place();
  // Answers in flight are done or their grace period is over. A handler still blocked on a
  // worker (a slow outside service) must not hold the exit, so nothing is torn down under it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

bool probe_port(const std::string& host, int port, double timeout_s) {
  return base::tcp_connects(host, port, timeout_s);
}

bool tessary_answers(int port, double timeout_s) {
  base::HttpRequest req;
  req.url = std::string("http://") + HOST + ":" + std::to_string(port) + "/api/identity";
  req.timeout_ms = static_cast<long>(timeout_s * 1000);
  req.connect_timeout_ms = req.timeout_ms;
  try {
    auto r = base::http_request(req);
    if (r.status != 200) return false;
    Json j = base::parse_json_tolerant(r.body);
    return j.is_object() && j.contains("app") && j["app"].is_string() &&
           j["app"].get_ref<const std::string&>() == web::APP_TITLE;
  } catch (const std::exception&) {
    return false;
  }
}

void open_browser(const std::string& url) {
  if (g_browser_opened.exchange(true)) return;
  base::open_in_browser(url);
}

std::string stamp_text(std::string_view text, bool& at_line_start, std::string_view stamp) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(start, end - start);
    bool has_text = piece.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
    if (at_line_start && has_text) out += stamp;
    out += piece;
    at_line_start = !piece.empty() && piece.back() == '\n';
    start = end;
  }
  return out;
}

void install_stamped_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    static StampedBuf out(std::cout.rdbuf());
    static StampedBuf err(std::cerr.rdbuf());
    std::cout.rdbuf(&out);
    std::cerr.rdbuf(&err);
  });
}

}  // namespace launcher
