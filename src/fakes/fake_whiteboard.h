// The fake whiteboard app of the suite (its small JSON API) on a FakeCloud, at
// https://whiteboard.lumaro.test. Every call must carry "X-Api-Key" with the key it was made
// with (401 otherwise).
//
// Served: GET /api/boards → {"boards": [{"id", "name", "itemCount"}]}; POST /api/boards with
// {"name"} → 201 {"board": {"id", "name"}} (400 without a name); POST
// /api/boards/{id}/import/tasks with {"tasks": [{"title", "due", "owner", "status", "sourceId"}]}
// → {"imported", "skippedExisting"}: a task whose sourceId the board has seen is skipped, others
// become timeline items (404 for an unknown board, 400 for a body without a task list).
// Misbehaviour for tests: `answer_html` answers every call with an HTML page (status 200), as a
// web server in front of the wrong address does; `delay_ms` holds every answer that long.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

class FakeWhiteboard {
 public:
  static constexpr const char* HOST = "whiteboard.lumaro.test";
  static constexpr const char* URL = "https://whiteboard.lumaro.test";

  FakeWhiteboard(FakeCloud& cloud, std::string api_key);

  // Adds a board; returns its id.
  std::string add_board(const std::string& name);
  // The timeline items of a board ({"title", "due", "owner", "status", "sourceId"}), in order.
  std::vector<Json> items(const std::string& board_id) const;
  // Every board's name, in creation order.
  std::vector<std::string> board_names() const;

  std::atomic<bool> answer_html{false};
  std::atomic<int> delay_ms{0};

 private:
  struct Board {
    std::string id, name;
    std::vector<Json> items;
  };
  bool admit(web::Request& req, web::Response& res);
  std::string key_;
  mutable std::mutex mutex_;
  std::vector<Board> boards_;
  int next_ = 1;
};

}  // namespace fakes
