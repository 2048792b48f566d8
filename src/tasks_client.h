// Google Tasks: the one gateway to the Tasks v1 API. Files an action as a task in one task list
// of the person's own Google account ("@default", the default list, unless told otherwise).
//
// Tasks always act as the person: the client uses the user grant (google_auth::user_credentials)
// in both account modes, so in service-account mode that grant must exist too. Every request is
// retried up to 5 times on transient failures (429, 5xx, rate-limit 403s) with exponential
// back-off; errors that survive reach the caller as google_api::Error with Google's status and
// message (a due date Google refuses is a 400).
#pragma once

#include <functional>
#include <string>

#include "google_api.h"
#include "google_token.h"

namespace tasks {

inline constexpr const char* DEFAULT_LIST = "@default";
inline constexpr const char* TASKS_URL = "https://tasks.googleapis.com/tasks/v1";

// The `due` value of a task for the due date of an action: "" when the date is empty after
// trimming or reads "not specified" in any letter case; otherwise the trimmed date (expected as
// YYYY-MM-DD) followed by "T00:00:00.000Z".
std::string _due_rfc3339(const std::string& due_date);

class TasksClient {
 public:
  // A client of `tasklist` acting through the user grant. Throws NotAuthorised when there is no
  // usable grant (and google_auth::GoogleError when Google refuses to refresh it).
  explicit TasksClient(std::string tasklist = DEFAULT_LIST);
  // A client of `tasklist` with its own token source (tests, or a caller that already holds one).
  TasksClient(std::string tasklist, google_auth::TokenSource token);

  // Inserts a task into the list: `title`; `notes` only when non-empty; `due` only when
  // _due_rfc3339 gives one. Returns the new task's id.
  std::string create_task(const std::string& title, const std::string& notes = "", const std::string& due = "");

  const std::string& tasklist() const { return tasklist_; }
  // Replaces the back-off wait between retries (tests).
  void set_backoff_sleep(std::function<void(double seconds)> sleep) { api_.set_sleep(std::move(sleep)); }

 private:
  std::string tasklist_;
  google_api::Caller api_;
};

}  // namespace tasks
