// GitHub on the fake cloud, as an updating copy meets it: the web host's redirect from
// "/{repo}/releases/latest" to "/{repo}/releases/tag/<tag>", the REST API's latest-release data
// (assets with sizes, digests and download addresses, rate-limit headers on every answer, 403/429
// when the hourly limit is in effect) and asset downloads (a 302 from the web host to the asset
// host, which serves the bytes).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

class FakeGitHub {
 public:
  static constexpr const char* WEB = "github.com";
  static constexpr const char* API = "api.github.com";
  static constexpr const char* OBJECTS = "objects.githubusercontent.com";

  struct Asset {
    std::string name;
    std::string content;
    // The published digest: "sha256:" + the content's SHA-256 by default; absent publishes none.
    std::optional<std::string> digest;
  };
  // An asset whose digest is that of its content.
  static Asset asset(const std::string& name, const std::string& content);

  FakeGitHub(FakeCloud& cloud, std::string repo = "tessary/tessary");

  // Makes `tag` the latest release with these assets (no release at all until then).
  void publish(const std::string& tag, std::vector<Asset> assets);
  // false: the web host answers /releases/latest with 200 instead of its redirect, as when the
  // probe is blocked by a proxy.
  void set_web_redirects(bool on);
  // `status` 403 or 429: the API answers every request with GitHub's rate-limit refusal, with
  // "x-ratelimit-reset" when `reset` is given. 0 lifts the limit.
  void set_rate_limited(int status, std::optional<long> reset = std::nullopt);
  // The release's download address of asset `name` (as browser_download_url gives it).
  std::string download_url(const std::string& name) const;
  const std::string& repo() const { return repo_; }

 private:
  Json release_json() const;  // caller holds mutex_

  std::string repo_;
  mutable std::mutex mutex_;
  std::string tag_;  // empty: no release
  std::vector<Asset> assets_;
  bool web_redirects_ = true;
  int limited_status_ = 0;
  std::optional<long> reset_;
  int used_ = 0;
};

}  // namespace fakes
