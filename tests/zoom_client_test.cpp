#include "zoom_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/dates.h"
#include "base/text.h"
#include "errors.h"
#include "user_store.h"
#include "zoom_fixture.h"

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::ZoomProject;

namespace {

Json file(const std::string& type, const std::string& view, double size, const std::string& status = "completed") {
  return Json{{"file_type", type}, {"recording_type", view}, {"file_size", size}, {"status", status},
              {"download_url", "https://zoom.us/rec/download/" + type + view}};
}

class ZoomClientTest : public ZoomProject {
 protected:
  // A client acting for a connected person.
  zoom_client::ZoomClient connected_client() {
    auto g = zoom.issue_grant();
    user_store::save_grant("ada@example.com", Json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token}},
                           Json::object());
    return zoom_client::ZoomClient::resolve("ada@example.com");
  }
};

TEST_F(ZoomClientTest, RecordingsAreReadPageByPageWithTheSameParameters) {
  for (int i = 0; i < 305; ++i) {
    std::string start = "2026-03-01T09:00:00Z";
    start[9] = static_cast<char>('1' + i % 5);
    std::string uuid = "u";
    uuid += std::to_string(i);
    zoom.add_recording(Json{{"uuid", uuid}, {"start_time", start}, {"duration", 30}});
  }
  zoom.add_recording(Json{{"uuid", "late"}, {"start_time", "2026-03-09T09:00:00Z"}});
  auto client = connected_client();
  Json all = client.get_recordings("2026-03-01", "2026-03-05");
  ASSERT_EQ(all.size(), 305u);
  EXPECT_EQ(all[0]["uuid"], "u0");
  EXPECT_EQ(all[300]["uuid"], "u300");
  EXPECT_EQ(all[304]["uuid"], "u304");
  std::vector<fakes::RecordedRequest> lists;
  for (const auto& r : cloud.requests()) {
    if (r.path == "/v2/users/me/recordings") lists.push_back(r);
  }
  ASSERT_EQ(lists.size(), 2u);
  using Query = std::map<std::string, std::string>;
  Query first(lists[0].query.begin(), lists[0].query.end());
  Query second(lists[1].query.begin(), lists[1].query.end());
  EXPECT_EQ(first, (Query{{"from", "2026-03-01"}, {"to", "2026-03-05"}, {"page_size", "300"}}));
  EXPECT_FALSE(second["next_page_token"].empty());
  second.erase("next_page_token");
  EXPECT_EQ(second, first);
  for (const auto& r : lists) EXPECT_EQ(r.header("Authorization").rfind("Bearer zat-", 0), 0u);
}

TEST(RecordingWindows, ALongRangeIsCutIntoWindowsWithinAMonth) {
  using Windows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string from, to;
    Windows want;
  } cases[] = {
      {"2026-03-01", "2026-03-05", {{"2026-03-01", "2026-03-05"}}},
      {"2026-03-05", "2026-03-05", {{"2026-03-05", "2026-03-05"}}},
      // thirty days at most, and never as far as the same day of the next month (February)
      {"2026-01-01", "2026-03-15", {{"2026-01-01", "2026-01-30"}, {"2026-01-31", "2026-02-27"},
                                    {"2026-02-28", "2026-03-15"}}},
      {"2026-01-31", "2026-02-28", {{"2026-01-31", "2026-02-27"}, {"2026-02-28", "2026-02-28"}}},
      {"2024-02-01", "2024-03-02", {{"2024-02-01", "2024-02-29"}, {"2024-03-01", "2024-03-02"}}},  // leap year
      {"2026-12-20", "2027-01-25", {{"2026-12-20", "2027-01-18"}, {"2027-01-19", "2027-01-25"}}},
      // not for us to judge: Zoom answers these
      {"2026-3-1", "2026-03-05", {{"2026-3-1", "2026-03-05"}}},
      {"2026-02-30", "2026-03-05", {{"2026-02-30", "2026-03-05"}}},
      {"2026-03-05", "2026-03-01", {{"2026-03-05", "2026-03-01"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(zoom_client::recording_windows(c.from, c.to), c.want) << c.from << ".." << c.to;
  // A catch-up of 258 days: consecutive windows, none longer than thirty days.
  Windows long_range = zoom_client::recording_windows("2026-03-31", "2026-12-14");
  ASSERT_EQ(long_range.size(), 9u);
  EXPECT_EQ(long_range.front().first, "2026-03-31");
  EXPECT_EQ(long_range.back().second, "2026-12-14");
  for (size_t i = 0; i < long_range.size(); ++i) {
    long from = *base::dates::day_number(long_range[i].first), to = *base::dates::day_number(long_range[i].second);
    EXPECT_LE(to - from + 1, zoom_client::MAX_WINDOW_DAYS);
    EXPECT_LT(to, base::dates::add_months(from, 1));
    if (i > 0) {
      EXPECT_EQ(from, *base::dates::day_number(long_range[i - 1].second) + 1);
    }
  }
}

// Zoom answers one month per request; a run catching up after a long gap asks window by window
// and finds every recording, and a window that fails fails the whole listing.
TEST_F(ZoomClientTest, ALongRangeIsListedWindowByWindowAndOneFailedWindowFailsAll) {
  const char* days[] = {"2026-03-31", "2026-05-02", "2026-07-15", "2026-09-30", "2026-12-14"};
  for (const char* day : days) {
    zoom.add_recording(Json{{"uuid", day}, {"start_time", std::string(day) + "T09:00:00Z"}, {"duration", 30}});
  }
  auto client = connected_client();
  Json all = client.get_recordings("2026-03-31", "2026-12-14");
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["uuid"], days[i]);
  size_t lists = 0;
  for (const auto& r : cloud.requests()) {
    if (r.path != "/v2/users/me/recordings") continue;
    ++lists;
    std::map<std::string, std::string> q(r.query.begin(), r.query.end());
    EXPECT_LE(*base::dates::day_number(q["to"]) - *base::dates::day_number(q["from"]) + 1, zoom_client::MAX_WINDOW_DAYS);
  }
  EXPECT_EQ(lists, 9u);

  zoom.fail_next("api.zoom.us", "/v2/users/me/recordings", 500, "<html>Zoom is down</html>", "text/html", /*pass=*/3);
  EXPECT_THROW(client.get_recordings("2026-03-31", "2026-12-14"), user_store::ZoomError);
}

TEST_F(ZoomClientTest, AnErrorPageOrRefusalFailsTheListingClearly) {
  auto client = connected_client();
  zoom.fail_next("api.zoom.us", "/v2/users/me/recordings", 502,
                 "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>");
  try {
    client.get_recordings("2026-03-01", "2026-03-05");
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_STREQ(e.what(), "Zoom recordings request failed (HTTP 502): not a Zoom answer: 502 Bad Gateway Bad Gateway");
  }
  try {
    client.get_recordings("2026-3-1", "2026-03-05");
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_STREQ(e.what(), "Zoom recordings request failed (HTTP 400): Invalid parameter: from (code 300)");
  }
}

TEST_F(ZoomClientTest, ShortMeetingsAreDroppedWithALine) {
  set("MIN_MEETING_DURATION_MINUTES", "5");
  config::load();
  zoom_client::ZoomClient client([] { return "unused"; });
  Json meetings = Json::array({Json{{"topic", "Exactly"}, {"duration", 5}}, Json{{"topic", "Short"}, {"duration", 4}},
                               Json{{"duration", 1}}, Json{{"topic", "Long"}, {"duration", 61}}});
  testing::internal::CaptureStdout();
  Json kept = client.filter_valid_meetings(meetings);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["topic"], "Exactly");
  EXPECT_EQ(kept[1]["topic"], "Long");
  EXPECT_EQ(out,
            "  Skipping 'Short' — 4 min (under 5 min threshold)\n"
            "  Skipping 'Unknown' — 1 min (under 5 min threshold)\n");
  set("MIN_MEETING_DURATION_MINUTES", "0");
  config::load();
  EXPECT_EQ(client.filter_valid_meetings(meetings).size(), 4u);
}

TEST_F(ZoomClientTest, TheVideoIsTheBestListedViewElseTheLargest) {
  zoom_client::ZoomClient client([] { return "unused"; });
  struct Case {
    const char* name;
    Json files;
    Json video;  // the chosen file's download_url, or null
  } cases[] = {
      {"speaker before gallery",
       {file("MP4", "gallery_view", 900), file("MP4", "speaker_view", 100)},
       "https://zoom.us/rec/download/MP4speaker_view"},
      {"unlisted views: the largest, the earliest of equals",
       {file("MP4", "audio_only", 10), file("MP4", "host_video", 500), file("MP4", "odd_view", 500)},
       "https://zoom.us/rec/download/MP4host_video"},
      {"a file not completed is never chosen",
       {file("MP4", "shared_screen_with_speaker_view", 900, "processing"), file("MP4", "gallery_view", 1)},
       "https://zoom.us/rec/download/MP4gallery_view"},
      {"no completed files", {file("MP4", "speaker_view", 9, "processing"), file("TRANSCRIPT", "", 1, "failed")}, nullptr},
  };
  for (const auto& c : cases) {
    Json choice = client.get_files(Json{{"recording_files", c.files}});
    if (c.video.is_null()) EXPECT_TRUE(choice["video"].is_null()) << c.name;
    else EXPECT_EQ(choice["video"]["download_url"], c.video) << c.name;
  }
  Json all = client.get_files(Json{{"recording_files", {file("TRANSCRIPT", "audio_transcript", 1), file("CHAT", "chat_file", 2),
                                                        file("TRANSCRIPT", "later", 3), file("M4A", "audio_only", 4),
                                                        file("CC", "closed_caption", 5)}}});
  EXPECT_TRUE(all["video"].is_null());
  EXPECT_EQ(all["transcript"]["recording_type"], "later");
  EXPECT_EQ(all["chat"]["recording_type"], "chat_file");
  Json none = client.get_files(Json{{"topic", "no files"}});
  EXPECT_EQ(none, (Json{{"video", nullptr}, {"transcript", nullptr}, {"chat", nullptr}}));
}

TEST_F(ZoomClientTest, DownloadStreamsInMebibyteChunksWithProgress) {
  auto client = connected_client();
  std::string content(2 * 1048576 + 524288, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::string url = zoom.add_file(content);
  std::vector<double> progress;
  testing::internal::CaptureStdout();
  auto dest = client.download_file(url, project / "video.mp4", [&](double p) { progress.push_back(p); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dest, project / "video.mp4");
  EXPECT_EQ(slurp(dest), content);
  EXPECT_EQ(progress, (std::vector<double>{40, 80, 100}));
  EXPECT_EQ(out, "\r    1.0 / 2.5 MB (40%)\r    2.0 / 2.5 MB (80%)\r    2.5 / 2.5 MB (100%)\n");
  EXPECT_EQ(zoom_client::_progress_text(13107200, 262144000), "    12.5 / 250.0 MB (5%)");
  auto req = cloud.requests().back();
  EXPECT_TRUE(req.query.empty()) << "token in the address";
  EXPECT_EQ(req.header("Authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(ZoomClientTest, DownloadWithoutLengthPrintsOnlyALineEnd) {
  auto client = connected_client();
  std::string url = zoom.add_file(std::string(1500000, 'v'), false, /*chunked=*/true);
  int calls = 0;
  testing::internal::CaptureStdout();
  client.download_file(url, project / "v.mp4", [&](double) { ++calls; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fs::file_size(project / "v.mp4"), 1500000u);
}

TEST_F(ZoomClientTest, TheTokenGoesToZoomButNotToARedirectedStorageHost) {
  auto client = connected_client();
  std::string url = zoom.add_file("recording bytes", /*redirect=*/true);
  testing::internal::CaptureStdout();
  client.download_file(url, project / "r.mp4");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(project / "r.mp4"), "recording bytes");  // storage refuses a request with a token
  auto reqs = cloud.requests();
  ASSERT_GE(reqs.size(), 2u);
  const auto& first = reqs[reqs.size() - 2];
  const auto& second = reqs.back();
  EXPECT_EQ(first.host, "zoom.us");
  EXPECT_NE(first.header("Authorization"), "");
  EXPECT_EQ(second.host, "ssrweb.zoom.us");
  EXPECT_EQ(second.header("Authorization"), "");
}

TEST_F(ZoomClientTest, ARefusedDownloadFailsBeforeWritingAnything) {
  zoom_client::ZoomClient client([] { return "zat-not-issued"; });
  std::string url = zoom.add_file("secret bytes");
  try {
    client.download_file(url, project / "never.mp4");
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(), "Zoom download failed (HTTP 401): Invalid access token. (code 124)");
  }
  EXPECT_FALSE(fs::exists(project / "never.mp4"));
}

TEST_F(ZoomClientTest, ServerToServerTokensAreCachedUntilAMinuteBeforeTheyEnd) {
  set("ZOOM_APP_MODE", "s2s");
  set("ZOOM_ACCOUNT_ID", zoom.account_id);
  set("ZOOM_CLIENT_ID", zoom.s2s_client_id);
  set("ZOOM_CLIENT_SECRET", zoom.s2s_client_secret);
  config::load();
  double t0 = 1773135000;
  base::clock::set_now(t0);
  auto client = zoom_client::ZoomClient::resolve(std::nullopt);  // the user key is not needed
  auto h1 = client._headers();
  base::clock::set_now(t0 + zoom.expires_in - 61);
  EXPECT_EQ(client._headers(), h1);
  EXPECT_EQ(zoom.s2s_tokens_issued(), 1);
  auto req = cloud.requests().back();
  EXPECT_EQ((std::map<std::string, std::string>(req.query.begin(), req.query.end())),
            (std::map<std::string, std::string>{{"grant_type", "account_credentials"}, {"account_id", zoom.account_id}}));
  EXPECT_EQ(req.header("Authorization"),
            "Basic " + base::base64_encode(zoom.s2s_client_id + ":" + zoom.s2s_client_secret));
  base::clock::set_now(t0 + zoom.expires_in - 60);
  EXPECT_NE(client._headers(), h1);
  EXPECT_EQ(zoom.s2s_tokens_issued(), 2);
  // Each client has its own cache.
  zoom_client::ZoomClient other;
  other._headers();
  EXPECT_EQ(zoom.s2s_tokens_issued(), 3);

  set("ZOOM_CLIENT_SECRET", "wrong");
  config::load();
  try {
    zoom_client::ZoomClient()._headers();
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(),
                 "Zoom server-to-server token request failed (HTTP 401): Invalid client_id or client_secret "
                 "(invalid_client)");
  }
}

TEST_F(ZoomClientTest, UserModeNeedsAUserKeyAndPassesNotConnectedOn) {
  EXPECT_THROW(zoom_client::ZoomClient::resolve(std::nullopt), config::ConfigError);
  EXPECT_THROW(zoom_client::ZoomClient::resolve(" "), config::ConfigError);
  auto client = zoom_client::ZoomClient::resolve("stranger@example.com");
  EXPECT_THROW(client.get_recordings("2026-03-01", "2026-03-02"), NotConnected);
  EXPECT_EQ(cloud.count("api.zoom.us"), 0u);
}

}  // namespace
