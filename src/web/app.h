// The web application frame: the one application object the launcher serves. It owns the
// signed session cookie, the response rules around every request, the template engine, the
// order in which route groups are attached, the shared reader objects, the answer to a request
// that needs a signed-in user and has none, and the root page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/auth.h"
#include "web/data_reader.h"
#include "web/http_server.h"
#include "web/roles.h"
#include "web/summary.h"
#include "web/templates.h"

namespace web {

inline constexpr const char* APP_TITLE = "Tessary";

class App {
 public:
  // Reads the settings, makes the session secret (random when SESSION_SECRET_KEY is empty),
  // attaches the route groups in order and the frame's own routes.
  App();
  ~App();

  // The full request pipeline: session, routing, error answers and the response rules.
  Handler handler();
  Router& router() { return router_; }
  Templates& templates() { return *templates_; }
  // The shared reader objects: one each per server, used by every route group.
  RoleManager& roles() { return *roles_; }
  DataReader& reader() { return *reader_; }
  SummaryFormatter& summary() { return *summary_; }

  // The Drive folder that holds this user's meetings (user mode: the user's own setting), or
  // absent to use the deployment's folder.
  std::optional<std::string> _root_for(const User& user) const;
  // (meeting types, split keywords) of this user in user mode; both absent in service-account
  // mode.
  std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>
  _labels(const User& user) const;

  // Where the per-person settings come from; until the user store is built every person has
  // no settings of their own.
  std::function<Json(const std::string& email)> effective_settings;
  // Whether the guided setup is complete for a person (user mode).
  std::function<bool(const std::string& email)> setup_complete;
  // Starts a batch entry's argument list detached (the meeting pages' split tickbox starts the
  // daily runner with it); tests record the lists instead.
  std::function<void(const std::vector<std::string>& argv)> start_detached;
  // Starts the self-update (updater::start); tests give their own.
  std::function<Json()> start_update;
  // Ends the server cleanly after `seconds`, as a stop signal would (see stop_server_after).
  std::function<void(double seconds)> stop_later;

  // Runs one request through the pipeline (also used by tests without sockets).
  void handle(Request& req, Response& res);

 private:
  void add_frame_routes();
  void route(Request& req, Response& res);

  Router router_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<RoleManager> roles_;
  std::unique_ptr<DataReader> reader_;
  std::unique_ptr<SummaryFormatter> summary_;
  std::string session_secret_;
  std::string base_path_;
  bool secure_cookie_ = false;
};

std::unique_ptr<App> create_app();

// After `seconds`, on a thread of its own, sends this process SIGTERM: the launcher's signal
// thread then stops the server, answers in flight finish, and the process exits with status 0.
void stop_server_after(double seconds);

// Response rule: the Location rewritten under `base_path` (see the rule in app.cpp).
std::string prefixed_location(const std::string& location, const std::string& base_path);

}  // namespace web
