// The executable's entry point. Started plainly it is the launcher: it serves the web
// application on 127.0.0.1 and opens the browser once. Started with `--run-script NAME args…`
// it runs one built-in batch entry in-process and exits with its status.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace web {
class App;
}

namespace launcher {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int STARTUP_TIMEOUT_S = 30;

// A batch entry: receives its argument vector (its own name first) and returns its exit status.
// An entry may also end with `throw EntryExit{status}` from deep inside.
using Entry = std::function<int(const std::vector<std::string>& argv)>;
struct EntryExit {
  int status = 0;
};

// Adds (or replaces) an entry. The built-in entries are registered on first use.
void register_entry(const std::string& name, Entry entry);
bool has_entry(const std::string& name);

// Runs entry `name` with `argv` (the entry's own arguments). Unknown name: writes
// "Bundled script not found: NAME" to stderr and returns 2. A failure that escapes the entry is
// written to stderr and gives 1.
int run_entry(const std::string& name, const std::vector<std::string>& argv);

// The demo's entry (`--demo`), given by an executable that links the demo in.
using DemoMain = std::function<int(bool no_browser)>;

// Every process starts here: working directory, then `--run-script`, then `--demo` (when `demo`
// is given), then the launcher.
int process_start(int argc, char** argv, const DemoMain& demo = nullptr);

// What a caller of main() adds around the server: `make_app` builds the application (empty:
// web::create_app() with the real collaborators), `prepare` sees it before it serves,
// `after_stop` runs once the server has stopped, before the process exits.
struct ServeHooks {
  std::function<std::unique_ptr<web::App>()> make_app;
  std::function<void(web::App&)> prepare;
  std::function<void()> after_stop;
};

// The launcher proper. Returns the exit status.
int main(bool no_browser, const ServeHooks& hooks = {});

// True when something accepts a TCP connection on host:port within `timeout_s`.
bool probe_port(const std::string& host, int port, double timeout_s = 0.25);

// True when the program answering on 127.0.0.1:port is Tessary: GET /api/identity (within
// `timeout_s`) gives {"app": "Tessary", …}.
bool tessary_answers(int port, double timeout_s = 3);

// Opens `url` in the user's default browser, at most once per process.
void open_browser(const std::string& url);

// Adds "[%Y-%m-%d %H:%M:%S] " before each line that has any non-white-space character.
// `at_line_start` carries the state between writes; `stamp` is the text put before a line.
std::string stamp_text(std::string_view text, bool& at_line_start, std::string_view stamp);

// Replaces std::cout and std::cerr by time-stamped streams (idempotent).
void install_stamped_streams();

}  // namespace launcher
