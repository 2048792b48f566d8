#include "entries.h"

namespace launcher {

std::vector<std::pair<std::string, Entry>> builtin_entries() {
  std::vector<std::pair<std::string, Entry>> list;
  return list;
}

}  // namespace launcher
