/*
 * Resolves run-time locations from environment overrides with fallbacks: TESSARY_PROJECT_DIR else
 * the executable's folder, STATE_DIR else the project folder, and a resources folder beside the
 * executable else the application folder. It also builds the argument list that runs a named entry
 * through this same executable.
 */
#include "runtime_paths.h"

#include <cstdlib>

#include "base/files.h"
#include "base/platform.h"

namespace runtime_paths {
namespace fs = std::filesystem;

fs::path executable_path() { return base::executable_path(); }

fs::path project_dir() {
  std::string env = base::env_or("TESSARY_PROJECT_DIR");
  // A relative override is made absolute against the current directory at the moment of each call.
  if (!env.empty()) return fs::absolute(base::path_from_utf8(env));
  return executable_path().parent_path();
}

fs::path app_dir() {
  std::string env = base::env_or("STATE_DIR");
  if (!env.empty()) {
    fs::path dir = fs::absolute(base::path_from_utf8(env));
    base::ensure_dir(dir);
    return dir;
  }
  return project_dir();
}

fs::path script_dir() {
  fs::path beside = executable_path().parent_path() / "resources";
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
  return app_dir();
}

std::vector<std::string> entry_command(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{executable_path().string(), "--run-script", name};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::vector<std::string> scheduler_command(const std::string& name,
                                           const std::vector<std::string>& args) {
  return entry_command(name, args);
}

}  // namespace runtime_paths
