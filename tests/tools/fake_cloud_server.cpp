// The fake cloud as a program of its own, for the browser tests and the Windows installer test:
// they start the real executable with TESSARY_CLOUD_URL (and GATEWAY_URL) pointing here.
//
//   fake_cloud_server [RELEASE OPTIONS]
//   RELEASE OPTIONS: [--release TAG] [--no-digest | --wrong-digest] [--windows-installer FILE]
//
// Plays GitHub (with TAG as the latest release, carrying a macOS image and a Windows installer,
// both with digests unless --no-digest; --wrong-digest publishes digests their files do not have;
// --windows-installer publishes FILE's bytes, under its name, as the Windows installer), the suite
// gateway (secret FakeSuiteGateway::SECRET) and the report server. Prints
//   URL <base address, the value for TESSARY_CLOUD_URL>
//   GATEWAY_URL <the value for GATEWAY_URL>
// then serves until its standard input closes, and prints every request it saw to stderr. A line
// "release RELEASE OPTIONS" on standard input publishes another release (answered "published").
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/fake_github.h"
#include "fakes/fake_reports.h"

namespace {

// Publishes the release the options name; false (with a message) on a wrong option.
bool publish(fakes::FakeGitHub& github, const std::vector<std::string>& args) {
  std::string tag, installer;
  bool digests = true, wrong = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--release" && i + 1 < args.size()) {
      tag = args[++i];
    } else if (a == "--windows-installer" && i + 1 < args.size()) {
      installer = args[++i];
    } else if (a == "--no-digest") {
      digests = false;
    } else if (a == "--wrong-digest") {
      wrong = true;
    } else {
      std::cerr << "usage: fake_cloud_server [--release TAG] [--no-digest | --wrong-digest] "
                   "[--windows-installer FILE]" << std::endl;
      return false;
    }
  }
  if (tag.empty()) return true;
  std::string v = tag.substr(tag.find_first_not_of("vV"));
  auto dmg = fakes::FakeGitHub::asset("Tessary-" + v + "-macos.dmg", "disk image of " + v);
  auto exe = fakes::FakeGitHub::asset("Tessary-" + v + "-setup.exe", "installer of " + v);
  if (!installer.empty()) {
    std::ifstream in(installer, std::ios::binary);
    if (!in) {
      std::cerr << "Cannot read " << installer << std::endl;
      return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    exe = fakes::FakeGitHub::asset(std::filesystem::path(installer).filename().string(), bytes.str());
  }
  for (auto* asset : {&dmg, &exe}) {
    if (!digests) asset->digest.reset();
    if (wrong) asset->digest.emplace("sha256:" + std::string(64, '0'));
  }
  github.publish(tag, {dmg, exe});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fakes::FakeCloud cloud;
  fakes::FakeGitHub github{cloud};
  fakes::FakeSuiteGateway gateway{cloud};
  fakes::FakeReportServer reports{cloud};
  if (!publish(github, std::vector<std::string>(argv + 1, argv + argc))) return 2;
  std::cout << "URL " << cloud.url() << "\nGATEWAY_URL " << fakes::FakeSuiteGateway::url(cloud) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty() || args[0] != "release") continue;
    args.erase(args.begin());
    if (publish(github, args)) std::cout << "published" << std::endl;
  }
  for (const auto& r : cloud.requests()) std::cerr << r.method << " " << r.host << r.path << "\n";
  return 0;
}
