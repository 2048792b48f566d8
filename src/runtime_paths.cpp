#include "runtime_paths.h"

#include <cstdlib>

#include "base/files.h"
#include "base/platform.h"

namespace runtime_paths {
namespace fs = std::filesystem;

fs::path executable_path() { return base::executable_path(); }

fs::path project_dir() {
  const char* env = std::getenv("TESSARY_PROJECT_DIR");
  if (env && *env) return fs::absolute(env);
  return executable_path().parent_path();
}

fs::path app_dir() {
  const char* env = std::getenv("STATE_DIR");
  if (env && *env) {
    fs::path dir = fs::absolute(env);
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
