#include "entries.h"

#include "analysis_phase.h"
#include "fetch_phase.h"
#include "phase3.h"
#include "run_daily.h"

namespace launcher {

std::vector<std::pair<std::string, Entry>> builtin_entries() {
  std::vector<std::pair<std::string, Entry>> list;
  list.emplace_back("run_daily", run_daily::main);
  list.emplace_back("main", fetch_phase::main);
  list.emplace_back("phase2", analysis_phase::main);
  list.emplace_back("phase3", phase3::main);
  return list;
}

}  // namespace launcher
