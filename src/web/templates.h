// Page templates (mustache) around the shared layout "base.html". Every template sees the
// global `base` (the path prefix, empty standalone) and `user_mode` (unless the context sets
// it). Numbers in the context render as text and null renders as false.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"

namespace web {

class Templates {
 public:
  // Templates are read from `dir` on first use and kept.
  Templates(std::filesystem::path dir, std::string base_path);

  // Renders template `name` with `context` (plus `base`). Throws std::runtime_error when the
  // template does not exist or does not parse.
  std::string render(const std::string& name, const Json& context) const;
  // Renders `name`, then "base.html" with the result as `content` and the same context.
  std::string page(const std::string& name, const Json& context) const;

  const std::string& base_path() const { return base_path_; }
  // The demo: every template also sees `demo` true (base.html shows the sample-data banner).
  void set_demo(bool on) { demo_ = on; }

 private:
  std::string source(const std::string& name) const;

  std::filesystem::path dir_;
  std::string base_path_;
  bool demo_ = false;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> cache_;
};

}  // namespace web
