// Fuzz target: any text as a `.env` file parses without crashing, and every pair it yields has a
// valid key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<int> bad;
  for (const auto& [key, value] : config::parse_dotenv(text, &bad)) {
    if (key.empty() || key.find('=') != std::string::npos) std::abort();
  }
  return 0;
}
