// Phase 3, entry `phase3`: the actions of analysed meetings that belong to the person become
// Google Tasks. Reads the "Actions" tab of every meeting's "Meeting Analysis" workbook.
//
// Service-account mode files a task for every action of the configured name (MY_NAME) whose
// "Task ID" cell is empty and writes the new task's id into that cell, so nothing is filed twice.
// User mode files nothing: the phase counts what it would propose and, after a full run without
// errors and without a name filter, rewrites the proposal snapshots the task review offers
// ("proposed_tasks.json": the person's own; "proposed_tasks_all.json": everyone's). An empty
// "Task ID" is the only mark of an outstanding action.
//
// In user mode a folder whose actions were scanned is marked "tasked" in the processed-state
// ledger; while the mark stands, the next full run takes that folder's proposals from the
// previous all-proposals snapshot without asking Sheets. A folder without a workbook or with an
// empty Actions tab is never marked, so it is scanned again once the analysis has written it.
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>

#include "base/json.h"
#include "gdrive_client.h"
#include "sheets_client.h"
#include "tasks_client.h"

namespace phase3 {

inline constexpr const char* SHEET_NAME = "Meeting Analysis";
inline constexpr const char* TASK_ID_COL = "Task ID";
inline constexpr const char* SNAPSHOT_MINE = "proposed_tasks.json";
inline constexpr const char* SNAPSHOT_ALL = "proposed_tasks_all.json";
// Task titles are shown cut to this many characters on the console.
inline constexpr size_t TITLE_SHOWN = 65;

// True when `my_name`, lower-cased, occurs in the lower-cased `assigned_to` (both trimmed);
// false when either is empty.
bool _is_my_action(const std::string& assigned_to, const std::string& my_name);

// The notes of a task for an "Actions" row: "Meeting: <folder name>", then "Segment: …",
// "Timestamp: …" and "Context: …" for each of those cells that is not empty (trimmed), joined
// by line feeds. A timestamp of "not specified" (any case) counts as empty.
std::string _task_notes(const std::string& folder_name, const sheets::Row& row);

// The outstanding actions of one meeting, as proposals (JSON objects with the keys
// spreadsheet_id, folder_id, folder_name, title, due, timestamp, notes, mine, owner, in that
// order): every "Actions" row with a non-empty trimmed "Action" and an empty trimmed "Task ID",
// in sheet order; only the person's own unless `include_others`. No workbook: an empty list.
// Sheets failures reach the caller.
Json collect_proposals(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets, const std::string& my_name,
                       bool include_others = false);

// What process_folder found and did in one folder.
struct FolderCounts {
  int created = 0;
  int skipped = 0;   // already had a Task ID
  int no_match = 0;  // not the person's
  int proposed = 0;
  bool scanned = false;  // the workbook exists and its Actions tab has at least one row
};

// Scans one meeting: makes sure "Actions" has the "Task ID" column, then for each of the
// person's outstanding actions files a task through `tasks` (writing every new id back in one
// batch after the last row) or, without `tasks`, counts it as proposed. Writes its progress
// lines to `out`. Sheets and Tasks failures reach the caller (ids of tasks already created in
// the folder are then not written back).
FolderCounts process_folder(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets,
                            tasks::TasksClient* tasks, const std::string& my_name, std::ostream& out = std::cout);

// The snapshot file `file_name` in the application directory.
std::filesystem::path snapshot_path(const std::string& file_name);
// Writes {"at": now, "proposals": proposals} to the snapshot atomically (indent 2); false when it
// could not be written.
bool write_snapshot(const std::string& file_name, const Json& proposals);
// The snapshot {"at", "proposals"}; null when the file is missing, unreadable or not of that
// shape.
Json read_snapshot(const std::string& file_name);

// The phase run over the configured root, as the entry runs it. Returns 0 when every folder went
// through, 1 when a folder failed or the run could not start (configuration, Google grant).
int process_all(const std::string& name_filter = "", std::ostream& out = std::cout);

// The entry: `phase3 [name filter]`.
int main(const std::vector<std::string>& argv);

}  // namespace phase3
