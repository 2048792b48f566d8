#include "web/ttasks.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/text.h"
#include "errors.h"
#include "google_auth.h"
#include "processed_state.h"
#include "tasks_client.h"
#include "tsy_tasks.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/tasks_review.h"

namespace web {
namespace ttasks {

namespace {

std::mutex send_mutex;  // one send at a time: a task is never sent twice by two requests

std::string text(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? base::trim(it->get<std::string>()) : std::string();
}

}  // namespace

int mark_captured_rows(sheets::SheetsClient& sheets, const Json& items, const Json& saved) {
  try {
    tasks_review::ActionRows rows(sheets);
    std::set<std::string> folders;
    int marked = 0;
    for (size_t i = 0; i < items.size() && i < saved.size(); ++i) {
      const Json& item = items[i];
      std::string sheet = text(item, "spreadsheet_id"), match = text(item, "match_title");
      if (sheet.empty() || match.empty() || !text(item, "id").empty()) continue;
      auto row = rows.claim(sheet, match);
      if (!row) continue;
      rows.queue(sheet, *row, tasks_review::TASK_ID_COL, "tsy:" + saved[i]["id"].get<std::string>());
      if (std::string folder = text(item, "folder_id"); !folder.empty()) folders.insert(folder);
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

void add_ttasks_routes(App& app) {
  Router& r = app.router();

  r.get("/api/ttasks", [](Request& req, Response& res) {
    require_user(req);
    std::string type = base::lower(base::trim(req.query_param("type", "all")));
    res.json({{"ok", true}, {"tasks", tsy_tasks::list_tasks(type)}, {"tasks_enabled", google_auth::tasks_enabled()}});
  });

  r.post("/api/ttasks/save", [&app](Request& req, Response& res) {
    require_user(req);
    Json body = req.json();
    Json items = body.is_object() && body.contains("tasks") ? body["tasks"] : Json();
    Json saved;
    try {
      saved = tsy_tasks::upsert(items);
    } catch (const tsy_tasks::InvalidItems& e) {
      return res.json_error(e.what(), 400);
    }
    bool captures = false;
    for (const Json& item : items) {
      captures = captures || (!ttasks::text(item, "spreadsheet_id").empty() && !ttasks::text(item, "match_title").empty() &&
                              ttasks::text(item, "id").empty());
    }
    int marked = 0;
    if (captures) {
      try {
        sheets::SheetsClient sheets(google_auth::token_source());
        marked = ttasks::mark_captured_rows(sheets, items, saved);
      } catch (const std::exception&) {
        // No Google grant: the tasks stay saved, nothing is marked.
      }
      if (marked > 0) app.reader().invalidate();
    }
    res.json({{"ok", true}, {"tasks", saved}, {"marked", marked}});
  });

  r.post("/api/ttasks/delete", [](Request& req, Response& res) {
    require_user(req);
    Json body = req.json();
    std::string id = body.is_object() ? ttasks::text(body, "id") : "";
    res.json({{"ok", true}, {"removed", !id.empty() && tsy_tasks::delete_task(id)}});
  });

  r.post("/api/ttasks/to-google", [](Request& req, Response& res) {
    require_user(req);
    if (!google_auth::tasks_enabled()) return res.json({{"ok", false}, {"error", ttasks::TASKS_OFF}});
    Json body = req.json();
    std::vector<std::string> ids;
    if (body.is_object() && body.contains("ids") && body["ids"].is_array()) {
      for (const Json& v : body["ids"]) {
        std::string id = v.is_string() ? base::trim(v.get<std::string>()) : v.is_number() ? v.dump() : "";
        if (!id.empty()) ids.push_back(id);
      }
    }
    if (ids.empty()) return res.json({{"ok", true}, {"added", 0}, {"skipped", 0}, {"missing", 0}});
    try {
      std::optional<tasks::TasksClient> client;
      auto sent = ttasks::send_to_google(ids, [&](const std::string& title, const std::string& notes,
                                                  const std::string& due) {
        if (!client) client.emplace();
        return client->create_task(title, notes, due);
      });
      res.json({{"ok", true}, {"added", sent.added}, {"skipped", sent.skipped}, {"missing", sent.missing}});
    } catch (const NotAuthorised&) {
      res.json({{"ok", false}, {"error", ttasks::SIGN_IN_FIRST}});
    }
  });
}

}  // namespace web
