// The own task list's routes: listing by meeting type, saving (and marking the workbook rows of
// actions captured from a meeting with "tsy:<id>", so they are no longer proposed), deleting,
// and sending tasks on to Google Tasks, at most once per task.
//
// The list is one per installation, shared by the team that reviews it. In service-account mode
// only people the roles file names may read or change it, and a task captured from a meeting is
// shown to (and changed by) only the people who may open that meeting; a capture is accepted
// only from such a meeting, whose name is taken from Drive, not from the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "sheets_client.h"

namespace web {

class App;
class RoleManager;

namespace ttasks {

inline constexpr const char* TASKS_OFF = "Google Tasks is off \u2014 turn it on in Settings first";
inline constexpr const char* SIGN_IN_FIRST = "Sign in to Google first";
inline constexpr const char* NOT_LISTED = "Only people named in the roles file may use the task list";
inline constexpr const char* TASK_NOT_FOUND = "Task not found";

// Whether `email` may read and change the own task list: everyone in user mode, only people the
// roles file names in service-account mode.
bool may_use_list(const RoleManager& roles, const std::string& email);
// Whether `task` is shown to `email`: a task captured from a meeting (non-empty folder_id) only
// when the roles let `email` open that meeting (by the task's folder name); any other task always.
bool shown_to(const RoleManager& roles, const std::string& email, const Json& task);
// tsy_tasks::list_tasks(meeting_type) less the tasks not shown to `email`.
Json list_for(const RoleManager& roles, const std::string& email, const std::string& meeting_type);

// The workbook of a meeting folder the person may open, or absent (tasks_review::MeetingLookup).
using WorkbookOf = std::function<std::optional<std::string>(const std::string& folder_id)>;

// Marks the workbook rows of the captures among `items` (those with `folder_id` and
// `match_title` that came without an `id`), each paired with its saved record in `saved`
// (item order): finds the workbook from the folder through `workbook_of` (a spreadsheet id in
// the item is never used), claims rows as the task review does, writes "tsy:" + the task id
// into "Task ID" (one batch per workbook) and clears the marked folders' "tasked" ledger marks.
// Returns the number of rows marked; any failure gives 0 (the tasks stay saved).
int mark_captured_rows(sheets::SheetsClient& sheets, const WorkbookOf& workbook_of, const Json& items,
                       const Json& saved);

// What sending did: {"added", "skipped", "missing"}.
struct Sent {
  int added = 0, skipped = 0, missing = 0;
};
// Creates a Google Task (title, notes, due) and returns its id.
using CreateTask = std::function<std::string(const std::string& title, const std::string& notes, const std::string& due)>;
// Sends each own task of `ids` in order: a task that does not exist is missing, one already sent
// is skipped, any other is created and its Google Task id recorded at once. Sends of this
// process run one at a time, so two requests never send one task twice. A failure stops at that
// task (earlier ones keep their record) and reaches the caller.
Sent send_to_google(const std::vector<std::string>& ids, const CreateTask& create);

}  // namespace ttasks

// Attaches GET /api/ttasks, POST /api/ttasks/save, POST /api/ttasks/delete and
// POST /api/ttasks/to-google.
void add_ttasks_routes(App& app);

}  // namespace web
