// Where things live at run time: the executable and project directories, the application
// directory for state files, the resources shipped with the executable, and the command lines
// that re-invoke this executable for a batch entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace runtime_paths {

// Full path of the running executable.
std::filesystem::path executable_path();

// The executable directory (`PROJECT_DIR`): holds `.env`, the user store, the Google token file
// and the caches. TESSARY_PROJECT_DIR stands in for it when set, so that several copies can run
// side by side from one build.
std::filesystem::path project_dir();

// The application directory for state files: STATE_DIR when non-empty (created with its parents
// on each call when missing), otherwise the project directory.
std::filesystem::path app_dir();

// The resources shipped with the executable (templates, static files, privacy statement, CA
// bundle): "resources" beside the executable, else the application directory.
std::filesystem::path script_dir();

// The argument list that runs entry `name`: the executable's full path, "--run-script", `name`,
// then `args`.
std::vector<std::string> entry_command(const std::string& name,
                                       const std::vector<std::string>& args = {});
// The same list, for the operating system's scheduler.
std::vector<std::string> scheduler_command(const std::string& name,
                                           const std::vector<std::string>& args = {});

}  // namespace runtime_paths
