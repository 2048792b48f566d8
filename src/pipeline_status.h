// The pipeline status file ("pipeline_status.json" in the application directory), the run logs
// ("logs/") and the run lock ("pipeline_run.lock"): the daily runner writes the first two, the
// dashboard reads them and files a run whose process vanished.
//
// One run at a time, across processes: the runner holds an exclusive flock on the run lock for
// its whole life, and whoever starts a runner takes that lock first (without waiting) and hands
// it to the child, so checking for a run and starting one cannot interleave with another start.
// A run is identified by its pid and its process start time ("pid_start"), so a recycled pid is
// never taken for the run, and never signalled.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pipeline_status {

inline constexpr const char* INTERRUPTED_REASON =
    "Interrupted — the app or computer stopped mid-run. Files already uploaded are kept; run the check "
    "again to fetch the rest.";
inline constexpr const char* NOT_RUN_REASON = "Not run — the run was interrupted before this phase";
// The environment key that tells a runner which descriptor holds the run lock handed to it.
inline constexpr const char* LOCK_FD_ENV = "TESSARY_RUN_LOCK_FD";

std::filesystem::path status_path();
std::filesystem::path logs_dir();
std::filesystem::path lock_path();

// The process id recorded in "pid": a whole number, or text of one; 0 for anything else.
long _pid_of(const Json& value);

// True while some process (this one included) holds the run lock.
bool lock_held();

// Whether the run entry `run` still has its process: its pid is alive and, when the entry
// records "pid_start", the process holding that pid started then. An entry without "pid_start"
// counts as alive only while the run lock is held: a free lock means no runner.
bool run_alive(const Json& run);

// The status file; missing or unreadable gives {"current": null, "runs": []}. A file that is not
// JSON, or JSON of another form (a list, "runs" that is not a list), is moved aside
// (base::read_json_state) before the empty status is given.
Json read();
// Replaces the status file atomically (indented by 2). Throws on failure.
void write(const Json& status);
// read(), then files a "current" run whose process is not alive (run_alive): its status and its
// running phases become "error" (with the interrupted reason), its pending phases "skipped" (not
// run), and it moves to the front of "runs". The repair is made under the run lock from a fresh
// read (a runner may have filed its run just before ending); while the lock is held the status
// is given as read. The repaired file is written back; a failure to write is ignored.
Json read_repaired();

// read_repaired() for the holder of the run lock (a runner, or whoever starts one): no other
// runner can be running, so a "current" run is filed unless it is known exactly (its pid and
// start time) to be alive.
Json read_repaired_holding_lock();

// Starts `argv` (a daily runner command) detached in the application directory, holding the run
// lock for it: the lock is taken without waiting and handed to the child as descriptor 3 (named
// by LOCK_FD_ENV), so it stays held until the runner ends. Absent, and nothing started, when the
// lock is held or read_repaired() still shows a live run. The child is collected when it ends.
// Throws std::runtime_error when it cannot be started. `before_start` runs under the lock, just
// before the start (the dashboard clears the ledger there).
std::optional<pid_t> start_runner(const std::vector<std::string>& argv,
                                  const std::function<void()>& before_start = nullptr);

}  // namespace pipeline_status
