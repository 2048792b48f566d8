/*
 * Serves three GitHub hosts on the fake cloud from one state guarded by mutex_: the web host's
 * latest-release redirect and download redirects, the API's latest-release JSON with rate-limit
 * headers, and the asset host's bytes. publish sets tag_ and assets_, which every route reads; an
 * empty tag_ means no release, so the API answers 404 and the web host redirects to the release
 * list. A download takes two hops: the web host answers 302 to the asset host, carrying the
 * asset's position in assets_, and the asset host serves the bytes for that position. Publishing a
 * new list between the two hops changes what that position serves.
 */
#include "fakes/fake_github.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"

namespace fakes {

// Fills digest with "sha256:" and the hex of the content's SHA-256. A caller that wants no
// published digest builds an Asset directly and leaves digest empty.
FakeGitHub::Asset FakeGitHub::asset(const std::string& name, const std::string& content) {
  return Asset{name, content, "sha256:" + base::hex_encode(base::sha256(content))};
}

// Each handler takes mutex_ itself. r prefixes every route with the repo, so repo "a/b" gives
// "/a/b/releases/latest" on the web host.
FakeGitHub::FakeGitHub(FakeCloud& cloud, std::string repo) : repo_(std::move(repo)) {
  const std::string r = "/" + repo_;
  cloud.on("GET", WEB, r + "/releases/latest", [this](web::Request&, web::Response& res) {
    std::lock_guard lock(mutex_);
    // With redirects off, the web host answers a plain 200 page whatever the tag is.
    if (!web_redirects_) return res.html("<!DOCTYPE html><title>Releases</title>");
    // Without a release GitHub sends the visitor to the (empty) list of releases.
    std::string to = "https://github.com/" + repo_ + (tag_.empty() ? "/releases" : "/releases/tag/" + tag_);
    res.redirect(to, 302);
  });
  // Every call counts toward used_, refused ones included, so the third call reports used 3 and
  // remaining 57. Remaining stops at 0 after the 60th call, but that alone refuses nothing; only
  // set_rate_limited does.
  cloud.on("GET", API, "/repos" + r + "/releases/latest", [this](web::Request&, web::Response& res) {
    std::lock_guard lock(mutex_);
    ++used_;
    res.set_header("x-ratelimit-limit", "60");
    res.set_header("x-ratelimit-resource", "core");
    // A nonzero status refuses before the release is looked at. It reports remaining 0 and used 60
    // whatever used_ holds, and adds the reset header only when a reset time was given.
    if (limited_status_) {
      res.set_header("x-ratelimit-remaining", "0");
      res.set_header("x-ratelimit-used", "60");
      if (reset_) res.set_header("x-ratelimit-reset", std::to_string(*reset_));
      return res.json(Json{{"message", "API rate limit exceeded for 127.0.0.1. (But here's the good news: "
                                       "Authenticated requests get a higher rate limit.)"},
                           {"documentation_url", "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"}},
                      limited_status_);
    }
    res.set_header("x-ratelimit-remaining", std::to_string(std::max(0, 60 - used_)));
    res.set_header("x-ratelimit-used", std::to_string(used_));
    if (tag_.empty()) {
      return res.json(Json{{"message", "Not Found"},
                           {"documentation_url", "https://docs.github.com/rest/releases/releases#get-the-latest-release"}},
                      404);
    }
    res.json(release_json());
  });
  cloud.on("GET", WEB, r + "/releases/download/{tag}/{name}", [this](web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex_);
    // The tag check sits inside the loop, so a request for any tag other than tag_ matches no
    // asset and falls through to the 404. The redirect carries the asset's index, which the
    // asset-host route resolves.
    for (size_t i = 0; i < assets_.size(); ++i) {
      if (req.param("tag") == tag_ && assets_[i].name == req.param("name")) {
        return res.redirect("https://" + std::string(OBJECTS) + "/github-production-release-asset/" +
                                std::to_string(i) + "?response-content-disposition=attachment",
                            302);
      }
    }
    res.text("Not Found", 404);
  });
  cloud.on("GET", OBJECTS, "/github-production-release-asset/{index}", [this](web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex_);
    // The index comes from the path. An index past the end of assets_ gets the object store's XML
    // NoSuchKey 404.
    size_t i = std::stoul(req.param("index"));
    if (i >= assets_.size()) return res.text("<Error><Code>NoSuchKey</Code></Error>", 404, "application/xml");
    res.text(assets_[i].content, 200, "application/octet-stream");
  });
}

// Replaces tag and assets together under the lock, so a request sees either the old release or the
// new one, never a mix.
void FakeGitHub::publish(const std::string& tag, std::vector<Asset> assets) {
  std::lock_guard lock(mutex_);
  tag_ = tag;
  assets_ = std::move(assets);
}

void FakeGitHub::set_web_redirects(bool on) {
  std::lock_guard lock(mutex_);
  web_redirects_ = on;
}

// Status 0 lifts the refusal. reset is stored alongside and is sent only while refusing.
void FakeGitHub::set_rate_limited(int status, std::optional<long> reset) {
  std::lock_guard lock(mutex_);
  limited_status_ = status;
  reset_ = reset;
}

// Built the same way as browser_download_url in release_json, with the asset name percent-encoded.
std::string FakeGitHub::download_url(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return "https://github.com/" + repo_ + "/releases/download/" + tag_ + "/" + base::percent_encode(name);
}

// The caller holds mutex_. Asset ids are 1000 plus the asset's position in assets_, and digest
// becomes JSON null when the asset has none.
Json FakeGitHub::release_json() const {
  Json assets = Json::array();
  for (size_t i = 0; i < assets_.size(); ++i) {
    const Asset& a = assets_[i];
    assets.push_back(Json{{"id", 1000 + i},
                          {"name", a.name},
                          {"content_type", "application/octet-stream"},
                          {"state", "uploaded"},
                          {"size", a.content.size()},
                          {"digest", a.digest ? Json(*a.digest) : Json()},
                          {"download_count", 0},
                          {"browser_download_url",
                           "https://github.com/" + repo_ + "/releases/download/" + tag_ + "/" + base::percent_encode(a.name)}});
  }
  return Json{{"html_url", "https://github.com/" + repo_ + "/releases/tag/" + tag_},
              {"id", 1},
              {"tag_name", tag_},
              {"name", tag_},
              {"draft", false},
              {"prerelease", false},
              {"created_at", "2026-12-01T09:00:00Z"},
              {"published_at", "2026-12-01T09:30:00Z"},
              {"body", "Release notes of " + tag_},
              {"assets", assets},
              {"tarball_url", "https://api.github.com/repos/" + repo_ + "/tarball/" + tag_},
              {"zipball_url", "https://api.github.com/repos/" + repo_ + "/zipball/" + tag_}};
}

}  // namespace fakes
