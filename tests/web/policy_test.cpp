#include "web/policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "config.h"
#include "support.h"
#include "web/app.h"

using namespace testing_support;
namespace policy = web::policy;

namespace {

TEST(PrivacyToHtml, RendersTheMarkdownItSupports) {
  struct Case {
    const char* what;
    std::string markdown;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"pipe table with alignment",
       "| What | Where |\n|:---|---:|\n| Video | Drive |\n",
       {"<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">What</th>",
        "<td style=\"text-align: right\">Drive</td>"},
       {"| What"}},
      {"fenced code keeps its language and escapes",
       "```bash\necho \"<x>\" && ls\n```\n",
       {"<pre><code class=\"language-bash\">echo &quot;&lt;x&gt;&quot; &amp;&amp; ls\n</code></pre>"},
       {"```"}},
      {"bulleted after numbered starts a new list",
       "1. one\n2. two\n- a\n- b\n",
       {"<ol>\n<li>one</li>\n<li>two</li>\n</ol>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>"},
       {}},
      {"numbered after bulleted starts a new list",
       "- a\n1. one\n",
       {"<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>one</li>\n</ol>"},
       {}},
      {"HTML, not XHTML, void elements",
       "a  \nb\n\n---\n\n![pic](p.png)\n",
       {"a<br>\nb", "<hr>", "<img src=\"p.png\" alt=\"pic\">"},
       {" />"}},
      {"raw HTML is omitted", "<script>alert(1)</script>\n\nHi <b onclick=x>there</b>\n", {"Hi "}, {"<script", "<b"}},
      {"no document wrapper", "Hello\n", {"<p>Hello</p>\n"}, {"<html", "<body"}},
      // Attribute lists
      {"heading, same line", "## Where {: #where .wide }\n", {"<h2 id=\"where\" class=\"wide\">Where</h2>"}, {"{:"}},
      {"heading, colon left out", "# Top {#top}\n", {"<h1 id=\"top\">Top</h1>"}, {"{#"}},
      {"paragraph, last line of its own", "Some text\n{: .lead }\n", {"<p class=\"lead\">Some text</p>"}, {"{:"}},
      {"paragraph of its own sets the block before it",
       "| a |\n|---|\n| 1 |\n\n{: .data }\n",
       {"<table class=\"data\">"},
       {"{:", "<p>"}},
      {"table's last row", "| a | b |\n|---|---|\n| 1 | 2 |\n{: #t }\n", {"<table id=\"t\">", "<td>2</td>\n</tr>\n</tbody>"}, {"{:"}},
      {"table cell", "| a |\n|---|\n| Cache {: .c } |\n", {"<td class=\"c\">Cache</td>"}, {"{:"}},
      {"tight list item", "- one {: .first }\n- two\n", {"<li class=\"first\">one</li>\n<li>two</li>"}, {"{:"}},
      {"code block, by a paragraph after it", "```\nx\n```\n\n{: .sample }\n", {"<pre class=\"sample\"><code>x\n"}, {"{:"}},
      {"link", "See [the form](/f){: .button } now\n", {"See <a class=\"button\" href=\"/f\">the form</a> now"}, {"{:"}},
      {"classes merge with the renderer's own",
       "```py\nx\n```\n\n{: .a }\n\n*e*{: .b }\n",
       {"<pre class=\"a\"><code class=\"language-py\">", "<em class=\"b\">e</em>"},
       {}},
      {"key=value entries are dropped", "# T {: #a onclick=\"alert(1)\" data-x=1 }\n", {"<h1 id=\"a\">T</h1>"}, {"onclick", "data-x"}},
      {"values cannot break out of the attribute", "# T {: .a\"onmouseover=x }\n", {"<h1 class=\"a&quot;onmouseover=x\">"}, {"\"onmouseover"}},
      {"ordinary braces stay text",
       "Use {name} or { } or {: } or {:x}\n",
       {"<p>Use {name} or { } or {: } or {:x}</p>"},
       {"class="}},
      {"a marker in the text cannot be forged", "Hi \x1En0\x1F there {: .x }\n", {"<p class=\"x\">Hi n0\x1F there</p>"}, {"\x1E"}},
  };
  for (const auto& c : cases) {
    std::string html = policy::to_html(c.markdown);
    for (const auto& s : c.present) EXPECT_NE(html.find(s), std::string::npos) << c.what << ": wanted " << s << "\n" << html;
    for (const auto& s : c.absent) EXPECT_EQ(html.find(s), std::string::npos) << c.what << ": unwanted " << s << "\n" << html;
  }
}

TEST(PrivacyToHtml, NoTextIsTheNotFoundNotice) {
  EXPECT_EQ(policy::to_html(""), "<p>Privacy policy not found.</p>");
  EXPECT_EQ(policy::to_html(" \n\t\n"), "<p>Privacy policy not found.</p>");
}

TEST(PrivacyUpdated, TakesTheFirstLastUpdatedLine) {
  struct Case {
    std::string markdown, want;
  } cases[] = {
      {"# P\n\n_Last updated: 14 December 2026_\n\nText\n", "Last updated: 14 December 2026"},
      {"  _LAST UPDATED 2026-01-02__  \n", "LAST UPDATED 2026-01-02"},
      {"_last updated_\n_Last updated: second_\n", "last updated"},
      {"Last updated: no underscore\n", ""},
      {"Text mentioning _last updated in the middle\n", ""},
      {"", ""},
      {"_Last updated:  1 May _\r\n", "Last updated:  1 May"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::updated(c.markdown), c.want) << c.markdown;
}

TEST(PrivacyStatement, FirstDirectoryHoldingTheFileWins) {
  TempDir a, b, c;
  b.write("PRIVACY.md", "from b");
  c.write("PRIVACY.md", "from c");
  c.write("OTHER.md", "other");
  std::filesystem::create_directory(a / "PRIVACY.md");  // a directory of that name is not the file
  EXPECT_EQ(policy::find_statement({"", a.path(), b.path(), c.path()}), b / "PRIVACY.md");
  EXPECT_EQ(policy::read_statement({a.path(), c.path()}), "from c");
  EXPECT_EQ(policy::read_statement({a.path(), b.path(), c.path()}, "OTHER.md"), "other");
  EXPECT_EQ(policy::find_statement({a.path()}), std::nullopt);
  EXPECT_EQ(policy::read_statement({}), "");
  EXPECT_EQ(policy::to_html(policy::read_statement({a.path()})), "<p>Privacy policy not found.</p>");
}

// The shipped statement renders its structure and keeps its promises in view.
TEST(PrivacyStatement, ShippedStatementRenders) {
  std::string text = policy::read_statement({testing_support::source_dir() / "resources"});
  ASSERT_FALSE(text.empty());
  EXPECT_NE(policy::updated(text).rfind("Last updated: ", 0), std::string::npos);
  std::string html = policy::to_html(text);
  for (const char* s : {"<h1>", "<table>", "<ol>", "<ul>", "id=\"reports\"", "class=\"summary\""})
    EXPECT_NE(html.find(s), std::string::npos) << s;
  EXPECT_EQ(html.find("{:"), std::string::npos);
}

// The page through the real executable: public, framed for a signed-out visitor, never cached.
TEST(PrivacyPage, ServedPubliclyByTheRealExecutable) {
  TempDir project;
  int port = free_port();
  TessaryProcess server(project.path(), port);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  auto res = base::http_get(server.base_url() + "/privacy");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_NE(res.body.find("<title>Privacy — Tessary</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<h1>Privacy statement</h1>"), std::string::npos);
  EXPECT_NE(res.body.find("<table>"), std::string::npos);
  EXPECT_NE(res.body.find("Back to sign-in"), std::string::npos);
  EXPECT_EQ(res.body.find("Sign out"), std::string::npos);
  EXPECT_EQ(server.stop(), 0);
}

// A signed-in visitor gets the signed-in frame around the same statement.
TEST(PrivacyPage, SignedInVisitorSeesTheirFrame) {
  TempDir project;
  ScopedEnv env("TESSARY_PROJECT_DIR", project.path().string());
  ScopedEnv secret("SESSION_SECRET_KEY", "s");
  config::load();
  auto app = testing_support::test_app();
  std::string cookie = testing_support::sign_in(*app);

  web::Request req;
  req.method = "GET";
  req.path = "/privacy";
  web::Response res = testing_support::handle(*app, std::move(req), cookie);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Ann"), std::string::npos);
  EXPECT_NE(res.body.find("Sign out"), std::string::npos);
  EXPECT_NE(res.body.find("Back to Tessary"), std::string::npos);
  EXPECT_NE(res.body.find("<h1>Privacy statement</h1>"), std::string::npos);
  config::load();
}

}  // namespace
