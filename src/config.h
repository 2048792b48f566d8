// Configuration: the process environment over `.env` in the project directory, read once per
// process at start, plus the small shared operations that go with it (account mode, ffmpeg
// lookup, meeting classification, split meetings and their per-meeting overrides, and the check
// that a phase has what it needs).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/platform.h"

namespace config {

// A missing or malformed setting. Its message is shown as it stands.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* APP_VERSION = TESSARY_VERSION;
inline const std::vector<std::string> VIDEO_TYPE_PRIORITY = {
    "shared_screen_with_speaker_view", "speaker_view", "shared_screen_with_gallery_view",
    "gallery_view", "active_speaker"};
// Build-supplied defaults of the two settings whose default the build chooses.
inline constexpr const char* DEFAULT_ERROR_REPORT_URL = "https://reports.tessary.app/v1/report";
inline constexpr const char* DEFAULT_UPDATE_REPO = "tessary/tessary";

// Every setting read at load. Optional values are absent when the key is unset.
struct Settings {
  std::filesystem::path PROJECT_DIR;
  std::string ZOOM_APP_MODE;
  std::optional<std::string> ZOOM_ACCOUNT_ID, ZOOM_CLIENT_ID, ZOOM_CLIENT_SECRET;
  std::string ZOOM_PUBLIC_CLIENT_ID;
  std::string LOCAL_HOSTNAME;
  int LOCAL_PORT = 8080;
  std::string BASE_URL;
  std::string ZOOM_REDIRECT_URI;
  std::string BASE_PATH;
  std::string SUITE_URL;
  std::vector<std::string> ACTION_LINK_HOSTS;
  bool TRUST_PROXY_AUTH = false;
  std::string GATEWAY_SECRET;
  std::string GOOGLE_REDIRECT_URI;
  std::string ZOOM_TOKEN_ENCRYPTION_KEY;
  std::string ZOOM_OAUTH_SCOPES;
  std::filesystem::path GOOGLE_SERVICE_ACCOUNT_FILE;
  std::optional<std::string> GOOGLE_DRIVE_FOLDER_ID, MASTER_SHEET_ID, ANTHROPIC_API_KEY;
  std::filesystem::path OAUTH_CREDENTIALS_FILE, OAUTH_TOKEN_FILE;
  std::optional<std::string> GOOGLE_OAUTH_CLIENT_ID, GOOGLE_OAUTH_CLIENT_SECRET;
  std::string SESSION_SECRET_KEY;  // empty: the web frame makes a random one
  std::string GOOGLE_PICKER_API_KEY, GOOGLE_CLOUD_PROJECT_NUMBER;
  std::string ROLES_FILE;
  std::filesystem::path HELPER_DIST;
  std::string ERROR_REPORT_URL, UPDATE_REPO;
  std::optional<std::string> MY_NAME;
  int MIN_MEETING_DURATION_MINUTES = 5;
  int DAYS_TO_LOOK_BACK = 30;
  std::string MEDIA_CACHE_GB;
  bool GOOGLE_TASKS_FEATURE = true;
  std::vector<std::string> MEETING_TYPES, SPLIT_KEYWORDS;
  std::string STATE_DIR;
  std::filesystem::path USER_STORE_FILE, ZOOM_TOKEN_KEY_FILE;
  std::string SEARCH_MODEL;
  std::optional<std::string> ZOOM_SDK_KEY, ZOOM_SDK_SECRET;
  std::string ZOOM_SDK_VERSION;
  std::string WHITEBOARD_URL, WHITEBOARD_API_KEY, WHITEBOARD_PUBLIC_URL;
  std::string CA_BUNDLE;  // the certificate bundle path in use, empty when none
};

// Loads `.env` into the environment (values already set win), prepares the process (PATH on
// macOS, the certificate bundle) and reads every setting. Throws ConfigError naming the key
// when a whole-number setting is not a whole number. Safe to call again (reloads).
const Settings& load();
// The settings loaded last (loads them on first use).
const Settings& settings();

// Parses `.env` text into key/value pairs in file order. Lines that are blank or start with '#'
// are skipped; other lines without a valid KEY= are reported in `bad_lines` (1-based).
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text,
                                                              std::vector<int>* bad_lines = nullptr);

// `.env` text with `key` set to `value`. The first assignment of the key (the one loading
// reads) is rewritten in place, keeping its indentation, an `export ` prefix and its line end;
// without one, a line is added at the end. Every other line, comment and blank line, and a
// leading UTF-8 byte-order mark, stay as they were. The value is written bare when it holds only
// plain characters, else double-quoted with \\, \" and \n escapes, as parse_dotenv reads it back.
std::string dotenv_with(const std::string& text, const std::string& key, const std::string& value);
// The project's `.env` file.
std::filesystem::path dotenv_path();
// Sets `key` to `value` in the project's `.env` (created with mode 0600 when missing; an existing
// file keeps its mode), written whole to a temporary file and renamed over it. Throws
// std::runtime_error naming the file when it exists but cannot be read, or cannot be written;
// the file is then left as it was. The running process's settings do not change.
void set_dotenv_value(const std::string& key, const std::string& value);
// True when the process environment holds `key` with a value that did not come from `.env`:
// such a value wins over whatever `.env` says.
bool set_outside_dotenv(const std::string& key);
// The process environment as "KEY=value" entries, less the values this process took from
// `.env`: a copy of this program started with it reads `.env` afresh.
std::vector<std::string> environment_without_dotenv();

// The `_bool` rule: unset gives `fallback`; otherwise "1", "true", "yes" or "on" after trimming
// and lower-casing.
bool env_flag(const char* key, bool fallback);

bool user_mode();
// Whether the account mode was chosen at all (ZOOM_APP_MODE set, by the environment or `.env`):
// a first start has none yet, and service-account mode is then only the default.
bool account_mode_chosen();
std::string oauth_client_id();
bool picker_configured();

// The first usable ffmpeg (a regular file this user may run) among ffmpeg_candidates for this
// system, or absent.
std::optional<std::string> find_ffmpeg();
// Where ffmpeg is looked for, in order: the copy shipped in "bin" under the executable directory
// ("bin/ffmpeg.exe" on Windows); an empty path standing for the search path; then the usual places
// of a manual install under `home` (first "C:\ffmpeg\bin\ffmpeg.exe" on Windows).
std::vector<std::filesystem::path> ffmpeg_candidates(base::Platform platform, const std::filesystem::path& project_dir,
                                                     const std::filesystem::path& home);

// The root-certificate bundle: `shipped` itself on Linux and macOS. On Windows the shipped text
// followed by the certificates `read_stores` gives (the system stores "ROOT" then "CA", DER),
// each written once, is saved to ".ca_bundle.pem" in `project_dir` on every start and used
// instead; when reading or writing fails, the shipped bundle stands. Exports the bundle's path
// (SSL_CERT_FILE, CURL_CA_BUNDLE, base::set_ca_bundle) and returns it; "" (nothing exported)
// when the shipped bundle is missing.
std::string ca_bundle_for(base::Platform platform, const std::filesystem::path& shipped,
                          const std::filesystem::path& project_dir,
                          const std::function<std::vector<std::string>()>& read_stores);
// `shipped_pem`, then each certificate of `store_ders` as PEM, skipping any whose DER bytes are
// already in the bundle or were written before.
std::string merge_ca_bundle(std::string_view shipped_pem, const std::vector<std::string>& store_ders);

// The first label (lower-cased) found in the folder name, case-insensitively; else "general".
std::string classify_meeting(const std::string& folder_name);
std::string classify_meeting(const std::string& folder_name, const std::vector<std::string>& types);

// The per-meeting override wins when `folder_id` has one; else any keyword in the folder name.
bool is_split_meeting(const std::string& folder_name);
bool is_split_meeting(const std::string& folder_name, const std::vector<std::string>& keywords,
                      const std::string& folder_id = "");

std::filesystem::path _split_overrides_path();
// The tickbox state of a meeting; absent when never set or the file cannot be read.
std::optional<bool> split_override(const std::string& folder_id);
// Records the tickbox state; throws std::runtime_error when the file cannot be written (the
// previous file stays).
void set_split_override(const std::string& folder_id, bool on);

// Throws ConfigError "Missing required config: …" when a setting that `phase` needs is missing.
void validate_config(int phase = 1);

}  // namespace config
