// The pipeline status file ("pipeline_status.json" in the application directory) and the run
// logs ("logs/"): the daily runner writes them, the dashboard reads them and files a run whose
// process vanished.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace pipeline_status {

inline constexpr const char* INTERRUPTED_REASON =
    "Interrupted — the app or computer stopped mid-run. Files already uploaded are kept; run the check "
    "again to fetch the rest.";

std::filesystem::path status_path();
std::filesystem::path logs_dir();

// The process id recorded in "pid": a whole number, or text of one; 0 for anything else.
long _pid_of(const Json& value);

// The status file; missing or unreadable gives {"current": null, "runs": []}.
Json read();
// Replaces the status file atomically (indented by 2). Throws on failure.
void write(const Json& status);
// read(), then files a "current" run whose process is not alive: its status and its running
// phases become "error" (with the interrupted reason), and it moves to the front of "runs".
// The repaired file is written back; a failure to write is ignored.
Json read_repaired();

}  // namespace pipeline_status
