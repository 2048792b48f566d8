// The fake cloud as a program of its own, for the browser tests: they start the real executable
// with TESSARY_CLOUD_URL (and GATEWAY_URL) pointing here.
//
//   fake_cloud_server [--release TAG] [--no-digest]
//
// Plays GitHub (with TAG as the latest release, carrying a macOS image and a Windows installer,
// both with digests unless --no-digest), the suite gateway (secret FakeSuiteGateway::SECRET) and
// the report server. Prints
//   URL <base address, the value for TESSARY_CLOUD_URL>
//   GATEWAY_URL <the value for GATEWAY_URL>
// then serves until its standard input closes, and prints every request it saw to stderr.
#include <iostream>
#include <string>

#include "fakes/fake_cloud.h"
#include "fakes/fake_github.h"
#include "fakes/fake_reports.h"

int main(int argc, char** argv) {
  std::string tag;
  bool digests = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--release" && i + 1 < argc) {
      tag = argv[++i];
    } else if (a == "--no-digest") {
      digests = false;
    } else {
      std::cerr << "usage: fake_cloud_server [--release TAG] [--no-digest]" << std::endl;
      return 2;
    }
  }
  fakes::FakeCloud cloud;
  fakes::FakeGitHub github{cloud};
  fakes::FakeSuiteGateway gateway{cloud};
  fakes::FakeReportServer reports{cloud};
  if (!tag.empty()) {
    std::string v = tag.substr(tag.find_first_not_of("vV"));
    auto dmg = fakes::FakeGitHub::asset("Tessary-" + v + "-macos.dmg", "disk image of " + v);
    auto exe = fakes::FakeGitHub::asset("Tessary-" + v + "-setup.exe", "installer of " + v);
    if (!digests) dmg.digest = exe.digest = std::nullopt;
    github.publish(tag, {dmg, exe});
  }
  std::cout << "URL " << cloud.url() << "\nGATEWAY_URL " << fakes::FakeSuiteGateway::url(cloud) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& r : cloud.requests()) std::cerr << r.method << " " << r.host << r.path << "\n";
  return 0;
}
