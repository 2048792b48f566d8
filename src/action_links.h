// The grammar of meeting-action links: `parse` turns a link found in a facilitation plan into an
// action (spotlight a person, post a chat message, start a timer, play music, show a slide, play
// a video) or says it is none; `build` writes the web link for an action.
//
// Three forms are read: web links on one of this app's link hosts ("https://host/go/chat/hi"),
// meeting links ("lm:meet/chat/hi") and deck links ("lm:point/Deck/slide/f9"). The browser reads
// the same grammar through web/static/action_links.js; the two are held together by one table
// of cases (tests/action_links_vectors.json) that both test suites run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace action_links {

// The seven actions, in their order.
inline const std::vector<std::string> ACTIONS = {"spotlight", "unspotlight", "chat", "timer",
                                                 "music",     "slide",       "video"};

// The action of `href`, or absent when it is not an action link. `hosts` are this app's link
// hosts, each a bare host (with port) or an origin ("https://host:port"). An action is an object
// with "action" and its keys: spotlight/unspotlight "who", chat "text", timer "seconds" (a whole
// number, or "stop"), music "source", slide "provider" ("google" or "lumaro"), "deck", "slide",
// video "provider" ("google" with "file", or "url" with "url").
std::optional<Json> parse(std::string_view href, const std::vector<std::string>& hosts);

// The web link of `action` under `base` (this app's address with any path prefix): `base` less
// its trailing "/", then "/go/" and the action's path, every argument percent-encoded (all but
// ASCII letters, digits and "_.-~", "/" included). Throws std::invalid_argument
// "not an action: <action>" for an object whose action is not one of the seven.
std::string build(std::string_view base, const Json& action);

// A timer argument: "stop", "M:SS" (seconds 0-59, one digit allowed), or whole seconds; absent
// when unreadable (also for a number beyond 2^53 - 1, which the browser could not hold exactly).
std::optional<Json> read_duration(std::string_view text);

// Turns each "%XX" into its byte and reads the bytes as UTF-8, each invalid sequence becoming
// U+FFFD as a browser's TextDecoder does; "+" stays "+", a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace action_links
