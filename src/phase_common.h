// What the follow-up phases (3 to 5) share: the folder-name filter their entries take, the
// banner and summary framing of their console output, and a check that turns a configuration
// error into the entry's exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gdrive_client.h"

namespace phase_common {

// A rule of 50 "=" characters.
extern const std::string RULE;

// The prefix a name filter stands for: trailing "*" characters and surrounding whitespace
// removed ("2026-03-13 *" gives "2026-03-13").
std::string _filter_prefix(const std::string& filter);

// The folders whose names begin with `prefix` (case-sensitive), in order; all of them for "".
std::vector<gdrive::MeetingFolder> filter_folders(const std::vector<gdrive::MeetingFolder>& folders,
                                                  const std::string& prefix);

// An empty line, the rule, each line, the rule and an empty line.
void print_banner(std::ostream& out, const std::vector<std::string>& lines);
// The rule, the line, the rule and an empty line.
void print_summary(std::ostream& out, const std::string& line);

// The optional name-filter argument of a phase entry (argv[0] is the entry's name). Any further
// argument is a usage error: false, with the usage written to standard error.
bool parse_filter_arg(const std::vector<std::string>& argv, std::string& filter);

// Removes the folders the processed-state ledger marks with `phase_key`; when there were any,
// writes their number followed by `what` (" folder(s) already named on an earlier run — …") and
// an empty line. Returns how many were removed.
int leave_out_done(std::vector<gdrive::MeetingFolder>& folders, const char* phase_key, const std::string& what,
                   std::ostream& out);

// Runs `step` on each folder, numbered from 1: "[i/n] " and the folder's label (its name unless
// `label` says otherwise) before it, "  ERROR: " and the error's text when the step throws (the
// run goes on), an empty line after each. Returns the number of folders that failed.
int for_each_folder(const std::vector<gdrive::MeetingFolder>& folders, std::ostream& out,
                    const std::function<void(const gdrive::MeetingFolder&)>& step,
                    const std::function<std::string(const gdrive::MeetingFolder&)>& label = nullptr);

// A phase run with a last guard: an error that escapes `run` (the folder listing, a client that
// cannot be made) is written as "  ERROR: …" to `out` and to standard error, and gives 1.
int guarded(std::ostream& out, const std::function<int()>& run);

// A phase entry: the optional filter argument (2 on a usage error), then `process_all`.
int entry(const std::vector<std::string>& argv, int (*process_all)(const std::string&, std::ostream&));

}  // namespace phase_common
