#include "phase3.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "google_auth.h"
#include "phase_common.h"
#include "phase_failure.h"
#include "processed_state.h"
#include "runtime_paths.h"

namespace phase3 {

namespace {

constexpr const char* ACTIONS_TAB = "Actions";

std::string cell(const sheets::Row& row, const char* header) {
  auto it = row.find(header);
  return it == row.end() ? std::string() : base::trim(it->second);
}

bool is_not_specified(const std::string& text) { return base::lower(base::trim(text)) == "not specified"; }

std::string unless_not_specified(const std::string& text) { return is_not_specified(text) ? "" : text; }

}  // namespace

bool _is_my_action(const std::string& assigned_to, const std::string& my_name) {
  std::string who = base::trim(assigned_to), name = base::trim(my_name);
  if (who.empty() || name.empty()) return false;
  return base::contains_ci(who, name);
}

std::string _task_notes(const std::string& folder_name, const sheets::Row& row) {
  std::vector<std::string> lines{"Meeting: " + folder_name};
  if (std::string s = cell(row, "Meeting Segment"); !s.empty()) lines.push_back("Segment: " + s);
  if (std::string t = unless_not_specified(cell(row, "Timestamp")); !t.empty()) lines.push_back("Timestamp: " + t);
  if (std::string c = cell(row, "Context"); !c.empty()) lines.push_back("Context: " + c);
  return base::join(lines, "\n");
}

Json collect_proposals(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets, const std::string& my_name,
                       bool include_others) {
  Json out = Json::array();
  auto workbook = sheets.spreadsheet_exists(SHEET_NAME, folder.id);
  if (!workbook) return out;
  for (const auto& row : sheets.read_tab(*workbook, ACTIONS_TAB)) {
    std::string title = cell(row, "Action");
    if (title.empty() || !cell(row, TASK_ID_COL).empty()) continue;
    bool mine = _is_my_action(cell(row, "Assigned To"), my_name);
    if (!mine && !include_others) continue;
    out.push_back(Json{{"spreadsheet_id", *workbook},
                       {"folder_id", folder.id},
                       {"folder_name", folder.name},
                       {"title", title},
                       {"due", unless_not_specified(cell(row, "Due Date"))},
                       {"timestamp", unless_not_specified(cell(row, "Timestamp"))},
                       {"notes", _task_notes(folder.name, row)},
                       {"mine", mine},
                       {"owner", cell(row, "Assigned To")}});
  }
  return out;
}

FolderCounts process_folder(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets,
                            tasks::TasksClient* tasks, const std::string& my_name, std::ostream& out) {
  FolderCounts counts;
  auto workbook = sheets.spreadsheet_exists(SHEET_NAME, folder.id);
  if (!workbook) {
    out << "  No analysis sheet found — skipping" << std::endl;
    return counts;
  }
  const int task_col = sheets.ensure_column(*workbook, ACTIONS_TAB, TASK_ID_COL);
  auto rows = sheets.read_tab(*workbook, ACTIONS_TAB);
  if (rows.empty()) {
    out << "  Actions tab is empty — skipping" << std::endl;
    return counts;
  }
  counts.scanned = true;
  std::vector<sheets::CellUpdate> writes;
  for (size_t i = 0; i < rows.size(); ++i) {
    const sheets::Row& row = rows[i];
    std::string title = cell(row, "Action");
    if (title.empty()) continue;
    if (!cell(row, TASK_ID_COL).empty()) {
      ++counts.skipped;
      continue;
    }
    if (!_is_my_action(cell(row, "Assigned To"), my_name)) {
      ++counts.no_match;
      continue;
    }
    const std::string shown = base::utf8_first_chars(title, TITLE_SHOWN);
    if (!tasks) {
      out << "    ? Proposed: " << shown << std::endl;
      ++counts.proposed;
      continue;
    }
    std::string due = cell(row, "Due Date");
    std::string id = tasks->create_task(title, _task_notes(folder.name, row), due);
    writes.push_back({static_cast<int>(i) + 2, task_col, id});
    out << "    + Task: " << shown << (due.empty() || is_not_specified(due) ? "" : " (due " + due + ")") << std::endl;
    ++counts.created;
  }
  sheets.update_cells(*workbook, ACTIONS_TAB, writes);
  return counts;
}

std::filesystem::path snapshot_path(const std::string& file_name) { return runtime_paths::app_dir() / file_name; }

bool write_snapshot(const std::string& file_name, const Json& proposals) {
  try {
    base::write_json_atomically(snapshot_path(file_name), Json{{"at", base::clock::now()}, {"proposals", proposals}}, 2);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Json read_snapshot(const std::string& file_name) {
  Json s = base::read_json_tolerant(snapshot_path(file_name));
  if (!s.is_object() || !s.contains("proposals") || !s["proposals"].is_array()) return nullptr;
  if (!s.contains("at") || !s["at"].is_number()) return nullptr;
  return s;
}

namespace {

// One run of the phase, step by step.
class Run {
 public:
  Run(std::string filter, std::ostream& out) : filter_(std::move(filter)), out_(out) {}

  int operator()() {
    if (!check()) return 1;
    banner();
    if (!make_clients()) return 1;
    if (!survey()) return 0;
    carry_over();
    scan();
    if (keeps_snapshots() && errors_ == 0) write_snapshots();
    summary();
    return errors_ ? 1 : 0;
  }

 private:
  // Propose-only (user mode) without a filter: the ledger and the snapshots are kept.
  bool keeps_snapshots() const { return propose_only_ && prefix_.empty(); }

  bool check() {
    try {
      config::validate_config(3);
    } catch (const config::ConfigError& e) {
      phase_failure::print(e.what());
      return false;
    }
    const auto& s = config::settings();
    my_name_ = base::trim(s.MY_NAME.value_or(""));
    root_ = *s.GOOGLE_DRIVE_FOLDER_ID;
    prefix_ = phase_common::_filter_prefix(filter_);
    propose_only_ = config::user_mode();
    return true;
  }

  void banner() {
    std::vector<std::string> lines{"  Phase 3: Actions → Google Tasks", "  Looking for actions assigned to: " + my_name_};
    if (!prefix_.empty()) lines.push_back("  Filter: '" + filter_ + "'");
    phase_common::print_banner(out_, lines);
  }

  bool make_clients() {
    drive_.emplace(google_auth::token_source());
    sheets_.emplace(google_auth::token_source());
    if (propose_only_) return true;
    try {
      tasks_.emplace();
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      out_ << "  ERROR: " << e.what() << std::endl;
      return false;
    }
    return true;
  }

  // Lists the meeting folders; false when there is nothing to do.
  bool survey() {
    folders_ = phase_common::filter_folders(drive_->list_meeting_folders(root_), prefix_);
    out_ << "Found " << folders_.size() << " meeting folder(s)\n" << std::endl;
    if (folders_.empty()) {
      out_ << "Nothing to process." << std::endl;
      return false;
    }
    return true;
  }

  // Takes the proposals of folders marked "tasked" from the previous snapshot.
  void carry_over() {
    todo_ = folders_;
    if (!keeps_snapshots()) return;
    Json previous = read_snapshot(SNAPSHOT_ALL);
    if (previous.is_null()) return;
    std::set<std::string> carried;
    todo_.clear();
    for (const auto& f : folders_) {
      if (processed_state::is_done(f.id, processed_state::TASKED)) {
        carried.insert(f.id);
        proposals_[f.id] = Json::array();
      } else {
        todo_.push_back(f);
      }
    }
    for (Json p : previous["proposals"]) {
      if (!p.is_object() || !p.contains("folder_id") || !p["folder_id"].is_string()) continue;
      std::string id = p["folder_id"].get<std::string>();
      if (!carried.count(id)) continue;
      // "mine" follows the name configured now.
      p["mine"] = _is_my_action(p.value("owner", ""), my_name_);
      proposals_[id].push_back(p);
    }
    if (!carried.empty()) {
      out_ << carried.size() << " folder(s) unchanged since the last scan — proposals carried over without lookups\n"
           << std::endl;
    }
  }

  void scan() {
    errors_ += phase_common::for_each_folder(todo_, out_, [&](const gdrive::MeetingFolder& folder) {
      FolderCounts c = process_folder(folder, *sheets_, tasks_ ? &*tasks_ : nullptr, my_name_, out_);
      created_ += c.created;
      skipped_ += c.skipped;
      proposed_ += c.proposed;
      if (keeps_snapshots()) {
        proposals_[folder.id] = collect_proposals(folder, *sheets_, my_name_, true);
        if (c.scanned) complete_.push_back(folder.id);
      }
      if (c.created + c.skipped + c.proposed == 0 && c.no_match > 0) {
        out_ << "  No actions assigned to " << my_name_ << std::endl;
      }
    });
  }

  // Writes both snapshots, then marks the folders scanned completely "tasked": the mark says
  // their proposals are in the snapshot, so it waits until the snapshot holds them.
  void write_snapshots() {
    Json all = Json::array(), mine = Json::array();
    for (const auto& f : folders_) {
      auto it = proposals_.find(f.id);
      if (it == proposals_.end()) continue;
      for (const Json& p : it->second) {
        all.push_back(p);
        if (p.value("mine", false)) mine.push_back(p);
      }
    }
    bool written = true;
    for (const auto& [name, list] : {std::pair<const char*, const Json*>{SNAPSHOT_MINE, &mine}, {SNAPSHOT_ALL, &all}}) {
      if (write_snapshot(name, *list)) {
        out_ << "  Snapshot refreshed (" << name << "): " << list->size() << " proposal(s)" << std::endl;
      } else {
        written = false;
      }
    }
    if (!written) return;
    for (const auto& id : complete_) processed_state::mark_done(id, processed_state::TASKED);
  }

  void summary() {
    out_ << phase_common::RULE << "\n";
    if (propose_only_) {
      out_ << "  Complete: " << proposed_ << " to-do(s) proposed, " << skipped_ << " already filed, " << errors_
           << " error(s)\n";
      if (proposed_ > 0) out_ << "  Review and add them from the Processing page.\n";
    } else {
      out_ << "  Complete: " << created_ << " task(s) created, " << skipped_ << " already existed, " << errors_
           << " error(s)\n";
    }
    out_ << phase_common::RULE << "\n" << std::endl;
  }

  std::string filter_;
  std::ostream& out_;
  std::string my_name_, root_, prefix_;
  bool propose_only_ = true;
  std::optional<gdrive::GoogleDriveClient> drive_;
  std::optional<sheets::SheetsClient> sheets_;
  std::optional<tasks::TasksClient> tasks_;
  std::vector<gdrive::MeetingFolder> folders_, todo_;
  std::map<std::string, Json> proposals_;  // by folder id
  std::vector<std::string> complete_;      // folders whose workbook and actions were scanned
  int created_ = 0, skipped_ = 0, proposed_ = 0, errors_ = 0;
};

}  // namespace

int process_all(const std::string& name_filter, std::ostream& out) {
  return phase_common::guarded(out, [&] { return Run(name_filter, out)(); });
}

int main(const std::vector<std::string>& argv) { return phase_common::entry(argv, process_all); }

}  // namespace phase3
