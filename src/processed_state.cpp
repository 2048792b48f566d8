#include "processed_state.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "runtime_paths.h"

namespace processed_state {

namespace fs = std::filesystem;

namespace {

std::mutex _lock;  // guards every read-modify-write of the ledger file in this process

Json empty_ledger() { return Json{{"v", VERSION}, {"folders", Json::object()}}; }

// The ledger as stored, or an empty one when the file is missing, damaged or foreign.
Json load(const fs::path& path) {
  Json data = base::read_json_tolerant(path);
  if (!data.is_object()) return empty_ledger();
  auto v = data.find("v");
  if (v == data.end() || !v->is_number() || v->get<double>() != VERSION) {
    return empty_ledger();
  }
  auto folders = data.find("folders");
  if (folders == data.end() || !folders->is_object()) return empty_ledger();
  return Json{{"v", VERSION}, {"folders", std::move(*folders)}};
}

void save(const fs::path& path, const Json& ledger) {
  try {
    base::write_json_atomically(path, ledger, 2);
  } catch (const std::exception&) {
    // The ledger is an optimisation: a lost write only costs a later run some lookups.
  }
}

// Runs `change` on the loaded ledger under the lock; saves when it returns true.
template <typename F>
void update(F&& change) {
  try {
    std::lock_guard<std::mutex> guard(_lock);
    fs::path path = _state_path();
    Json ledger = load(path);
    if (change(ledger["folders"])) save(path, ledger);
  } catch (const std::exception&) {
    // No operation reports an error (for example, an application directory that cannot be made).
  }
}

}  // namespace

fs::path _state_path() { return runtime_paths::app_dir() / FILE_NAME; }

bool is_done(const std::string& folder_id, const std::string& phase) {
  bool done = false;
  update([&](Json& folders) {
    auto folder = folders.find(folder_id);
    done = folder != folders.end() && folder->is_object() && folder->contains(phase);
    return false;
  });
  return done;
}

void mark_done(const std::string& folder_id, const std::string& phase) {
  update([&](Json& folders) {
    Json& folder = folders[folder_id];
    if (!folder.is_object()) folder = Json::object();
    folder[phase] = true;
    return true;
  });
}

void clear_phase(const std::string& folder_id, const std::string& phase) {
  update([&](Json& folders) {
    auto folder = folders.find(folder_id);
    if (folder == folders.end() || !folder->is_object() || !folder->contains(phase)) return false;
    folder->erase(phase);
    return true;
  });
}

void clear_folder(const std::string& folder_id) {
  update([&](Json& folders) { return folders.erase(folder_id) > 0; });
}

void clear_all() {
  try {
    std::lock_guard<std::mutex> guard(_lock);
    std::error_code ec;
    fs::remove(_state_path(), ec);
  } catch (const std::exception&) {
  }
}

}  // namespace processed_state
