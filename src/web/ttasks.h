// The own task list's routes: listing by meeting type, saving (and marking the workbook rows of
// actions captured from a meeting with "tsy:<id>", so they are no longer proposed), deleting,
// and sending tasks on to Google Tasks, at most once per task.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "sheets_client.h"

namespace web {

class App;

namespace ttasks {

inline constexpr const char* TASKS_OFF = "Google Tasks is off \u2014 turn it on in Settings first";
inline constexpr const char* SIGN_IN_FIRST = "Sign in to Google first";

// Marks the workbook rows of the captures among `items` (those with `spreadsheet_id` and
// `match_title` that came without an `id`), each paired with its saved record in `saved`
// (item order): claims rows as the task review does, writes "tsy:" + the task id into
// "Task ID" (one batch per workbook) and clears the marked folders' "tasked" ledger marks.
// Returns the number of rows marked; any failure gives 0 (the tasks stay saved).
int mark_captured_rows(sheets::SheetsClient& sheets, const Json& items, const Json& saved);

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
