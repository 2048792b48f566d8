// Connecting a person's own Zoom account in user mode: the public-client authorisation with
// PKCE (GET /zoom/connect, GET /zoom/callback) and disconnecting (POST /zoom/disconnect). The
// pending authorisations live on the server, keyed by the `state` value, because the app may be
// opened on 127.0.0.1 or on localhost and Zoom's redirect may come back on the other, where the
// session cookie is not sent: the `state` value is the callback's authentication.
#pragma once

#include <string>

#include "web/frame/pending_map.h"

namespace web {

class App;

// Pending Zoom authorisations: state → (verifier, user key), each living 600 seconds, at most
// MAX_ENTRIES of them (see PendingMap).
struct PendingZoomEntry {
  std::string verifier;
  std::string user_key;
};
class PendingZoomAuth : public PendingMap<PendingZoomEntry> {
 public:
  static constexpr double TTL_S = 600;
  static constexpr size_t MAX_ENTRIES = 1000;
  PendingZoomAuth() : PendingMap(TTL_S, MAX_ENTRIES) {}
};

// Zoom's authorisation address for one connection attempt, query in the documented order.
std::string zoom_authorize_url(const std::string& state, const std::string& code_challenge);

// Attaches GET /zoom/connect, GET /zoom/callback and POST /zoom/disconnect.
void add_zoom_auth_routes(App& app);

}  // namespace web
