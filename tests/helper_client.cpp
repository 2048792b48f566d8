/*
 * Plays a desktop helper against a running server for tests. The constructor starts a thread that
 * posts the given state once. The thread then polls for commands, records each one, and posts
 * answer(command) back with the pairing code and the command's id added. The destructor sets stop_
 * and joins the thread, so it waits for any poll still in flight.
 */
#include "helper_client.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/text.h"

namespace testing_support {

ScriptedHelper::ScriptedHelper(std::string base_url, std::string code, const Json& state,
                               std::function<Json(const Json&)> answer)
    : base_url_(std::move(base_url)), code_(std::move(code)), state_json_(state.dump()), answer_(std::move(answer)) {
  thread_ = std::thread([this] { run(); });
}

ScriptedHelper::~ScriptedHelper() {
  stop_ = true;
  thread_.join();
}

std::vector<Json> ScriptedHelper::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ScriptedHelper::run() {
  auto post = [&](const std::string& path, const Json& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = base_url_ + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    r.timeout_ms = 10000;
    return base::http_request(r);
  };
  try {
    post("/api/live/helper/state", Json{{"code", code_}, {"state", Json::parse(state_json_)}});
  } catch (const std::exception&) {
    // If the state cannot be posted, the thread ends at once and no command is ever recorded.
    return;
  }
  while (!stop_) {
    base::HttpRequest poll;
    poll.url = base_url_ + "/api/live/helper/poll?code=" + base::percent_encode(code_);
    poll.timeout_ms = 30000;
    Json answer;
    try {
      answer = Json::parse(base::http_request(poll).body);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server went away
      continue;
    }
    // A poll answer without a command, or one that arrives after stop, is dropped without being
    // recorded.
    if (!answer.contains("command") || stop_) continue;
    Json command = answer["command"];
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    Json result = answer_(command);
    result["code"] = code_;
    result["id"] = command["id"];
    try {
      post("/api/live/helper/result", result);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace testing_support
