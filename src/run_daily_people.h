// Whom the daily runner runs the phases for: in user mode every connected person, with their
// settings added to the phase's environment; in service-account mode one run with none.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace run_daily {

struct Person {
  std::string key;                                // the user key; empty in service-account mode
  std::map<std::string, std::string> overlay;     // added to the phase's environment
};

std::vector<Person> people_for_run();

}  // namespace run_daily
