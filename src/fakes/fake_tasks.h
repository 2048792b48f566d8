// The fake Google Tasks v1 API (tasks.googleapis.com) on a FakeCloud.
//
// Served: tasklists.list (GET /tasks/v1/users/@me/lists), tasks.list (GET
// /tasks/v1/lists/{list}/tasks) and tasks.insert (POST /tasks/v1/lists/{list}/tasks), where
// "@default" names the account's default list "My Tasks". An insert keeps `title` and `notes`;
// `due` must be an RFC 3339 time of a real calendar date, of which only the date is kept (the
// stored time is always midnight UTC), and a malformed one is refused with 400 as Google words
// it. Requests are admitted by the FakeDrive (token, injected failures with a path prefix such
// as "/tasks/v1"); a token whose scopes are known and lack the Tasks scope gets Google's 403
// "insufficient authentication scopes". Errors use Google's body shape.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"

namespace fakes {

class FakeTasks {
 public:
  static constexpr const char* HOST = "tasks.googleapis.com";
  static constexpr const char* DEFAULT_LIST_ID = "MDEyMzQ1Njc4OTAxMjM0NTY3ODk6MDow";

  FakeTasks(FakeCloud& cloud, FakeDrive& drive);

  // The scopes of a Bearer token (unset: scopes are not checked). FakeGoogle wires this to its
  // sign-in fake; a token with no known scopes is let through.
  std::function<std::set<std::string>(const std::string& token)> token_scopes;

  // Adds a task list; returns its id.
  std::string add_list(const std::string& title);
  // The tasks of a list ("@default" allowed) in insertion order, as the API shows them.
  std::vector<Json> tasks(const std::string& list = "@default") const;

 private:
  struct List {
    std::string id, title;
    std::vector<Json> tasks;
  };
  bool admit(web::Request& req, web::Response& res);
  List* find_list(const std::string& id);  // callers hold mutex_
  void lists(web::Request& req, web::Response& res);
  void list_tasks(web::Request& req, web::Response& res);
  void insert(web::Request& req, web::Response& res);

  FakeDrive& drive_;
  mutable std::mutex mutex_;
  std::vector<List> lists_;
  int next_id_ = 1;
};

}  // namespace fakes
