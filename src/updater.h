// Self-update from the published GitHub releases of UPDATE_REPO: compares APP_VERSION with the
// latest release, picks this platform's installer, downloads it while hashing it, and hands over
// to a separate process that reinstalls once this one has exited (the reinstall replaces the very
// files this process runs from).
//
// What is run: an installer is started only when its release publishes a "sha256:" digest for
// it and the download matches that digest. An installer without a digest is offered as a link to
// download by hand and is never run. Linux copies are built from their source folder: the check
// reports a newer release there and how to update (git pull, then ./run.sh); nothing is
// downloaded.
//
// Requests: the latest-release probe on GitHub's web host (redirects not followed) costs nothing
// against the API's hourly limit; the release data is asked of the REST API only when the probe
// gives no version or a newer release needs its assets. Successful checks are remembered for
// CHECK_CACHE_SECONDS; failures never are, so the next check asks again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/platform.h"

namespace updater {

inline constexpr int CHECK_TIMEOUT_SECONDS = 15;
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 300;
inline constexpr int CHECK_CACHE_SECONDS = 1800;
inline constexpr size_t DOWNLOAD_CHUNK_BYTES = 1048576;

inline constexpr const char* GITHUB_WEB = "https://github.com";
inline constexpr const char* GITHUB_API = "https://api.github.com";
// The launchd label of the application's own login agent on macOS.
inline constexpr const char* MACOS_AGENT_LABEL = "com.tessary.server";
inline constexpr const char* DIGEST_MISMATCH = "download does not match the release's digest";

using base::Platform;
using base::this_platform;

// Who is asking: the platform whose installer is wanted and the running version. The defaults
// are this build's; tests name another platform to exercise its path here.
struct Target {
  Platform platform = this_platform();
  std::string current;  // empty: APP_VERSION
};

// ----- Versions -----

// `tag` without its leading "v"/"V" characters.
std::string strip_v(std::string_view tag);
// The parts of a dotted version ("v0.1.50" gives 0, 1, 50); absent when any part is not a whole
// number (such a version is unreadable and never newer).
std::optional<std::vector<long long>> parse_version(std::string_view version);
// True when both are readable and `candidate` is newer: part by part from the left as numbers,
// and when one is a prefix of the other, the longer is newer.
bool is_newer(std::string_view candidate, std::string_view current);

// ----- GitHub -----

// GitHub refused the request with 403 or 429, its hourly limit: `reset` is the moment the limit
// lifts (seconds since the epoch, from "x-ratelimit-reset"), absent when not given or unreadable.
class RateLimited : public std::runtime_error {
 public:
  RateLimited(long status, std::optional<double> reset);
  long status() const { return status_; }
  const std::optional<double>& reset() const { return reset_; }

 private:
  long status_;
  std::optional<double> reset_;
};

// The latest version from the web host's redirect to "/releases/tag/vX" (leading "v" removed);
// absent on any other answer or failure.
std::optional<std::string> probe_latest_version();
// The latest release's data from the REST API. Throws RateLimited for 403 and 429,
// base::HttpError for another error status, base::NetworkError when GitHub cannot be reached,
// std::runtime_error when the answer is not a JSON object.
Json fetch_release();
// The installer asset of `release` for `platform` ({name, url, size, digest}, size and digest
// null when absent): on macOS the first asset whose name ends in ".dmg", on Windows the first
// ending in ".exe" (case-insensitive); on Linux none. Null when there is none.
Json choose_asset(const Json& release, Platform platform);
// The text of a failed check: GitHub's rate limit (403 or 429) with the local reset time from
// "x-ratelimit-reset" when readable, or "Update check failed: …" cut to 200 characters.
std::string describe_check_failure(const std::exception& error);

// ----- The check -----

// {current, latest, behind, notes_url, installable, asset?, how_to_update?, error?}, or
// {current, error} when the check itself failed. `behind`: a newer release exists; on macOS and
// Windows only when it has an installer here (else `error` "v<latest> has no download for this
// platform yet"). `installable`: start() would install it (an installer with a sha256 digest).
// `how_to_update`: on Linux, when behind, how to update a copy built from source. Without
// `force`, a successful result younger than CHECK_CACHE_SECONDS is returned instead.
Json check(bool force = false, const Target& target = {});
// Forgets the remembered check result.
void for_testing_forget_check();

// ----- Download and hand-over -----

// Streams `url` into `dest` in DOWNLOAD_CHUNK_BYTES pieces, hashing on the way. When `digest`
// begins "sha256:" and the file's digest (64 lower-case hexadecimal digits) differs from the
// rest, deletes the file and throws std::runtime_error(DIGEST_MISMATCH). A failed transfer also
// deletes the partial file and throws (base::HttpError, base::NetworkError, std::runtime_error).
void download(const std::string& url, const std::optional<std::string>& digest,
              const std::filesystem::path& dest);

// Starts `argv` as a detached process (own session or process group, no inherited handles,
// output discarded). Returns the reason when it cannot be started.
using Launch = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
std::optional<std::string> launch_detached(const std::vector<std::string>& argv);

// Updates to the latest release: {ok, updated, message} or {ok: false, error}. Checks afresh;
// up to date gives updated false; a release that cannot be installed here (Linux, or no digest)
// is refused with how to get it; otherwise downloads the installer into a new "tsy-update-…"
// directory under the system's temporary directory, verifies it, and hands over: on macOS it
// writes "apply-update.sh" there (mode 0755) and launches it with /bin/bash, on Windows it
// launches the installer silently. With updated true the caller must end this process soon.
Json start(const Target& target = {}, const Launch& launch = launch_detached);

// `text` quoted for a POSIX shell (single quotes; a quote inside becomes '\'').
std::string shell_quote(std::string_view text);
// The macOS hand-over script: logs to `log_path`, waits for `pid` to exit, mounts `image`,
// runs the payload's install-macos.sh, detaches, deletes `work_dir` and opens the new app.
std::string macos_script(const std::string& version, const std::filesystem::path& log_path, long pid,
                         const std::filesystem::path& image, const std::filesystem::path& work_dir);
// The Inno Setup installer's silent command: the installer, "/SILENT", "/NORESTART",
// "/FORCECLOSEAPPLICATIONS".
std::vector<std::string> windows_installer_command(const std::filesystem::path& installer);

}  // namespace updater
