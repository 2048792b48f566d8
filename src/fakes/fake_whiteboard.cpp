#include "fakes/fake_whiteboard.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace fakes {

FakeWhiteboard::FakeWhiteboard(FakeCloud& cloud, std::string api_key) : key_(std::move(api_key)) {
  cloud.on("GET", HOST, "/api/boards", [this](web::Request& req, web::Response& res) {
    if (!admit(req, res)) return;
    std::lock_guard lock(mutex_);
    Json boards = Json::array();
    for (const auto& b : boards_) boards.push_back({{"id", b.id}, {"name", b.name}, {"itemCount", b.items.size()}});
    res.json({{"boards", boards}});
  });
  cloud.on("POST", HOST, "/api/boards", [this](web::Request& req, web::Response& res) {
    if (!admit(req, res)) return;
    Json body = req.json();
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        body["name"].get<std::string>().empty()) {
      return res.json({{"error", "name is required"}}, 400);
    }
    std::string id = add_board(body["name"]);
    res.json({{"board", {{"id", id}, {"name", body["name"]}}}}, 201);
  });
  cloud.on("POST", HOST, "/api/boards/{id}/import/tasks", [this](web::Request& req, web::Response& res) {
    if (!admit(req, res)) return;
    Json body = req.json();
    if (!body.is_object() || !body.contains("tasks") || !body["tasks"].is_array()) {
      return res.json({{"error", "tasks must be a list"}}, 400);
    }
    std::lock_guard lock(mutex_);
    for (auto& b : boards_) {
      if (b.id != req.param("id")) continue;
      int imported = 0, skipped = 0;
      for (const Json& t : body["tasks"]) {
        std::string source = t.value("sourceId", "");
        bool seen = false;
        for (const Json& item : b.items) seen = seen || (!source.empty() && item.value("sourceId", "") == source);
        if (seen) {
          ++skipped;
          continue;
        }
        b.items.push_back(t);
        ++imported;
      }
      return res.json({{"imported", imported}, {"skippedExisting", skipped}});
    }
    res.json({{"error", "board not found"}}, 404);
  });
}

bool FakeWhiteboard::admit(web::Request& req, web::Response& res) {
  if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (answer_html) {
    res.html("<!doctype html><html><body><h1>Welcome to nginx!</h1></body></html>");
    return false;
  }
  if (req.header("X-Api-Key") != key_) {
    res.json({{"error", "invalid api key"}}, 401);
    return false;
  }
  return true;
}

std::string FakeWhiteboard::add_board(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::string id = "b";
  id += std::to_string(next_++);
  boards_.push_back({id, name, {}});
  return id;
}

std::vector<Json> FakeWhiteboard::items(const std::string& board_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& b : boards_) {
    if (b.id == board_id) return b.items;
  }
  return {};
}

std::vector<std::string> FakeWhiteboard::board_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& b : boards_) out.push_back(b.name);
  return out;
}

}  // namespace fakes
