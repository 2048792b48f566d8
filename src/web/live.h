// Live meeting support: the server side of the facilitation view (/facilitate). It owns the
// Meeting SDK settings and signatures, the host key (ZAK), the user's upcoming meetings and the
// people expected in a meeting (all from the Zoom REST API with the user's own grant), pairing
// with the desktop helper and the command relay to it (web/helper_relay), the helper packages,
// and the stage state that the stage window shows.
//
// The helper and the stage window do not sign in: they name the user's pairing code. Code
// routes refuse an address that presented too many unknown codes (CodeAttempts). Zoom calls are
// synchronous with 20-second time-outs; the waits for the helper (20-second polls, 25-second
// commands) are deferred answers and hold no thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "web/helper_relay.h"
#include "web/frame/http_server.h"

namespace web {

class App;
class Templates;

namespace live {

inline constexpr std::chrono::milliseconds POLL_WAIT{20000};
inline constexpr std::chrono::milliseconds COMMAND_WAIT{25000};
inline constexpr long ZOOM_TIMEOUT_MS = 20000;

struct SdkSettings {
  std::string key;      // ZOOM_SDK_KEY, else ZOOM_PUBLIC_CLIENT_ID, else ZOOM_CLIENT_ID
  std::string secret;   // ZOOM_SDK_SECRET, else ZOOM_CLIENT_SECRET
  std::string version;  // ZOOM_SDK_VERSION
  bool configured() const { return !key.empty() && !secret.empty(); }
};
SdkSettings sdk_settings();

// A Meeting SDK signature: an HS256 JWT over {sdkKey, appKey, mn, role, iat, exp, tokenExp} (in
// that order) with iat = now - 30 s and exp = tokenExp = iat + 2 h.
std::string sdk_signature(const SdkSettings& sdk, const std::string& meeting_number, int role, double now);

// The user's Zoom bearer header ("Authorization: Bearer …"): the user's own grant in user mode,
// the account's app otherwise. Absent when no token can be had (Zoom is not connected).
std::optional<base::Headers> zoom_bearer(const std::string& email);

// The plain operations behind the routes; each returns the JSON answer (status 200 unless said).
// Signature: `status` is set to 400 or 500 for the refusals.
Json signature_answer(const Json& body, const std::function<std::optional<base::Headers>()>& bearer, int& status);
Json upcoming_meetings(const std::optional<base::Headers>& bearer);
Json expected_people(const std::string& meeting, const std::optional<base::Headers>& bearer);
// The notes of expected_people in words: a meeting text without digits, a number Zoom knows
// neither as a meeting nor as a webinar (404 from both), any other failed call (`failed` holds
// each failed call's first path segment and status).
std::vector<std::string> people_notes(const std::string& meeting, const std::vector<std::pair<std::string, int>>& failed);
// The helper packages present: platform -> {name, size, modified}.
Json helper_downloads();

// What the live routes share with the go links.
struct Context {
  HelperRelay relay;
  CodeAttempts attempts;

  explicit Context(std::string code_key);
  // The code named by a code route, or absent after answering `res`: 429 when the caller's
  // address presented too many unknown codes, else 404 with `unknown_error` for an unknown code.
  std::optional<std::string> code_for(const Request& req, const std::string& presented, Response& res,
                                      const std::string& unknown_error, int unknown_status = 404);
  // Asks the helper of `code` (the command relay, page side): queues `body` and answers `res`
  // later with answer(result), where result is the helper's result, or
  // {"ok": false, "error": "the helper did not answer in time"} after 25 seconds.
  void ask_helper(Response& res, const std::string& code, Json body, std::function<Response(const Json&)> answer);
};

// The key of pairing codes: the SDK secret, else SESSION_SECRET_KEY, else a random key of this
// process (codes then last until a restart, like sign-ins).
std::string code_key();

// Attaches the live facilitation routes; returns what the go links share with them.
std::shared_ptr<Context> add_live_routes(App& app);

}  // namespace live
}  // namespace web
