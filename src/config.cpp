/*
 * Builds the process settings from the environment, with `.env` in the project directory filling
 * only the keys the process was not started with, and offers the edits and queries around that
 * file. load() reads `.env` into the environment and records each value it took in g_from_dotenv.
 * It then extends PATH, exports the certificate bundle, fills a fresh Settings and swaps it in
 * under g_mutex; settings() returns that snapshot, loading on first use. dotenv_with and
 * set_dotenv_value rewrite the file text, while set_outside_dotenv and environment_without_dotenv
 * compare the live environment against g_from_dotenv.
 */
#include "config.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/kept_file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime_paths.h"

namespace config {
namespace fs = std::filesystem;

namespace {

// Guards g_settings. load() takes it only for the swap, so reading the environment happens outside
// the lock.
std::mutex g_mutex;
std::unique_ptr<Settings> g_settings;

std::optional<std::string> env(const char* key) { return base::get_env(key); }

std::string env_or(const char* key, const std::string& fallback) {
  auto v = env(key);
  return v ? *v : fallback;
}

// Unset or empty gives the fallback.
std::string env_nonempty_or(const char* key, const std::string& fallback) {
  auto v = env(key);
  return v && !v->empty() ? *v : fallback;
}

// After trimming, this accepts an optional sign and one to nine digits, so std::stoi can never
// overflow an int. " +42 " gives 42, while "", "1e3" or ten digits throw ConfigError. A key that
// is set but empty throws instead of taking the fallback.
int env_int(const char* key, int fallback) {
  auto v = env(key);
  if (!v) return fallback;
  std::string t = base::trim(*v);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  bool ok = i < t.size() && t.size() - i <= 9;
  for (size_t k = i; ok && k < t.size(); ++k) ok = t[k] >= '0' && t[k] <= '9';
  if (!ok) {
    throw ConfigError("Configuration error: " + std::string(key) + " must be a whole number, not '" +
                      *v + "'");
  }
  return std::stoi(t);
}

fs::path resolve_path(const std::string& value, const fs::path& project) {
  fs::path p(value);
  return p.is_absolute() ? p : project / p;
}

// Example: a value ending "/app//" ends "/app", and "/" alone becomes empty, which load then
// treats as unset.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Same shape as a shell variable name: a letter or underscore, then letters, digits or
// underscores. An empty key fails, which is how parse_dotenv rejects lines without '='.
bool valid_key(const std::string& key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string unquote(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return raw.substr(1, raw.size() - 2);
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string inner = raw.substr(1, raw.size() - 2), out;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char n = inner[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  // Unquoted: a " #" starts a comment.
  size_t hash = raw.find(" #");
  return base::trim(hash == std::string::npos ? raw : raw.substr(0, hash));
}

// The values loading took from `.env`, by key: told apart from values the process was started
// with, which win over the file.
std::mutex g_dotenv_mutex;
std::map<std::string, std::string> g_from_dotenv;

// A key already in the environment is skipped, so the process's own values win. For a key repeated
// in the file the first assignment wins, because its set_env makes the later ones look already
// set. On a later load, the values set by the earlier one are in the environment too, so they stay
// as they were.
void load_dotenv(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return;
  std::vector<int> bad;
  for (const auto& [key, value] : parse_dotenv(*text, &bad)) {
    if (base::get_env(key)) continue;
    base::set_env(key, value);
    // The lock covers only the map, which set_outside_dotenv and environment_without_dotenv read
    // under the same mutex.
    std::lock_guard lock(g_dotenv_mutex);
    g_from_dotenv[key] = value;
  }
  for (int line : bad) {
    // Through std::cerr, which the launcher time-stamps like the rest of the server's output.
    std::cerr << "Ignoring line " << line << " of " << base::path_to_utf8(file) << ": not KEY=VALUE" << std::endl;
  }
}

// Appends only folders not yet listed. A PATH of "/usr/bin" becomes
// "/usr/bin:/usr/local/bin:/opt/homebrew/bin", and an empty one gets no leading colon.
void extend_macos_path() {
  // An app started from the Finder gets a PATH without Homebrew's folders, where ffmpeg lives.
  if (base::this_platform() != base::Platform::MacOS) return;
  std::string path = env_or("PATH", "");
  auto entries = base::split(path, ':');
  for (const char* extra : {"/usr/local/bin", "/opt/homebrew/bin"}) {
    if (std::find(entries.begin(), entries.end(), extra) == entries.end()) {
      path += (path.empty() ? "" : ":") + std::string(extra);
      entries.push_back(extra);
    }
  }
  base::set_env("PATH", path);
}

std::string install_ca_bundle() {
  return ca_bundle_for(base::this_platform(), runtime_paths::script_dir() / "cacert.pem",
                       runtime_paths::project_dir(), base::system_certificates);
}

}  // namespace

// Lines are numbered by '\n', so CRLF files count the same and trim removes the '\r'. Example:
// "export  FOO = 'a b'" yields FOO with "a b", while a bare "FOO" or "1X=2" goes to bad_lines.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text,
                                                              std::vector<int>* bad_lines) {
  std::vector<std::pair<std::string, std::string>> out;
  int number = 0;
  // Editors on Windows may start the file with a UTF-8 byte-order mark: it is not part of a key.
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  for (const auto& raw_line : base::split(body, '\n')) {
    ++number;
    std::string line = base::trim(raw_line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = base::trim(line.substr(7));
    size_t eq = line.find('=');
    // With no '=' the key stays empty, so valid_key rejects the line before the value substr below
    // can run with npos.
    std::string key = eq == std::string::npos ? "" : base::trim(line.substr(0, eq));
    if (!valid_key(key)) {
      if (bad_lines) bad_lines->push_back(number);
      continue;
    }
    out.emplace_back(key, unquote(base::trim(line.substr(eq + 1))));
  }
  return out;
}

namespace {

// Characters a `.env` value may hold without quotes (nothing the reader would take as a quote,
// an escape, a comment or white space).
bool plain_value(const std::string& value) {
  // Empty counts as plain, so an empty value is written as "KEY=". The c test keeps NUL out, since
  // strchr would match the string's own terminator.
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (!(std::isalnum(c) || (c && std::strchr("_.:/@+,-", c)))) return false;
  }
  return true;
}

// Example: the value a"b c is written as "a\"b c" with its quotes. A '\r' is dropped, and unquote
// turns \n and \t back into newline and tab.
std::string encode_value(const std::string& value) {
  if (plain_value(value)) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c != '\r') out += c;
  }
  return out + "\"";
}

}  // namespace

std::string dotenv_with(const std::string& text, const std::string& key, const std::string& value) {
  std::string_view body = text;
  std::string out;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    out = "\xEF\xBB\xBF";
    body.remove_prefix(3);
  }
  size_t first_nl = body.find('\n');
  // Any added line uses the first line's ending: CRLF when that line ends in \r\n, else LF, which
  // is also used when the text has no newline at all.
  std::string eol = first_nl != std::string_view::npos && first_nl > 0 && body[first_nl - 1] == '\r' ? "\r\n" : "\n";
  bool done = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string line(body.substr(pos, end - pos));
    pos = end;
    // After the first rewrite, the remaining lines, including later assignments of the same key,
    // are copied untouched.
    if (!done) {
      std::string ending;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) ending.insert(0, 1, line.back()), line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      std::string indent = line.substr(0, start == std::string::npos ? line.size() : start);
      std::string rest = start == std::string::npos ? "" : line.substr(start);
      std::string prefix;
      if (rest.rfind("export ", 0) == 0) {
        prefix = "export ";
        rest = base::trim(rest.substr(7));
      }
      size_t eq = rest.find('=');
      // Blank and comment lines never match. The key is compared after trimming, as parse_dotenv
      // does, so "  FOO =x" matches FOO.
      if (!rest.empty() && rest[0] != '#' && eq != std::string::npos && base::trim(rest.substr(0, eq)) == key) {
        line = indent + prefix + key + "=" + encode_value(value);
        done = true;
      }
      line += ending;
    }
    out += line;
  }
  if (!done) {
    // A last line that lacks its newline gets one first, unless the text is only the byte-order
    // mark. Example: "A=1" with B set to "x y" gives "A=1\nB=\"x y\"\n".
    if (!out.empty() && out.back() != '\n' && out != "\xEF\xBB\xBF") out += eol;
    out += key + "=" + encode_value(value) + eol;
  }
  return out;
}

fs::path dotenv_path() { return runtime_paths::project_dir() / ".env"; }

// The whole file is read, edited as text and written back through write_file_atomically. An
// unreadable existing file therefore throws before anything is written. An existing file keeps its
// permission bits; only a new file gets 0600.
void set_dotenv_value(const std::string& key, const std::string& value) {
  fs::path path = dotenv_path();
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  std::string text;
  unsigned mode = 0600;
  if (exists) {
    auto current = base::read_file(path);
    if (!current) {
      throw std::runtime_error("Cannot read " + path.string() + ": let your user account read and write it, then try again.");
    }
    text = *current;
    std::error_code ec;
    auto perms = fs::status(path, ec).permissions();
    if (!ec) mode = static_cast<unsigned>(perms & fs::perms::mask);
  }
  try {
    base::write_file_atomically(path, dotenv_with(text, key, value), mode);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot write " + path.string() + " (" + e.what() + "): let your user account write to its folder, then try again.");
  }
}

// True when the key is set but was not taken from `.env`, or was taken but now holds another
// value. Example: FOO=1 loaded from the file and later set to 2 gives true.
bool set_outside_dotenv(const std::string& key) {
  auto v = base::get_env(key);
  if (!v) return false;
  std::lock_guard lock(g_dotenv_mutex);
  auto it = g_from_dotenv.find(key);
  return it == g_from_dotenv.end() || it->second != *v;
}

// An entry is dropped only when both its key and its value match what `.env` supplied. Entries
// without '=' and values changed since loading are kept. The lock is held for the whole pass, so
// the map cannot change midway.
std::vector<std::string> environment_without_dotenv() {
  std::vector<std::string> out;
  std::lock_guard lock(g_dotenv_mutex);
  for (std::string& entry : base::current_environment()) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      auto it = g_from_dotenv.find(entry.substr(0, eq));
      if (it != g_from_dotenv.end() && it->second == entry.substr(eq + 1)) continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A key set to empty or to "2" gives false, not the fallback, while " Yes" gives true.
bool env_flag(const char* key, bool fallback) {
  auto v = env(key);
  if (!v) return fallback;
  std::string t = base::lower(base::trim(*v));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

// Order matters: `.env` must reach the environment before extend_macos_path reads PATH and before
// any setting below is read.
const Settings& load() {
  auto s = std::make_unique<Settings>();
  fs::path project = runtime_paths::project_dir();
  s->PROJECT_DIR = project;
  load_dotenv(project / ".env");
  extend_macos_path();
  s->CA_BUNDLE = install_ca_bundle();

  s->ZOOM_APP_MODE = env_or("ZOOM_APP_MODE", "s2s");
  s->ZOOM_ACCOUNT_ID = env("ZOOM_ACCOUNT_ID");
  s->ZOOM_CLIENT_ID = env("ZOOM_CLIENT_ID");
  s->ZOOM_CLIENT_SECRET = env("ZOOM_CLIENT_SECRET");
  s->ZOOM_PUBLIC_CLIENT_ID = env_or("ZOOM_PUBLIC_CLIENT_ID", "");
  s->LOCAL_HOSTNAME = env_or("LOCAL_HOSTNAME", "127.0.0.1");
  s->LOCAL_PORT = env_int("LOCAL_PORT", 8080);
  // env_int allows up to nine digits, so the port range is checked here.
  if (s->LOCAL_PORT < 1 || s->LOCAL_PORT > 65535) {
    throw ConfigError("Configuration error: LOCAL_PORT must be a port number from 1 to 65535, not '" +
                      env_or("LOCAL_PORT", "") + "'");
  }
  s->MIN_MEETING_DURATION_MINUTES = env_int("MIN_MEETING_DURATION_MINUTES", 5);
  s->DAYS_TO_LOOK_BACK = env_int("DAYS_TO_LOOK_BACK", 30);
  std::string default_base = "http://" + s->LOCAL_HOSTNAME + ":" + std::to_string(s->LOCAL_PORT);
  s->BASE_URL = strip_trailing_slashes(env_or("BASE_URL", ""));
  // A BASE_URL that is set but empty, or only slashes, also falls back, since stripping leaves it
  // empty. The default is built from LOCAL_HOSTNAME and LOCAL_PORT.
  if (s->BASE_URL.empty()) s->BASE_URL = default_base;
  s->ZOOM_REDIRECT_URI = env_nonempty_or("ZOOM_REDIRECT_URI", s->BASE_URL + "/zoom/callback");
  s->BASE_PATH = strip_trailing_slashes(env_or("BASE_PATH", ""));
  s->SUITE_URL = s->BASE_URL;
  // When BASE_URL ends with BASE_PATH, SUITE_URL is BASE_URL with that ending cut off. Example: a
  // BASE_URL ending "/tools/app" with BASE_PATH "/app" gives one ending "/tools"; otherwise
  // SUITE_URL equals BASE_URL.
  if (!s->BASE_PATH.empty() && s->BASE_URL.size() >= s->BASE_PATH.size() &&
      s->BASE_URL.compare(s->BASE_URL.size() - s->BASE_PATH.size(), std::string::npos, s->BASE_PATH) == 0) {
    s->SUITE_URL = s->BASE_URL.substr(0, s->BASE_URL.size() - s->BASE_PATH.size());
  }
  s->ACTION_LINK_HOSTS = base::split_list(env_or("ACTION_LINK_HOSTS", ""));
  auto trust = env("TRUST_PROXY_AUTH");
  // Only the exact strings "1" and "true" turn this on. Unlike env_flag there is no trimming or
  // lower-casing, so "TRUE" or "yes" leave it off.
  s->TRUST_PROXY_AUTH = trust && (*trust == "1" || *trust == "true");
  s->GATEWAY_SECRET = env_or("GATEWAY_SECRET", "");
  s->GOOGLE_REDIRECT_URI = env_nonempty_or("GOOGLE_REDIRECT_URI", s->BASE_URL + "/auth/google/callback");
  s->ZOOM_TOKEN_ENCRYPTION_KEY = env_or("ZOOM_TOKEN_ENCRYPTION_KEY", "");
  s->ZOOM_OAUTH_SCOPES = env_or("ZOOM_OAUTH_SCOPES",
                                "user:read:user cloud_recording:read:list_user_recordings "
                                "meeting:read:list_meetings user:read:token");
  s->GOOGLE_SERVICE_ACCOUNT_FILE =
      resolve_path(env_or("GOOGLE_SERVICE_ACCOUNT_FILE", "service_account.json"), project);
  s->GOOGLE_DRIVE_FOLDER_ID = env("GOOGLE_DRIVE_FOLDER_ID");
  s->MASTER_SHEET_ID = env("MASTER_SHEET_ID");
  s->ANTHROPIC_API_KEY = env("ANTHROPIC_API_KEY");
  s->OAUTH_CREDENTIALS_FILE = resolve_path(env_or("OAUTH_CREDENTIALS_FILE", "oauth_credentials.json"), project);
  s->OAUTH_TOKEN_FILE = resolve_path(env_or("OAUTH_TOKEN_FILE", "oauth_token.json"), project);
  s->GOOGLE_OAUTH_CLIENT_ID = env("GOOGLE_OAUTH_CLIENT_ID");
  s->GOOGLE_OAUTH_CLIENT_SECRET = env("GOOGLE_OAUTH_CLIENT_SECRET");
  s->SESSION_SECRET_KEY = env_or("SESSION_SECRET_KEY", "");
  s->GOOGLE_PICKER_API_KEY = env_or("GOOGLE_PICKER_API_KEY", "");
  s->GOOGLE_CLOUD_PROJECT_NUMBER = env_or("GOOGLE_CLOUD_PROJECT_NUMBER", "");
  s->ROLES_FILE = env_or("ROLES_FILE", "roles.json");
  s->HELPER_DIST = resolve_path(env_or("HELPER_DIST", "helper/dist"), project);
  s->ERROR_REPORT_URL = env_or("ERROR_REPORT_URL", DEFAULT_ERROR_REPORT_URL);
  s->UPDATE_REPO = env_or("UPDATE_REPO", DEFAULT_UPDATE_REPO);
  s->MY_NAME = env("MY_NAME");
  s->MEDIA_CACHE_GB = env_or("MEDIA_CACHE_GB", "5");
  s->GOOGLE_TASKS_FEATURE = env_flag("GOOGLE_TASKS_FEATURE", true);
  s->MEETING_TYPES = base::split_list(env_or("MEETING_TYPES", ""));
  s->SPLIT_KEYWORDS = base::split_list(env_or("SPLIT_KEYWORDS", ""));
  s->STATE_DIR = env_or("STATE_DIR", "");
  s->USER_STORE_FILE = resolve_path(env_nonempty_or("USER_STORE_FILE", "user_store.json"), project);
  s->ZOOM_TOKEN_KEY_FILE = resolve_path(env_nonempty_or("ZOOM_TOKEN_KEY_FILE", ".token_key"), project);
  s->SEARCH_MODEL = env_or("SEARCH_MODEL", "claude-haiku-4-5");
  s->ZOOM_SDK_KEY = env("ZOOM_SDK_KEY");
  s->ZOOM_SDK_SECRET = env("ZOOM_SDK_SECRET");
  s->ZOOM_SDK_VERSION = env_or("ZOOM_SDK_VERSION", "6.2.0");
  s->WHITEBOARD_URL = env_or("WHITEBOARD_URL", "");
  s->WHITEBOARD_API_KEY = env_or("WHITEBOARD_API_KEY", "");
  s->WHITEBOARD_PUBLIC_URL = env_or("WHITEBOARD_PUBLIC_URL", "");

  // Each earlier snapshot moves to retired and is never freed, so a reference returned by an
  // earlier settings() or load() stays valid. Every reload keeps one more Settings alive.
  std::lock_guard lock(g_mutex);
  // Keep earlier snapshots alive: callers may still hold references to them.
  static std::vector<std::unique_ptr<Settings>> retired;
  if (g_settings) retired.push_back(std::move(g_settings));
  g_settings = std::move(s);
  return *g_settings;
}

// The lock is released before load(), which takes g_mutex itself; holding it across the call would
// deadlock on this non-recursive mutex. Two first calls at once may both load, and the later
// snapshot then retires the earlier one.
const Settings& settings() {
  {
    std::lock_guard lock(g_mutex);
    if (g_settings) return *g_settings;
  }
  return load();
}

// The value is compared after trimming and lower-casing, so " Local" counts. Any other value,
// including the default "s2s", gives false.
bool user_mode() { return base::lower(base::trim(settings().ZOOM_APP_MODE)) == "local"; }
// Reads the environment rather than the snapshot, so it sees values loaded from `.env` and any
// later set_env.
bool account_mode_chosen() { return !env_nonempty_or("ZOOM_APP_MODE", "").empty(); }

std::string oauth_client_id() { return settings().ZOOM_PUBLIC_CLIENT_ID; }

bool picker_configured() {
  return !settings().GOOGLE_PICKER_API_KEY.empty() && !settings().GOOGLE_CLOUD_PROJECT_NUMBER.empty();
}

// The first two entries are the same on every platform: the copy in project_dir/bin, then an empty
// path that find_ffmpeg takes as a search-path lookup. Home-based entries are added only when home
// is non-empty.
std::vector<fs::path> ffmpeg_candidates(base::Platform platform, const fs::path& project_dir, const fs::path& home) {
  using base::Platform;
  std::vector<fs::path> out{project_dir / "bin" / (platform == Platform::Windows ? "ffmpeg.exe" : "ffmpeg")};
  out.emplace_back();  // the search path
  switch (platform) {
    case Platform::MacOS:
      if (!home.empty()) {
        for (const char* p : {"Downloads/ffmpeg", "bin/ffmpeg", ".local/bin/ffmpeg"}) out.push_back(home / p);
      }
      break;
    case Platform::Windows:
      out.push_back(base::path_from_utf8("C:\\ffmpeg\\bin\\ffmpeg.exe"));
      if (!home.empty()) {
        out.push_back(home / "ffmpeg" / "bin" / "ffmpeg.exe");
        out.push_back(home / "Downloads" / "ffmpeg.exe");
      }
      break;
    case Platform::Linux:
      if (!home.empty()) out.push_back(home / ".local" / "bin" / "ffmpeg");
      break;
  }
  return out;
}

std::optional<std::string> find_ffmpeg() {
  // The installed copy beside the executable, also when TESSARY_PROJECT_DIR moves the project
  // directory away from it (the demo's sandbox, copies run side by side from one build).
  fs::path beside = ffmpeg_candidates(base::this_platform(), runtime_paths::executable_path().parent_path(), "").front();
  if (base::is_executable_file(beside)) return base::path_to_utf8(beside);
  for (const fs::path& candidate :
       ffmpeg_candidates(base::this_platform(), runtime_paths::project_dir(), base::home_dir())) {
    // The empty entry goes to find_on_path instead of being tested as a file.
    if (candidate.empty()) {
      if (auto on_path = base::find_on_path("ffmpeg")) return on_path;
    } else if (base::is_executable_file(candidate)) {
      return base::path_to_utf8(candidate);
    }
  }
  return std::nullopt;
}

// Shipped certificates are recognised by decoding the base64 between each BEGIN/END pair into DER.
// A store certificate equal to a shipped one, or to an earlier store entry, is therefore skipped.
std::string merge_ca_bundle(std::string_view shipped_pem, const std::vector<std::string>& store_ders) {
  static const std::string BEGIN = "-----BEGIN CERTIFICATE-----", END = "-----END CERTIFICATE-----";
  std::set<std::string> seen;
  for (size_t at = shipped_pem.find(BEGIN); at != std::string_view::npos; at = shipped_pem.find(BEGIN, at + 1)) {
    size_t end = shipped_pem.find(END, at);
    // A BEGIN without an END stops the scan; the shipped text is still copied whole below.
    if (end == std::string_view::npos) break;
    std::string der;
    if (base::base64_decode(shipped_pem.substr(at + BEGIN.size(), end - at - BEGIN.size()), der)) seen.insert(der);
  }
  std::string out(shipped_pem);
  // Makes sure the first appended BEGIN line starts on a line of its own.
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const std::string& der : store_ders) {
    if (der.empty() || !seen.insert(der).second) continue;
    std::string b64 = base::base64_encode(der);
    out += BEGIN + "\n";
    // Base64 is wrapped at 64 characters. Example: a 1500-byte DER encodes to 2000 characters,
    // which take 31 full lines plus one line of 16.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += END + "\n";
  }
  return out;
}

// read_stores is called only on Windows. A missing shipped file returns "" before any variable is
// set. A failure while merging is printed, and the shipped path is exported instead.
std::string ca_bundle_for(base::Platform platform, const fs::path& shipped, const fs::path& project_dir,
                          const std::function<std::vector<std::string>()>& read_stores) {
  std::error_code ec;
  if (!fs::is_regular_file(shipped, ec)) return "";
  std::string bundle = base::path_to_utf8(shipped);
  if (platform == base::Platform::Windows) {
    try {
      auto text = base::read_file(shipped);
      if (!text) throw std::runtime_error("cannot read " + bundle);
      fs::path merged = project_dir / ".ca_bundle.pem";
      base::write_file_atomically(merged, merge_ca_bundle(*text, read_stores()));
      bundle = base::path_to_utf8(merged);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Using the shipped certificate bundle only: %s\n", e.what());
    }
  }
  base::set_env("SSL_CERT_FILE", bundle);
  base::set_env("CURL_CA_BUNDLE", bundle);
  base::set_ca_bundle(bundle);
  return bundle;
}

std::string classify_meeting(const std::string& folder_name) {
  return classify_meeting(folder_name, settings().MEETING_TYPES);
}

// Labels are tried in list order, and the first one found in the lower-cased name wins. Example:
// with types "Standup" and "Review", the folder "Weekly REVIEW" gives "review". An empty label
// matches every name.
std::string classify_meeting(const std::string& folder_name, const std::vector<std::string>& types) {
  std::string name = base::lower(folder_name);
  for (const auto& label : types) {
    std::string l = base::lower(label);
    if (name.find(l) != std::string::npos) return l;
  }
  return "general";
}

bool is_split_meeting(const std::string& folder_name) {
  return is_split_meeting(folder_name, settings().SPLIT_KEYWORDS);
}

// A stored override wins whatever its value, so false beats a matching keyword. The two-argument
// call passes no folder_id and never looks at overrides.
bool is_split_meeting(const std::string& folder_name, const std::vector<std::string>& keywords,
                      const std::string& folder_id) {
  if (!folder_id.empty()) {
    if (auto o = split_override(folder_id)) return *o;
  }
  std::string name = base::lower(folder_name);
  for (const auto& k : keywords) {
    if (name.find(base::lower(k)) != std::string::npos) return true;
  }
  return false;
}

fs::path _split_overrides_path() { return runtime_paths::app_dir() / "split_overrides.json"; }

// Values are coerced: null counts as unset, and a number is true unless 0. A string is true unless
// empty, so "no" is true, and an array or object is true unless empty.
std::optional<bool> split_override(const std::string& folder_id) {
  // Asked for every meeting of a list: kept, and read again only when the file changes.
  std::shared_ptr<const Json> kept = base::read_json_kept(_split_overrides_path(), base::is_json_object);
  const Json& all = *kept;
  if (!all.is_object() || !all.contains(folder_id)) return std::nullopt;
  const Json& v = all[folder_id];
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Reads, changes and rewrites the whole file. Content that is not an object is replaced by a fresh
// object holding only this entry.
void set_split_override(const std::string& folder_id, bool on) {
  fs::path path = _split_overrides_path();
  Json all = base::read_json_state(path, base::is_json_object);
  if (!all.is_object()) all = Json::object();
  all[folder_id] = on;
  base::write_json_atomically(path, all, 2);
}

// Each phase adds to the keys of the ones below it: 0 needs only the Drive folder, 1 adds the Zoom
// keys of the current mode, 2 the Anthropic key and 3 MY_NAME. Values are read through
// base::env_or, not from the Settings snapshot, and all missing keys are gathered before throwing
// once.
void validate_config(int phase) {
  std::vector<std::string> keys{"GOOGLE_DRIVE_FOLDER_ID"};
  if (phase >= 1) {
    if (user_mode()) {
      keys.push_back("ZOOM_PUBLIC_CLIENT_ID");
    } else {
      keys.insert(keys.end(), {"ZOOM_ACCOUNT_ID", "ZOOM_CLIENT_ID", "ZOOM_CLIENT_SECRET"});
    }
  }
  if (phase >= 2) keys.push_back("ANTHROPIC_API_KEY");
  if (phase >= 3) keys.push_back("MY_NAME");
  std::vector<std::string> missing;
  for (const auto& k : keys) {
    if (base::env_or(k).empty()) missing.push_back(k);
  }
  // The service-account file is checked only when user_mode() is false. It is resolved against the
  // project directory the same way load does.
  if (!user_mode()) {
    fs::path sa = resolve_path(env_or("GOOGLE_SERVICE_ACCOUNT_FILE", "service_account.json"),
                               runtime_paths::project_dir());
    std::error_code ec;
    if (!fs::exists(sa, ec)) missing.push_back("GOOGLE_SERVICE_ACCOUNT_FILE (not found: " + sa.string() + ")");
  }
  if (!missing.empty()) throw ConfigError("Missing required config: " + base::join(missing, ", "));
}

}  // namespace config
