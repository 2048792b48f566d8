// Error reports: on the person's request, the tails of the application's own logs plus a note of
// theirs, first shown as a preview and then sent to the report server (ERROR_REPORT_URL) with
// their Google ID token, from which the server derives who sent it. Nothing is gathered or sent
// unless they ask; a report carries logs, never recordings, transcripts or summaries.
//
// Before anything is shown or sent, every secret the logs may hold is replaced by "[removed]":
// the values of this copy's secret settings and Google grant, Authorization and similar header
// values, secret-named fields of JSON, forms and addresses, and text shaped like a known kind of
// token. The preview shows exactly the log block that is sent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace web {

class App;
struct User;

namespace support {

inline constexpr size_t TAIL_BYTES = 30000;
inline constexpr long SEND_TIMEOUT_MS = 30000;
inline constexpr size_t LOG_BLOCK_CHARS = 200000;
inline constexpr size_t NOTE_CHARS = 2000;
inline constexpr const char* REPORT_CONTACT = "reports@tessary.app";
inline constexpr const char* REMOVED = "[removed]";
inline constexpr const char* NO_LOGS = "(no logs found)";
inline constexpr const char* NO_SERVER = "This build has no report server configured.";
inline constexpr const char* SIGN_IN_FIRST =
    "Sign in with Google first — the report is tied to your account so it can be matched to your copy.";

// The last TAIL_BYTES bytes of `path` (the whole file when shorter) as UTF-8, undecodable bytes
// replaced; when the cut falls inside a line, that partial first line is left out (a fragment
// of a secret is not recognisable as one). Empty when the file cannot be read.
std::string tail_of(const std::filesystem::path& path, size_t bytes = TAIL_BYTES);

// (label, tail) of every log with a non-empty tail, in report order: "server.log", "update.log",
// the two run logs with the greatest names (greatest first), "pipeline_status.json".
std::vector<std::pair<std::string, std::string>> gather_logs();

// `text` with every secret replaced by REMOVED: each of `known` (values shorter than 6
// characters are ignored), then the patterns described at the top of this file.
std::string redact(const std::string& text, const std::vector<std::string>& known = {});

// The secret values this copy holds: secret settings, the signed-in person's own secret
// settings, the Google grant's tokens and client secret, and the token key file.
std::vector<std::string> known_secrets(const std::string& user_key);

// The sections of `logs` ("===== label (last 30000 bytes) =====" and the tail) joined by an
// empty line, redacted, cut to LOG_BLOCK_CHARS; NO_LOGS without any.
std::string log_block(const std::vector<std::pair<std::string, std::string>>& logs,
                      const std::vector<std::string>& known = {});

// The system and how this copy came: "darwin, packaged", "win32, packaged" or "linux, built from
// source".
std::string platform_text();

// The preview the person reads before sending; `demo`: the demo's, whose report goes to its own
// stand-in server as its sample person.
std::string preview_text(const std::string& note, const std::string& logs, bool demo = false);

// The note of a request body: its "note" when text; empty for anything else.
std::string note_of(const Json& body);

// The person's Google ID token: the gateway identity's, else the stored grant's (refreshed when
// needed); absent when there is none.
std::optional<std::string> identity_token(const User& user);

// POSTs `report` to `url` within SEND_TIMEOUT_MS and gives the route's answer: the server's JSON,
// or {"ok": false, "error"} ("Server answered N" for a non-JSON error, "Could not reach the
// server: …" cut to 200 characters when there was no usable answer).
Json send(const std::string& url, const Json& report);

}  // namespace support

// POST /api/support/preview and POST /api/support/report (signed in).
void add_support_routes(App& app);

}  // namespace web
