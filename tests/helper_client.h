// A scripted desktop helper for tests: with a pairing code it reports a state, then polls the
// relay on a thread of its own and answers every command it receives with answer(command),
// posted back as its result. Stop the server before the helper, so that its last poll ends.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace testing_support {

class ScriptedHelper {
 public:
  ScriptedHelper(std::string base_url, std::string code, const Json& state, std::function<Json(const Json&)> answer);
  ~ScriptedHelper();
  // The commands received so far, in order.
  std::vector<Json> commands() const;

 private:
  void run();
  std::string base_url_, code_;
  std::string state_json_;
  std::function<Json(const Json&)> answer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Json> commands_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace testing_support
