#include "support.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/platform.h"
#include "base/process.h"
#include "launcher.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
// Tests write to pipes of children that may end early.
struct IgnoreSigpipe {
  IgnoreSigpipe() { base::ignore_broken_pipes(); }
} ignore_sigpipe;
}  // namespace

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("tessary-test-" + base::hex_encode(base::random_bytes(6)));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text, unsigned mode) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, static_cast<fs::perms>(mode));
  return p;
}

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  old_ = base::get_env(key_);
  if (value) base::set_env(key_, *value);
  else base::unset_env(key_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) base::set_env(key_, *old_);
  else base::unset_env(key_);
}

void add_test_route(web::Router& router, const std::string& method, const std::string& pattern,
                    web::Handler handler) {
  router.add(web::RouteRow{method, pattern, web::Access::Public, web::BodyKind::Json}, std::move(handler));
}

int free_port() { return base::free_loopback_port(); }

unsigned file_mode(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return ec ? 0 : static_cast<unsigned>(st.permissions() & fs::perms::mask) & 0777;
}

bool owner_only_is_kept() {
  static const bool kept = [] {
    TempDir dir;
    fs::path probe = dir.write("probe", "", 0644);
    base::make_owner_only(probe);
    return base::is_owner_only(probe);
  }();
  return kept;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void install_fake_tool(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::path target = dir / name;
  if (base::this_platform() == base::Platform::Windows) target += ".exe";
  fs::copy_file(FAKE_TOOL_EXE, target, fs::copy_options::overwrite_existing);
}

std::vector<std::string> sleep_command(int seconds) { return {FAKE_TOOL_EXE, "sleep", std::to_string(seconds)}; }

std::string path_with(const fs::path& dir) {
  std::string old = base::env_or("PATH");
  const char* sep = base::this_platform() == base::Platform::Windows ? ";" : ":";
  return base::path_to_utf8(dir) + (old.empty() ? std::string() : sep + old);
}

base::HttpResponse browser_get(const std::string& url, int max_hops) {
  std::string at = url;
  for (int hop = 0;; ++hop) {
    base::HttpRequest r;
    r.url = at;
    r.follow_redirects = false;
    base::HttpResponse res = base::http_request(r);
    std::string location = res.header("Location");
    if (res.status < 300 || res.status >= 400 || location.empty() || hop == max_hops) return res;
    at = base::resolve_url(at, location);
  }
}

fs::path source_dir() { return TESSARY_SOURCE_DIR; }
std::string tessary_exe() { return TESSARY_EXE; }

fs::path install_fake_cron(const fs::path& bin) {
  std::string tab = (bin / "crontab.txt").string();
  write_script(bin, "crontab",
               "if [ \"$1\" = -l ]; then [ -e '" + tab + "' ] && exec cat '" + tab +
                   "'; echo \"no crontab for $USER\" >&2; exit 1; fi\n"
               "cat > '" + tab + "'");
  write_script(bin, "pgrep", "exit 0");
  write_script(bin, "systemctl", "exit 1");
  return tab;
}

RunResult run_tessary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      double timeout_s) {
  std::vector<std::string> argv{tessary_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::capture(argv, timeout_s, env);
  return {r.exit_code, r.out, r.err};
}

RunResult run_tessary_wrapped(const std::string& script, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, double timeout_s) {
  std::vector<std::string> argv{"sh", "-c", script, "sh", tessary_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::capture(argv, timeout_s, env);
  return {r.exit_code, r.out, r.err};
}

TessaryProcess::TessaryProcess(const fs::path& project_dir, int port, std::map<std::string, std::string> env,
                               std::vector<std::string> args)
    : port_(port) {
  env.try_emplace("TESSARY_PROJECT_DIR", project_dir.string());
  env.try_emplace("LOCAL_PORT", std::to_string(port));
  log_ = project_dir / ("tessary-" + std::to_string(port) + ".out");
  base::SpawnOptions o;
  o.argv = {tessary_exe()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_overlay = env;
  o.output_path = log_.string();
  pid_ = base::spawn(o);
}

TessaryProcess::~TessaryProcess() { stop(); }

bool TessaryProcess::wait_ready(double timeout_s) {
  double deadline = base::clock::monotonic() + timeout_s;
  while (base::clock::monotonic() < deadline) {
    if (launcher::probe_port("127.0.0.1", port_)) return true;
    if (!base::is_alive(pid_)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int TessaryProcess::stop() {
  if (stopped_) return status_;
  stopped_ = true;
  base::end_process(pid_);
  status_ = base::wait_exit(pid_);
  return status_;
}

std::string TessaryProcess::output() const { return slurp(log_); }

}  // namespace testing_support
