/*
 * Checks a configured GitHub repository for a newer release and, on request, downloads and hands
 * over its installer. check finds the latest tag first from the redirect of the web page
 * /releases/latest. It calls the rate-limited REST API only when that probe fails or an asset list
 * is needed, and caches successful results per platform, version and repository. start forces a
 * fresh check, then downloads the chosen asset into a new temp directory while hashing it and
 * verifies its sha256 digest. It then launches either a bash script on macOS, which waits for this
 * process to exit before installing, or the Windows installer. Linux copies are only told how to
 * update.
 */
#include "updater.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "runtime_paths.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

// Error texts are capped through base::utf8_prefix_len rather than a plain byte substr.
std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Read from the settings on every call, so a changed repository also changes the cache key.
std::string repo() { return config::settings().UPDATE_REPO; }

// The User-Agent is always sent because GitHub rejects requests without one. `api` adds the REST
// media type and version headers.
base::Headers github_headers(bool api) {
  base::Headers h{{"User-Agent", std::string("Tessary/") + config::APP_VERSION}};
  if (api) {
    h.emplace_back("Accept", "application/vnd.github+json");
    h.emplace_back("X-GitHub-Api-Version", "2022-11-28");
  }
  return h;
}

bool ends_with_ci(const std::string& name, std::string_view suffix) {
  std::string lower = base::lower(name);
  return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only a "sha256:"-prefixed digest can make an asset installable.
bool has_sha256_digest(const Json& asset) {
  return text_of(asset, "digest").rfind("sha256:", 0) == 0;
}

// The remembered successful check, for one target.
struct CheckCache {
  std::mutex mutex;
  std::string key;
  Json result;
  // A monotonic reading, so wall-clock changes neither extend nor shorten the cache lifetime.
  double made_at = 0;
  // One entry only: a successful check under another key replaces it.
  bool held = false;
};
CheckCache& cache() {
  static CheckCache c;
  return c;
}

// The platform's enum number, the current version and the repository, separated by spaces.
std::string cache_key(const Target& t, const std::string& current) {
  return std::to_string(static_cast<int>(t.platform)) + " " + current + " " + repo();
}

Json uncached_check(const Target& target, const std::string& current) {
  Json release;  // null until fetched
  std::string latest;
  // The redirect probe comes first. When it works and the app is not behind, `release` stays null
  // and the REST API is never called.
  if (auto probed = probe_latest_version()) {
    latest = *probed;
  } else {
    try {
      release = fetch_release();
    } catch (const std::exception& e) {
      return Json{{"current", current}, {"error", describe_check_failure(e)}};
    }
    latest = strip_v(text_of(release, "tag_name"));
  }
  bool behind = is_newer(latest, current);
  // The release data is fetched a second time only when there is something to install. A failure
  // here is ignored, so the check still reports the newer version.
  if (behind && release.is_null()) {
    try {
      release = fetch_release();
    } catch (const std::exception&) {
      // Without release data there are no assets; macOS still has its conventional one.
    }
  }
  Json asset = choose_asset(release, target.platform);
  // The macOS fallback builds the conventional "-macos.dmg" download URL from the tag. Its digest
  // is null, so it is never installable.
  if (asset.is_null() && behind && target.platform == Platform::MacOS) {
    std::string name = "Tessary-" + latest + "-macos.dmg";
    asset = Json{{"name", name},
                 {"url", std::string(GITHUB_WEB) + "/" + repo() + "/releases/download/v" + latest + "/" + name},
                 {"size", nullptr},
                 {"digest", nullptr}};
  }
  std::string notes = text_of(release, "html_url");
  if (notes.empty()) notes = std::string(GITHUB_WEB) + "/" + repo() + "/releases/tag/v" + latest;

  Json out{{"current", current}, {"latest", latest}, {"behind", behind}, {"notes_url", notes}, {"installable", false}};
  // Linux stays "behind" with instructions. Other platforms without an asset turn "behind" off and
  // carry an error, which check does not cache.
  if (behind && target.platform == Platform::Linux) {
    out["how_to_update"] = "This copy runs from its source folder: update it there with git pull, then ./run.sh.";
  } else if (behind && asset.is_null()) {
    out["behind"] = false;
    out["error"] = "v" + latest + " has no download for this platform yet";
  }
  if (!asset.is_null()) {
    out["asset"] = asset;
    out["installable"] = behind && has_sha256_digest(asset);
  }
  return out;
}


}  // namespace

RateLimited::RateLimited(long status, std::optional<double> reset)
    : std::runtime_error("GitHub answered " + std::to_string(status) + " (rate limit)"),
      status_(status),
      reset_(reset) {}

// ---------------------------------------------------------------------------------------------
// Versions

std::string strip_v(std::string_view tag) {
  // Strips every leading v or V, so "vV1.2" becomes "1.2".
  size_t i = 0;
  while (i < tag.size() && (tag[i] == 'v' || tag[i] == 'V')) ++i;
  return std::string(tag.substr(i));
}

std::optional<std::vector<long long>> parse_version(std::string_view version) {
  std::vector<long long> parts;
  for (const auto& piece : base::split(strip_v(version), '.')) {
    // Each dot-separated piece must be 1 to 18 digits, which keeps std::stoll within long long.
    // "1.2.3" gives {1,2,3}, while "1..2" and "1.2-rc" give nullopt.
    if (piece.empty() || piece.size() > 18) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    parts.push_back(std::stoll(piece));
  }
  return parts;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  // An unparseable version on either side is never newer. Parts compare as numbers, so "1.10" is
  // newer than "1.9".
  if (!a || !b) return false;
  return *a > *b;  // lexicographic: part by part, and a longer list beats its own prefix
}

// ---------------------------------------------------------------------------------------------
// GitHub

std::optional<std::string> probe_latest_version() {
  base::HttpRequest r;
  r.url = std::string(GITHUB_WEB) + "/" + repo() + "/releases/latest";
  r.headers = github_headers(false);
  // The redirect is not followed: the tag is read from the Location header. For
  // ".../releases/tag/v2.3.1?x" the query is dropped and the last segment is decoded to "2.3.1".
  // Any other status or any exception returns nullopt so the caller falls back to the API.
  r.follow_redirects = false;
  r.timeout_ms = r.connect_timeout_ms = CHECK_TIMEOUT_SECONDS * 1000L;
  try {
    base::HttpResponse resp = base::http_request(r);
    if (resp.status != 301 && resp.status != 302) return std::nullopt;
    std::string location = resp.header("Location");
    if (location.find("/releases/tag/") == std::string::npos) return std::nullopt;
    location = location.substr(0, location.find_first_of("?#"));
    std::string last = location.substr(location.find_last_of('/') + 1);
    std::string version = strip_v(base::percent_decode(last));
    if (version.empty()) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json fetch_release() {
  base::HttpRequest r;
  r.url = std::string(GITHUB_API) + "/repos/" + repo() + "/releases/latest";
  r.headers = github_headers(true);
  r.timeout_ms = r.connect_timeout_ms = CHECK_TIMEOUT_SECONDS * 1000L;
  base::HttpResponse resp = base::http_request(r);
  // Both 403 and 429 are treated as rate limiting. The reset header is used only when it is 1 to
  // 18 digits.
  if (resp.status == 403 || resp.status == 429) {
    std::optional<double> reset;
    std::string text = base::trim(resp.header("x-ratelimit-reset"));
    if (!text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos) {
      reset = std::stod(text);
    }
    throw RateLimited(resp.status, reset);
  }
  if (resp.status >= 400) throw base::HttpError(resp.status, resp.body, resp.url);
  Json release = base::parse_json_tolerant(resp.body);
  if (!release.is_object()) throw std::runtime_error("GitHub's release data is not a JSON object");
  return release;
}

// The first asset whose name ends in ".dmg" (macOS) or ".exe" (Windows), ignoring case, is taken
// in the release's order. Linux never gets one. A non-numeric size and an empty digest become
// null.
Json choose_asset(const Json& release, Platform platform) {
  if (platform == Platform::Linux || !release.is_object() || !release.contains("assets") ||
      !release["assets"].is_array()) {
    return nullptr;
  }
  const char* suffix = platform == Platform::MacOS ? ".dmg" : ".exe";
  for (const auto& a : release["assets"]) {
    std::string name = text_of(a, "name");
    if (!ends_with_ci(name, suffix)) continue;
    Json size = a.contains("size") && a["size"].is_number() ? a["size"] : Json();
    std::string digest = text_of(a, "digest");
    return Json{{"name", name},
                {"url", text_of(a, "browser_download_url")},
                {"size", size},
                {"digest", digest.empty() ? Json() : Json(digest)}};
  }
  return nullptr;
}

std::string describe_check_failure(const std::exception& error) {
  if (const auto* limited = dynamic_cast<const RateLimited*>(&error)) {
    const std::string lead = "GitHub's hourly limit for update checks is in effect — ";
    // The reset value is formatted as local hours and minutes. Other errors get a prefix and are
    // cut at 200.
    if (limited->reset()) return lead + "it resets around " + base::clock::format_local(*limited->reset(), "%H:%M");
    return lead + "try again in a little while";
  }
  return cut(std::string("Update check failed: ") + error.what(), 200);
}

// ---------------------------------------------------------------------------------------------
// The check

Json check(bool force, const Target& target) {
  // An empty target version means the version this build was made with.
  std::string current = target.current.empty() ? std::string(config::APP_VERSION) : target.current;
  std::string key = cache_key(target, current);
  CheckCache& c = cache();
  if (!force) {
    std::lock_guard lock(c.mutex);
    // A cached result is served only for the same key and within CHECK_CACHE_SECONDS. A forced
    // check skips this read but still stores its result.
    if (c.held && c.key == key && base::clock::monotonic() - c.made_at < CHECK_CACHE_SECONDS) return c.result;
  }
  Json result = uncached_check(target, current);
  // Results with an error are never cached, so the next call retries.
  if (!result.contains("error")) {
    std::lock_guard lock(c.mutex);
    c.key = key;
    c.result = result;
    c.made_at = base::clock::monotonic();
    c.held = true;
  }
  return result;
}

// Only `held` is cleared; the old key and result stay but are ignored.
void for_testing_forget_check() {
  std::lock_guard lock(cache().mutex);
  cache().held = false;
}

// ---------------------------------------------------------------------------------------------
// Download and hand-over

void download(const std::string& url, const std::optional<std::string>& digest, const fs::path& dest) {
  FILE* file = base::open_c_file(dest, "wb");
  if (!file) throw std::runtime_error("Cannot write " + dest.string() + ": " + std::strerror(errno));
  base::Sha256Stream sha;
  bool write_failed = false;
  base::HttpRequest r;
  r.url = url;
  r.headers = github_headers(true);
  r.timeout_ms = 0;  // a large installer on a slow line may take long; stalls end it instead
  r.connect_timeout_ms = DOWNLOAD_TIMEOUT_SECONDS * 1000L;
  r.idle_timeout_ms = DOWNLOAD_TIMEOUT_SECONDS * 1000L;
  r.chunk_size = DOWNLOAD_CHUNK_BYTES;
  // Data is hashed before it is written. Returning false aborts the transfer, and write_failed
  // makes the error say "Cannot write" instead of reporting a network fault.
  r.on_data = [&](const char* data, size_t len) {
    sha.update(std::string_view(data, len));
    if (std::fwrite(data, 1, len, file) != len) {
      write_failed = true;
      return false;
    }
    return true;
  };
  std::error_code ec;
  try {
    base::HttpResponse resp = base::http_request(r);
    if (resp.status >= 400) throw base::HttpError(resp.status, resp.body, resp.url);
  } catch (const std::exception& e) {
    std::fclose(file);
    fs::remove(dest, ec);
    if (write_failed) throw std::runtime_error("Cannot write " + dest.string());
    throw;
  }
  // Closing flushes buffered data, so its failure also means an incomplete file.
  if (std::fclose(file) != 0) {
    fs::remove(dest, ec);
    throw std::runtime_error("Cannot write " + dest.string());
  }
  // An absent or non-sha256 digest skips verification. start only downloads installable assets,
  // which have one.
  if (digest && digest->rfind("sha256:", 0) == 0 && sha.hex_digest() != digest->substr(7)) {
    fs::remove(dest, ec);
    throw std::runtime_error(DIGEST_MISMATCH);
  }
}

// Reports failure as text instead of throwing, so start can put it into its reply.
std::optional<std::string> launch_detached(const std::vector<std::string>& argv) {
  // Its own process group with no console and nothing of ours inherited: it outlives this process.
  try {
    base::SpawnOptions options;
    options.argv = argv;
    base::start_detached(options);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

Json start(const Target& target, const Launch& launch) {
  // Forced, so start never acts on a cached result.
  Json info = check(true, target);
  if (info.contains("error")) return Json{{"ok", false}, {"error", info["error"]}};
  const std::string current = info.value("current", "");
  const std::string latest = info.value("latest", "");
  if (!info.value("behind", false)) {
    return Json{{"ok", true}, {"updated", false}, {"message", "Already up to date (v" + current + ")"}};
  }
  if (info.contains("how_to_update")) {
    return Json{{"ok", false}, {"error", "v" + latest + " is available. " + info["how_to_update"].get<std::string>()}};
  }
  const Json& asset = info["asset"];
  const std::string name = text_of(asset, "name");
  const std::string url = text_of(asset, "url");
  // No published sha256 digest, which includes the macOS fallback asset: the user is sent to
  // download it by hand.
  if (!info.value("installable", false)) {
    return Json{{"ok", false},
                {"error", "v" + latest + "'s installer comes without a published checksum, so it is not installed "
                          "automatically — download " + name + " by hand from " + url}};
  }

  // A new private directory: the installer's name inside it is not guessable by anyone else.
  fs::path work;
  try {
    work = base::make_temp_dir(fs::temp_directory_path(), "tsy-update-");
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", cut(std::string("Download failed: cannot make a work directory: ") + e.what(), 300)}};
  }
  // Only the last component of the asset's name: the release decides the name, not the path.
  fs::path dest = work / fs::path(name).filename();
  // "dir/setup.exe" becomes "setup.exe". A name with an empty last component or containing a
  // backslash is saved as "installer".
  if (fs::path(name).filename().empty() || name.find('\\') != std::string::npos) dest = work / "installer";
  try {
    download(url, text_of(asset, "digest"), dest);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", cut(std::string("Download failed: ") + e.what(), 300)}};
  }

  // The script is written executable inside the work directory and given this process's pid, which
  // it polls for up to 120 seconds before installing. start returns as soon as the script is
  // launched.
  if (target.platform == Platform::MacOS) {
    fs::path script = work / "apply-update.sh";
    const long pid = base::own_pid();
    try {
      base::write_file_atomically(
          script, macos_script(latest, runtime_paths::app_dir() / "logs" / "update.log", pid, dest, work), 0755);
    } catch (const std::exception& e) {
      return Json{{"ok", false}, {"error", cut(std::string("Could not write the update script: ") + e.what(), 300)}};
    }
    if (auto error = launch({"/bin/bash", script.string()})) {
      return Json{{"ok", false}, {"error", cut("Could not start the update script: " + *error, 300)}};
    }
    return Json{{"ok", true}, {"updated", true}, {"message", "Downloaded v" + latest + " — installing, the app will restart"}};
  }
  if (auto error = launch(windows_installer_command(dest))) {
    return Json{{"ok", false}, {"error", "Could not launch the installer: " + *error}};
  }
  return Json{{"ok", true}, {"updated", true}, {"message", "Installing v" + latest + " — the app will restart"}};
}

// Wraps the text in single quotes and turns each ' into '\'' so that, for example, it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string macos_script(const std::string& version, const fs::path& log_path, long pid, const fs::path& image,
                         const fs::path& work_dir) {
  // Steps of the script: append its output to the log, leave launchd, wait for the app's pid and
  // mount the image read-only. It then picks the payload for uname -m (falling back to x86_64),
  // runs its installer and unmounts. Finally it deletes the work directory, with the image and the
  // script, and reopens the app only on success.
  std::string s;
  s += "#!/bin/bash\n";
  s += "# Installs the downloaded update once Tessary has exited (it replaces Tessary's own files).\n";
  s += "version=" + shell_quote(version) + "\n";
  s += "log=" + shell_quote(log_path.string()) + "\n";
  s += "app_pid=" + std::to_string(pid) + "\n";
  s += "image=" + shell_quote(image.string()) + "\n";
  s += "work=" + shell_quote(work_dir.string()) + "\n";
  s += R"SH(
mkdir -p "$(dirname "$log")"
exec >>"$log" 2>&1
echo "== update to v$version started $(date) =="
sleep 2
# Out of launchd first: it would take Tessary's exit for a crash and start the old copy again in
# the middle of the reinstall. The installer registers the agent again.
launchctl bootout "gui/$(id -u)/)SH";
  // The agent label is spliced into the quoted launchctl target between the two raw strings.
  s += MACOS_AGENT_LABEL;
  s += R"SH(" 2>/dev/null
for ((i = 0; i < 120; i++)); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 1
done
mount=$(mktemp -d "${TMPDIR:-/tmp}/tsy-mount-XXXXXX")
if [ -z "$mount" ] || ! hdiutil attach -nobrowse -readonly -mountpoint "$mount" "$image"; then
  echo "could not mount the downloaded image"
  [ -n "$mount" ] && rmdir "$mount" 2>/dev/null
  exit 1
fi
resources="$mount/Install Tessary.app/Contents/Resources"
payload="$resources/Tessary-$(uname -m)"
[ -d "$payload" ] || payload="$resources/Tessary-x86_64"
if [ ! -x "$payload/install-macos.sh" ]; then
  echo "image has no payload for this Mac"
  hdiutil detach "$mount" -quiet
  rmdir "$mount" 2>/dev/null
  exit 1
fi
"$payload/install-macos.sh"
status=$?
hdiutil detach "$mount" -quiet
rmdir "$mount" 2>/dev/null
rm -rf "$work"
echo "install exited $status"
if [ "$status" -eq 0 ]; then
  open "$HOME/Applications/Tessary.app"
fi
echo "== update finished $(date) =="
)SH";
  return s;
}

std::vector<std::string> windows_installer_command(const fs::path& installer) {
  // Each flag is a separate argv entry, and the installer path goes first as given.
  return {installer.string(), "/SILENT", "/NORESTART", "/FORCECLOSEAPPLICATIONS"};
}

}  // namespace updater
