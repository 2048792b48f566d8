// Page templates (mustache) around the shared layout "base.html". Every template sees the
// global `base` (the path prefix, empty standalone) and `user_mode` (unless the context sets
// it). Numbers in the context render as text and null renders as false.
#pragma once

#include <filesystem>
#include <functional>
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
  bool demo() const { return demo_; }

  // What the layout shows of the signed-in person beyond the page's own context (the menu's
  // Setup entry): given the context's `user`, keys merged into the context of "base.html".
  // Set once before serving.
  std::function<Json(const Json& user)> layout_state;
  // layout_state(user), or an empty object when unset or there is no user.
  Json layout_extras(const Json& user) const;

 private:
  std::string source(const std::string& name) const;

  std::filesystem::path dir_;
  std::string base_path_;
  bool demo_ = false;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> cache_;
};

}  // namespace web
