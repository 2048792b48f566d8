/*
 * Keeps the own task list in one JSON file. Each public call takes store_mutex, reads the whole
 * store through load_locked and works on a copy of the task array. Calls that write hand that copy
 * to save_locked, which moves a damaged store aside before the atomic write. Loaded carries the
 * damaged flag from the read to the write of the same call, so an unreadable file is preserved
 * rather than replaced. list_tasks and get only read; upsert, delete_task and set_gtask write.
 */
#include "tsy_tasks.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "runtime_paths.h"

namespace tsy_tasks {
namespace fs = std::filesystem;

namespace {

// A plain, non-recursive mutex: code holding it must call load_locked and save_locked directly,
// never another public function here, each of which locks it again.
std::mutex store_mutex;  // guards every read-modify-write of the store file

// The only statuses kept; upsert turns anything else, including a missing or empty status, into
// "open".
const char* const STATUSES[] = {"open", "in_progress", "done"};

// The store as read: the task list, and whether a file is there that could not be used.
struct Loaded {
  Json tasks = Json::array();
  bool damaged = false;
};

// Call with store_mutex held. A missing file gives an empty, undamaged list. A root that is not an
// object with a "tasks" array marks the store damaged. Non-object entries inside a valid array are
// dropped without marking it.
Loaded load_locked() {
  Loaded out;
  fs::path path = store_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  Json doc = base::read_json_tolerant(path);
  if (doc.is_object() && doc.contains("tasks") && doc["tasks"].is_array()) {
    for (const Json& t : doc["tasks"]) {
      if (t.is_object()) out.tasks.push_back(t);
    }
  } else {
    out.damaged = true;
  }
  return out;
}

// A damaged store is moved aside before anything is written in its place.
void set_aside_damaged(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged-" + base::clock::format_local(base::clock::now(), "%Y%m%d-%H%M%S");
  std::error_code ec;
  // Two set-asides in the same second would collide, so the loop appends "-1", "-2", … until the
  // name is unused.
  for (int n = 1; fs::exists(aside, ec); ++n) {
    aside = path;
    aside += ".damaged-" + base::clock::format_local(base::clock::now(), "%Y%m%d-%H%M%S") + "-" + std::to_string(n);
  }
  // A failed rename throws before save_locked writes, so the damaged file stays where it was.
  fs::rename(path, aside, ec);
  if (ec) throw std::runtime_error("Cannot set the damaged task list aside: " + ec.message());
  std::cerr << "Own task list " << path.string() << " could not be read; kept as " << aside.string()
            << " and a new list started" << std::endl;
}

// Writes the whole document, so callers pass the complete task list, not only the changed entries.
void save_locked(const Loaded& loaded, const Json& tasks) {
  fs::path path = store_path();
  if (loaded.damaged) set_aside_damaged(path);
  base::write_json_atomically(path, Json{{"tasks", tasks}}, 2);
}

// An absent key and a non-string value both read as "", so callers cannot tell missing from blank.
std::string text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return "";
  return base::trim(it->get<std::string>());
}

// A missing or non-numeric created_at counts as 0, so such tasks sort last in list_tasks.
long long created_of(const Json& t) {
  auto it = t.find("created_at");
  return it != t.end() && it->is_number() ? it->get<long long>() : 0;
}

// Lets tasks with an empty or missing meeting_type match the filter "general".
std::string type_of(const Json& t) {
  std::string type = text(t, "meeting_type");
  return type.empty() ? "general" : type;
}

}  // namespace

fs::path store_path() { return runtime_paths::app_dir() / FILE_NAME; }

std::string new_id() { return "tsy-" + base::hex_encode(base::random_bytes(4)); }

Json list_tasks(const std::string& meeting_type) {
  Json tasks;
  {
    std::lock_guard lock(store_mutex);
    // Only the read is locked; filtering and sorting work on the copy after the lock is released.
    tasks = load_locked().tasks;
  }
  Json out = Json::array();
  for (const Json& t : tasks) {
    if (meeting_type.empty() || meeting_type == "all" || type_of(t) == meeting_type) out.push_back(t);
  }
  // For created_at values 5, 9a, 9b in stored order the result is 9a, 9b, 5.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return created_of(a) > created_of(b); });
  return out;
}

Json upsert(const Json& items) {
  // Every item is checked before the lock and the read, so one bad item rejects the whole call and
  // nothing is written.
  if (!items.is_array()) throw InvalidItems();
  for (const Json& item : items) {
    if (!item.is_object() || text(item, "title").empty()) throw InvalidItems();
  }
  std::lock_guard lock(store_mutex);
  Loaded loaded = load_locked();
  Json tasks = loaded.tasks;
  long long now = static_cast<long long>(base::clock::now());
  std::vector<size_t> saved;
  for (const Json& item : items) {
    std::string id = text(item, "id");
    // at == tasks.size() means "not found". The first task with the id wins. An id repeated within
    // `items` updates the same record twice, and that record appears twice in the result.
    size_t at = tasks.size();
    if (!id.empty()) {
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (text(tasks[i], "id") == id) {
          at = i;
          break;
        }
      }
    }
    if (at == tasks.size()) {
      // folder_id, folder_name and timestamp are set only here, so later edits of the task never
      // change them.
      tasks.push_back(Json{{"id", id.empty() ? new_id() : id},
                           {"title", ""},
                           {"owner", ""},
                           {"status", "open"},
                           {"note", ""},
                           {"due", ""},
                           {"meeting_type", "general"},
                           {"folder_id", text(item, "folder_id")},
                           {"folder_name", text(item, "folder_name")},
                           {"timestamp", text(item, "timestamp")},
                           {"gtask_id", ""},
                           {"created_at", now},
                           {"updated_at", now}});
    }
    Json& task = tasks[at];
    // Each editable field is overwritten from the item, so an item without "owner" clears the
    // stored owner.
    task["title"] = text(item, "title");
    task["owner"] = text(item, "owner");
    task["note"] = text(item, "note");
    task["due"] = text(item, "due");
    std::string status = text(item, "status");
    task["status"] = std::find(std::begin(STATUSES), std::end(STATUSES), status) != std::end(STATUSES) ? status : "open";
    // Stored lower-case, while list_tasks compares exactly, so filters must be passed in lower
    // case to match.
    std::string type = base::lower(text(item, "meeting_type"));
    task["meeting_type"] = type.empty() ? "general" : type;
    task["updated_at"] = now;
    saved.push_back(at);
  }
  save_locked(loaded, tasks);
  Json out = Json::array();
  // The saved indices stay valid because `tasks` only grows during the loop.
  for (size_t at : saved) out.push_back(tasks[at]);
  return out;
}

bool delete_task(const std::string& id) {
  std::lock_guard lock(store_mutex);
  Loaded loaded = load_locked();
  Json kept = Json::array();
  for (const Json& t : loaded.tasks) {
    if (text(t, "id") != id) kept.push_back(t);
  }
  // Nothing matched: no write happens, so a damaged store is not set aside by this call.
  if (kept.size() == loaded.tasks.size()) return false;
  save_locked(loaded, kept);
  return true;
}

void set_gtask(const std::string& id, const std::string& gtask_id) {
  std::lock_guard lock(store_mutex);
  Loaded loaded = load_locked();
  Json tasks = loaded.tasks;
  // Only the first task with the id is changed. The store is saved even when none matched, which
  // also sets a damaged store aside.
  for (Json& t : tasks) {
    if (text(t, "id") == id) {
      t["gtask_id"] = gtask_id;
      t["updated_at"] = static_cast<long long>(base::clock::now());
      break;
    }
  }
  save_locked(loaded, tasks);
}

std::optional<Json> get(const std::string& id) {
  std::lock_guard lock(store_mutex);
  for (const Json& t : load_locked().tasks) {
    if (text(t, "id") == id) return t;
  }
  return std::nullopt;
}

// Reads only the given object, without the lock. The "TSY-Task: " line is always present, even
// when the id is empty.
std::string gtask_notes(const Json& task) {
  std::vector<std::string> lines;
  if (auto v = text(task, "owner"); !v.empty()) lines.push_back("For: " + v);
  if (auto v = text(task, "folder_name"); !v.empty()) lines.push_back("Meeting: " + v);
  if (auto v = text(task, "note"); !v.empty()) lines.push_back("Progress: " + v);
  lines.push_back("TSY-Task: " + text(task, "id"));
  return base::join(lines, "\n");
}

}  // namespace tsy_tasks
