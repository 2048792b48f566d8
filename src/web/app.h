// The web application: the one application object the launcher serves, putting the HTTP frame
// (src/web/frame/) and the feature route groups together. It owns the
// signed session cookie, the response rules around every request, the template engine, the
// order in which route groups are attached, the shared reader objects, the answer to a request
// that needs a signed-in user and has none, and the root page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/auth.h"
#include "web/data_reader.h"
#include "web/frame/http_server.h"
#include "web/roles.h"
#include "web/summary.h"
#include "web/frame/templates.h"

namespace config {
struct Settings;
}

namespace web {

inline constexpr const char* APP_TITLE = "Tessary";

// What the application takes from the rest of the program, fixed for its life. Each one left
// empty is the real one; tests pass their own (fixed per-person settings, a starter that records
// what it was asked to start).
struct AppCollaborators {
  // The deployment's settings; null: those config::load() read.
  const config::Settings* settings = nullptr;
  // Who may see what; null: read from the roles file (one that is not JSON stops the start).
  std::unique_ptr<RoleManager> roles;
  // The meetings as the pages read them; null: from the configured Drive.
  std::unique_ptr<DataReader> reader;
  // A person's own settings over the deployment's (user_store::effective_settings).
  std::function<Json(const std::string& email)> effective_settings;
  // Whether the guided setup is complete for a person in user mode (setup_flow::is_complete).
  std::function<bool(const std::string& email)> setup_complete;
  // Starts a batch entry's argument list detached (the meeting pages' split tickbox starts the
  // daily runner with it).
  std::function<void(const std::vector<std::string>& argv)> start_detached;
  // Starts the self-update (updater::start).
  std::function<Json()> start_update;
  // Ends the server cleanly after `seconds`, as a stop signal would (stop_server_after).
  std::function<void(double seconds)> stop_later;
  // Starts the server process again in place after `seconds`, so that it reads `.env` afresh
  // (restart_server_after).
  std::function<void(double seconds)> restart_later;
};

class App : public HttpApp {
 public:
  // Makes the session secret (random when SESSION_SECRET_KEY is empty), attaches the route
  // groups in order and the frame's own routes.
  explicit App(AppCollaborators parts = {});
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

  // The collaborators the application was built with (see AppCollaborators), never replaced.
  const std::function<Json(const std::string& email)> effective_settings;
  const std::function<bool(const std::string& email)> setup_complete;
  const std::function<void(const std::vector<std::string>& argv)> start_detached;
  const std::function<Json()> start_update;
  const std::function<void(double seconds)> stop_later;
  const std::function<void(double seconds)> restart_later;

  // The checks on a request head, before its body is read: the route's row (404/405 without
  // reading anything), the Host (421) and, for state-changing methods, the Origin or Referer
  // (403) unless the row is `outside`, the body's Content-Type for the row's kind (415), and the
  // caller's access (sign-in redirect, 403 for non-administrators on state-changing admin routes).
  Admission admit(Request& req) override;
  // Runs one request through the pipeline: session, JSON body check, the handler, error answers
  // and the response rules. Tests call it without sockets; a request not admitted first is then
  // routed and access-checked here (the Host, Origin and Content-Type checks need the server).
  void handle(Request& req, Response& res) override;
  std::filesystem::path upload_dir() const override;

  // The demo (`tessary --demo`): every visitor without a sign-in is signed in as `person`, and
  // every page carries the sample-data banner. Never set outside the demo.
  void set_demo_person(const User& person);

  // The answer for an address that names nothing: a page in the layout with a way back for a
  // browser asking for HTML (GET or HEAD with "text/html" in Accept), else the JSON error. 404.
  void not_found_page(const Request& req, Response& res) const;
  // The page for a meeting address the person cannot open (always HTML): "That meeting was not
  // found or is not shared with you", and the way to the meetings list. 404.
  void meeting_not_found_page(const Request& req, Response& res) const;

 private:
  void add_frame_routes();
  void load_session(Request& req) const;
  // The answer refusing this caller, or absent when the row lets them through.
  std::optional<Response> check_access(const Request& req, const RouteRow& row) const;
  // The response rules: session cookie (signed again only when the session changed or its
  // cookie is older than SESSION_RESIGN_AFTER_S, see session_needs_signing), Location prefix,
  // no-store on HTML.
  void apply_rules(const Session& session, bool had_session, double issued, Response& res) const;
  // Fast paths (Router::set_quick) are tried in admit(): the answer, finished, or absent.
  std::optional<Response> try_quick(const Router::Route& route, Request& req) const;
  bool host_allowed(const Request& req) const;
  bool origin_allowed(const std::string& origin, int port) const;
  // A request that carries no browser's mark (Origin, Sec-Fetch-Site), or one from this app's
  // own pages (or typed into the address bar).
  bool browser_request_own(const Request& req) const;

  Router router_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<RoleManager> roles_;
  std::unique_ptr<DataReader> reader_;
  std::unique_ptr<SummaryFormatter> summary_;
  std::string session_secret_;
  std::string base_path_;
  std::string base_origin_;  // BASE_URL's scheme://host[:port], lower-cased
  std::string base_host_;    // BASE_URL's host[:port], lower-cased
  bool secure_cookie_ = false;
  std::optional<User> demo_person_;
};

std::unique_ptr<App> create_app(AppCollaborators parts = {});

// After `seconds`, on a thread of its own, sends this process SIGTERM: the launcher's signal
// thread then stops the server, answers in flight finish, and the process exits with status 0.
void stop_server_after(double seconds);

// As stop_server_after, and marks the stop as a restart: the launcher then starts this program
// again in place (same process id, same arguments, the environment less what `.env` gave).
void restart_server_after(double seconds);
// Whether restart_server_after was called.
bool restart_requested();

// Response rule: the Location rewritten under `base_path` (see the rule in app.cpp).
std::string prefixed_location(const std::string& location, const std::string& base_path);

// Response rule: the answer's body in gzip when `gzip_ok` (the browser takes it), its type is
// text worth compressing and it is at least GZIP_MIN_BYTES long, with "Content-Encoding: gzip".
// Such answers say "Vary: Accept-Encoding" either way. Files (ranges, media), streamed answers
// and answers already encoded go as they are. A kept body keeps its gzip form for the next one.
void negotiate_encoding(bool gzip_ok, Response& res);

}  // namespace web
