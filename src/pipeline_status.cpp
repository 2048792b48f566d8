#include "pipeline_status.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "runtime_paths.h"

namespace pipeline_status {

std::filesystem::path status_path() { return runtime_paths::app_dir() / "pipeline_status.json"; }
std::filesystem::path logs_dir() { return runtime_paths::app_dir() / "logs"; }
std::filesystem::path lock_path() { return runtime_paths::app_dir() / "pipeline_run.lock"; }

long _pid_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long>();
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 18) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stol(text);
}

bool run_alive(const Json& run) {
  if (!run.is_object()) return false;
  Json start = run.value("pid_start", Json());
  return base::process_alive_since(_pid_of(run.value("pid", Json())), start.is_string() ? start.get<std::string>() : "");
}

Json read() {
  Json s = base::read_json_state(status_path());
  if (!s.is_object()) s = Json{{"current", nullptr}, {"runs", Json::array()}};
  if (!s.contains("current")) s["current"] = nullptr;
  if (!s.contains("runs") || !s["runs"].is_array()) s["runs"] = Json::array();
  return s;
}

void write(const Json& status) { base::write_json_atomically(status_path(), status, 2); }

namespace {

// read_repaired's repair of `s`, read while the caller holds the run lock.
Json repair(Json s) {
  Json& current = s["current"];
  if (!current.is_object()) return s;
  if (run_alive(current)) return s;
  current["status"] = "error";
  if (current.contains("phases") && current["phases"].is_array()) {
    for (auto& phase : current["phases"]) {
      if (!phase.is_object()) continue;
      std::string status = phase.value("status", "");
      if (status == "running") {
        phase["status"] = "error";
        phase["reason"] = INTERRUPTED_REASON;
      } else if (status == "pending") {
        phase["status"] = "skipped";
        phase["reason"] = NOT_RUN_REASON;
      }
    }
  }
  s["runs"].insert(s["runs"].begin(), current);
  s["current"] = nullptr;
  try {
    write(s);
  } catch (const std::exception&) {
    // The repaired view is still answered; the next read repairs again.
  }
  return s;
}

}  // namespace

Json read_repaired() {
  Json s = read();
  if (!s["current"].is_object() || run_alive(s["current"])) return s;
  // A runner files its run, then ends, holding the run lock all the while: a run that looks dead
  // here may have been filed between the read and the check. So the repair is made under the
  // lock from a fresh read; while someone holds the lock (a runner ending or starting), the next
  // read repairs.
  auto lock = base::FileLock::try_acquire(lock_path());
  if (!lock) return s;
  return repair(read());
}

std::optional<pid_t> start_runner(const std::vector<std::string>& argv, const std::function<void()>& before_start) {
  base::ensure_dir(runtime_paths::app_dir());
  auto lock = base::FileLock::try_acquire(lock_path());
  if (!lock) return std::nullopt;
  // A runner of a build without the lock may still be filed as current.
  if (repair(read())["current"].is_object()) return std::nullopt;
  if (before_start) before_start();
  base::SpawnOptions o;
  o.argv = argv;
  o.cwd = runtime_paths::app_dir().string();
  o.pass_fd = lock->fd();
  o.env_overlay.emplace(LOCK_FD_ENV, std::string(1, '3'));
  // The child's descriptor 3 shares the lock; ours closes when `lock` goes out of scope.
  return base::start_detached(o);
}

}  // namespace pipeline_status
