// The pipeline dashboard: the administrator's view of the daily runner's current and past runs
// with live transfer progress, starting a run (all phases or chosen ones) and stopping one,
// reading run logs, and the daily schedule. The server never runs a phase itself: a run is a
// detached `run_daily` child of this executable, and the two sides meet only in the status file,
// the progress file and the logs of the application directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace web {

class App;

namespace pipeline {

inline constexpr size_t LOG_TAIL_CHARS = 100000;
inline constexpr const char* LOG_NOT_FOUND = "(log not found)";
inline constexpr const char* RUN_IN_PROGRESS = "A run is already in progress";
inline constexpr const char* UPDATE_DURING_RUN = "A pipeline run is in progress — try after it finishes";
// How long the server keeps answering after handing over to an installer.
inline constexpr double EXIT_AFTER_UPDATE_S = 1.5;
inline constexpr long SUITE_VERSION_TIMEOUT_MS = 150000;
inline constexpr long SUITE_UPDATE_TIMEOUT_MS = 1200000;

// What POST /api/pipeline/run asks for: the chosen phases (distinct, 1-5, ascending; empty for
// all) and whether the processed-state ledger is cleared first.
struct RunRequest {
  std::vector<int> phases;
  bool full = false;
};
// Reads the body: "phases" holds whole numbers or texts of whole numbers; values outside 1-5 or
// of another type are skipped. Anything unreadable (not an object, a phase text that is not a
// whole number) gives no chosen phases and `full` false.
RunRequest parse_run_request(const Json& body);
// The runner's arguments: --trigger dashboard, plus --phases "4,5" when phases were chosen.
std::vector<std::string> run_arguments(const std::vector<int>& phases);
// Starts the daily runner with `args` detached: a new session (its own process group), the
// application directory as working directory, output to the null device; nobody waits for it.
// Returns its pid; throws std::runtime_error when it cannot be started.
pid_t start_daily_runner(const std::vector<std::string>& args);

// The answer of POST /api/pipeline/stop for the repaired status `status`: signals the current
// run's process group (or, when it shares this server's group, its children and then itself).
// A failure to signal throws std::runtime_error with the reason.
Json stop_run(const Json& status);

// The last LOG_TAIL_CHARS characters of the run log `name` (only its last path component is
// used), undecodable bytes replaced by U+FFFD; absent when there is no such log.
std::optional<std::string> read_log_tail(const std::string& name);
// The last path component of `name`; empty for "", "." and "..".
std::string _log_file_name(const std::string& name);
// `bytes` as valid UTF-8: every byte that does not start a well-formed sequence becomes U+FFFD.
std::string _utf8_replacing(const std::string& bytes);
// The last `n` code points of valid UTF-8 `text`.
std::string _last_chars(const std::string& text, size_t n);

// The suite gateway's address (GATEWAY_URL without a trailing "/") when this copy runs inside
// the suite, which updates as a unit: TRUST_PROXY_AUTH on and GATEWAY_SECRET and GATEWAY_URL set.
std::optional<std::string> suite_gateway();
// Asks the gateway `method` `path` with the "x-lm-gateway" secret (redirects not followed) and
// gives its JSON answer whatever its status; {"ok": false, "error": "Could not reach Lumaro: …"}
// (cut to 300 characters) when it cannot be reached or does not answer JSON.
Json gateway_call(const std::string& gateway, const std::string& method, const std::string& path, long timeout_ms);

// Whether splitting is in play at all: a non-blank piece in `split_keywords` (comma-separated),
// else a true value in the split overrides file.
bool split_active(const std::string& split_keywords);

}  // namespace pipeline

// Attaches GET /pipeline, GET /api/pipeline/status, POST /api/pipeline/schedule,
// GET /api/pipeline/log/{log_name}, POST /api/pipeline/run, POST /api/pipeline/stop,
// GET /api/pipeline/version and POST /api/pipeline/update.
void add_pipeline_routes(App& app);

}  // namespace web
