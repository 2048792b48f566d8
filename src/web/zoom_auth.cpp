#include "web/zoom_auth.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"

namespace web {

std::string zoom_authorize_url(const std::string& state, const std::string& code_challenge) {
  const auto& c = config::settings();
  return std::string(user_store::ZOOM_OAUTH_BASE) + "/authorize?" +
         base::form_encode({{"response_type", "code"},
                            {"client_id", c.ZOOM_PUBLIC_CLIENT_ID},
                            {"redirect_uri", c.ZOOM_REDIRECT_URI},
                            {"scope", c.ZOOM_OAUTH_SCOPES},
                            {"state", state},
                            {"code_challenge", code_challenge},
                            {"code_challenge_method", "S256"}});
}

namespace {

// The "forget" flag of a JSON body; a body that is not JSON counts as empty.
bool forget_flag(const Request& req) {
  Json body = req.json();
  if (!body.is_object() || !body.contains("forget")) return false;
  return json_truth(body["forget"]);
}

}  // namespace

void add_zoom_auth_routes(App& app) {
  auto pending = std::make_shared<PendingZoomAuth>();

  app.router().get("/zoom/connect", [pending](Request& req, Response& res) {
    User user = require_user(req);
    if (!config::user_mode()) {
      res.json(Json{{"detail", "This copy reads a fixed Zoom account, so there is nothing to connect."}}, 400);
      return;
    }
    if (config::settings().ZOOM_PUBLIC_CLIENT_ID.empty()) {
      res.json(Json{{"detail", "ZOOM_PUBLIC_CLIENT_ID is not set in .env, so this copy cannot connect to Zoom. Enter your Zoom app's client id on the welcome page (/welcome)."}}, 500);
      return;
    }
    auto [verifier, challenge] = user_store::make_pkce_pair();
    std::string state = base::random_token(24);
    pending->remember(state, PendingZoomEntry{verifier, user.email});
    res.redirect(zoom_authorize_url(state, challenge), 307);
  });

  app.router().get("/zoom/callback", [pending, &app](Request& req, Response& res) {
    std::string error = req.query_param("error");
    std::string code = req.query_param("code");
    std::string state = req.query_param("state");
    if (!error.empty()) return res.redirect("/settings?zoom_error=" + base::percent_encode(error), 307);
    if (code.empty() || state.empty()) return res.redirect("/settings?zoom_error=missing_code", 307);
    auto entry = pending->take(state);
    if (!entry) return res.redirect("/settings?zoom_error=state_expired", 307);
    Json tokens, profile;
    try {
      tokens = user_store::exchange_code(code, entry->verifier);
      profile = user_store::fetch_profile(tokens.value("access_token", ""));
    } catch (const base::HttpError&) {
      return res.redirect("/settings?zoom_error=token_exchange_failed", 307);
    } catch (const base::NetworkError&) {
      return res.redirect("/settings?zoom_error=token_exchange_failed", 307);
    }
    user_store::save_grant(entry->user_key, tokens, profile);
    bool complete = app.setup_complete ? app.setup_complete(entry->user_key) : true;
    res.redirect(complete ? "/settings?zoom_connected=1" : "/setup?zoom_connected=1", 307);
  });

  app.router().post("/zoom/disconnect", [](Request& req, Response& res) {
    User user = require_user(req);
    user_store::revoke(user.email);
    if (forget_flag(req)) user_store::disconnect(user.email, true);
    res.json(Json{{"ok", true}});
  });
}

}  // namespace web
