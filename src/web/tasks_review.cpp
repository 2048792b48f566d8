#include "web/tasks_review.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "phase3.h"
#include "processed_state.h"
#include "tasks_client.h"
#include "web/app.h"
#include "web/auth.h"

namespace web {
namespace tasks_review {

namespace {

std::string text(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string cell(const sheets::Row& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() ? it->second : std::string();
}

}  // namespace

MeetingLookup::MeetingLookup(App& app, const User& user, sheets::SheetsClient& sheets)
    : app_(app), user_(user), sheets_(sheets) {}

std::optional<std::string> MeetingLookup::folder_name(const std::string& folder_id) {
  if (!names_) {
    names_.emplace();
    auto [types, keywords] = app_._labels(user_);
    Json meetings;
    try {
      meetings = app_.reader().list_accessible_meetings(user_.email, app_.roles(), app_._root_for(user_), types,
                                                        keywords);
    } catch (const MeetingFolderMissing&) {
      meetings = Json::array();  // no meetings folder: no meeting of anyone's
    }
    for (const Json& m : meetings) (*names_)[m.value("folder_id", "")] = m.value("folder_name", "");
  }
  auto it = names_->find(folder_id);
  if (folder_id.empty() || it == names_->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MeetingLookup::workbook(const std::string& folder_id) {
  auto it = workbooks_.find(folder_id);
  if (it != workbooks_.end()) return it->second;
  std::optional<std::string> found;
  if (folder_name(folder_id)) found = sheets_.spreadsheet_exists(phase3::SHEET_NAME, folder_id);
  workbooks_.emplace(folder_id, found);
  return found;
}

ActionRows::Book& ActionRows::book(const std::string& spreadsheet_id) {
  auto it = books_.find(spreadsheet_id);
  if (it != books_.end()) return it->second;
  Book b;
  b.rows = sheets_.read_tab(spreadsheet_id, ACTIONS_TAB);
  b.claimed.assign(b.rows.size(), false);
  return books_.emplace(spreadsheet_id, std::move(b)).first->second;
}

std::optional<int> ActionRows::claim(const std::string& spreadsheet_id, const std::string& text) {
  Book& b = book(spreadsheet_id);
  std::string look = base::trim(text);
  for (size_t i = 0; i < b.rows.size(); ++i) {
    if (b.claimed[i] || base::trim(cell(b.rows[i], "Action")) != look ||
        !base::trim(cell(b.rows[i], TASK_ID_COL)).empty()) {
      continue;
    }
    b.claimed[i] = true;
    return static_cast<int>(i) + 2;
  }
  return std::nullopt;
}

void ActionRows::queue(const std::string& spreadsheet_id, int sheet_row, const std::string& header,
                       const std::string& value) {
  Book& b = book(spreadsheet_id);
  auto col = b.columns.find(header);
  if (col == b.columns.end()) {
    col = b.columns.emplace(header, sheets_.ensure_column(spreadsheet_id, ACTIONS_TAB, header)).first;
  }
  b.cells.push_back({sheet_row, col->second, value});
}

void ActionRows::flush() {
  for (auto& [id, b] : books_) {
    if (b.cells.empty()) continue;
    std::vector<sheets::CellUpdate> cells;
    cells.swap(b.cells);
    sheets_.update_cells(id, ACTIONS_TAB, cells);
  }
}

std::vector<ReviewItem> parse_items(const Json& items) {
  std::vector<ReviewItem> out;
  if (!items.is_array()) return out;
  for (const Json& raw : items) {
    if (!raw.is_object()) continue;
    ReviewItem item;
    item.folder_id = base::trim(text(raw, "folder_id"));
    item.title = base::trim(text(raw, "title"));
    item.look = base::trim(text(raw, "match_title"));
    if (item.look.empty()) item.look = item.title;
    item.due = base::trim(text(raw, "due"));
    item.notes = text(raw, "notes");
    item.due_edited = raw.contains("due_edited") && json_truth(raw["due_edited"]);
    item.chase = raw.contains("chase") && json_truth(raw["chase"]);
    if (item.folder_id.empty() || item.title.empty()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

void locate(std::vector<ReviewItem>& items, MeetingLookup& meetings) {
  for (auto& item : items) item.spreadsheet_id = meetings.workbook(item.folder_id).value_or("");
}

std::set<std::string> folders_of(const std::vector<ReviewItem>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    if (!item.spreadsheet_id.empty()) out.insert(item.folder_id);
  }
  return out;
}

Outcome add_items(sheets::SheetsClient& sheets, const CreateTask& create, const std::vector<ReviewItem>& items) {
  Outcome out;
  ActionRows rows(sheets);
  out.folders = folders_of(items);
  try {
    for (const auto& item : items) {
      auto row = item.spreadsheet_id.empty() ? std::nullopt : rows.claim(item.spreadsheet_id, item.look);
      if (!row) {
        out.missed.push_back(item.look);
        continue;
      }
      std::string task_id = create(item.title, item.notes, item.due);
      rows.queue(item.spreadsheet_id, *row, TASK_ID_COL, task_id);
      if (item.title != item.look && !item.chase) rows.queue(item.spreadsheet_id, *row, "Action", item.title);
      if (item.due_edited) rows.queue(item.spreadsheet_id, *row, "Due Date", item.due);
      ++out.handled;
    }
  } catch (...) {
    // The tasks created so far exist in Google Tasks: record them, so they are not offered (and
    // filed) a second time, then report the failure.
    try {
      rows.flush();
    } catch (const std::exception&) {
    }
    throw;
  }
  rows.flush();
  return out;
}

Outcome dismiss_items(sheets::SheetsClient& sheets, const std::vector<ReviewItem>& items) {
  Outcome out;
  ActionRows rows(sheets);
  out.folders = folders_of(items);
  for (const auto& item : items) {
    auto row = item.spreadsheet_id.empty() ? std::nullopt : rows.claim(item.spreadsheet_id, item.look);
    if (!row) {
      out.missed.push_back(item.look);
      continue;
    }
    rows.queue(item.spreadsheet_id, *row, TASK_ID_COL, DISMISSED);
    ++out.handled;
  }
  rows.flush();
  return out;
}

Json of_folder(const Json& proposals, const std::string& folder_id) {
  if (folder_id.empty() || !proposals.is_array()) return proposals.is_array() ? proposals : Json::array();
  Json out = Json::array();
  for (const Json& p : proposals) {
    if (p.is_object() && text(p, "folder_id") == folder_id) out.push_back(p);
  }
  return out;
}

Json visible_to(const Json& proposals, const RoleManager& roles, const std::string& email) {
  Json out = Json::array();
  if (!proposals.is_array()) return out;
  for (const Json& p : proposals) {
    if (p.is_object() && roles.can_access_meeting(email, text(p, "folder_name"))) out.push_back(p);
  }
  return out;
}

}  // namespace tasks_review

namespace {

using namespace tasks_review;

std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

// The name whose actions are "mine": the user's own setting in user mode, MY_NAME otherwise.
std::string my_name(App& app, const User& user) {
  if (!config::user_mode()) return base::trim(config::settings().MY_NAME.value_or(""));
  Json eff = app.effective_settings(user.email);
  return eff.is_object() && eff.contains("my_name") && eff["my_name"].is_string()
             ? base::trim(eff["my_name"].get<std::string>())
             : std::string();
}

// What a live scan found: every outstanding action, everyone's included, of the meetings under
// the user's root that the user may open; `whole` when that was every meeting there (only such
// a scan may stand for everyone in the shared snapshot).
struct Scan {
  Json all = Json::array();
  bool whole = true;
};

Scan scan(App& app, const User& user) {
  Scan out;
  std::string name = my_name(app, user);
  if (name.empty()) return out;
  gdrive::GoogleDriveClient drive(google_auth::token_source());
  sheets::SheetsClient sheets(google_auth::token_source());
  for (const auto& folder : drive.list_meeting_folders(app._root_for(user))) {
    if (!app.roles().can_access_meeting(user.email, folder.name)) {
      out.whole = false;
      continue;
    }
    for (Json& p : phase3::collect_proposals(folder, sheets, name, true)) out.all.push_back(std::move(p));
  }
  return out;
}

Json mine_of(const Json& proposals) {
  Json out = Json::array();
  for (const Json& p : proposals) {
    if (p.value("mine", false)) out.push_back(p);
  }
  return out;
}

// A snapshot's answer: the proposals of the meetings `user` may open (the snapshot is shared by
// everyone who signs in), of `folder_id` when given.
Json cached_answer(App& app, const User& user, const Json& snapshot, const std::string& folder_id, bool tasks_enabled) {
  return Json{{"ok", true},
              {"proposals", of_folder(visible_to(snapshot["proposals"], app.roles(), user.email), folder_id)},
              {"cached", true},
              {"snapshot_at", snapshot["at"]},
              {"tasks_enabled", tasks_enabled}};
}

// Renders page `name` inside "base.html".
std::string render_page(App& app, const std::string& name, const Json& ctx) {
  Json layout = {{"title", ctx.value("title", "")}, {"user", ctx.contains("user") ? ctx["user"] : Json(nullptr)}};
  layout["content"] = app.templates().render(name, ctx);
  return app.templates().render("base.html", layout);
}

// Clears what a change of workbook rows makes stale: the folders' "tasked" marks (so Phase 3
// scans them live) and the meeting reader's cache.
void reopen(App& app, const std::set<std::string>& folders) {
  for (const auto& f : folders) processed_state::clear_phase(f, processed_state::TASKED);
  app.reader().invalidate();
}

}  // namespace

void add_tasks_review_routes(App& app) {
  Router& r = app.router();

  r.get("/tasks", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json types = Json::array();
    if (config::user_mode()) {
      auto [labels, keywords] = app._labels(user);
      if (labels) types = *labels;
    } else {
      types = config::settings().MEETING_TYPES;
    }
    Json u = user_to_json(user);
    if (u.value("name", "").empty()) u["name"] = nullptr;
    bool tasks_on = google_auth::tasks_enabled();
    Json ctx = {{"title", "Tasks"},
                {"user", u},
                {"meeting_types", types},
                {"tasks_enabled", tasks_on},
                {"tasks_off", !tasks_on},
                {"tasks_feature", google_auth::tasks_feature_available()},
                {"user_mode", config::user_mode()},
                // The moment links open the player only in a build that has one.
                {"player", app.router().path_known("/meetings/x/watch")},
                {"has_name", !my_name(app, user).empty()}};
    res.html(render_page(app, "tasks.html", ctx));
  });

  r.get("/api/tasks/proposals", [&app](Request& req, Response& res) {
    User user = require_user(req);
    bool fresh = !req.query_param("fresh").empty();
    bool everyone = !req.query_param("everyone").empty();
    std::string folder_id = req.query_param("folder_id");
    const char* file = everyone ? phase3::SNAPSHOT_ALL : phase3::SNAPSHOT_MINE;
    bool tasks_on = google_auth::tasks_enabled();
    if (!fresh) {
      Json snap = phase3::read_snapshot(file);
      if (!snap.is_null() && base::clock::now() - snap["at"].get<double>() <= SNAPSHOT_MAX_AGE_S) {
        return res.json(cached_answer(app, user, snap, folder_id, tasks_on));
      }
    }
    Scan found;
    try {
      found = scan(app, user);
    } catch (const NotAuthorised&) {
      return res.json({{"ok", true},
                       {"proposals", Json::array()},
                       {"cached", false},
                       {"tasks_enabled", tasks_on},
                       {"authorised", false}});
    } catch (const std::exception& e) {
      Json snap = phase3::read_snapshot(file);
      if (!snap.is_null()) return res.json(cached_answer(app, user, snap, folder_id, tasks_on));
      return res.json_error(cut(e.what(), 300), 500);
    }
    Json mine = mine_of(found.all);
    if (found.whole) {
      phase3::write_snapshot(phase3::SNAPSHOT_MINE, mine);
      phase3::write_snapshot(phase3::SNAPSHOT_ALL, found.all);
    }
    res.json({{"ok", true},
              {"proposals", of_folder(everyone ? found.all : mine, folder_id)},
              {"cached", false},
              {"tasks_enabled", tasks_on}});
  });

  r.post("/api/tasks/add", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (config::user_mode() && !google_auth::tasks_enabled()) return res.json_error(TASKS_OFF, 400);
    Json body = req.json();
    Json items = body.is_object() && body.contains("items") ? body["items"] : Json();
    if (!items.is_array() || items.empty()) return res.json_error("Nothing selected", 400);
    std::vector<ReviewItem> chosen = parse_items(items);
    Outcome out;
    try {
      sheets::SheetsClient sheets(google_auth::token_source());
      MeetingLookup meetings(app, user, sheets);
      locate(chosen, meetings);
      std::optional<tasks::TasksClient> client;
      out = add_items(sheets,
                      [&](const std::string& title, const std::string& notes, const std::string& due) {
                        if (!client) client.emplace();
                        return client->create_task(title, notes, due);
                      },
                      chosen);
    } catch (const NotAuthorised&) {
      reopen(app, folders_of(chosen));
      return res.json_error(AUTHORISE_FIRST, 400);
    } catch (...) {
      reopen(app, folders_of(chosen));  // rows written before the failure changed all the same
      throw;
    }
    reopen(app, out.folders);
    res.json({{"ok", true}, {"added", out.handled}, {"missed", out.missed}});
  });

  r.post("/api/tasks/dismiss", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json body = req.json();
    Json items = body.is_object() && body.contains("items") ? body["items"] : Json();
    if (!items.is_array() || items.empty()) return res.json_error("Nothing to clear", 400);
    std::vector<ReviewItem> chosen = parse_items(items);
    Outcome out;
    try {
      sheets::SheetsClient sheets(google_auth::token_source());
      MeetingLookup meetings(app, user, sheets);
      locate(chosen, meetings);
      out = dismiss_items(sheets, chosen);
    } catch (const NotAuthorised&) {
      reopen(app, folders_of(chosen));
      return res.json_error(AUTHORISE_FIRST, 400);
    } catch (...) {
      reopen(app, folders_of(chosen));  // rows written before the failure changed all the same
      throw;
    }
    reopen(app, out.folders);
    res.json({{"ok", true}, {"dismissed", out.handled}, {"missed", out.missed}});
  });

  r.post("/api/tasks/create", [](Request& req, Response& res) {
    require_user(req);
    if (config::user_mode() && !google_auth::tasks_enabled()) return res.json_error(TASKS_OFF, 400);
    Json body = req.json();
    if (!body.is_object()) body = Json::object();
    std::string title = base::trim(text(body, "title"));
    if (title.empty()) return res.json_error("No task text", 400);
    std::string notes = text(body, "notes"), due = base::trim(text(body, "due"));
    try {
      tasks::TasksClient client;
      std::string id = client.create_task(base::utf8_first_chars(title, 1000), base::utf8_first_chars(notes, 4000), due);
      res.json({{"ok", true}, {"task_id", id}});
    } catch (const NotAuthorised&) {
      res.json_error(AUTHORISE_FIRST, 400);
    }
  });
}

}  // namespace web
