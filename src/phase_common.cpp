#include "phase_common.h"

#include <iostream>

#include "base/text.h"
#include "processed_state.h"

namespace phase_common {

const std::string RULE(50, '=');

std::string _filter_prefix(const std::string& filter) {
  std::string f = base::trim(filter);
  while (!f.empty() && f.back() == '*') f.pop_back();
  return base::trim(f);
}

std::vector<gdrive::MeetingFolder> filter_folders(const std::vector<gdrive::MeetingFolder>& folders,
                                                  const std::string& prefix) {
  std::vector<gdrive::MeetingFolder> out;
  for (const auto& f : folders) {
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
  filter = argv.size() == 2 ? argv[1] : "";
  return true;
}

int leave_out_done(std::vector<gdrive::MeetingFolder>& folders, const char* phase_key, const std::string& what,
                   std::ostream& out) {
  size_t before = folders.size();
  std::erase_if(folders, [&](const auto& f) { return processed_state::is_done(f.id, phase_key); });
  size_t done = before - folders.size();
  if (done > 0) out << done << what << "\n" << std::endl;
  return static_cast<int>(done);
}

int for_each_folder(const std::vector<gdrive::MeetingFolder>& folders, std::ostream& out,
                    const std::function<void(const gdrive::MeetingFolder&)>& step,
                    const std::function<std::string(const gdrive::MeetingFolder&)>& label) {
  int errors = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& f = folders[i];
    out << "[" << (i + 1) << "/" << folders.size() << "] " << (label ? label(f) : f.name) << std::endl;
    try {
      step(f);
    } catch (const std::exception& e) {
      out << "  ERROR: " << e.what() << std::endl;
      ++errors;
    }
    out << std::endl;
  }
  return errors;
}

int guarded(std::ostream& out, const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    out << "  ERROR: " << e.what() << std::endl;
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

int entry(const std::vector<std::string>& argv, int (*process_all)(const std::string&, std::ostream&)) {
  std::string filter;
  if (!parse_filter_arg(argv, filter)) return 2;
  return process_all(filter, std::cout);
}

}  // namespace phase_common
