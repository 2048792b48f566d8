/*
 * Keeps each person's Zoom authorisation and settings in one JSON store file and hands them out to
 * the rest of the program. Every write takes StoreLock, loads the whole file, changes one record
 * and saves it atomically, while plain reads go through get_user's kept copy without the lock.
 * Tokens and secret settings are stored encrypted with a Fernet key that comes from
 * ZOOM_TOKEN_ENCRYPTION_KEY or from a key file created on first use. Settings left empty fall back
 * to the configuration's values. get_access_token refreshes an expired token with Zoom under the
 * lock and writes the rotated tokens back.
 */
#include "user_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fernet.h"
#include "base/files.h"
#include "base/kept_file.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"

namespace user_store {
namespace fs = std::filesystem;

namespace {

// Used for the code exchange, the profile request and the token refresh.
constexpr long TOKEN_TIMEOUT_MS = 30000;
constexpr long REVOKE_TIMEOUT_MS = 15000;

// ---- Locking ---------------------------------------------------------------------------------

// The process-wide re-entrant lock, and while it is held at depth one or more, an exclusive
// file lock (base::FileLock) on the lock file beside the store. The file lock belongs to the open
// file, so the depth count makes the pair re-entrant within this process.
std::recursive_mutex g_store_mutex;
// Counts nested StoreLocks across all threads: the file lock is taken when it goes from 0 to 1 and
// released when it returns to 0.
int g_lock_depth = 0;                     // guarded by g_store_mutex
// Empty while no StoreLock is alive, or when acquiring the lock file failed.
std::optional<base::FileLock> g_file_lock;  // guarded by g_store_mutex

// Each writer holds one of these around its load, change and save, so two writers cannot each save
// a copy that lacks the other's change. Nesting in one thread works because the mutex is
// recursive.
class StoreLock {
 public:
  StoreLock() {
    g_store_mutex.lock();
    // Post-increment compares the old depth, so only the outermost StoreLock touches the file
    // lock.
    if (g_lock_depth++ == 0) {
      fs::path lock_file = store_path();
      // The lock file sits beside the store, e.g. "users.json" gives "users.json.lock".
      lock_file += ".lock";
      try {
        g_file_lock = base::FileLock::acquire(lock_file);
      } catch (const std::exception&) {
        // Without a lock file (a read-only directory) saving fails anyway; go on with the
        // in-process lock alone.
      }
    }
  }
  ~StoreLock() {
    // The depth is changed before the mutex is released, so it is always read and written under
    // the mutex.
    if (--g_lock_depth == 0) g_file_lock.reset();  // releases the file lock
    g_store_mutex.unlock();
  }
  // A copy would decrement the depth and unlock the mutex a second time.
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// ---- Key -------------------------------------------------------------------------------------

std::mutex g_key_mutex;
// Either "env:" plus the key or "file:" plus the key file's path; when the current source differs,
// the cached Fernet is rebuilt.
std::string g_key_source;                // what the cached key came from
std::unique_ptr<base::Fernet> g_fernet;  // guarded by g_key_mutex

// Writes a new key to `file` unless another process got there first, and returns the key the
// file holds. The key is written to a private temporary file and moved into place only when the
// file does not exist: two processes starting at once never end up with different keys.
std::string create_key_file(const fs::path& file) {
  // A bare file name has an empty parent, so the current directory is used.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  base::ensure_dir(dir);
  // Six random bytes give twelve hex digits, so concurrent creators write different temporary
  // files.
  fs::path tmp = dir / (file.filename().string() + "." + base::hex_encode(base::random_bytes(6)) + ".tmp");
  base::write_file_atomically(tmp, base::Fernet::generate_key(), 0600);
  try {
    // A failed move is rethrown with the key file's path in the message.
    base::move_unless_exists(tmp, file);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot write the key file " + file.string() + ": " + e.what());
  }
  // The file is read back because it may now hold another process's key, and that key is the one
  // every process must use.
  auto text = base::read_file(file);
  std::string key = text ? base::trim(*text) : "";
  if (key.empty()) {  // an empty file left behind holds no key worth keeping
    key = base::Fernet::generate_key();
    base::write_file_atomically(file, key, 0600);
  }
  return key;
}

// Returns the Fernet for the current key source: an environment key wins over the key file, and
// the file is read, or created when missing or empty. Callers use the reference at once, as
// _encrypt and _decrypt do, because a later call with another source replaces the object.
const base::Fernet& fernet() {
  const auto& cfg = config::settings();
  std::string env_key = base::trim(cfg.ZOOM_TOKEN_ENCRYPTION_KEY);
  fs::path file = key_path();
  // The source is worked out before taking the lock; because it holds the environment key itself,
  // changing that key between calls forces a rebuild.
  std::string source = env_key.empty() ? "file:" + file.string() : "env:" + env_key;
  std::lock_guard lock(g_key_mutex);
  if (g_fernet && g_key_source == source) return *g_fernet;
  std::string key = env_key;
  if (key.empty()) {
    if (auto text = base::read_file(file)) key = base::trim(*text);
  }
  if (key.empty()) key = create_key_file(file);
  try {
    g_fernet = std::make_unique<base::Fernet>(key);
  } catch (const std::invalid_argument& e) {
    throw config::ConfigError(std::string("Zoom token encryption key (") +
                              (env_key.empty() ? file.string() : "ZOOM_TOKEN_ENCRYPTION_KEY") +
                              "): " + e.what());
  }
  g_key_source = source;
  return *g_fernet;
}

// ---- Helpers ---------------------------------------------------------------------------------

// A JSON value as text: strings as they are, numbers and booleans as written, null as "".
std::string text_of(const Json& v) {
  // Other values use their JSON text, e.g. 30 gives "30" and true gives "true".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A missing key, or an `obj` that is not an object, gives "".
std::string field(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : text_of(*it);
}

bool is_secret(const std::string& key) {
  return std::find(SECRET_SETTINGS.begin(), SECRET_SETTINGS.end(), key) != SECRET_SETTINGS.end();
}

// The shape of a new record: no grant, no settings, no last run.
Json new_record() { return Json{{"zoom", nullptr}, {"settings", Json::object()}, {"last_run", nullptr}}; }

// The person's record inside `store`, created (or repaired) when needed.
Json& record_in(Json& store, const std::string& user_key) {
  // On a non-const Json, operator[] creates a missing "users" or user entry before it is checked
  // below.
  Json& users = store["users"];
  Json& rec = users[user_key];
  // A record that is not an object, such as a string, is replaced whole; the lines below fill in
  // only missing parts.
  if (!rec.is_object()) rec = new_record();
  if (!rec.contains("zoom")) rec["zoom"] = nullptr;
  if (!rec.contains("settings") || !rec["settings"].is_object()) rec["settings"] = Json::object();
  if (!rec.contains("last_run")) rec["last_run"] = nullptr;
  return rec;
}

// A grant is a non-empty object under "zoom"; null, which disconnect leaves, or {} counts as none.
bool has_grant(const Json& rec) {
  if (!rec.is_object()) return false;
  auto it = rec.find("zoom");
  return it != rec.end() && it->is_object() && !it->empty();
}

// Accepts a number or a numeric string ("3599" gives 3599; stod reads "12abc" as 12); anything
// else gives 3600 seconds.
double expires_in_of(const Json& token_data) {
  auto it = token_data.find("expires_in");
  if (it != token_data.end() && it->is_number()) return it->get<double>();
  if (it != token_data.end() && it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
    }
  }
  return 3600;
}

// The configuration's value for a setting key.
std::string fallback(const std::string& key) {
  const auto& c = config::settings();
  if (key == "drive_folder_id") return c.GOOGLE_DRIVE_FOLDER_ID.value_or("");
  if (key == "master_sheet_id") return c.MASTER_SHEET_ID.value_or("");
  if (key == "my_name") return c.MY_NAME.value_or("");
  if (key == "anthropic_api_key") return c.ANTHROPIC_API_KEY.value_or("");
  // Numbers become text, e.g. 30 gives "30", matching how stored settings are kept.
  if (key == "min_duration_minutes") return std::to_string(c.MIN_MEETING_DURATION_MINUTES);
  if (key == "days_to_look_back") return std::to_string(c.DAYS_TO_LOOK_BACK);
  if (key == "media_cache_gb") return c.MEDIA_CACHE_GB;
  // Lists are joined with commas, e.g. {"a", "b"} gives "a,b".
  if (key == "meeting_types") return base::join(c.MEETING_TYPES, ",");
  if (key == "split_keywords") return base::join(c.SPLIT_KEYWORDS, ",");
  return "";
}

// Shortens an answer body for a message: tags dropped, white space collapsed, 160 characters.
std::string snippet(const std::string& body) {
  // Trace: "<p>Bad  request</p>" gives "Bad request": a tag or run of white space becomes at most
  // one space, and only between two kept characters, so none leads or trails.
  std::string out;
  bool in_tag = false, space = false;
  for (char c : body) {
    if (c == '<') in_tag = true;
    if (in_tag) {
      if (c == '>') in_tag = false;
      space = true;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  // The cut length comes from base::utf8_prefix_len, and an ellipsis marks that text was dropped.
  if (out.size() > 160) out = out.substr(0, base::utf8_prefix_len(out, 160)) + "…";
  return out;
}

// Returns the answer whatever its status; callers look at the status themselves.
base::HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                             long timeout_ms) {
  base::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = base::form_encode(fields);
  r.timeout_ms = timeout_ms;
  return base::http_request(r);
}

}  // namespace

// Pulls the ID out of a Drive or Sheets link, e.g. ".../folders/1AbCdEfGhIjK?usp=sharing" gives
// "1AbCdEfGhIjK"; a value without a "/folders/" or "/d/" segment followed by ten or more ID
// characters is returned as it is.
std::string reduce_link(const std::string& value) {
  static const std::regex id_in_link("/(?:folders|d)/([A-Za-z0-9_-]{10,})");
  std::smatch m;
  if (!value.empty() && std::regex_search(value, m, id_in_link)) return m[1].str();
  return value;
}

// ---- Zoom answers ----------------------------------------------------------------------------

ZoomError::ZoomError(long status, std::string body, std::string url, std::string message)
    : base::HttpError(status, std::move(body), std::move(url)), message_(std::move(message)) {}

// Returns the parsed body of a successful answer. Any status of 400 or more, or a body that is not
// a JSON object, throws ZoomError; e.g. 401 with {"code":124,"message":"Invalid access token"}
// gives "Zoom profile request failed (HTTP 401): Invalid access token (code 124)".
Json _zoom_json(const base::HttpResponse& response, const std::string& what) {
  Json body = base::parse_json_tolerant(response.body);
  std::string prefix = "Zoom " + what + " failed (HTTP " + std::to_string(response.status) + ")";
  if (response.status >= 400) {
    std::string reason;
    if (body.is_object()) {
      // REST errors carry {code, message}; OAuth errors {reason, error}.
      std::string message = field(body, "message"), reason_text = field(body, "reason");
      std::string code = field(body, "code"), error = field(body, "error");
      // The first that is present wins: message, then reason, then error alone.
      if (!message.empty()) reason = message + (code.empty() ? "" : " (code " + code + ")");
      else if (!reason_text.empty()) reason = reason_text + (error.empty() ? "" : " (" + error + ")");
      else if (!error.empty()) reason = error;
    }
    // With no usable fields, a shortened copy of the body is shown, or "no details" when nothing
    // is left.
    if (reason.empty()) {
      std::string s = snippet(response.body);
      reason = s.empty() ? "no details" : "not a Zoom answer: " + s;
    }
    throw ZoomError(response.status, response.body, response.url, prefix + ": " + reason);
  }
  // A success status can still carry a page that is not JSON, such as HTML; its Content-Type and a
  // snippet go into the message.
  if (!body.is_object()) {
    std::string type = response.header("Content-Type");
    std::string s = snippet(response.body);
    throw ZoomError(response.status, response.body, response.url,
                    prefix + ": the answer was not JSON" + (type.empty() ? "" : " (" + type + ")") +
                        (s.empty() ? "" : ": " + s));
  }
  return body;
}

// ---- Files -----------------------------------------------------------------------------------

fs::path store_path() { return config::settings().USER_STORE_FILE; }
fs::path key_path() { return config::settings().ZOOM_TOKEN_KEY_FILE; }

std::string _encrypt(const std::string& plain) { return fernet().encrypt(plain); }

// An empty value stays empty. A value that fails to decrypt but does not look like a Fernet token
// is taken as plain text from an older store; one that does look like a token throws
// UnreadableSecret carrying `remedy`.
std::string _decrypt(const std::string& stored, const std::string& remedy) {
  if (stored.empty()) return stored;
  auto plain = fernet().decrypt(stored);
  if (plain) return *plain;
  if (base::Fernet::looks_like_token(stored)) throw UnreadableSecret("Stored secret cannot be read — " + remedy);
  return stored;
}

namespace {
// The store's form: an object whose "users", when present, is an object of records.
bool store_fits(const Json& j) {
  // Given to read_json_state to decide whether the file's content has the store's form.
  if (!j.is_object()) return false;
  auto users = j.find("users");
  return users == j.end() || users->is_object();
}
}  // namespace

// Always returns an object with "version" and an object "users", so callers can index
// store["users"] without checks.
Json _load() {
  Json store = base::read_json_state(store_path(), store_fits);
  if (!store.is_object()) store = Json::object();
  if (!store.contains("version")) store["version"] = 1;
  if (!store.contains("users") || !store["users"].is_object()) store["users"] = Json::object();
  return store;
}

// Creates the parent directory when needed and writes the file atomically with two-space indent
// and mode 0600.
void _save(const Json& store) {
  fs::path path = store_path();
  if (!path.parent_path().empty()) base::ensure_dir(path.parent_path());
  base::write_json_atomically(path, store, 2, 0600);
}

// ---- Records ---------------------------------------------------------------------------------

Json get_user(const std::string& user_key) {
  // Read on every signed-in request (sign-out time, settings): kept, re-read when the file changes.
  std::shared_ptr<const Json> store = base::read_json_kept(store_path());
  // A missing or malformed store, "users" or record gives null; otherwise a copy of the record.
  if (!store->is_object()) return nullptr;
  auto users = store->find("users");
  if (users == store->end() || !users->is_object()) return nullptr;
  auto it = users->find(user_key);
  if (it == users->end() || !it->is_object()) return nullptr;
  return *it;
}

// Loads the file afresh rather than using the kept copy; a grant whose tokens cannot be decrypted
// is still listed.
std::vector<std::string> connected_users() {
  std::vector<std::string> keys;
  Json store = _load();
  for (auto& [key, rec] : store["users"].items()) {
    if (has_grant(rec)) keys.push_back(key);
  }
  return keys;
}

// True for any grant, readable or not; grant_readable also requires that the tokens decrypt.
bool is_connected(const std::string& user_key) { return has_grant(get_user(user_key)); }

namespace {
// Whether the grant of `rec` is there and its tokens decrypt (plain tokens of an older store count).
bool readable_grant(const Json& rec) {
  if (!has_grant(rec)) return false;
  try {
    // The results are discarded: only whether decrypting throws matters.
    _decrypt(field(rec["zoom"], "access_token"));
    _decrypt(field(rec["zoom"], "refresh_token"));
    return true;
  } catch (const UnreadableSecret&) {
    return false;
  }
}
}  // namespace

bool grant_readable(const std::string& user_key) { return readable_grant(get_user(user_key)); }

// Token values never appear here. "unreadable" is true exactly when a grant exists but does not
// decrypt, and then the Zoom fields are "".
Json public_status(const std::string& user_key) {
  Json rec = get_user(user_key);
  bool connected = readable_grant(rec);
  Json z = connected ? rec["zoom"] : Json::object();
  // Anything but a string, including a missing value, is reported as null.
  Json last_run = rec.is_object() && rec.contains("last_run") && rec["last_run"].is_string() ? rec["last_run"] : Json();
  return Json{{"connected", connected},
              {"unreadable", !connected && has_grant(rec)},
              {"zoom_email", field(z, "zoom_email")},
              {"zoom_display_name", field(z, "display_name")},
              {"connected_at", field(z, "connected_at")},
              {"scopes", field(z, "scopes")},
              {"last_run", last_run},
              {"settings", safe_settings(user_key)}};
}

std::optional<std::string> get_last_run(const std::string& user_key) {
  Json rec = get_user(user_key);
  if (rec.is_object() && rec.contains("last_run") && rec["last_run"].is_string()) {
    return rec["last_run"].get<std::string>();
  }
  return std::nullopt;
}

// The load must happen under the lock: loading before it could save over another writer's change.
void set_last_run(const std::string& user_key, const std::string& date) {
  StoreLock lock;
  Json store = _load();
  record_in(store, user_key)["last_run"] = date;
  _save(store);
}

void set_signed_out_at(const std::string& user_key, double at) {
  StoreLock lock;
  Json store = _load();
  record_in(store, user_key)["signed_out_at"] = at;
  _save(store);
}

// ---- Settings --------------------------------------------------------------------------------

Json effective_settings(const std::string& user_key) {
  Json rec = get_user(user_key);
  Json stored = rec.is_object() && rec.contains("settings") && rec["settings"].is_object() ? rec["settings"]
                                                                                          : Json::object();
  Json out = Json::object();
  // A stored value wins unless it is empty; e.g. a stored "" for days_to_look_back gives the
  // configuration's DAYS_TO_LOOK_BACK as text.
  for (const auto& key : SETTING_KEYS) {
    std::string value = field(stored, key.c_str());
    if (!value.empty() && is_secret(key)) {
      try {
        value = _decrypt(value, REENTER_API_KEY);
      } catch (const UnreadableSecret&) {
        // An undecryptable secret is treated as unset, so the configured fallback is used instead.
        value.clear();
      }
    }
    out[key] = value.empty() ? fallback(key) : value;
  }
  return out;
}

namespace {
// The error of a stored API key that cannot be decrypted, or absent.
std::optional<std::string> unreadable_api_key(const std::string& user_key) {
  // Returns UnreadableSecret's message when the stored API key cannot be decrypted; an unset key
  // gives no error.
  Json rec = get_user(user_key);
  std::string stored = rec.is_object() && rec.contains("settings") ? field(rec["settings"], "anthropic_api_key") : "";
  if (stored.empty()) return std::nullopt;
  try {
    _decrypt(stored, REENTER_API_KEY);
  } catch (const UnreadableSecret& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}
}  // namespace

// effective_settings without the API key itself: only whether one is set, plus the error when the
// stored key cannot be read.
Json safe_settings(const std::string& user_key) {
  Json eff = effective_settings(user_key);
  Json out = Json::object();
  bool key_set = false;
  for (auto& [k, v] : eff.items()) {
    // Every value from effective_settings is a string, so get<std::string> does not throw here.
    if (k == "anthropic_api_key") key_set = !v.get<std::string>().empty();
    else out[k] = v;
  }
  out["anthropic_api_key_set"] = key_set;
  if (auto error = unreadable_api_key(user_key)) out["anthropic_api_key_error"] = *error;
  return out;
}

// An unknown key throws before _save, so a batch with one bad key writes nothing.
Json update_settings(const std::string& user_key, const Json& values) {
  if (!values.is_object()) throw std::invalid_argument("settings must be an object");
  {
    StoreLock lock;
    Json store = _load();
    Json& settings = record_in(store, user_key)["settings"];
    for (auto& [key, raw] : values.items()) {
      if (std::find(SETTING_KEYS.begin(), SETTING_KEYS.end(), key) == SETTING_KEYS.end()) {
        throw std::invalid_argument("unknown setting: " + key);
      }
      // Values are trimmed text: a number becomes its digits, and null becomes "", which clears
      // the stored value so the fallback applies again.
      std::string value = base::trim(text_of(raw));
      if (key == "drive_folder_id" || key == "master_sheet_id") value = reduce_link(value);
      // An empty secret is stored as "" unencrypted, which reads back as unset.
      if (!value.empty() && is_secret(key)) value = _encrypt(value);
      settings[key] = value;
    }
    _save(store);
  }
  // Called after the lock is released; it reads the saved file back through get_user.
  return safe_settings(user_key);
}

// Maps effective settings to the environment names the configuration uses; the API key is given
// decrypted.
std::map<std::string, std::string> env_overlay(const std::string& user_key) {
  Json eff = effective_settings(user_key);
  auto s = [&](const char* k) { return eff[k].get<std::string>(); };
  return {{"ZOOM_USER_KEY", user_key},
          {"GOOGLE_DRIVE_FOLDER_ID", s("drive_folder_id")},
          {"MASTER_SHEET_ID", s("master_sheet_id")},
          {"MY_NAME", s("my_name")},
          {"ANTHROPIC_API_KEY", s("anthropic_api_key")},
          {"MIN_MEETING_DURATION_MINUTES", s("min_duration_minutes")},
          {"DAYS_TO_LOOK_BACK", s("days_to_look_back")},
          {"MEDIA_CACHE_GB", s("media_cache_gb")},
          {"MEETING_TYPES", s("meeting_types")},
          {"SPLIT_KEYWORDS", s("split_keywords")}};
}

// ---- Zoom authorisation ----------------------------------------------------------------------

std::pair<std::string, std::string> make_pkce_pair() {
  // The verifier is base64url text of 64 random bytes; the challenge is base64url of the SHA-256
  // of that text, as PKCE's S256 method defines.
  std::string verifier = base::base64url_encode(base::random_bytes(64));
  std::string challenge = base::base64url_encode(base::sha256(verifier));
  return {verifier, challenge};
}

Json exchange_code(const std::string& code, const std::string& code_verifier) {
  const auto& c = config::settings();
  // The code is exchanged with the client ID and verifier only; the request carries no client
  // secret.
  auto resp = post_form(std::string(ZOOM_OAUTH_BASE) + "/token",
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"client_id", c.ZOOM_PUBLIC_CLIENT_ID},
                         {"redirect_uri", c.ZOOM_REDIRECT_URI},
                         {"code_verifier", code_verifier}},
                        TOKEN_TIMEOUT_MS);
  return _zoom_json(resp, "token request");
}

Json fetch_profile(const std::string& access_token) {
  base::HttpRequest r;
  r.url = std::string(ZOOM_API_BASE) + "/users/me";
  r.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  r.timeout_ms = TOKEN_TIMEOUT_MS;
  return _zoom_json(base::http_request(r), "profile request");
}

void save_grant(const std::string& user_key, const Json& token_data, const Json& profile) {
  std::string display_name = field(profile, "display_name");
  // Falls back to first and last name; trimming drops the space when one of them is missing.
  if (display_name.empty()) display_name = base::trim(field(profile, "first_name") + " " + field(profile, "last_name"));
  double now = base::clock::now();
  Json grant{{"access_token", _encrypt(field(token_data, "access_token"))},
             {"refresh_token", _encrypt(field(token_data, "refresh_token"))},
             {"expires_at", now + expires_in_of(token_data) - 60},
             {"scopes", field(token_data, "scope")},
             {"zoom_user_id", field(profile, "id")},
             {"zoom_email", field(profile, "email")},
             {"zoom_account_id", field(profile, "account_id")},
             {"display_name", display_name},
             {"connected_at", base::clock::format_utc(now, "%Y-%m-%dT%H:%M:%S+00:00")}};
  // The grant is built before locking, so the lock is held only for the load, change and save.
  StoreLock lock;
  Json store = _load();
  Json& rec = record_in(store, user_key);
  rec["zoom"] = grant;
  // my_name is filled from the Zoom profile only when the person has not set it.
  if (field(rec["settings"], "my_name").empty() && !display_name.empty()) rec["settings"]["my_name"] = display_name;
  _save(store);
}

std::string get_access_token(const std::string& user_key) {
  // The whole refresh runs under the store lock: another thread or process that wants a token
  // meanwhile waits, then finds the rotated tokens on disk.
  StoreLock lock;
  Json store = _load();
  auto it = store["users"].find(user_key);
  if (it == store["users"].end() || !has_grant(*it)) {
    throw NotConnected(user_key + " has not connected a Zoom account");
  }
  Json& grant = (*it)["zoom"];
  // A missing or non-numeric expiry counts as 0, which forces a refresh.
  double expires_at = grant.contains("expires_at") && grant["expires_at"].is_number()
                          ? grant["expires_at"].get<double>()
                          : 0;
  std::string refresh_token;
  try {
    // A token that has not expired is returned without any network request.
    if (base::clock::now() < expires_at) return _decrypt(field(grant, "access_token"));
    refresh_token = _decrypt(field(grant, "refresh_token"));
  } catch (const UnreadableSecret& e) {
    // Tokens that cannot be decrypted are reported as not connected, so the caller asks for a new
    // connection.
    throw NotConnected(e.what());
  }

  auto resp = post_form(std::string(ZOOM_OAUTH_BASE) + "/token",
                        {{"grant_type", "refresh_token"},
                         {"refresh_token", refresh_token},
                         {"client_id", config::settings().ZOOM_PUBLIC_CLIENT_ID}},
                        TOKEN_TIMEOUT_MS);
  // Zoom rejecting the refresh token with 400 clears the grant on disk, so later calls fail fast
  // with NotConnected.
  if (resp.status == 400) {
    (*it)["zoom"] = nullptr;
    _save(store);
    throw NotConnected("Zoom authorisation for " + user_key + " has expired — reconnect required");
  }
  // Any other error status throws ZoomError from _zoom_json and leaves the stored grant untouched.
  Json data = _zoom_json(resp, "token refresh");
  std::string access = field(data, "access_token");
  if (access.empty()) {
    throw ZoomError(resp.status, resp.body, resp.url, "Zoom token refresh failed: the answer holds no access token");
  }
  grant["access_token"] = _encrypt(access);
  // Zoom always rotates; should an answer come without a new refresh token, the old one stays.
  std::string refresh = field(data, "refresh_token");
  if (!refresh.empty()) grant["refresh_token"] = _encrypt(refresh);
  // The new expiry is again 60 seconds early; the saved store keeps every other record as it was
  // loaded under the lock.
  grant["expires_at"] = base::clock::now() + expires_in_of(data) - 60;
  _save(store);
  return access;
}

void revoke(const std::string& user_key) {
  // Read without the lock; the network request is made before disconnect takes it.
  Json rec = get_user(user_key);
  if (has_grant(rec)) {
    try {
      // An access token that cannot be decrypted is not sent (UnreadableSecret lands below).
      post_form(std::string(ZOOM_OAUTH_BASE) + "/revoke",
                {{"token", _decrypt(field(rec["zoom"], "access_token"))},
                 {"client_id", config::settings().ZOOM_PUBLIC_CLIENT_ID}},
                REVOKE_TIMEOUT_MS);
    } catch (const std::exception&) {
      // The grant is dropped locally whatever Zoom said.
    }
  }
  // forget false clears only the grant and keeps settings and last run.
  disconnect(user_key, false);
}

// With forget the whole record goes; without it only "zoom" is cleared, and only for an existing
// record, so no empty record is created. The file is saved even when nothing changed.
void disconnect(const std::string& user_key, bool forget) {
  StoreLock lock;
  Json store = _load();
  Json& users = store["users"];
  if (forget) {
    users.erase(user_key);
  } else if (users.contains(user_key)) {
    record_in(store, user_key)["zoom"] = nullptr;
  }
  _save(store);
}

}  // namespace user_store
