// The guided setup of a fresh installation in user mode: its steps (Zoom account, Drive folder,
// the person's details, the daily run) and where the person stands, always derived from the
// actual state (user store, schedule) and never stored, so it is right after a half-finished
// setup, after a grant expired, and when someone opens the setup out of order. Also the setup
// page's JSON routes for the step state and the daily run, and the settings page's routes for
// saving personal settings and for the Google consent.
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
// Why setup cannot proceed at all (service-account mode, a Google sign-in without Drive, a build
// without a Zoom app id), or absent.
std::optional<std::string> blocked_reason();

}  // namespace setup_flow

// Attaches the setup and settings pages (GET /setup, GET /settings), GET /api/setup/state, POST /api/setup/schedule, POST /api/settings,
// POST /api/google/authorise (starts the consent and answers at once), GET /api/google/authorise
// (where the consent stands) and POST /api/google/forget.
void add_setup_routes(App& app);

}  // namespace web
