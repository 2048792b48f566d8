// The Anthropic Messages API on the fake cloud: checks the key and version headers and the
// request's required fields, answers with what the test's responder says, as a plain message or
// as the exact server-sent event sequence of a streamed one, and plays scripted failures.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

class FakeAnthropic {
 public:
  static constexpr const char* KEY = "sk-ant-test-key";
  static constexpr const char* HOST = "api.anthropic.com";

  explicit FakeAnthropic(FakeCloud& cloud);

  // The assistant's text for a request body. Defaults to "ok".
  void set_responder(std::function<std::string(const Json& request)> responder);
  // The next requests fail, in order: an HTTP status with the API's error type, and a
  // retry-after header when `retry_after` is not negative. `in_stream` sends the error as an
  // "error" event after a 200 (streamed requests only).
  void fail_next(int status, const std::string& type, double retry_after = -1, bool in_stream = false);
  // A scripted answer per request, taking precedence over the responder: an error status with
  // the API's error type, or a 200 whose message carries `text` in one text block (no content
  // block at all when `text` is absent). Lets concurrent requests each get their own answer.
  struct Reply {
    int status = 200;
    std::string error_type;          // for status >= 400
    std::optional<std::string> text;
  };
  void set_script(std::function<Reply(const Json& request)> script);
  // stop_reason of the next answers ("end_turn" by default).
  void set_stop_reason(const std::string& reason);

  std::vector<Json> requests() const;  // bodies of the requests that reached the model
  // The most requests that were being answered at the same moment.
  int max_in_flight() const;

 private:
  struct Failure {
    int status;
    std::string type;
    double retry_after;
    bool in_stream;
  };
  void handle(web::Request& req, web::Response& res);

  mutable std::mutex mutex_;
  std::function<std::string(const Json&)> responder_;
  std::function<Reply(const Json&)> script_;
  std::deque<Failure> failures_;
  std::vector<std::string> requests_;
  std::string stop_reason_ = "end_turn";
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int next_id_ = 1;
};

}  // namespace fakes
