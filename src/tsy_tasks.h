// The own task list: tasks captured from meetings or typed in by hand, kept on this computer
// grouped by meeting type, independent of Google Tasks.
//
// Store: "tsy_tasks.json" in the application directory, {"tasks": [task, …]} written whole with
// two-space indentation to "<name>.tmp" and renamed over the store. A task record holds id
// ("tsy-" + 8 lower-case hex digits), title, owner, status ("open", "in_progress", "done"),
// note, due (year-month-day or empty), meeting_type (lower case, "general" when none),
// folder_id, folder_name, timestamp (set at creation, never changed later), gtask_id (empty
// until sent to Google Tasks), created_at and updated_at (Unix seconds). Text is stored trimmed.
//
// A missing store reads as an empty list. A store that exists but cannot be parsed (or is not
// an object whose "tasks" is a list) also reads as empty, but it is never written over: the
// next save first renames it to "<name>.damaged-<time>" and logs that, so nothing is lost
// silently.
//
// One process-wide lock serialises every read-modify-write, so concurrent saves, deletions and
// recordings of this process never lose each other's changes. Between processes only the
// atomic rename protects the file.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace tsy_tasks {

inline constexpr const char* FILE_NAME = "tsy_tasks.json";
inline constexpr const char* TITLE_REQUIRED = "Every task needs a title";

// A save refused before anything was written; the message is shown as it stands.
class InvalidItems : public std::invalid_argument {
 public:
  InvalidItems() : std::invalid_argument(TITLE_REQUIRED) {}
};

// The store's path: the application directory's FILE_NAME.
std::filesystem::path store_path();

// A new task id: "tsy-" followed by 8 lower-case hexadecimal digits from the random source.
std::string new_id();

// The tasks, newest first by created_at (equal seconds keep their stored order). With a type
// other than empty or "all", only those whose meeting_type (or "general" when empty) equals it.
Json list_tasks(const std::string& meeting_type = "");

// Saves `items` (a list of objects carrying task fields; `id` to edit an existing task) in one
// write and returns the saved records in item order. An item with an unknown id makes a task
// with that id. Throws InvalidItems, writing nothing, when `items` is not a list or any item is
// not an object or has no title after trimming.
Json upsert(const Json& items);

// Removes every task with this id; true when one was removed (the store is written only then).
bool delete_task(const std::string& id);

// Records the Google Task made from the task (gtask_id and updated_at of the first task with
// this id); the store is written either way.
void set_gtask(const std::string& id, const std::string& gtask_id);

// A copy of the task, or absent.
std::optional<Json> get(const std::string& id);

// The notes of the Google Task sent for `task`: "For: " owner, "Meeting: " folder name,
// "Progress: " note (each only when non-empty) and "TSY-Task: " id, joined by line feeds.
std::string gtask_notes(const Json& task);

}  // namespace tsy_tasks
