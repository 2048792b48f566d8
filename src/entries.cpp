#include "entries.h"

#include "run_daily.h"

namespace launcher {

std::vector<std::pair<std::string, Entry>> builtin_entries() {
  std::vector<std::pair<std::string, Entry>> list;
  list.emplace_back("run_daily", run_daily::main);
  return list;
}

}  // namespace launcher
