#include "web/ttasks.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "google_auth.h"
#include "processed_state.h"
#include "tasks_client.h"
#include "tsy_tasks.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/tasks_review.h"
#include "web/transcripts.h"

namespace web {
namespace ttasks {

namespace {

std::mutex send_mutex;  // one send at a time: a task is never sent twice by two requests

std::string text(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? base::trim(it->get<std::string>()) : std::string();
}

// An item captured from a proposed workbook action: it names the meeting folder and the action
// text, and is not an edit of an existing task.
bool is_capture(const Json& item) {
  return item.is_object() && !text(item, "folder_id").empty() && !text(item, "match_title").empty() &&
         text(item, "id").empty();
}

}  // namespace

bool may_use_list(const RoleManager& roles, const std::string& email) { return roles.is_listed(email); }

bool shown_to(const RoleManager& roles, const std::string& email, const Json& task) {
  return text(task, "folder_id").empty() || roles.can_access_meeting(email, text(task, "folder_name"));
}

Json list_for(const RoleManager& roles, const std::string& email, const std::string& meeting_type) {
  Json out = Json::array();
  for (Json& t : tsy_tasks::list_tasks(meeting_type)) {
    if (shown_to(roles, email, t)) out.push_back(std::move(t));
  }
  return out;
}

int mark_captured_rows(sheets::SheetsClient& sheets, const WorkbookOf& workbook_of, const Json& items,
                       const Json& saved) {
  try {
    tasks_review::ActionRows rows(sheets);
    std::set<std::string> folders;
    int marked = 0;
    for (size_t i = 0; i < items.size() && i < saved.size(); ++i) {
      const Json& item = items[i];
      if (!is_capture(item)) continue;
      std::string folder = text(item, "folder_id");
      auto sheet = workbook_of(folder);
      if (!sheet) continue;
      auto row = rows.claim(*sheet, text(item, "match_title"));
      if (!row) continue;
      rows.queue(*sheet, *row, tasks_review::TASK_ID_COL, "tsy:" + saved[i]["id"].get<std::string>());
      folders.insert(folder);
      ++marked;
    }
    rows.flush();
    for (const auto& f : folders) processed_state::clear_phase(f, processed_state::TASKED);
    return marked;
  } catch (const std::exception&) {
    return 0;
  }
}

Sent send_to_google(const std::vector<std::string>& ids, const CreateTask& create) {
  std::lock_guard lock(send_mutex);
  Sent sent;
  for (const auto& id : ids) {
    auto task = tsy_tasks::get(id);
    if (!task) {
      ++sent.missing;
      continue;
    }
    if (!text(*task, "gtask_id").empty()) {
      ++sent.skipped;
      continue;
    }
    std::string gtask = create(text(*task, "title"), tsy_tasks::gtask_notes(*task), text(*task, "due"));
    tsy_tasks::set_gtask(id, gtask);
    ++sent.added;
  }
  return sent;
}

}  // namespace ttasks

namespace {

// The signed-in person, when they may use the list; otherwise refused with 403.
User list_user(App& app, Request& req) {
  User user = require_user(req);
  if (!ttasks::may_use_list(app.roles(), user.email)) throw HttpStatusError(403, ttasks::NOT_LISTED);
  return user;
}

// The task `id` when it exists and is shown to `email`.
std::optional<Json> task_for(App& app, const std::string& email, const std::string& id) {
  auto task = tsy_tasks::get(id);
  if (!task || !ttasks::shown_to(app.roles(), email, *task)) return std::nullopt;
  return task;
}

// Checks a save before anything is written, refusing it with 404: an edit must be of a task
// shown to the person, and in service-account mode a capture must come from a meeting the
// person may open, whose name is then taken from Drive into the item.
void check_save(App& app, const User& user, Json& items) {
  if (!items.is_array()) return;  // the save itself refuses it
  // Only the person's meeting list is asked of the lookup (through the shared reader's cache).
  tasks_review::MeetingLookup meetings(app, user, app.reader().sheets());
  for (Json& item : items) {
    if (!item.is_object()) continue;
    std::string id = ttasks::text(item, "id");
    if (!id.empty() && tsy_tasks::get(id)) {
      if (!task_for(app, user.email, id)) throw HttpStatusError(404, ttasks::TASK_NOT_FOUND);
      continue;  // an edit keeps the task's own meeting
    }
    std::string folder = ttasks::text(item, "folder_id");
    if (folder.empty() || config::user_mode()) continue;
    auto name = meetings.folder_name(folder);
    if (!name) throw HttpStatusError(404, MEETING_NOT_FOUND);
    item["folder_name"] = *name;
  }
}

}  // namespace

void add_ttasks_routes(App& app) {
  Router& r = app.router();

  r.get("/api/ttasks", [&app](Request& req, Response& res) {
    User user = list_user(app, req);
    std::string type = base::lower(base::trim(req.query_param("type", "all")));
    res.json({{"ok", true},
              {"tasks", ttasks::list_for(app.roles(), user.email, type)},
              {"tasks_enabled", google_auth::tasks_enabled()}});
  });

  r.post("/api/ttasks/save", [&app](Request& req, Response& res) {
    User user = list_user(app, req);
    Json body = req.json();
    Json items = body.is_object() && body.contains("tasks") ? body["tasks"] : Json();
    check_save(app, user, items);
    Json saved;
    try {
      saved = tsy_tasks::upsert(items);
    } catch (const tsy_tasks::InvalidItems& e) {
      return res.json_error(e.what(), 400);
    }
    bool captures = false;
    for (const Json& item : items) captures = captures || ttasks::is_capture(item);
    int marked = 0;
    if (captures) {
      try {
        sheets::SheetsClient client(google_auth::token_source());
        tasks_review::MeetingLookup books(app, user, client);
        marked = ttasks::mark_captured_rows(
            client, [&](const std::string& folder) { return books.workbook(folder); }, items, saved);
      } catch (const std::exception&) {
        // No Google grant: the tasks stay saved, nothing is marked.
      }
      if (marked > 0) app.reader().invalidate();
    }
    res.json({{"ok", true}, {"tasks", saved}, {"marked", marked}});
  });

  r.post("/api/ttasks/delete", [&app](Request& req, Response& res) {
    User user = list_user(app, req);
    Json body = req.json();
    std::string id = body.is_object() ? ttasks::text(body, "id") : "";
    bool removed = !id.empty() && task_for(app, user.email, id) && tsy_tasks::delete_task(id);
    res.json({{"ok", true}, {"removed", removed}});
  });

  r.post("/api/ttasks/to-google", [&app](Request& req, Response& res) {
    User user = list_user(app, req);
    if (!google_auth::tasks_enabled()) return res.json({{"ok", false}, {"error", ttasks::TASKS_OFF}});
    Json body = req.json();
    std::vector<std::string> ids;
    int hidden = 0;  // tasks the person may not see count as missing
    if (body.is_object() && body.contains("ids") && body["ids"].is_array()) {
      for (const Json& v : body["ids"]) {
        std::string id = v.is_string() ? base::trim(v.get<std::string>()) : v.is_number() ? v.dump() : "";
        if (id.empty()) continue;
        if (auto task = tsy_tasks::get(id); task && !ttasks::shown_to(app.roles(), user.email, *task)) {
          ++hidden;
          continue;
        }
        ids.push_back(id);
      }
    }
    if (ids.empty()) return res.json({{"ok", true}, {"added", 0}, {"skipped", 0}, {"missing", hidden}});
    try {
      std::optional<tasks::TasksClient> client;
      auto sent = ttasks::send_to_google(ids, [&](const std::string& title, const std::string& notes,
                                                  const std::string& due) {
        if (!client) client.emplace();
        return client->create_task(title, notes, due);
      });
      res.json({{"ok", true}, {"added", sent.added}, {"skipped", sent.skipped}, {"missing", sent.missing + hidden}});
    } catch (const NotAuthorised&) {
      res.json({{"ok", false}, {"error", ttasks::SIGN_IN_FIRST}});
    }
  });
}

}  // namespace web
