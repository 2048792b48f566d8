// The user store: each person's local record in user mode (their Zoom grant, personal settings
// and the date of their last fetch run), kept in "user_store.json" beside the executable with
// the secrets inside encrypted as Fernet tokens under the key in ".token_key". It also owns the
// Zoom OAuth calls that create, refresh (with rotation) and revoke a grant, the merge of personal
// settings over the configuration, and the environment overlay for phase processes.
//
// Zoom rotates the refresh token on every refresh and invalidates the old one at once, so every
// refresh writes the new tokens to disk before the access token is handed back. Every
// read-modify-write of the store runs under one process-wide re-entrant lock and an exclusive
// lock on "<store>.lock", so neither another thread nor another process (the web server and a
// phase process) can spend the same refresh token twice or write back a stale grant.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace user_store {

// Personal settings, in this order; each stored as text, empty meaning the configuration's value.
inline const std::vector<std::string> SETTING_KEYS = {
    "drive_folder_id", "master_sheet_id",   "my_name",        "anthropic_api_key",   "min_duration_minutes",
    "days_to_look_back", "media_cache_gb", "meeting_types", "split_keywords"};
// Settings stored as Fernet tokens.
inline const std::vector<std::string> SECRET_SETTINGS = {"anthropic_api_key"};

// Zoom's OAuth endpoints live under the first address, its REST API v2 under the second.
inline constexpr const char* ZOOM_OAUTH_BASE = "https://zoom.us/oauth";
inline constexpr const char* ZOOM_API_BASE = "https://api.zoom.us/v2";

// An answer from Zoom that cannot be used: an error status (with Zoom's own reason when its body
// says one) or a body that is not the JSON object Zoom sends. Still an HttpError, so callers can
// look at the status; its message is short and readable (no HTML pages, no tokens).
class ZoomError : public base::HttpError {
 public:
  ZoomError(long status, std::string body, std::string url, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The JSON object of a Zoom answer. Throws ZoomError for an error status or a body that is not a
// JSON object; `what` names the request in the message ("token request", "profile request" …).
Json _zoom_json(const base::HttpResponse& response, const std::string& what);

// Paths of the store and of the key file (from the configuration).
std::filesystem::path store_path();
std::filesystem::path key_path();

// Fernet encryption under the store key. The key is ZOOM_TOKEN_ENCRYPTION_KEY when non-empty,
// else the trimmed content of the key file, else a new key written to the key file (mode 0600).
// It is obtained once per process (per key source). Throws config::ConfigError for a key that is
// not a Fernet key.
std::string _encrypt(const std::string& plain);
// A stored secret that is a Fernet token but does not decrypt under the current key (the key file
// was replaced or lost). Its message says what to reconnect; the ciphertext is never handed on.
class UnreadableSecret : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* RECONNECT_ZOOM = "reconnect Zoom in Settings";
inline constexpr const char* REENTER_API_KEY = "enter the Anthropic API key again in Settings";

// The plain text of a stored value. A value that is not a Fernet token at all (a plain token from
// a store written before encryption) is returned unchanged; a token that does not decrypt under
// the current key throws UnreadableSecret("Stored secret cannot be read — " + `remedy`).
std::string _decrypt(const std::string& stored, const std::string& remedy = RECONNECT_ZOOM);

// The whole store: {"version": 1, "users": {...}}. A missing, unreadable or unparseable file
// gives an empty store.
Json _load();
// Writes the whole store atomically with mode 0600.
void _save(const Json& store);

// The person's record, or null.
Json get_user(const std::string& user_key);
// User keys whose record holds a grant, in file order.
std::vector<std::string> connected_users();
bool is_connected(const std::string& user_key);
// Whether the person's grant can be used: there is one and its stored tokens decrypt under the
// current key. A grant that cannot be read is kept (the old key may come back) but is shown to
// the person as not connected, with a call to reconnect.
bool grant_readable(const std::string& user_key);
// {connected, unreadable, zoom_email, zoom_display_name, connected_at, scopes, last_run,
// settings}; never holds a token. `connected` is grant_readable; `unreadable` is true when a
// grant is stored but cannot be read (then the profile fields are empty too).
Json public_status(const std::string& user_key);
std::optional<std::string> get_last_run(const std::string& user_key);
// Stores when the person last signed out of the web app ("signed_out_at", seconds since the
// epoch), creating the record when needed.
void set_signed_out_at(const std::string& user_key, double at);
void set_last_run(const std::string& user_key, const std::string& date);

// The nine settings, each text: the stored value when non-empty (secrets decrypted), else the
// configuration's value, else "".
Json effective_settings(const std::string& user_key);
// A stored API key that cannot be decrypted counts as empty here (never its ciphertext).
// effective_settings without the API key, plus "anthropic_api_key_set", and
// "anthropic_api_key_error" (the UnreadableSecret text) when a stored key cannot be read.
Json safe_settings(const std::string& user_key);
// Stores `values` (an object of setting key → text or null) and returns safe_settings. Values
// are trimmed; Drive and Sheets links are reduced to their id; secrets are encrypted; an empty
// value makes the fallback apply again. A key outside SETTING_KEYS throws
// std::invalid_argument("unknown setting: KEY") and nothing is saved.
Json update_settings(const std::string& user_key, const Json& values);
// A pasted Drive folder or spreadsheet link reduced to its id (what saving keeps); any other
// value as it is.
std::string reduce_link(const std::string& value);
// Environment for a phase process run on this person's behalf (ZOOM_USER_KEY and the settings).
std::map<std::string, std::string> env_overlay(const std::string& user_key);

// (verifier, challenge): 64 random bytes as unpadded URL-safe base64 (86 characters), and the
// unpadded URL-safe base64 of its SHA-256 (43 characters).
std::pair<std::string, std::string> make_pkce_pair();
// Trades an authorisation code for tokens (public PKCE client, no secret). Throws ZoomError for
// an error status, base::NetworkError when Zoom cannot be reached.
Json exchange_code(const std::string& code, const std::string& code_verifier);
// The Zoom profile of the token's owner (GET /users/me). Throws like exchange_code.
Json fetch_profile(const std::string& access_token);
// Stores a new grant from a token response and a profile; fills my_name from the profile's name
// when it is empty.
void save_grant(const std::string& user_key, const Json& token_data, const Json& profile);
// A valid access token, refreshed (and the rotated tokens saved) when due. Throws NotConnected
// when there is no grant or Zoom refuses the refresh token (400; the grant is then dropped), and
// when the stored tokens cannot be decrypted (the grant is kept: the key may come back); any
// other failure propagates and leaves the grant as it was.
std::string get_access_token(const std::string& user_key);
// Asks Zoom to revoke the access token (outcome ignored; skipped when it cannot be decrypted),
// then drops the grant in every case.
void revoke(const std::string& user_key);
// Drops the grant; with `forget` the whole record (settings and last run too).
void disconnect(const std::string& user_key, bool forget = false);

}  // namespace user_store
