#include "web/roles.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
#include "config.h"

namespace web {

struct RoleManager::Snapshot {
  bool user_mode = false;
  Json users = Json::object();
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;  // in file order
  bool locked_down = true;
};

std::shared_ptr<const RoleManager::Snapshot> RoleManager::load() {
  auto s = std::make_shared<Snapshot>();
  s->user_mode = config::user_mode();
  std::filesystem::path path = config::settings().ROLES_FILE;
  auto text = base::read_file(path);
  if (!text) {
    s->locked_down = !s->user_mode;
    // Only a copy that chose service-account mode needs the file; a first start has chosen
    // nothing yet and is told about roles only if it picks that mode.
    if (!s->user_mode && config::account_mode_chosen()) {
      std::cout << "  Warning: " << path.string()
                << " not found — no meetings will be shown until roles.json is configured" << std::endl;
    }
    return s;
  }
  Json file;
  if (base::json_nesting_exceeds(*text, base::JSON_MAX_DEPTH)) {
    throw std::runtime_error("Cannot read " + path.string() + ": nested too deep");
  }
  try {
    file = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error("Cannot read " + path.string() + ": " + e.what());
  }
  if (!file.is_object()) throw std::runtime_error("Cannot read " + path.string() + ": not a JSON object");
  if (file.contains("users") && file["users"].is_object()) s->users = file["users"];
  if (file.contains("meeting_access") && file["meeting_access"].is_object()) {
    for (auto it = file["meeting_access"].begin(); it != file["meeting_access"].end(); ++it) {
      std::vector<std::string> roles;
      if (it.value().is_array()) {
        for (const auto& r : it.value()) {
          if (r.is_string()) roles.push_back(r.get<std::string>());
        }
      }
      s->rules.emplace_back(it.key(), std::move(roles));
    }
  }
  s->locked_down = file.contains("_locked_down") && file["_locked_down"].is_boolean() && file["_locked_down"].get<bool>();
  return s;
}

RoleManager::RoleManager() : snapshot_(load()) {}
RoleManager::~RoleManager() = default;

void RoleManager::reload() {
  auto fresh = load();
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(fresh);
  ++generation_;
}

std::shared_ptr<const RoleManager::Snapshot> RoleManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

namespace {
std::vector<std::string> roles_of(const Json& entry) {
  std::vector<std::string> out;
  const Json* list = nullptr;
  if (entry.is_array()) list = &entry;
  else if (entry.is_object() && entry.contains("roles") && entry["roles"].is_array()) list = &entry["roles"];
  if (list) {
    for (const auto& r : *list) {
      if (r.is_string()) out.push_back(r.get<std::string>());
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> RoleManager::get_user_roles(const std::string& email) const {
  auto s = snapshot();
  if (s->user_mode) return {"admin"};
  auto it = s->users.find(email);
  return it == s->users.end() ? std::vector<std::string>{} : roles_of(*it);
}

std::string RoleManager::get_display_name(const std::string& email) const {
  auto s = snapshot();
  auto it = s->users.find(email);
  if (it != s->users.end() && it->is_object() && it->contains("display_name") && (*it)["display_name"].is_string()) {
    return (*it)["display_name"].get<std::string>();
  }
  return email;
}

bool RoleManager::is_admin(const std::string& email) const {
  auto roles = get_user_roles(email);
  return std::find(roles.begin(), roles.end(), "admin") != roles.end();
}

bool RoleManager::is_listed(const std::string& email) const {
  auto s = snapshot();
  return s->user_mode || s->users.contains(email);
}

bool RoleManager::can_access_meeting(const std::string& email, const std::string& folder_name) const {
  auto s = snapshot();
  if (s->user_mode) return true;
  auto roles = get_user_roles(email);
  std::string name = base::lower(folder_name);
  for (const auto& [keyword, allowed] : s->rules) {
    if (name.find(base::lower(keyword)) == std::string::npos) continue;
    for (const auto& r : allowed) {
      if (std::find(roles.begin(), roles.end(), r) != roles.end()) return true;
    }
    return false;
  }
  return !s->locked_down;
}

bool RoleManager::can_access_segment(const std::string& email, const std::string&,
                                     const std::map<std::string, std::string>& segment) const {
  if (snapshot()->user_mode) return true;
  auto roles = get_user_roles(email);
  for (const char* r : {"admin", "exec"}) {
    if (std::find(roles.begin(), roles.end(), r) != roles.end()) return true;
  }
  auto it = segment.find("Key Attendees");
  std::string attendees = it == segment.end() ? "" : base::lower(it->second);
  return attendees.find(base::lower(get_display_name(email))) != std::string::npos;
}

std::string RoleManager::classify_meeting(const std::string& folder_name) const {
  auto s = snapshot();
  std::string name = base::lower(folder_name);
  for (const auto& rule : s->rules) {
    if (name.find(base::lower(rule.first)) != std::string::npos) return rule.first;
  }
  return "general";
}

}  // namespace web
