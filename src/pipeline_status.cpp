#include "pipeline_status.h"

#include <functional>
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

bool lock_held() {
  std::error_code ec;
  if (!std::filesystem::exists(lock_path(), ec)) return false;
  try {
    return !base::FileLock::try_acquire(lock_path());
  } catch (const std::exception&) {
    return true;  // cannot tell: as if held, so that no live run is filed by mistake
  }
}

namespace {

// run_alive, where `others_hold_lock` says whether a process other than the caller holds the run
// lock.
// A run recorded with its process start time is known exactly. Without one, the pid may have been
// given to any process since the run ended, and only a held run lock says a runner still lives.
bool alive(const Json& run, const std::function<bool()>& others_hold_lock) {
  if (!run.is_object()) return false;
  Json start = run.value("pid_start", Json());
  std::string start_time = start.is_string() ? start.get<std::string>() : "";
  if (!base::process_alive_since(_pid_of(run.value("pid", Json())), start_time)) return false;
  return !start_time.empty() || others_hold_lock();
}

}  // namespace

bool run_alive(const Json& run) { return alive(run, lock_held); }

namespace {
// The status file's form: an object whose "current", when present, is a run or null and whose
// "runs", when present, is a list.
bool status_fits(const Json& j) {
  if (!j.is_object()) return false;
  auto current = j.find("current");
  auto runs = j.find("runs");
  return (current == j.end() || current->is_object() || current->is_null()) && (runs == j.end() || runs->is_array());
}
}  // namespace

Json read() {
  Json s = base::read_json_state(status_path(), status_fits);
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
  if (alive(current, [] { return false; })) return s;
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

Json read_repaired_holding_lock() { return repair(read()); }

std::optional<pid_t> start_runner(const std::vector<std::string>& argv, const std::function<void()>& before_start) {
  base::ensure_dir(runtime_paths::app_dir());
  auto lock = base::FileLock::try_acquire(lock_path());
  if (!lock) return std::nullopt;
  // A runner of a build without the lock may still be filed as current.
  if (read_repaired_holding_lock()["current"].is_object()) return std::nullopt;
  if (before_start) before_start();
  base::SpawnOptions o;
  o.argv = argv;
  o.cwd = runtime_paths::app_dir().string();
  o.pass_fd = lock->fd();
  o.env_overlay.emplace(LOCK_FD_ENV, base::passed_fd_name(o.pass_fd));
  // The child shares the lock (its descriptor 3 on POSIX); ours closes when `lock` goes out of scope.
  return base::start_detached(o);
}

}  // namespace pipeline_status
