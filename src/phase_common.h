// What the follow-up phases (3 to 5) share: the folder-name filter their entries take, the
// banner and summary framing of their console output, and a check that turns a configuration
// error into the entry's exit status.
#pragma once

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

}  // namespace phase_common
