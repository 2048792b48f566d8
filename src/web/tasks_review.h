// Task review: the actions of the Meeting Analysis workbooks that nobody has filed yet, offered
// to the person to edit, add to their Google Tasks or dismiss; everyone else's to chase; and one
// task filed directly from an action someone sent. Also the tasks page itself, which shows the
// own task list (web/ttasks) beside the proposals.
//
// The "Task ID" cell of a workbook's "Actions" row is the only record of what is outstanding:
// empty means proposed, a task id filed, "dismissed" dismissed, "tsy:<id>" captured in the own
// task list. A live scan reads every meeting's workbook, so its result is kept as a snapshot
// ("proposed_tasks.json" for the person's own, "proposed_tasks_all.json" for everyone's, in the
// application directory; Phase 3 writes the same files) that answers for 900 seconds, survives
// restarts and answers whatever its age when Google cannot be reached.
//
// Each request that reads or writes workbooks uses Sheets and Drive clients of its own, so a row
// is always claimed against what the workbook holds now, never a cached read.
//
// Who sees what: proposals are shown only for meetings the person may open (the roles, in
// service-account mode), and a write goes only to the workbook of such a meeting, found from
// the item's folder (MeetingLookup), never from a spreadsheet id the page sends. A live scan
// reads only the meetings the person may open; it replaces the shared snapshots only when that
// was every meeting, so one person's narrower scan never stands for another's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "sheets_client.h"

namespace web {

class App;
class RoleManager;
struct User;

namespace tasks_review {

inline constexpr double SNAPSHOT_MAX_AGE_S = 900;
inline constexpr const char* ACTIONS_TAB = "Actions";
inline constexpr const char* TASK_ID_COL = "Task ID";
inline constexpr const char* DISMISSED = "dismissed";
inline constexpr const char* TASKS_OFF =
    "Google Tasks is off. Turn it on in Settings first \u2014 it adds one Google permission covering your tasks.";
inline constexpr const char* AUTHORISE_FIRST = "Authorise Google first.";

// Claims workbook rows for one request: each claim takes the first row of a workbook's
// "Actions" tab, in sheet order, whose trimmed "Action" equals the text looked for (trimmed),
// whose trimmed "Task ID" is empty, and that no earlier claim of this object took. Each tab is
// read once; cell writes are queued and sent per workbook in one batch by flush().
class ActionRows {
 public:
  explicit ActionRows(sheets::SheetsClient& sheets) : sheets_(sheets) {}
  // The claimed row's sheet row number (row position + 2), or absent when no row is open.
  std::optional<int> claim(const std::string& spreadsheet_id, const std::string& text);
  // Queues writing `value` into column `header` (appended to the header row when missing).
  void queue(const std::string& spreadsheet_id, int sheet_row, const std::string& header, const std::string& value);
  // Sends every workbook's queued writes, one update_cells each, and forgets them.
  void flush();

 private:
  struct Book {
    std::vector<sheets::Row> rows;
    std::vector<bool> claimed;
    std::map<std::string, int> columns;
    std::vector<sheets::CellUpdate> cells;
  };
  Book& book(const std::string& spreadsheet_id);
  sheets::SheetsClient& sheets_;
  std::map<std::string, Book> books_;
};

// The meetings one person may see, for the routes that write to their workbooks: a folder
// counts only when it is one of the person's meeting folders (under their root, allowed by the
// roles), and its workbook is looked up in that folder. A spreadsheet id sent by the page is
// never used, so a write reaches only the workbook of a meeting the person may open.
class MeetingLookup {
 public:
  MeetingLookup(App& app, const User& user, sheets::SheetsClient& sheets);
  // The folder's name, or absent when it is not one of the person's meetings. The person's
  // meetings are listed once (through the shared reader and its cache).
  std::optional<std::string> folder_name(const std::string& folder_id);
  // The folder's "Meeting Analysis" workbook, or absent (not the person's meeting, or none yet).
  std::optional<std::string> workbook(const std::string& folder_id);

 private:
  App& app_;
  const User& user_;
  sheets::SheetsClient& sheets_;
  std::optional<std::map<std::string, std::string>> names_;  // folder id -> name
  std::map<std::string, std::optional<std::string>> workbooks_;
};

// A review item as the page sends it back (keys of a proposal plus the page's own).
struct ReviewItem {
  std::string spreadsheet_id;  // not read from the page: the route fills it from the folder
  std::string folder_id;
  std::string title;  // trimmed: what to file
  std::string look;   // trimmed `match_title`, else the title: the action text to find
  std::string due, notes;
  bool due_edited = false;
  bool chase = false;
};
// The usable items of `items`, in order: objects with a folder id and a non-empty title.
std::vector<ReviewItem> parse_items(const Json& items);
// Fills each item's spreadsheet id from its folder; an item whose folder is not one of the
// person's meetings, or has no workbook, keeps an empty one and is then reported as missed.
void locate(std::vector<ReviewItem>& items, MeetingLookup& meetings);

// What adding or dismissing did: how many rows were handled, the texts not found, and the
// meeting folders of the items (whose "tasked" ledger marks the route clears).
struct Outcome {
  int handled = 0;
  std::vector<std::string> missed;
  std::set<std::string> folders;
};

// The distinct meeting folders of the items that have a workbook.
std::set<std::string> folders_of(const std::vector<ReviewItem>& items);

// Creates a Google Task (title, notes, due) and returns its id.
using CreateTask = std::function<std::string(const std::string& title, const std::string& notes, const std::string& due)>;

// Adds the items: an item without a workbook is missed; for the others claims each row, creates its task, writes the task id (and the edited title
// unless it is a chase, and the due date when edited). A failure part-way still writes the ids
// of the tasks already created, so they are never proposed again, and is then rethrown.
Outcome add_items(sheets::SheetsClient& sheets, const CreateTask& create, const std::vector<ReviewItem>& items);
// Writes "dismissed" into each item's claimed row.
Outcome dismiss_items(sheets::SheetsClient& sheets, const std::vector<ReviewItem>& items);

// The proposals of `folder_id` (all of them when it is empty).
Json of_folder(const Json& proposals, const std::string& folder_id);
// The proposals of the meetings `email` may open (by each proposal's folder name).
Json visible_to(const Json& proposals, const RoleManager& roles, const std::string& email);

}  // namespace tasks_review

// Attaches GET /tasks, GET /api/tasks/proposals, POST /api/tasks/dismiss, POST /api/tasks/create
// and POST /api/tasks/add.
void add_tasks_review_routes(App& app);

}  // namespace web
