// The guided setup of a fresh installation in user mode: its steps (Zoom account, Drive folder,
// the person's details, the daily run) and where the person stands, always derived from the
// actual state (user store, schedule) and never stored, so it is right after a half-finished
// setup, after a grant expired, and when someone opens the setup out of order. Also the setup
// page's JSON routes for the step state and the daily run.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace web {

class App;

namespace setup_flow {

// [{id, title, blurb, done, optional}] in step order.
Json step_states(const std::string& user_key);
// The first step neither done nor optional; else the first not done; absent when all are done.
std::optional<std::string> current_step(const std::string& user_key);
// True when every step is done or optional.
bool is_complete(const std::string& user_key);

}  // namespace setup_flow

// Attaches GET /api/setup/state and POST /api/setup/schedule.
void add_setup_routes(App& app);

}  // namespace web
