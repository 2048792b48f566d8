// The first run: while this copy has nothing that lets anyone sign in, every page leads a visitor
// on this computer to the welcome page, which explains the two ways to run Tessary, writes the
// choice into `.env`, and walks the one-person way step by step (the Google desktop client file,
// the Zoom app's client id with the exact redirect address and scopes for this copy, the
// Anthropic key) on to sign-in and the setup wizard. Settings are read once per process, so a
// change to `.env` restarts the server in place (App::restart_later).
//
// The welcome routes answer only requests straight from this computer (the peer address, never a
// header), and once the copy is configured only its administrators.
#pragma once

#include <optional>
#include <string>

namespace web {

class App;
struct Request;

namespace welcome {

// Whether anyone can sign in to this copy: always behind the suite gateway; in user mode when the
// Google desktop client file (OAUTH_CREDENTIALS_FILE) exists and ZOOM_PUBLIC_CLIENT_ID is set; in
// service-account mode when the web sign-in client (GOOGLE_OAUTH_CLIENT_ID and _SECRET) is.
bool copy_configured();
// Whether the request came straight from this computer: its peer is a loopback address and no
// proxy header says it was passed on for someone else.
bool from_this_computer(const Request& req);
// Whether a visitor who is not signed in goes to /welcome instead of /login.
bool diverts(const Request& req);
// Why `id` is not a Zoom client id, or absent when it looks like one.
std::optional<std::string> zoom_client_id_problem(const std::string& id);

}  // namespace welcome

// GET /welcome, GET /api/welcome/state, POST /api/welcome/mode, POST /api/welcome/google-client,
// POST /api/welcome/zoom and POST /api/welcome/reload.
void add_welcome_routes(App& app);

}  // namespace web
