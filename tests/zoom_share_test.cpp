/*
 * Tests the Zoom share client in zoom_share.h against a fake Zoom served by a fake cloud, which
 * TESSARY_CLOUD_URL makes the client's target. The fixture records each request, so tests can
 * check the exact sequence of calls: page, share-info, passcode check and play-info. The fixture's
 * error_of turns a thrown ShareError into its message, so tests can compare the user-facing
 * wording. Pure helpers such as parse_link, _download_decision, _start_time and the page scrapers
 * are tested directly from tables of cases.
 */
#include "zoom_share.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "errors.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_zoom.h"
#include "support.h"

using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

class ZoomShare : public ::testing::Test {
 protected:
  // Declared before zoom and env because members are built in order: zoom takes this cloud, and
  // env reads its url().
  fakes::FakeCloud cloud;
  fakes::FakeZoom zoom{cloud};
  // Points the share client at the fake cloud for this test; the previous value comes back when
  // the fixture is destroyed.
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};

  // The paths at zoom.us that the fake saw, with their continueMode parameter when present.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      std::string p = r.method + " " + r.path;
      for (const auto& [k, v] : r.query) {
        if (k == "continueMode") p += " continueMode=" + v;
      }
      out.push_back(p);
    }
    return out;
  }
  // Only ShareError is caught; any other exception escapes and fails the test, and a call that
  // doesn't throw yields a sentinel no expected message equals.
  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ShareError& e) {
      return e.what();
    }
    return "(no ShareError)";
  }
};

// The accepted links are https or http to zoom.us or one label below it, with /rec/share/,
// /rec/play/ or /recording/share/ and a non-empty id; surrounding spaces are trimmed, and an http
// link's base comes back as https.
TEST(ShareLinkPattern, ZoomRecordingLinksOnly) {
  struct Case {
    const char* url;
    const char* base;  // nullptr: refused
    const char* kind;
  } cases[] = {
      {"  https://zoom.us/rec/share/AbC_1.2-x?startTime=1700000000000  ", "https://zoom.us/", "share"},
      {"https://us02web.zoom.us/rec/play/xyz", "https://us02web.zoom.us/", "play"},
      {"http://acme-corp.zoom.us/recording/share/id9", "https://acme-corp.zoom.us/", "share"},  // upgraded
      {"https://a.b.zoom.us/rec/share/x", nullptr, nullptr},     // two labels below
      {"https://zoom.us.evil.com/rec/share/x", nullptr, nullptr},
      {"https://evilzoom.us/rec/share/x", nullptr, nullptr},
      {"https://zoom.us/rec/view/x", nullptr, nullptr},
      {"https://zoom.us/rec/share/", nullptr, nullptr},
      {"ftp://zoom.us/rec/share/x", nullptr, nullptr},
      {"see https://zoom.us/rec/share/x", nullptr, nullptr},  // must match from the start
  };
  for (const auto& c : cases) {
    auto link = zoom_share::parse_link(c.url);
    if (!c.base) {
      EXPECT_FALSE(link) << c.url;
      continue;
    }
    ASSERT_TRUE(link) << c.url;
    EXPECT_EQ(link->base, c.base);
    EXPECT_EQ(link->kind, c.kind);
  }
}

// Given redirects and file addresses that leave Zoom: none is followed or fetched, and a plain-http
// link is read over https (so it reaches the stand-in, never the network).
TEST_F(ZoomShare, TheSessionStaysOnZoomsOwnHostsOverHttps) {
  // A second fake that answers "reached", so any request that followed a redirect to it would show
  // up in its log.
  fakes::FakeCloud local;  // a loopback http service a redirect might aim at
  local.on("GET", "svc", "/", [](web::Request&, web::Response& res) { res.text("reached"); });
  fakes::FakeZoom::Share s;
  s.video = "V";
  auto links = zoom.add_share(s);
  for (const std::string& to : {std::string("https://evil.example/steal"), local.url() + "/svc/",
                                std::string("file:///etc/hostname"), std::string("http://zoom.us/rec/play/x"),
                                std::string("https://zoom.us.evil.example/x"), std::string("https://x@evil.example/")}) {
    zoom.redirect_next("zoom.us", "/rec/play/", to);
    // rfind(prefix, 0) == 0 is a starts-with check: each redirect target off Zoom's https hosts,
    // including a userinfo trick and a plain-http Zoom link, must fail as refused.
    EXPECT_EQ(error_of([&] { zoom_share::inspect(links.play_url); }).rfind("Could not reach Zoom: Refused", 0), 0u) << to;
  }
  EXPECT_EQ(cloud.count("evil.example"), 0u);
  EXPECT_EQ(cloud.count("zoom.us.evil.example"), 0u);
  EXPECT_TRUE(local.requests().empty());
  zoom.redirect_next("zoom.us", "/rec/play/", links.play_url);  // a redirect within Zoom is followed
  EXPECT_NO_THROW(zoom_share::inspect(links.play_url));

  std::string http_link = "http://" + links.play_url.substr(std::string("https://").size());
  cloud.clear_requests();
  auto d = zoom_share::inspect(http_link);
  EXPECT_EQ(d.base, "https://zoom.us/");
  // The play page and its info call both reach this fake, so the http link was fetched through the
  // https base.
  EXPECT_EQ(cloud.requests().size(), 2u);  // both at the stand-in: the link was read as https

  // A file address outside Zoom is refused before anything is fetched.
  TempDir dir;
  EXPECT_THROW(zoom_share::download(d, "https://evil.example/v.mp4", dir / "v.mp4"), ShareError);
  EXPECT_EQ(cloud.count("evil.example"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "v.mp4"));
  EXPECT_TRUE(zoom_share::is_zoom_url("https://ssrweb.zoom.us/replay/a.mp4"));
  // An explicit port makes the address non-Zoom even on zoom.us.
  EXPECT_FALSE(zoom_share::is_zoom_url("https://zoom.us:8443/x"));
}

TEST_F(ZoomShare, ALinkOnAnotherDomainIsRefusedBeforeAnyRequest) {
  std::string msg = error_of([] { zoom_share::inspect("https://zoom.example.com/rec/share/abc"); });
  // The refusal message names both accepted link shapes.
  EXPECT_NE(msg.find(".../rec/share/..."), std::string::npos) << msg;
  EXPECT_NE(msg.find(".../rec/play/..."), std::string::npos) << msg;
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ZoomShare, APlayLinkWithoutPasscodeTakesTwoRequests) {
  fakes::FakeZoom::Share s;
  s.topic = "  Board review ";
  s.video = "MP4DATA";
  s.transcript = "WEBVTT\n";
  s.result = Json{{"duration", 150}, {"recording", {{"meetingStartTime", 1741599000000LL}}}, {"canDownload", true}};
  auto links = zoom.add_share(s);
  // An empty pwd parameter doesn't start the passcode flow: the expected log has no share-info or
  // validate call.
  auto d = zoom_share::inspect(links.play_url + "?pwd=");
  auto p = paths();
  ASSERT_EQ(p.size(), 2u) << testing::PrintToString(p);
  EXPECT_EQ(p[0], "GET /rec/play/" + links.play_url.substr(links.play_url.rfind('/') + 1));
  EXPECT_EQ(p[1].rfind("GET /nws/recording/1.0/play/info/", 0), 0u) << p[1];
  EXPECT_EQ(p[1].find("continueMode"), std::string::npos);
  EXPECT_EQ(d.topic, "Board review");
  EXPECT_EQ(d.duration, 150);
  // meetingStartTime is given in milliseconds and comes back in seconds: 1741599000000 / 1000.
  EXPECT_EQ(d.start, 1741599000.0);
  EXPECT_EQ(d.download_allowed, true);
  ASSERT_TRUE(d.video_url && d.transcript_url);
  EXPECT_EQ(d.transcript_url->rfind("https://zoom.us/rec/share-file/", 0), 0u);  // made absolute
  // The fixed headers went with every request.
  for (const auto& r : cloud.requests()) {
    EXPECT_EQ(r.header("User-Agent"), zoom_share::USER_AGENT);
    EXPECT_EQ(r.header("Referer"), "https://zoom.us/");
  }
}

TEST_F(ZoomShare, AShareWithAMeetingPasscodeIsOpenedThroughShareInfo) {
  fakes::FakeZoom::Share s;
  s.passcode = "Pa$$ 1";
  s.video = "V";
  auto links = zoom.add_share(s);
  EXPECT_EQ(error_of([&] { zoom_share::inspect(links.share_url); }), "This recording needs its passcode.");
  cloud.clear_requests();

  // The passcode is passed verbatim, spaces and symbols included.
  auto d = zoom_share::inspect(links.share_url, "Pa$$ 1");
  auto p = paths();
  // Six calls: share page, share-info, passcode POST, share-info again, then the play page and
  // play-info, both with continueMode=true.
  ASSERT_EQ(p.size(), 6u) << testing::PrintToString(p);
  EXPECT_EQ(p[0].rfind("GET /rec/share/", 0), 0u);
  EXPECT_EQ(p[1].rfind("GET /nws/recording/1.0/play/share-info/", 0), 0u);
  EXPECT_EQ(p[2], "POST /nws/recording/1.0/validate-meeting-passwd");
  EXPECT_EQ(p[3].rfind("GET /nws/recording/1.0/play/share-info/", 0), 0u);
  EXPECT_EQ(p[4].rfind("GET /rec/play/", 0), 0u);
  EXPECT_NE(p[4].find("continueMode=true"), std::string::npos);
  EXPECT_EQ(p[5].rfind("GET /nws/recording/1.0/play/info/", 0), 0u);
  EXPECT_NE(p[5].find("continueMode=true"), std::string::npos);
  EXPECT_EQ(d.topic, "Quarterly review");
  // The result has no download keys, so the setting stays unknown rather than false.
  EXPECT_EQ(d.download_allowed, std::nullopt);
  EXPECT_EQ(d.transcript_url, std::nullopt);

  // The file downloads only within the session that answered the passcode, 4 MiB at a time.
  TempDir dir;
  std::string big(9 * 1024 * 1024, 'x');
  fakes::FakeZoom::Share large;
  large.passcode = "1";
  large.passcode_kind = "file";
  large.video = big;
  auto l2 = zoom.add_share(large);
  auto d2 = zoom_share::inspect(l2.play_url, "1");
  std::vector<int> seen;
  zoom_share::download(d2, *d2.video_url, dir / "v.mp4", [&](int pct) { seen.push_back(pct); });
  EXPECT_EQ(slurp(dir / "v.mp4"), big);
  // 9 MiB read 4 MiB at a time reports 4/9 → 44, 8/9 → 88 (truncated), then 100 at the end.
  EXPECT_EQ(seen, (std::vector<int>{44, 88, 100}));
  // d's session never answered the second share's passcode, so the fetch fails; the raw HttpError
  // reaches the caller, not a ShareError.
  EXPECT_THROW(zoom_share::download(d, *d2.video_url, dir / "other.mp4"), base::HttpError);
}

TEST_F(ZoomShare, AWrongPasscodeEndsWithZoomsMessageOrOurs) {
  struct Case {
    const char* kind;
    bool share_link;
    const char* zoom_message;
    const char* want;
  } cases[] = {
      {"meeting", true, "Wrong passcode", "Wrong passcode"},
      {"file", true, "", "Zoom did not accept that passcode."},
      {"meeting", false, "Passcode wrong, try again", "Passcode wrong, try again"},
      {"file", false, "", "Zoom did not accept that passcode."},
  };
  // Covers both passcode kinds from both link types: Zoom's own message is shown when it gives
  // one, and the fallback when it's empty.
  for (const auto& c : cases) {
    fakes::FakeZoom::Share s;
    s.passcode = "right";
    s.passcode_kind = c.kind;
    s.wrong_passcode_message = c.zoom_message;
    auto links = zoom.add_share(s);
    std::string url = c.share_link ? links.share_url : links.play_url;
    EXPECT_EQ(error_of([&] { zoom_share::inspect(url, "wrong"); }), c.want) << c.kind << " " << url;
    // A wrong attempt doesn't lock the share; the right passcode still opens it.
    EXPECT_NO_THROW(zoom_share::inspect(url, "right")) << c.kind << " " << url;
  }
}

TEST_F(ZoomShare, FailuresBecomeShareErrorsWithTheirWords) {
  // A 404 keeps the status and the URL in its text.
  EXPECT_EQ(error_of([] { zoom_share::inspect("https://zoom.us/rec/share/unknown"); }),
            "Could not reach Zoom: HTTP 404 from https://zoom.us/rec/share/unknown");
  // fail_next replaces only the next matching response, so later calls in this test see the fake's
  // normal pages.
  zoom.fail_next("zoom.us", "/rec/share/", 200, "<html>nothing here</html>");
  EXPECT_EQ(error_of([] { zoom_share::inspect("https://zoom.us/rec/share/x"); }), "Zoom did not recognise that link.");
  // This page names a meeting id the fake doesn't know, so the error quotes Zoom's words and then
  // adds the expiry hint.
  zoom.fail_next("zoom.us", "/rec/share/", 200, "<script>meetingId: 'gone'</script>");
  EXPECT_EQ(error_of([] { zoom_share::inspect("https://zoom.us/rec/share/x"); }),
            "Zoom says: Your session has expired, refresh the page. — the share may have expired or been removed.");
  auto links = zoom.add_share({});
  zoom.fail_next("zoom.us", "/rec/play/", 200, "<html>Sign in to Zoom</html>");
  EXPECT_EQ(error_of([&] { zoom_share::inspect(links.play_url); }),
            "Zoom did not show this recording — it may need you to sign in to Zoom.");
  // A play-info answer that isn't JSON is reported as a failure to reach Zoom.
  zoom.fail_next("zoom.us", "/nws/recording/1.0/play/info/", 200, "not json", "text/html");
  EXPECT_EQ(error_of([&] { zoom_share::inspect(links.play_url); }).rfind("Could not reach Zoom: ", 0), 0u);
}

TEST_F(ZoomShare, ADisabledDownloadIsRefusedBeforeAnyFileIsFetched) {
  fakes::FakeZoom::Share s;
  s.video = "V";
  // disableDownload given as the string "true" still counts as a refusal.
  s.result = Json{{"recording", {{"disableDownload", "true"}}}};
  auto d = zoom_share::inspect(zoom.add_share(s).play_url);
  EXPECT_EQ(error_of([&] { zoom_share::require_download(d); }), zoom_share::DOWNLOAD_REFUSED);
  // The refusal happens before any request for a file.
  EXPECT_EQ(zoom.share_file_requests(), 0);
  // An unknown setting isn't a refusal; only an explicit false blocks the download.
  d.download_allowed.reset();
  EXPECT_NO_THROW(zoom_share::require_download(d));
}

// Each row fixes one precedence rule. Refusal keys beat permission keys, so the first row gives
// false. In the eighth row, top-level allowDownload 0 outranks recording.canDownload true.
// clipDownload and an empty answer leave the setting unknown.
TEST(ShareDecisions, TheDownloadSettingOverTheThreeScopes) {
  struct Case {
    const char* result;
    std::optional<bool> want;
  } cases[] = {
      {R"({"disableDownload": "true", "canDownload": "true"})", false},
      {R"({"canDownload": "false"})", false},
      {R"({"meet": {"downloadDisabled": 1}})", false},  // a negative word in the key
      {R"({"clipDownload": false})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"recording": {"disableDownload": 0}, "isAllowDownload": false})", true},  // refusal keys first
      {R"({"allowDownload": "yes", "meet": {"isDownloadable": "True"}})", true},     // "yes" says nothing
      {R"({"recording": {"canDownload": true}, "allowDownload": 0})", false},        // scope order per key
      {R"({"downloadForbidden": "0"})", true},
      {R"({"showDownloadButton": 1, "preventDownload": 1})", true},  // first such key in the answer's order
      {R"({"recording": "odd", "meet": null, "downloadable": 1.0})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoom_share::_download_decision(Json::parse(c.result)), c.want) << c.result;
  }
}

TEST(ShareDecisions, StartTimeReadings) {
  // Windows' C runtime reads only "NAME<hours>[DSTNAME]" from TZ, with its own daylight rules: there
  // the zone is New York's without daylight time.
  bool windows = base::this_platform() == base::Platform::Windows;
  // The TZ change must be followed by tzset() so the C runtime rereads it; the fixed zone makes
  // the local-time row repeatable.
  auto tz = std::make_unique<ScopedEnv>("TZ", windows ? "EST5" : "America/New_York");
  tzset();
  struct Case {
    const char* result;
    std::optional<double> want;
  } cases[] = {
      {R"({"recording": {"meetingStartTime": 1741599000000}})", 1741599000},
      {R"({"recording": {"meetingStartTime": 1741599000}})", 1741599000},
      {R"({"meet": {"startTime": "2025-03-10T09:30:00Z"}})", 1741599000},
      {R"({"meet": {"startTime": "2025-03-10T10:30:00+01:00"}})", 1741599000},
      {R"({"startTime": "2025-03-10T05:30:00"})", windows ? 1741602600 : 1741599000},  // local (New York)
      {R"({"recording": {"startTime": "soon", "fileStartTime": 0}, "meet": {"recordingStart": "2025-03-10T09:30:00.5Z"}})",
       1741599000.5},
      {R"({"recording": {"startTime": "2025-13-10T09:30:00Z"}})", std::nullopt},
      {R"({"startTime": -5, "meetingStartTime": true})", std::nullopt},
      {R"({"meet": {"startTime": 1741599000}, "recording": {"recordingStart": 1741600000}})", 1741600000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoom_share::_start_time(Json::parse(c.result)), c.want) << c.result;
  }
  // Restores the old TZ before tzset(), so later tests in the same process see the usual zone.
  tz.reset();
  tzset();
}

TEST(SharePages, PageValuesAndThePasscodeForm) {
  // Only a quoted value after "key:" counts, with spaces or newlines allowed around the colon, so
  // the unquoted "fileId:1" is passed over for 'abc'.
  EXPECT_EQ(zoom_share::_page_value("x fileId:1, fileId :\n 'abc' ", "fileId"), "abc");
  // An "=" assignment is not read as a page value.
  EXPECT_EQ(zoom_share::_page_value("meetingId = 'abc'", "meetingId"), std::nullopt);
  std::string page =
      "<form id=\"search\"><input name=\"q\" value=\"1\"></form>\n"
      "<FORM class=\"a\" id=\"password_form\">\n<input type=\"hidden\" name=\"meetId\"\n value=\"m1\">"
      "<input name=\"useWhichPasswd\" value=\"file\"><input name=\"password\"></form><input name=\"x\" value=\"y\">";
  // Only the form with id password_form is read, with its tag case ignored. The inputs collected
  // are those carrying both a name and a value, so the empty password field and the input after
  // the form are left out.
  auto form = zoom_share::_passcode_form(page);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (std::vector<std::pair<std::string, std::string>>{{"meetId", "m1"}, {"useWhichPasswd", "file"}}));
  EXPECT_FALSE(zoom_share::_passcode_form("<form id=\"search\"></form>"));
}

}  // namespace
