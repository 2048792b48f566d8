// The daily runner, entry `run_daily`: runs the phases in order as child processes of this
// executable (once per connected person in user mode), files the run in the pipeline status file
// and writes one log per run holding every phase's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace run_daily {

// The entry names of phases 1 to 5.
const std::vector<std::string>& phase_entries();
// The human name of phase `n` (1-5).
std::string phase_title(int n);

// Parses "4,5": distinct phase numbers 1-5 in ascending order. Absent on anything else.
std::optional<std::vector<int>> parse_phases(const std::string& text);

// The run state of a run that ran no phase at all (every phase skipped, e.g. no connected
// users): neither "ok" nor "error". Its "reason" says why: "Nothing to do: …".
inline constexpr const char* NOTHING_TO_DO = "nothing";
// The longest failure reason kept for a phase (bytes, cut between characters).
inline constexpr size_t MAX_REASON_BYTES = 300;

// The failure text a line of a phase's output carries: the text after "ERROR:" (a failed item's
// "  ERROR: …" line, or the first line of the error that ended the entry), cut to
// MAX_REASON_BYTES. Absent for any other line.
std::optional<std::string> error_of_line(const std::string& line);

// Sets the finished run entry's "status" and "reason" from its phases: "error" with the first
// failed phase's name and reason; NOTHING_TO_DO when every phase was skipped, with "Nothing to
// do: " and the first skip reason; otherwise "ok" with an empty reason.
void settle_run(Json& run);

// The log file name for a run started at `t` (Unix seconds): "run_<local time>.log", sortable.
std::string log_name_for(double t);

// The entry: `run_daily [--trigger scheduled|dashboard] [--phases 1,2]`. Returns the exit status
// (0 when every phase that ran succeeded).
int main(const std::vector<std::string>& argv);

}  // namespace run_daily
