// Go links and the stage: the routes that run a meeting-action link clicked outside the
// facilitation view (/go/… and POST /api/live/go), the browser copy of the link grammar
// (/static/action-links.js), the stage window (/stage) that the helper shares into the meeting,
// and a streaming proxy for Drive videos (/api/media/drive/{file_id}) that the stage window may
// use with its pairing code instead of a sign-in.
//
// Meeting actions (spotlight, chat) go to the helper through the command relay of web/live;
// the others change the stage state. The Drive proxy reads a file with this install's Google
// grant (user mode) and falls back to Drive's public download address for files shared by link;
// it follows redirects only within Google's hosts and streams in 256 KiB pieces, holding at
// most a few pieces in memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "web/frame/http_server.h"

namespace web {

class App;
class HelperRelay;
namespace live {
struct Context;
}

// This app's link hosts for a request: ACTION_LINK_HOSTS, then the first value of
// X-Forwarded-Host, of Host, then BASE_URL's host and port.
std::vector<std::string> link_hosts(const Request& req);

// The participant `who` names among the helper's `participants` (objects with userId, name,
// video, me), or absent. `who` is "Name <email>", an email or a name; the wanted forms are the
// name and the email's local part with "." as spaces, lower-cased. Tests in order: equal,
// starts with, contains; the first test and form that exactly one candidate passes decides. The
// helper's own entry (me true) never matches.
std::optional<Json> match_participant(const std::string& who, const Json& participants);

// What running a link on the server comes to: an answer now, or a command for the helper and
// the answer to make of its result.
struct GoPlan {
  std::shared_ptr<const Json> answer;            // set when no helper is asked
  std::shared_ptr<const Json> command;           // set when it is: {"action", "args"}
  std::function<Json(const Json& result)> word;  // the answer from the helper's result
};
// Plans (and, for stage actions, performs) the action of `href` for the user `email`.
// `base_path` prefixes the Drive proxy address put on the stage.
GoPlan plan_go(HelperRelay& relay, const std::string& email, const std::string& href,
               const std::vector<std::string>& hosts, const std::string& deck_name, const std::string& base_path);

// True for a Drive file id: at least 10 letters, digits, "_" or "-".
bool is_drive_file_id(const std::string& id);
// True when a redirect to `url` stays with Google (google.com, googleapis.com,
// googleusercontent.com and their subdomains, over https).
bool is_google_url(const std::string& url);

// The go-links routes; `live` is what the live routes share.
void add_golinks_routes(App& app, std::shared_ptr<live::Context> live);

}  // namespace web
