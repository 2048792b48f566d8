// Shared test helpers: temporary directories, scoped environment variables, and a fixture that
// runs the real tessary executable against a temporary project directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/platform.h"
#include "web/frame/http_server.h"

namespace web {
class App;
struct AppCollaborators;
}  // namespace web

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `text` to `name` inside the directory (parents created); returns the full path.
  std::filesystem::path write(const std::string& name, const std::string& text, unsigned mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with absent, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// Adds a route that exists only in a test (public, any JSON body) to an application's router,
// which otherwise takes only routes of the route table.
void add_test_route(web::Router& router, const std::string& method, const std::string& pattern,
                    web::Handler handler);

// The web tests' application, in this process: built from `parts` (the loaded settings apply;
// empty parts are the real ones) with a test-only route, GET /test/signin?email=&name=, that
// signs that person in (ann@example.com, "Ann", without them).
std::unique_ptr<web::App> test_app();
std::unique_ptr<web::App> test_app(web::AppCollaborators parts);
// Signs `email` in on a test_app() and returns the session cookie as a browser sends it back
// ("name=value").
std::string sign_in(web::App& app, const std::string& email = "ann@example.com", const std::string& name = "Ann");
// Runs `req` through the application's whole request pipeline (no sockets), carrying `cookie`
// when there is one.
web::Response handle(web::App& app, web::Request req, const std::string& cookie);

// The source tree and the built tessary executable (set by the build for this file alone, so
// the other test files compile the same in every checkout).
std::filesystem::path source_dir();
std::string tessary_exe();

// Fetches `url` as a browser does: each redirect is a new request of its own, so a consent page
// may send it back to a loopback listener over plain http (the program's own client never follows
// https to http). Returns the last answer.
base::HttpResponse browser_get(const std::string& url, int max_hops = 10);

// A port that was free a moment ago on 127.0.0.1.
int free_port();

// Reads a whole file ("" when missing).
std::string slurp(const std::filesystem::path& path);

// The permission bits of a file (0 when it cannot be examined).
unsigned file_mode(const std::filesystem::path& path);

// Whether this system keeps the owner-only access that base::make_owner_only gives a file. Wine
// does not: it answers every access list from the Unix mode bits.
bool owner_only_is_kept();
// Expects `path` to be readable and writable by this user alone, where the system keeps that.
#define EXPECT_OWNER_ONLY(path)                  \
  if (!testing_support::owner_only_is_kept()) { \
  } else                                        \
    EXPECT_TRUE(base::is_owner_only(path)) << (path)

// Writes an executable shell script to dir/name.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// Skips the test on Windows, saying why.
#define SKIP_ON_WINDOWS(why) \
  if (base::this_platform() == base::Platform::Windows) GTEST_SKIP() << why
// Skips the test where its fake tools, shell scripts, cannot run (Windows has no POSIX shell).
#define SKIP_WITHOUT_POSIX_SHELL() SKIP_ON_WINDOWS("its stand-ins for outside tools are POSIX shell scripts")

// Copies the fake tool program (tests/tools/fake_tool.cpp) into `dir` as the tool `name`
// ("schtasks" becomes schtasks.exe on Windows); it logs to and answers from $FAKE_TOOL_STATE.
void install_fake_tool(const std::filesystem::path& dir, const std::string& name);

// The command of a child that runs `seconds` seconds and exits 0 (the fake tool's sleep).
std::vector<std::string> sleep_command(int seconds);

// PATH with `dir` first (joined as the system joins PATH).
std::string path_with(const std::filesystem::path& dir);

// Puts fake cron tools in `bin`: a `crontab` that keeps its table in bin/crontab.txt, a `pgrep`
// that says cron runs, and a `systemctl` that says there is no user systemd. Returns the table's
// path. Put `bin` first on PATH to use them.
std::filesystem::path install_fake_cron(const std::filesystem::path& bin);

// Runs `tessary ARGS` to completion with the given environment overlay; returns the exit code,
// stdout and stderr.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult run_tessary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      double timeout_s = 60);

// Runs `tessary ARGS` through `sh -c SCRIPT`, where the script ends with exec "$@" (to set
// limits or signal dispositions first).
RunResult run_tessary_wrapped(const std::string& script, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, double timeout_s = 60);

// The real executable serving on a chosen port from a temporary project directory.
class TessaryProcess {
 public:
  // `env` is added to this process's environment; TESSARY_PROJECT_DIR and LOCAL_PORT are set
  // from `project_dir` and `port` unless `env` names them.
  TessaryProcess(const std::filesystem::path& project_dir, int port,
                 std::map<std::string, std::string> env = {},
                 std::vector<std::string> args = {"--no-browser"});
  ~TessaryProcess();
  // Waits until the port answers; false after `timeout_s` or when the process ended.
  bool wait_ready(double timeout_s = 20);
  // SIGTERM, then waits; returns the exit status.
  int stop();
  std::string output() const;  // stdout and stderr so far
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_;
  std::filesystem::path log_;
  bool stopped_ = false;
  int status_ = -1;
};

}  // namespace testing_support
