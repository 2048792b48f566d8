#include "action_links.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"

namespace {

// The shared table of cases; the browser script's tests read the same file.
const Json& vectors() {
  static const Json v = [] {
    std::ifstream in((testing_support::source_dir() / "tests" / "action_links_vectors.json"));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return v;
}

std::vector<std::string> hosts_of(const Json& j) { return j.get<std::vector<std::string>>(); }

TEST(ActionLinks, ParsesEveryCaseOfTheSharedTable) {
  ASSERT_GT(vectors()["parse"].size(), 50u);
  for (const auto& c : vectors()["parse"]) {
    auto hosts = hosts_of(c.contains("hosts") ? c["hosts"] : vectors()["hosts"]);
    auto got = action_links::parse(c["href"].get<std::string>(), hosts);
    Json actual = got ? *got : Json(nullptr);
    EXPECT_EQ(actual, c["action"]) << "href: " << c["href"];
  }
}

TEST(ActionLinks, BuildsEveryCaseOfTheSharedTable) {
  for (const auto& c : vectors()["build"]) {
    EXPECT_EQ(action_links::build(c["base"].get<std::string>(), c["action"]), c["link"].get<std::string>())
        << c["action"];
  }
  for (const auto& c : vectors()["build_errors"]) {
    try {
      action_links::build("https://x.example", c["action"]);
      ADD_FAILURE() << "built " << c["action"];
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c["error"].get<std::string>());
    }
  }
}

TEST(ActionLinks, ABuiltLinkParsesBackToTheSameAction) {
  const Json& rt = vectors()["roundtrip"];
  for (const auto& a : rt["actions"]) {
    std::string link = action_links::build(rt["base"].get<std::string>(), a);
    auto back = action_links::parse(link, hosts_of(rt["hosts"]));
    ASSERT_TRUE(back.has_value()) << link;
    Json expect = a;
    if (expect["action"] == "slide" && expect["provider"] != "google") expect["provider"] = "lumaro";
    EXPECT_EQ(*back, expect) << link;
  }
}

}  // namespace
