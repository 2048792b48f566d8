// The bridge to the suite's whiteboard app: lists its boards and places own tasks on a board's
// timeline (an existing board or a new one), answering the address at which the browser opens
// that board. Every exported task carries its own id as the whiteboard's source id, and the
// whiteboard skips source ids it has seen, so exporting twice never duplicates a task.
//
// Settings are read from the environment (so from `.env` too) at every request:
// WHITEBOARD_URL (the API address), WHITEBOARD_API_KEY (sent as "X-Api-Key") and
// WHITEBOARD_PUBLIC_URL (the address the browser opens; WHITEBOARD_URL when empty); trailing "/"
// removed. Each call has a 20-second limit; an error status, a network failure, a time-out or an
// answer that is not JSON is a failure with a readable message (never the answer's body).
//
// The same group hands the person's Anthropic key to the suite's assistant (GET /api/llm-key):
// only to a signed-in person, never with a CORS allowance, and never to a request whose Origin
// is another site's.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace web {

class App;
struct Request;

namespace whiteboard {

inline constexpr const char* NOT_CONFIGURED = "Set WHITEBOARD_URL and WHITEBOARD_API_KEY in .env";
inline constexpr long TIMEOUT_MS = 20000;

struct Settings {
  std::string url, api_key, public_url;
  bool configured() const { return !url.empty() && !api_key.empty(); }
};
// The settings as the environment holds them now.
Settings settings();

// A failure talking to the whiteboard; the message is shown as it stands.
class WhiteboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls the whiteboard API (`path` relative to WHITEBOARD_URL) with the API key and, when
// `body` is given, a JSON body; returns the parsed answer. Throws WhiteboardError.
Json call(const Settings& s, const std::string& method, const std::string& path, const Json* body = nullptr);

// The address at which the browser opens `board_id`: the public address + "/#/b/" + the id.
std::string board_url(const Settings& s, const std::string& board_id);

// The whiteboard's import entry for an own task: title, due (null when empty), owner, status,
// sourceId.
Json import_entry(const Json& task);

// True when the request carries no Origin header or one of this app's own origins
// (http://127.0.0.1:PORT, http://localhost:PORT, BASE_URL's origin).
bool same_origin_or_none(const Request& req);

// The key handed to the suite: the user's own setting in user mode, else ANTHROPIC_API_KEY; a
// key beginning with "your_" (an unfilled placeholder) counts as none.
std::string shared_llm_key(App& app, const std::string& email);

// Tests: the time limit of every call (TIMEOUT_MS unless changed).
void for_testing_set_timeout_ms(long ms);

}  // namespace whiteboard

// Attaches GET /api/whiteboard/boards, POST /api/whiteboard/export and GET /api/llm-key.
void add_whiteboard_routes(App& app);

}  // namespace web
