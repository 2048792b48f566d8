#include "tasks_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"
#include "google_auth.h"

namespace tasks {

namespace {

// The user grant's token on every call (refreshed when it has expired).
google_auth::TokenSource user_token_source() {
  google_auth::user_credentials(false);  // no grant: NotAuthorised now, before any work
  return [] { return google_auth::user_credentials(false).token; };
}

}  // namespace

std::string _due_rfc3339(const std::string& due_date) {
  std::string d = base::trim(due_date);
  if (d.empty() || base::lower(d) == "not specified") return "";
  return d + "T00:00:00.000Z";
}

TasksClient::TasksClient(std::string tasklist) : TasksClient(std::move(tasklist), user_token_source()) {}

TasksClient::TasksClient(std::string tasklist, google_auth::TokenSource token)
    : tasklist_(tasklist.empty() ? DEFAULT_LIST : std::move(tasklist)), api_(std::move(token)) {}

std::string TasksClient::create_task(const std::string& title, const std::string& notes, const std::string& due) {
  Json body{{"title", title}};
  if (!notes.empty()) body["notes"] = notes;
  if (std::string d = _due_rfc3339(due); !d.empty()) body["due"] = d;
  std::string url = std::string(TASKS_URL) + "/lists/" + base::percent_encode(tasklist_, "@") + "/tasks";
  Json task = api_.call("POST", url, {}, &body);
  if (!task.is_object() || !task.contains("id") || !task["id"].is_string() || task["id"].get<std::string>().empty()) {
    throw std::runtime_error("Google Tasks answered without a task id");
  }
  return task["id"].get<std::string>();
}

}  // namespace tasks
