// The daily runner, entry `run_daily`: runs the phases in order as child processes of this
// executable (once per connected person in user mode), files the run in the pipeline status file
// and writes one log per run holding every phase's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace run_daily {

// The entry names of phases 1 to 5.
const std::vector<std::string>& phase_entries();
// The human name of phase `n` (1-5).
std::string phase_title(int n);

// Parses "4,5": distinct phase numbers 1-5 in ascending order. Absent on anything else.
std::optional<std::vector<int>> parse_phases(const std::string& text);

// The log file name for a run started at `t` (Unix seconds): "run_<local time>.log", sortable.
std::string log_name_for(double t);

// The entry: `run_daily [--trigger scheduled|dashboard] [--phases 1,2]`. Returns the exit status
// (0 when every phase that ran succeeded).
int main(const std::vector<std::string>& argv);

}  // namespace run_daily
