#include "base/process.h"

#include <thread>

#include "base/platform.h"

namespace base {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay) {
  std::vector<std::string> env;
  for (std::string& entry : current_environment()) {
    size_t eq = entry.find('=', 1);  // Windows keeps per-drive entries such as "=C:=C:\\"
    std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (overlay.count(key)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overlay) env.push_back(k + "=" + v);
  return env;
}

pid_t start_detached(SpawnOptions options) {
  options.new_session = true;
  pid_t pid = spawn(options);
  std::thread([pid] { wait_exit(pid); }).detach();
  return pid;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overlay,
                     const std::string& output_path) {
  SpawnOptions o;
  o.argv = argv;
  o.env_overlay = env_overlay;
  o.output_path = output_path;
  o.new_session = true;
  return spawn(o);
}

bool process_alive_since(long pid, const std::string& start_time) {
  if (!process_alive(pid)) return false;
  if (start_time.empty()) return true;
  auto now = process_start_time(pid);
  return now && *now == start_time;
}

}  // namespace base
