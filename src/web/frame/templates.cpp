#include "web/frame/templates.h"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/files.h"
#include "config.h"

namespace web {
namespace mustache = kainjow::mustache;

namespace {
mustache::data to_data(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      mustache::data d{mustache::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), to_data(it.value()));
      return d;
    }
    case Json::value_t::array: {
      mustache::data d{mustache::data::type::list};
      for (const auto& item : j) d.push_back(to_data(item));
      return d;
    }
    case Json::value_t::string:
      return mustache::data(j.get<std::string>());
    case Json::value_t::boolean:
      return mustache::data(j.get<bool>());
    case Json::value_t::null:
      return mustache::data(false);
    default:
      return mustache::data(j.dump());
  }
}
}  // namespace

Templates::Templates(std::filesystem::path dir, std::string base_path)
    : dir_(std::move(dir)), base_path_(std::move(base_path)) {}

std::string Templates::source(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    throw std::runtime_error("Bad template name: " + name);
  }
  auto text = base::read_file(dir_ / name);
  if (!text) throw std::runtime_error("Template not found: " + name);
  cache_[name] = *text;
  return *text;
}

std::string Templates::render(const std::string& name, const Json& context) const {
  // A parsed template keeps render state, so each serving thread parses its own copy once and
  // reuses it (keyed by directory and name; templates do not change while the server runs).
  thread_local std::map<std::string, std::unique_ptr<mustache::mustache>> parsed;
  auto& slot = parsed[(dir_ / name).string()];
  if (!slot) {
    auto fresh = std::make_unique<mustache::mustache>(source(name));
    if (!fresh->is_valid()) throw std::runtime_error("Template " + name + ": " + fresh->error_message());
    slot = std::move(fresh);
  }
  mustache::mustache& tmpl = *slot;
  Json ctx = context.is_object() ? context : Json::object();
  ctx["base"] = base_path_;
  if (demo_) ctx["demo"] = true;
  // The account mode decides which menu entries exist (Import is user mode only).
  if (!ctx.contains("user_mode")) ctx["user_mode"] = config::user_mode();
  if (name == "base.html" && ctx.contains("user")) ctx.update(layout_extras(ctx["user"]));
  return tmpl.render(to_data(ctx));
}

Json Templates::layout_extras(const Json& user) const {
  if (!layout_state || !user.is_object()) return Json::object();
  Json extras = layout_state(user);
  return extras.is_object() ? extras : Json::object();
}

std::string Templates::page(const std::string& name, const Json& context) const {
  Json ctx = context.is_object() ? context : Json::object();
  std::string content = render(name, ctx);
  ctx["content"] = content;
  return render("base.html", ctx);
}

}  // namespace web
