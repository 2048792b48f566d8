// RoleManager: who may see which meetings and segments, who is an administrator, display names
// and meeting types, from the roles file of a shared deployment. In user mode the one person is
// the owner: every check answers yes and every person is "admin".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace web {

class RoleManager {
 public:
  // Loads the mode and the roles file. Throws std::runtime_error with the parse error when the
  // file exists but is not JSON.
  RoleManager();
  ~RoleManager();

  // Reads the mode and the file again. On a parse error throws and keeps the rules in force.
  void reload();
  // Counts the reloads that took effect: what was made from the rules (a kept page) is stale
  // once this moves.
  uint64_t generation() const { return generation_.load(); }

  std::vector<std::string> get_user_roles(const std::string& email) const;
  std::string get_display_name(const std::string& email) const;
  bool is_admin(const std::string& email) const;
  // Whether the roles file names this person under "users" (with or without roles). User mode:
  // always true.
  bool is_listed(const std::string& email) const;
  bool can_access_meeting(const std::string& email, const std::string& folder_name) const;
  // `segment` is one row of the Segments tab: column header -> cell text.
  bool can_access_segment(const std::string& email, const std::string& folder_name,
                          const std::map<std::string, std::string>& segment) const;
  std::string classify_meeting(const std::string& folder_name) const;

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  static std::shared_ptr<const Snapshot> load();

  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace web
