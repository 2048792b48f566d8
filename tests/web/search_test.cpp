#include "web/search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/http.h"
#include "base/text.h"
#include "fakes/fake_anthropic.h"
#include "transcript_index.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/meeting_fixture.h"
#include "web/frame/session_cookie.h"
#include "web/transcripts.h"

namespace {

std::string vtt(const std::vector<std::tuple<std::string, std::string, std::string>>& cues) {
  std::string out = "WEBVTT\n";
  int n = 1;
  for (const auto& [start, speaker, text] : cues) {
    out += "\n";
    out += std::to_string(n++) + "\n" + start + ".000 --> " + start + ".900\n" + speaker + ": " + text + "\n";
  }
  return out;
}

class SearchRoutes : public meeting_fixture::MeetingCloud {
 protected:
  fakes::FakeAnthropic claude{cloud};
  std::unique_ptr<web::App> app;
  std::string budget, planning, bare, notes, secret;

  void SetUp() override {
    MeetingCloud::SetUp();
    set("ANTHROPIC_API_KEY", fakes::FakeAnthropic::KEY);
    config::load();
    budget = add_meeting("2026-03-12 0900 Budget review");
    drive.add_file("budget.vtt", {budget},
                   vtt({{"00:00:05", "Ann", "The budget will slip, the budget review says so."},
                        {"00:01:00", "Bob", "Then we cut costs."},
                        {"00:02:00", "Ann", "Budget review again"}}));
    planning = add_meeting("2026-03-10 0900 Planning");
    drive.add_file("planning.vtt", {planning}, vtt({{"00:00:10", "Cy", "A budget review next\tweek, \"budget\" first \\ ok."}}));
    bare = add_meeting("2026-03-11 0900 No transcript");
    notes = add_meeting("Notes from March");
    drive.add_file("notes.vtt", {notes}, vtt({{"00:00:01", "Di", "budget"}}));
    secret = add_meeting("2026-03-09 0900 Secret plans");
    drive.add_file("secret.vtt", {secret}, vtt({{"00:00:01", "Boss", "budget budget review"}}));
    app = web::create_app();
  }
  web::User ann{"ann@x.com", "Ann", "", std::nullopt};

  Json keyword(const Json& body) {
    web::SearchRequest r;
    EXPECT_EQ(web::parse_search_request(body, r), std::nullopt);
    return web::keyword_search(*app, ann, r);
  }
  Json ai(const Json& body) {
    web::SearchRequest r;
    EXPECT_EQ(web::parse_search_request(body, r), std::nullopt);
    return web::ai_search(*app, ann, r, web::api_key_for(*app, ann));
  }
  static std::vector<std::string> column(const Json& results, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
    return out;
  }
};

TEST_F(SearchRoutes, KeywordSearchSelectsScoresOrdersAndNamesMeetingsWithoutTranscripts) {
  Json all = keyword({{"query", "  budget \"budget review\" slip "}});
  ASSERT_EQ(all["ok"], true) << all.dump();
  // Score 3 first; then the two score-2 lines, the earlier-dated meeting's first; then score 1.
  EXPECT_EQ(column(all["results"], "score"), (std::vector<std::string>{"3", "2", "2", "1"}));
  EXPECT_EQ(column(all["results"], "title"),
            (std::vector<std::string>{"Budget review", "Planning", "Budget review", "Notes from March"}));
  EXPECT_EQ(all["results"][2]["timestamp"], "00:02:00");
  EXPECT_EQ(all["results"][1]["text"], "A budget review next\tweek, \"budget\" first \\ ok.");  // escaped in the answer
  EXPECT_EQ(all["results"][0],
            (Json{{"folder_id", budget}, {"title", "Budget review"}, {"date", "2026-03-12"}, {"timestamp", "00:00:05"},
                  {"speaker", "Ann"}, {"text", "The budget will slip, the budget review says so."}, {"score", 3}}));
  EXPECT_EQ(all["searched"], 3);  // the secret meeting is not Ann's to search
  EXPECT_EQ(all["no_transcript"], Json::array({"No transcript"}));
  EXPECT_EQ(all["highlight"], Json::array({"budget review", "budget", "slip"}));

  Json from = keyword({{"query", "budget"}, {"date_from", "2026-03-11"}});
  EXPECT_EQ(column(from["results"], "folder_id"), (std::vector<std::string>{budget, budget}));
  EXPECT_EQ(from["no_transcript"], Json::array({"No transcript"}));
  Json picked = keyword({{"query", "budget"}, {"folder_ids", {notes, secret}}});
  EXPECT_EQ(column(picked["results"], "folder_id"), (std::vector<std::string>{notes}));

  struct Refused {
    Json body;
    std::string error;
  } refused[] = {
      {{{"query", "   "}}, web::EMPTY_QUERY},
      {Json::object(), web::EMPTY_QUERY},
      {{{"query", "budget"}, {"folder_ids", Json::array()}}, web::NOTHING_SELECTED},
      {{{"query", "budget"}, {"folder_ids", {secret}}}, web::NOTHING_SELECTED},
      {{{"query", "budget"}, {"date_to", "2026-01-01"}}, web::NOTHING_SELECTED},
  };
  for (const auto& r : refused) EXPECT_EQ(keyword(r.body), (Json{{"ok", false}, {"error", r.error}})) << r.body.dump();

  // Quotes and single letters: no terms, no error, no results.
  Json nothing = keyword({{"query", "\"\" a I \""}});
  EXPECT_EQ(nothing["ok"], true);
  EXPECT_EQ(nothing["results"], Json::array());
  EXPECT_EQ(nothing["highlight"], Json::array());
  web::SearchRequest bad;
  EXPECT_EQ(web::parse_search_request({{"folder_ids", "abc"}}, bad), "folder_ids must be a list of meeting folder ids");
}

TEST_F(SearchRoutes, KeywordPagesJoinToExactlyTheWholeAnswerInOrder) {
  Json whole = keyword({{"query", "budget review"}, {"page_size", web::MAX_PAGE_SIZE}});
  ASSERT_EQ(whole["results"].size(), 4u) << whole.dump();
  EXPECT_EQ(whole["total"], 4);
  EXPECT_EQ(whole["next_cursor"], nullptr);
  for (int size : {1, 3}) {
    Json joined = Json::array();
    Json body = {{"query", "budget review"}, {"page_size", size}};
    for (int page = 0; page < 10; ++page) {
      Json answer = keyword(body);
      EXPECT_EQ(answer["total"], 4);
      EXPECT_EQ(answer["searched"], whole["searched"]);
      for (const Json& r : answer["results"]) joined.push_back(r);
      if (answer["next_cursor"].is_null()) break;
      body["cursor"] = answer["next_cursor"];
    }
    EXPECT_EQ(joined, whole["results"]) << size;
  }
  // The first page by default; a cursor past the end is an empty last page.
  EXPECT_EQ(keyword({{"query", "budget review"}})["results"], whole["results"]);
  Json past = keyword({{"query", "budget review"}, {"cursor", "99"}});
  EXPECT_EQ(past["results"], Json::array());
  EXPECT_EQ(past["next_cursor"], nullptr);

  struct Bad {
    Json body;
    const char* error;
  } bad[] = {{{{"cursor", "abc"}}, "cursor must be the next_cursor of an earlier answer"},
             {{{"cursor", 5}}, "cursor must be the next_cursor of an earlier answer"},
             {{{"page_size", 0}}, "page_size must be a whole number from 1 to 100000"},
             {{{"page_size", "10"}}, "page_size must be a whole number from 1 to 100000"}};
  for (const auto& b : bad) {
    web::SearchRequest r;
    EXPECT_EQ(web::parse_search_request(b.body, r), std::optional<std::string>(b.error)) << b.body.dump();
  }
}

TEST_F(SearchRoutes, AiSearchSendsTheSelectionAndSortsGroundedResultsByConfidence) {
  claude.set_responder([&](const Json& request) {
    std::string block = request["messages"][0]["content"][0]["text"];
    // Meetings in list order: Planning (03-10), No transcript is left out, Budget review (03-12), Notes.
    EXPECT_NE(block.find("=== MEETING 0 \u2014 Planning (2026-03-10) ===\n[00:00:10] Cy: A budget review next"), std::string::npos);
    EXPECT_NE(block.find("=== MEETING 2 \u2014 Notes from March (no date) ==="), std::string::npos);
    return Json{{"matches",
                 {{{"meeting", 1}, {"timestamp", "00:01:01"}, {"speaker", "Bob"}, {"quote", "we cut costs"},
                   {"why", "Cutting costs is the budget."}, {"confidence", "medium"}},
                  {{"meeting", 0}, {"timestamp", "00:00:10"}, {"speaker", "Cy"}, {"quote", "A budget review"},
                   {"why", "Names it."}, {"confidence", "low"}},
                  {{"meeting", 1}, {"timestamp", "00:00:05"}, {"speaker", "Ann"}, {"quote", "will slip"},
                   {"why", "The budget slips."}, {"confidence", "high"}},
                  {{"meeting", 7}, {"timestamp", "00:00:05"}, {"speaker", "X"}, {"quote", "x"}, {"why", "x"},
                   {"confidence", "high"}}}}}
        .dump();
  });
  Json res = ai({{"query", "money trouble"}});
  ASSERT_EQ(res["ok"], true) << res.dump();
  EXPECT_EQ(column(res["results"], "confidence"), (std::vector<std::string>{"high", "medium", "low"}));
  EXPECT_EQ(res["results"][1], (Json{{"folder_id", budget}, {"title", "Budget review"}, {"date", "2026-03-12"},
                                     {"timestamp", "00:01:00"}, {"speaker", "Bob"}, {"text", "we cut costs"},
                                     {"why", "Cutting costs is the budget."}, {"confidence", "medium"}}));
  EXPECT_EQ(res["searched"], 3);
  EXPECT_EQ(res["no_transcript"], Json::array({"No transcript"}));
  EXPECT_EQ(res["truncated"], Json::array());
  EXPECT_EQ(res["warnings"], Json::array());

  EXPECT_EQ(ai({{"query", "x"}, {"folder_ids", {bare}}}), (Json{{"ok", false}, {"error", web::NO_TRANSCRIPTS}}));
  web::SearchRequest r;
  r.query = "x";
  std::string refused = web::ai_search(*app, ann, r, "sk-ant-wrong")["error"];
  EXPECT_EQ(refused.rfind("AI search failed: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("invalid x-api-key"), std::string::npos) << refused;
  EXPECT_EQ(web::ai_search(*app, ann, r, ""), (Json{{"ok", false}, {"error", web::NO_API_KEY}}));
}

// Given a download that keeps failing, then one whose cached file is pruned: at most one download
// thread per meeting is alive, and a "ready" record without its file starts a new download.
TEST_F(SearchRoutes, MediaDownloadsAreJoinedOnePerMeetingAndAPrunedRecordingIsFetchedAgain) {
  std::string broken = drive.add_file("b.mp4", {budget}, "BROKEN", "video/mp4");
  drive.fail_next(1000, 404, "notFound", "/drive/v3/files/" + broken);
  drive.add_file("p.mp4", {planning}, "PLANNING-VIDEO", "video/mp4");
  web::MediaFetcher fetcher;
  auto settle = [&](const std::string& folder) {
    Json s;
    for (int i = 0; i < 400; ++i) {
      s = fetcher.status(folder);
      EXPECT_LE(fetcher.threads_for_testing(), 1u);
      if (s["state"] != "downloading") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return s;
  };
  for (int round = 0; round < 20; ++round) ASSERT_EQ(settle(budget)["state"], "error") << round;
  EXPECT_EQ(fetcher.threads_for_testing(), 0u);  // every finished download was joined

  auto cached = transcript_index::media_dir() / (planning + ".mp4");
  EXPECT_EQ(settle(planning)["state"], "ready");
  std::filesystem::remove(cached);  // the cache is pruned while the record still says "ready"
  EXPECT_EQ(fetcher.status(planning)["state"], "downloading");
  EXPECT_EQ(settle(planning)["state"], "ready");
  EXPECT_EQ(testing_support::slurp(cached), "PLANNING-VIDEO");
}

// ----- Through the real executable -----

class PlayerServer : public SearchRoutes {
 protected:
  std::unique_ptr<testing_support::TessaryProcess> server;
  std::string cookie;

  void start() {
    set("SESSION_SECRET_KEY", "player-secret");
    server = std::make_unique<testing_support::TessaryProcess>(project.path(), testing_support::free_port());
    ASSERT_TRUE(server->wait_ready()) << server->output();
    std::string session = R"({"user":{"email":"ann@x.com","name":"Ann","picture":""},"signed_in_at":)" +
                          std::to_string(static_cast<long long>(base::clock::now())) + "}";
    cookie = std::string(web::SESSION_COOKIE) + "=" + web::sign_session(session, "player-secret", base::clock::now());
  }
  base::HttpResponse get(const std::string& path, base::Headers extra = {}, bool signed_in = true) {
    base::HttpRequest req;
    req.url = server->base_url() + path;
    req.headers = std::move(extra);
    if (signed_in) req.headers.emplace_back("Cookie", cookie);
    req.follow_redirects = false;
    return base::http_request(req);
  }
  Json status_until_settled(const std::string& folder) {
    Json s;
    for (int i = 0; i < 200; ++i) {
      s = Json::parse(get("/api/media/" + folder + "/status").body);
      if (s["state"] != "downloading") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }
};

TEST_F(PlayerServer, TranscriptsMediaAndSuiteRoutesKeepToTheAccessibleMeetings) {
  std::string recording(20 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < recording.size(); ++i) recording[i] = static_cast<char>(i * 7 % 251);
  testing_support::TempDir scratch;
  auto source = scratch.write("rec.mp4", recording);
  std::string rec = drive.add_file_from_disk("2026-03-12 0900 Budget review.mp4", {budget}, source, "video/mp4");
  // The second 8 MiB chunk of the first download fails for good.
  drive.fail_next(1, 404, "notFound", "/drive/v3/files/" + rec, "", 1);
  start();

  Json t = Json::parse(get("/api/transcript/" + budget).body);
  EXPECT_EQ(t["ok"], true);
  EXPECT_EQ(t["entries"].size(), 3u);
  EXPECT_EQ(Json::parse(get("/api/transcript/" + bare).body), (Json{{"ok", true}, {"entries", Json::array()}}));
  for (const std::string& off : {secret, std::string("made-up"), std::string("%2E%2E")}) {
    for (const std::string& path : {"/api/transcript/" + off, "/api/media/" + off + "/status", "/api/media/" + off,
                                    "/api/meetings/" + off + "/transcript"}) {
      auto res = get(path);
      EXPECT_EQ(res.status, 404) << path;
      EXPECT_NE(res.body.find("Meeting not found"), std::string::npos) << path;
    }
    auto watch = get("/meetings/" + off + "/watch");
    EXPECT_EQ(watch.status, 404);
    EXPECT_NE(watch.body.find("That meeting was not found or is not shared with you"), std::string::npos);
  }

  // Not cached yet: the media route says so, and the first download fails half-way.
  EXPECT_EQ(Json::parse(get("/api/media/" + budget).body)["error"], "Recording is still being prepared");
  Json failed = status_until_settled(budget);
  EXPECT_EQ(failed["state"], "error") << failed.dump();
  auto media = transcript_index::media_dir();
  EXPECT_FALSE(std::filesystem::exists(media / (budget + ".mp4.part")));
  EXPECT_FALSE(std::filesystem::exists(media / (budget + ".mp4")));
  // Polling again starts over, and this time the recording arrives.
  Json ready = status_until_settled(budget);
  EXPECT_EQ(ready, (Json{{"state", "ready"}, {"progress", 100}}));
  EXPECT_EQ(testing_support::slurp(media / (budget + ".mp4")), recording);
  auto tail = get("/api/media/" + budget, {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, recording.substr(recording.size() - 100));
  EXPECT_EQ(tail.header("Content-Range"),
            "bytes " + std::to_string(recording.size() - 100) + "-" + std::to_string(recording.size() - 1) + "/" +
                std::to_string(recording.size()));
  EXPECT_NE(tail.header("Content-Type").find("video/mp4"), std::string::npos);
  EXPECT_EQ(tail.header("X-Content-Type-Options"), "nosniff");  // Drive's bytes, never sniffed or scripted
  EXPECT_EQ(tail.header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(tail.header("Content-Disposition"), "inline; filename=\"" + budget + ".mp4\"");
  EXPECT_EQ(get("/api/media/" + budget, {{"Range", "bytes=" + std::to_string(recording.size()) + "-"}}).status, 416);

  // A folder without a recording stays "missing" without asking Drive again.
  EXPECT_EQ(status_until_settled(planning), (Json{{"state", "missing"}, {"error", web::NO_RECORDING}}));
  size_t calls = cloud.count("www.googleapis.com", "/drive");
  EXPECT_EQ(Json::parse(get("/api/media/" + planning + "/status").body)["state"], "missing");
  EXPECT_EQ(cloud.count("www.googleapis.com", "/drive"), calls);

  // The player page.
  auto page = get("/meetings/" + budget + "/watch?t=not-a-time&q=Budget%20%22cost%20cut%22");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-start-at=\"0\""), std::string::npos);
  EXPECT_NE(page.body.find("data-highlight=\"[&quot;cost cut&quot;,&quot;budget&quot;]\""), std::string::npos);
  EXPECT_NE(get("/meetings/" + budget + "/watch?t=00:01:30.5").body.find("data-start-at=\"90.5\""), std::string::npos);

  // The suite's view.
  Json list = Json::parse(get("/api/meetings").body);
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["meetings"].size(), 4u);
  const Json& last = list["meetings"][3];
  EXPECT_EQ(last["folderId"], notes);
  EXPECT_EQ(last["title"], "Notes from March");
  EXPECT_EQ(last["date"], "");
  EXPECT_TRUE(last["type"].is_string());
  Json suite = Json::parse(get("/api/meetings/" + budget + "/transcript").body);
  EXPECT_EQ(suite["ok"], true);
  EXPECT_EQ(suite["title"], "Budget review");
  EXPECT_EQ(suite["attendees"], Json::array({"Ann", "Bob"}));
  EXPECT_EQ(suite["text"].get<std::string>().rfind("[00:00:05] Ann: The budget will slip", 0), 0u);
  EXPECT_EQ(suite["watchUrl"], "/meet/meetings/" + budget + "/watch");
  EXPECT_EQ(suite["cues"].size(), 3u);
  server->stop();
}

// Given the person's meetings, newest first, then the search box suggests a telling word of each.
TEST(SearchExamples, FirstTellingWordOfTheNewestTitles) {
  auto titles = [](std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* t : list) out.push_back(Json{{"title", t}});
    return out;
  };
  EXPECT_EQ(web::example_searches(titles({"Sprint 14 Retrospective", "Offline Mode Launch Prep",
                                           "Backend Engineer Hiring Debrief", "Q3 Budget Planning"})),
            "sprint, offline, backend");
  EXPECT_EQ(web::example_searches(titles({"Weekly Team Sync", "Café Überblick", "Budget review", "budget"})),
            "café, budget");
  EXPECT_EQ(web::example_searches(titles({"Weekly sync", "1:1"})), "");
  EXPECT_EQ(web::example_searches(Json::array()), "");
}

// Given a player link's moment in either form (or nonsense), then the second the player starts at.
TEST(PlayerLinks, StartMomentReadsHmsAndPlainSeconds) {
  const std::pair<const char*, double> cases[] = {
      {"00:02:52", 172}, {"172", 172}, {" 172 ", 172}, {"172.5", 172.5}, {"0:01:30.5", 90.5}, {"", 0},
      {"-5", 0},         {"abc", 0},   {"1e9", 0},     {"1.2.3", 0},     {".", 0},            {"99999999", 0}};
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(web::start_moment(text), want) << text;
}

TEST_F(PlayerServer, SearchPageListsTheMeetingsAndTheMenuLinksIt) {
  start();
  auto page = get("/search");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/search\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + planning + "\" checked"), std::string::npos);
  EXPECT_EQ(page.body.find("value=\"" + secret + "\""), std::string::npos);
  EXPECT_NE(page.body.find("Search deeper with Claude"), std::string::npos);
  base::HttpRequest req;
  req.method = "POST";
  req.url = server->base_url() + "/api/search/keyword";
  req.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"Origin", server->base_url()}};
  req.body = R"({"query": "costs"})";
  auto res = base::http_request(req);
  Json j = Json::parse(res.body);
  EXPECT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["timestamp"], "00:01:00");
  EXPECT_EQ(get("/search", {}, false).status, 307);  // signed out
  server->stop();
}

}  // namespace
