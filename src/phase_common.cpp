/*
 * Holds the small helpers the phase entries share: they turn the command-line argument into a
 * folder-name prefix, filter meeting folders by it, and frame console output between rules.
 */
#include "phase_common.h"

#include <iostream>

#include "base/text.h"

namespace phase_common {

const std::string RULE(50, '=');

std::string _filter_prefix(const std::string& filter) {
  // The first trim exposes trailing "*"s, and the second removes the space they leave, so
  // "2026-03-13 *" becomes "2026-03-13".
  std::string f = base::trim(filter);
  while (!f.empty() && f.back() == '*') f.pop_back();
  return base::trim(f);
}

std::vector<gdrive::MeetingFolder> filter_folders(const std::vector<gdrive::MeetingFolder>& folders,
                                                  const std::string& prefix) {
  std::vector<gdrive::MeetingFolder> out;
  for (const auto& f : folders) {
    // compare with a count past the name's end compares only the name, so a name shorter than the
    // prefix never matches. An empty prefix matches every folder.
    if (f.name.compare(0, prefix.size(), prefix) == 0) out.push_back(f);
  }
  return out;
}

void print_banner(std::ostream& out, const std::vector<std::string>& lines) {
  out << "\n" << RULE << "\n";
  for (const auto& l : lines) out << l << "\n";
  out << RULE << "\n" << std::endl;
}

void print_summary(std::ostream& out, const std::string& line) {
  out << RULE << "\n" << line << "\n" << RULE << "\n" << std::endl;
}

bool parse_filter_arg(const std::vector<std::string>& argv, std::string& filter) {
  if (argv.size() > 2) {
    std::cerr << "usage: " << (argv.empty() ? "phase" : argv[0]) << " [folder-name prefix, e.g. \"2026-03-13 *\"]"
              << std::endl;
    return false;
  }
  // Without an argument, including an empty argv, the filter is "", which selects every folder.
  filter = argv.size() == 2 ? argv[1] : "";
  return true;
}

}  // namespace phase_common
