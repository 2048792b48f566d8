// Connecting a person's own Zoom account in user mode: the public-client authorisation with
// PKCE (GET /zoom/connect, GET /zoom/callback) and disconnecting (POST /zoom/disconnect). The
// pending authorisations live on the server, keyed by the `state` value, because the app may be
// opened on 127.0.0.1 or on localhost and Zoom's redirect may come back on the other, where the
// session cookie is not sent: the `state` value is the callback's authentication.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace web {

class App;

// Pending Zoom authorisations: state → (verifier, user key), each living 600 seconds.
class PendingZoomAuth {
 public:
  static constexpr double TTL_S = 600;
  struct Entry {
    std::string verifier;
    std::string user_key;
    double expires = 0;
  };
  // Drops every expired entry, then remembers this one until now + TTL_S.
  void remember(const std::string& state, const std::string& verifier, const std::string& user_key);
  // Removes the entry for `state` and returns it when it has not expired.
  std::optional<Entry> take(const std::string& state);

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// Zoom's authorisation address for one connection attempt, query in the documented order.
std::string zoom_authorize_url(const std::string& state, const std::string& code_challenge);

// Attaches GET /zoom/connect, GET /zoom/callback and POST /zoom/disconnect.
void add_zoom_auth_routes(App& app);

}  // namespace web
