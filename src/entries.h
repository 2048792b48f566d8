// The built-in batch entries, by the names `--run-script` accepts. An entry whose feature is not
// in this build is simply not listed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "launcher.h"

namespace launcher {
std::vector<std::pair<std::string, Entry>> builtin_entries();
}
