// How a batch entry reports the error that ends it: the message on standard error behind one
// "ERROR: " prefix. The daily runner takes the first line so marked (or the first "  ERROR: "
// line of a failed item) as the reason a phase failed, and shows it on the dashboard.
#pragma once

#include <iostream>
#include <string>

namespace phase_failure {

inline constexpr const char* PREFIX = "ERROR: ";

inline void print(const std::string& message) {
  std::cout.flush();
  std::cerr << PREFIX << message << std::endl;
}

}  // namespace phase_failure
