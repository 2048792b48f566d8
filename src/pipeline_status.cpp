#include "pipeline_status.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "runtime_paths.h"

namespace pipeline_status {

std::filesystem::path status_path() { return runtime_paths::app_dir() / "pipeline_status.json"; }
std::filesystem::path logs_dir() { return runtime_paths::app_dir() / "logs"; }

long _pid_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long>();
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 18) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stol(text);
}

Json read() {
  Json s = base::read_json_tolerant(status_path());
  if (!s.is_object()) s = Json{{"current", nullptr}, {"runs", Json::array()}};
  if (!s.contains("current")) s["current"] = nullptr;
  if (!s.contains("runs") || !s["runs"].is_array()) s["runs"] = Json::array();
  return s;
}

void write(const Json& status) { base::write_json_atomically(status_path(), status, 2); }

Json read_repaired() {
  Json s = read();
  Json& current = s["current"];
  if (!current.is_object()) return s;
  if (base::process_alive(_pid_of(current.value("pid", Json())))) return s;
  current["status"] = "error";
  if (current.contains("phases") && current["phases"].is_array()) {
    for (auto& phase : current["phases"]) {
      if (phase.is_object() && phase.value("status", "") == "running") {
        phase["status"] = "error";
        phase["reason"] = INTERRUPTED_REASON;
      }
    }
  }
  s["runs"].insert(s["runs"].begin(), current);
  s["current"] = nullptr;
  try {
    write(s);
  } catch (const std::exception&) {
    // The repaired view is still answered; the next read repairs again.
  }
  return s;
}

}  // namespace pipeline_status
