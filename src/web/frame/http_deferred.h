// The state of one deferred answer, shared by the handler's side (DeferredAnswer) and the
// server's side (attach, cancel, time_out). Private to the web server; no HTTP library here.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "web/frame/http_server.h"

namespace web {

class DeferredState : public DeferredAnswer {
 public:
  DeferredState(std::chrono::milliseconds timeout, std::function<Response()> on_timeout);

  bool complete(Response res) override;
  void on_cancel(std::function<void()> fn) override;
  bool finished() const override;

  // ---- the server's side ----
  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_rules(std::function<void(Response&)> rules);
  // Connects the request's connection: `deliver` sends an answer (called at most once, from any
  // thread, returns false when the answer cannot be sent). An answer given before this is
  // delivered now.
  void attach(std::function<bool(Response)> deliver);
  // The client went away or the server stops: no answer; the cancel function runs.
  void cancel();
  // The timeout passed: answers on_timeout() and runs the cancel function.
  void time_out();

 private:
  std::chrono::milliseconds timeout_;
  std::function<Response()> on_timeout_;
  mutable std::mutex mutex_;
  std::function<void(Response&)> rules_;       // guarded by mutex_
  std::function<bool(Response)> deliver_;      // guarded by mutex_
  std::function<void()> cancel_fn_;            // guarded by mutex_
  std::optional<Response> early_;              // answered before attach; guarded by mutex_
  bool done_ = false;                          // answered, cancelled or timed out
  bool cancelled_ = false;                     // cancelled or timed out
};

}  // namespace web
