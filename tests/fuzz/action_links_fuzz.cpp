// Fuzz target: any text parses without crashing, and every action it yields builds a link that
// parses back to the same action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "action_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> hosts = {"127.0.0.1:8080", "https://meet.example.org"};
  auto action = action_links::parse(text, hosts);
  if (!action) return 0;
  auto again = action_links::parse(action_links::build("http://127.0.0.1:8080/meet", *action), hosts);
  if (!again || *again != *action) std::abort();
  return 0;
}
