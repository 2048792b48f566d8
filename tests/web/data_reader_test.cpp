/*
 * Tests web::DataReader against the simulated Drive and Sheets of the MeetingCloud fixture, along
 * with the free function that splits a meeting folder name into date, time and title. Each fixture
 * test gets a fresh RoleManager and DataReader and seeds folders, categories, workbooks and clips
 * through the fixture. It then reads through the reader and counts the recorded requests per host,
 * to show what was fetched and what came from the cache. Cache lifetime is driven by
 * base::clock::advance and reader->invalidate(). The later tests block Drive listings from a hook,
 * to check that concurrent callers share one listing and one client.
 */
#include "web/data_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "base/clock.h"
#include "errors.h"
#include "web/meeting_fixture.h"

using meeting_fixture::Grid;

namespace {

// The cases pin the parsing rule. A date is taken only as a dash-separated prefix followed by more
// text. A time is taken only as exactly four digits after the date that are themselves followed by
// a title. Anything else stays in the title unchanged, inner double spaces included.
TEST(FolderNames, SplitIntoDateTimeAndTitle) {
  struct Case {
    const char* name;
    web::NameParts parts;
  } cases[] = {
      {"2026-03-13 0930 Weekly sync", {"2026-03-13", "09:30", "Weekly sync"}},
      {"2026-03-13 Weekly sync", {"2026-03-13", "", "Weekly sync"}},
      {"Notes from March", {"", "", "Notes from March"}},
      {"2026-03-13 093 Sync", {"2026-03-13", "", "093 Sync"}},
      {"2026-03-13 0930", {"2026-03-13", "", "0930"}},
      {"2026-03-13 09x0 Sync", {"2026-03-13", "", "09x0 Sync"}},
      {"2026-03-13", {"", "", "2026-03-13"}},
      {"2026/03/13 0930 Sync", {"", "", "2026/03/13 0930 Sync"}},
      {"2026-03-13 0930 Sync  with  spaces", {"2026-03-13", "09:30", "Sync  with  spaces"}},
  };
  // The name is streamed into each failure message, so a broken case identifies itself.
  for (const auto& c : cases) EXPECT_EQ(web::split_folder_name(c.name), c.parts) << c.name;
}

// Each test gets its own RoleManager and DataReader on top of the simulated cloud, so no cached
// listing or client carries over between tests.
class Reader : public meeting_fixture::MeetingCloud {
 protected:
  std::unique_ptr<web::RoleManager> roles;
  std::unique_ptr<web::DataReader> reader;
  void SetUp() override {
    MeetingCloud::SetUp();
    roles = std::make_unique<web::RoleManager>();
    // The reader takes a callable for its access token; here it always returns the same string.
    reader = std::make_unique<web::DataReader>([] { return std::string("ya29.reader"); });
  }
  // Both helpers pass std::nullopt for the root folder and for the two keyword lists, so the
  // fixture's root is used, as the missing-root test shows. Tests that need an explicit root or
  // keywords call the reader directly.
  Json list(const std::string& email) {
    return reader->list_accessible_meetings(email, *roles, std::nullopt, std::nullopt, std::nullopt);
  }
  std::optional<Json> detail(const std::string& id, const std::string& email) {
    return reader->get_meeting_detail(id, email, *roles, std::nullopt, std::nullopt, std::nullopt);
  }
};

// Seeds one categorised meeting, one uncategorised meeting and one admin-only meeting, then checks
// the listed fields, what each user sees, and when Drive is asked again.
TEST_F(Reader, ListsVisibleMeetingsWithCategoryTypeAndSplitFromTheCache) {
  std::string board = add_category("Board");
  std::string weekly = add_meeting("2026-03-13 0930 Weekly sync");
  std::string review = add_meeting("2026-03-12 1000 Board review", board);
  add_meeting("2026-03-14 1100 Secret plans");
  // Clearing here makes the counts below cover only the reads, not the seeding.
  cloud.clear_requests();

  Json ann = list("ann@x.com");
  ASSERT_EQ(ann.size(), 2u);  // the secret meeting is for admins only; ordered by name
  // The board review comes first because its name sorts lower. Its category comes from the
  // category folder it was filed under, it is flagged is_exec, and as an unanalysed meeting it
  // carries an empty summary and the pending facts text.
  EXPECT_EQ(ann[0], (Json{{"folder_id", review}, {"folder_name", "2026-03-12 1000 Board review"},
                          {"category", "Board"}, {"date", "2026-03-12"}, {"time", "10:00"},
                          {"title", "Board review"}, {"meeting_type", "general"}, {"is_exec", true},
                          {"analysed", false}, {"summary", ""}, {"facts", "Analysis pending"}}));
  EXPECT_EQ(ann[1]["folder_id"], weekly);
  EXPECT_EQ(ann[1]["category"], "");
  EXPECT_EQ(ann[1]["is_exec"], false);
  // The second user also sees the admin-only meeting and so gets three rows; the repeated call is
  // answered from that user's cache.
  EXPECT_EQ(list("boss@x.com").size(), 3u);
  EXPECT_EQ(list("boss@x.com")[2]["meeting_type"], "secret");  // the roles file's keyword

  size_t drive_calls = cloud.count("www.googleapis.com");
  EXPECT_EQ(drive_calls, 4u);  // categories + folders, once per person
  list("ann@x.com");
  // A repeat within the TTL adds no request.
  EXPECT_EQ(cloud.count("www.googleapis.com"), drive_calls);
  // Moving the clock one second past CACHE_TTL_S expires the entry, so the next list costs the two
  // requests again; invalidate() has the same effect without waiting.
  base::clock::advance(web::CACHE_TTL_S + 1);
  list("ann@x.com");
  EXPECT_EQ(cloud.count("www.googleapis.com"), drive_calls + 2);
  reader->invalidate();
  list("ann@x.com");
  EXPECT_EQ(cloud.count("www.googleapis.com"), drive_calls + 4);

  // The user's own meeting types and keywords, and the split tickbox over the keywords.
  reader->invalidate();
  // Overrides keyed by folder id decide is_exec for those meetings: the board review, flagged
  // before, now reads false, and the weekly sync reads true.
  config::set_split_override(review, false);
  config::set_split_override(weekly, true);
  // Both keywords match the weekly sync's title, and its type becomes the first one in lower case;
  // the review matches neither and falls back to general.
  Json own = reader->list_accessible_meetings("ann@x.com", *roles, root, std::vector<std::string>{"Weekly", "Sync"},
                                              std::vector<std::string>{});
  EXPECT_EQ(own[0]["meeting_type"], "general");
  EXPECT_EQ(own[0]["is_exec"], false);
  EXPECT_EQ(own[1]["meeting_type"], "weekly");
  EXPECT_EQ(own[1]["is_exec"], true);
}

// With the root removed, both list and detail throw MeetingFolderMissing carrying the missing id.
// Any other HTTP failure is rethrown as base::HttpError.
TEST_F(Reader, MissingRootIsMeetingFolderMissingAndOtherFailuresPassThroughUncached) {
  drive.remove(root);
  try {
    list("ann@x.com");
    // Reached only if list returns normally, which would mean the missing root went unnoticed.
    FAIL() << "no error";
  } catch (const MeetingFolderMissing& e) {
    EXPECT_EQ(e.folder_id(), root);
    EXPECT_EQ(std::string(e.what()), "Meetings folder not found in Drive: '" + root + "'");
  }
  EXPECT_THROW(detail("anything", "ann@x.com"), MeetingFolderMissing);

  std::string other = drive.add_folder("Other root");
  add_meeting("2026-01-01 0900 Kickoff", other);
  // Only the next Drive request fails, with a 403 and that reason, so the first listing of the
  // other root throws and the retry succeeds.
  drive.fail_next(1, 403, "insufficientPermissions");
  EXPECT_THROW(reader->list_accessible_meetings("ann@x.com", *roles, other, std::nullopt, std::nullopt),
               base::HttpError);
  // Nothing was cached for the failed call.
  EXPECT_EQ(reader->list_accessible_meetings("ann@x.com", *roles, other, std::nullopt, std::nullopt).size(), 1u);
}

// Reads a workbook's three tabs (segments, actions, decisions) into the detail JSON, and checks
// the request counts for a first read and a repeat read.
TEST_F(Reader, DetailReadsTheWorkbookAndRefusesFoldersOutsideTheRoot) {
  std::string weekly = add_meeting("2026-03-13 0930 Weekly sync");
  // Rows are given per tab in that order. The second segment row stops after its end time, so the
  // padding of short rows is exercised.
  std::string sheet = add_workbook(weekly,
                                   {{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees"},
                                    {"1", "Intro", "0:00:00", "0:05:00", "Hello", "Bob"},
                                    {"2", "Budget", "0:05:00", "0:12:34"}},
                                   {{"#", "Action", "Assigned To", "Due Date"}, {"1", "Send report", "Ann", "Friday"}},
                                   {{"#", "Decision"}, {"1", "Cut costs"}});
  std::string bare = add_meeting("2026-03-14 0930 Not analysed");
  std::string secret = add_meeting("2026-03-15 0930 Secret plans");
  std::string elsewhere = drive.add_folder("2026-03-16 0930 Someone else's");
  cloud.clear_requests();

  auto d = detail(weekly, "ann@x.com");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["spreadsheet_id"], sheet);
  // The URL is built from the spreadsheet id alone.
  EXPECT_EQ((*d)["spreadsheet_url"], "https://docs.google.com/spreadsheets/d/" + sheet);
  EXPECT_EQ((*d)["actions"], Json::parse(R"([{"#":"1","Action":"Send report","Assigned To":"Ann","Due Date":"Friday"}])"));
  EXPECT_EQ((*d)["decisions"][0]["Decision"], "Cut costs");
  ASSERT_EQ((*d)["segments"].size(), 2u);
  EXPECT_EQ((*d)["segments"][1]["Summary"], "");  // short rows padded
  // segment_index is the row's zero-based position in the segment tab. The link fields stay null
  // in the detail; get_segment_links returns them separately.
  EXPECT_EQ((*d)["segments"][1]["segment_index"], 1);
  EXPECT_TRUE((*d)["segments"][1]["video_url"].is_null());
  EXPECT_TRUE((*d)["segments"][1]["transcript_url"].is_null());
  // One root listing (two requests), one spreadsheet search, three tab reads.
  EXPECT_EQ(cloud.count("www.googleapis.com"), 3u);
  EXPECT_EQ(cloud.count("sheets.googleapis.com"), 3u);
  // A repeat detail adds no request, so the total stays at six and the whole detail is shown to be
  // cached.
  detail(weekly, "ann@x.com");
  EXPECT_EQ(cloud.count("www.googleapis.com") + cloud.count("sheets.googleapis.com"), 6u);

  // A meeting folder without a workbook still yields a detail, with null spreadsheet fields and
  // empty arrays.
  auto b = detail(bare, "ann@x.com");
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)["spreadsheet_id"].is_null());
  EXPECT_TRUE((*b)["spreadsheet_url"].is_null());
  EXPECT_TRUE((*b)["actions"].empty() && (*b)["decisions"].empty() && (*b)["segments"].empty());

  // Detail applies the same visibility as the list: admin-only meetings give the first user
  // nothing, and unknown ids give nobody anything.
  EXPECT_FALSE(detail(secret, "ann@x.com"));
  EXPECT_TRUE(detail(secret, "boss@x.com"));
  EXPECT_FALSE(detail(elsewhere, "boss@x.com"));  // Drive could open it, but it is not under the root
  EXPECT_FALSE(detail("made-up-id", "boss@x.com"));
}

// Once a user's list is cached, a snapshot of one of its meetings takes the category from that
// list and goes straight to the workbook search.
TEST_F(Reader, AFolderOfTheCachedListIsNotLookedForInTheRootAgainAndSnapshotsAreShared) {
  std::string weekly = add_meeting("2026-03-13 0930 Weekly sync", add_category("Team"));
  add_workbook(weekly, {{"#", "Title"}, {"1", "Intro"}});
  auto listed = reader->meetings_snapshot("ann@x.com", *roles, std::nullopt, std::nullopt, std::nullopt);
  // The second call is answered from the cache and compares equal to the first.
  EXPECT_EQ(reader->meetings_snapshot("ann@x.com", *roles, std::nullopt, std::nullopt, std::nullopt), listed);
  cloud.clear_requests();
  auto d = reader->meeting_snapshot(weekly, "ann@x.com", *roles, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["category"], "Team");
  EXPECT_EQ((*d)["segments"][0]["Title"], "Intro");
  EXPECT_EQ(cloud.count("www.googleapis.com"), 1u);  // the workbook search alone: no listing of the root
  EXPECT_EQ(cloud.count("sheets.googleapis.com"), 3u);
  EXPECT_EQ(reader->meeting_snapshot(weekly, "ann@x.com", *roles, std::nullopt, std::nullopt, std::nullopt), d);
}

// In a split meeting the first user keeps only the second and third rows, whose Key Attendees name
// them once with a surname and once in lower case, renumbered from zero. The second user gets all
// three rows.
TEST_F(Reader, SplitMeetingShowsEachPersonTheirOwnSegmentsRenumbered) {
  std::string board = add_meeting("2026-03-13 0930 Board meeting");
  add_workbook(board, {{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees"},
                       {"1", "Budget", "0:00:00", "0:05:00", "", "Bob"},
                       {"2", "Hiring", "0:05:00", "0:09:00", "", "Ann Lee, Bob"},
                       {"3", "Offsite", "0:09:00", "0:12:00", "", "ann"}});
  auto ann = detail(board, "ann@x.com");
  ASSERT_TRUE(ann);
  ASSERT_EQ((*ann)["segments"].size(), 2u);
  EXPECT_EQ((*ann)["segments"][0]["Title"], "Hiring");
  EXPECT_EQ((*ann)["segments"][0]["segment_index"], 0);
  EXPECT_EQ((*ann)["segments"][1]["Title"], "Offsite");
  EXPECT_EQ((*ann)["segments"][1]["segment_index"], 1);
  EXPECT_EQ((*detail(board, "boss@x.com"))["segments"].size(), 3u);
}

// Links come from clips matched to rows in the order of the rows that have a Final Name. The
// reader only reads the Segments folder and never creates it.
TEST_F(Reader, SegmentLinksFindClipsAndNeverCreateTheSegmentsFolder) {
  std::string name = "2026-03-13 0930 Board meeting";
  std::string board = add_meeting(name);
  add_workbook(board, {{"#", "Title", "Start Time", "End Time", "Final Name"},
                       {"1", "a", "0:00:00", "0:05:00", "Budget"},
                       {"2", "b", "0:05:00", "0:09:00", ""},
                       {"3", "c", "0:09:00", "0:12:00", "Hiring"}});
  std::string weekly = add_meeting("2026-03-14 0930 Weekly sync");
  add_workbook(weekly, {{"#", "Title", "Start Time", "End Time"}, {"1", "a", "0:00:00", "0:05:00"}});

  // Not a split meeting: no Drive call at all.
  auto plain = detail(weekly, "boss@x.com");
  cloud.clear_requests();
  // The weekly sync is not a split meeting, so its links are an empty array and no request is
  // made.
  EXPECT_EQ(reader->get_segment_links(*plain), Json::array());
  EXPECT_EQ(cloud.requests().size(), 0u);

  // No Segments folder yet: all null, and none made.
  auto d = detail(board, "boss@x.com");
  Json links = reader->get_segment_links(*d);
  ASSERT_EQ(links.size(), 3u);
  for (const auto& l : links) EXPECT_TRUE(l["video_url"].is_null() && l["transcript_url"].is_null());
  // The board folder still holds only its workbook and no POST reached Drive, so nothing was
  // created.
  EXPECT_EQ(drive.children(board).size(), 1u);  // only the workbook
  EXPECT_EQ(cloud.count("www.googleapis.com", "", "POST"), 0u);

  // Clips cut: found under the current name and cached per meeting. The unnamed row is not cut,
  // so Hiring is filed as the second clip.
  std::string clip1 = add_clip(board, name, 1, "Budget", true, true);
  add_clip(board, name, 2, "Hiring", false, true);
  // Clears the reader's caches before the detail is read again, so the newly added clips are
  // looked up.
  reader->invalidate();
  d = detail(board, "boss@x.com");
  links = reader->get_segment_links(*d);
  std::string video;
  // The expected link uses the id of the .mp4 file inside the first clip.
  for (const auto& f : drive.children(clip1)) {
    if (f.name.ends_with(".mp4")) video = f.id;
  }
  EXPECT_EQ(links[0], (Json{{"segment_index", 0},
                            {"video_url", "https://drive.google.com/file/d/" + video + "/view"},
                            {"transcript_url", links[0]["transcript_url"]}}));
  EXPECT_TRUE(links[0]["transcript_url"].is_string());
  EXPECT_TRUE(links[1]["video_url"].is_null());  // no Final Name
  // Row three is the second row with a Final Name, so it maps to clip two, which has a transcript
  // but no video.
  EXPECT_TRUE(links[2]["video_url"].is_null());
  EXPECT_TRUE(links[2]["transcript_url"].is_string());
  cloud.clear_requests();
  // The repeat costs no request, because links are cached per meeting.
  EXPECT_EQ(reader->get_segment_links(*d), links);
  EXPECT_EQ(cloud.requests().size(), 0u);
}

// The newest meetings are exactly the first of the whole list as the page shows it, whatever
// Drive's page sizes, the person's access, undated folders (shown last) or names Drive sorts
// differently ("apple" and "Banana" on the same day), and a short list found whole on the way
// is the cached list.
TEST_F(Reader, NewestMeetingsAreTheEndOfTheListAndListOnlyWhatTheyNeed) {
  std::string board = add_category("Board");
  // Sixty days are spread over months of 28 days (d/28 picks the month, d%28 the day), each with a
  // lowercase apple meeting and a capitalised Banana meeting, and every third apple is filed under
  // Board. An admin-only meeting falls on every seventh day: nine of them, for d = 0, 7, …, 56.
  // With the two undated folders, the first user sees 60+60+2 = 122 meetings and the second sees
  // 131.
  for (int d = 0; d < 60; ++d) {
    char date[16];
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + d / 28, 1 + d % 28);
    add_meeting(std::string(date) + " 0930 apple " + std::to_string(d), d % 3 == 0 ? board : "");
    add_meeting(std::string(date) + " 0930 Banana " + std::to_string(d));
    if (d % 7 == 0) add_meeting(std::string(date) + " 1200 Secret " + std::to_string(d));
  }
  add_meeting("Notes");
  add_meeting("_archive");
  // As the meetings page shows them: dated meetings newest first, then the others.
  auto newest_first = [](const Json& list) {
    Json out = Json::array();
    for (bool dated : {true, false}) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (web::is_dated_name((*it)["folder_name"].get<std::string>()) == dated) out.push_back(*it);
      }
    }
    return out;
  };
  auto newest = [&](const std::string& email, size_t count) {
    reader->invalidate();
    // Each call starts from an empty cache, so a cached whole list cannot answer it.
    return reader->newest_meetings(email, *roles, std::nullopt, std::nullopt, std::nullopt, count);
  };
  // Runs the same checks with one page per listing (cap 1000) and with many pages (cap 7).
  for (size_t cap : {size_t{1000}, size_t{7}}) {
    drive.page_cap = cap;
    for (const std::string email : {"ann@x.com", "boss@x.com"}) {
      reader->invalidate();
      const Json full = list(email);
      ASSERT_EQ(full.size(), email == "ann@x.com" ? 122u : 131u);
      // d = 59 is the latest day: month 1+59/28 = 3, day 1+59%28 = 4.
      EXPECT_EQ(newest_first(full)[0]["folder_name"], "2026-03-04 0930 apple 59");
      for (size_t count : {size_t{1}, size_t{10}, size_t{50}, size_t{200}}) {
        SCOPED_TRACE(email + ", pages of " + std::to_string(cap) + ", newest " + std::to_string(count));
        cloud.clear_requests();
        auto head = newest(email, count);
        // n caps count at the list size, so a count of 200 compares all 122 or 131 rows.
        size_t n = std::min(count, full.size());
        Json first = newest_first(*head.meetings);
        // The result may hold more than count meetings, but its first n in page order must match
        // the full list's.
        ASSERT_GE(first.size(), n);
        const Json want = newest_first(full);
        EXPECT_EQ(Json(first.begin(), first.begin() + static_cast<long>(n)),
                  Json(want.begin(), want.begin() + static_cast<long>(n)));
        // complete must be true exactly when the partial listing happened to gather the whole
        // list.
        EXPECT_EQ(head.complete, *head.meetings == full);
        if (count == 10) {
          EXPECT_FALSE(head.complete);  // not every meeting was listed for ten of them
          // With everything on one page, ten meetings cost only two file-listing requests.
          if (cap == 1000) EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/files"), 2u);
        }
        if (count == 200) {
          EXPECT_TRUE(head.complete);
          EXPECT_EQ(reader->kept_meetings(email) != nullptr, true);  // the whole list, cached
        } else {
          EXPECT_EQ(reader->kept_meetings(email), nullptr);  // a part is never taken for the list
        }
      }
    }
  }
}

// All meetings listed in the background: a request meanwhile waits for that listing rather than
// starting another (and the other way round), and a change made while a listing runs keeps its
// answer out of the cache.
TEST_F(Reader, OneListingServesEveryoneAskingMeanwhileAndAChangeKeepsItUncached) {
  add_meeting("2026-03-13 0930 Weekly sync");
  // Runs twice. In the first run a request joins a running background listing. In the second, the
  // background call joins a request's listing and an invalidate() lands mid-listing, which must
  // leave the answer uncached.
  for (bool background_first : {true, false}) {
    SCOPED_TRACE(background_first ? "background listing, then a request" : "a request, a change, then background");
    reader->invalidate();
    std::promise<void> reached, release;
    auto released = release.get_future().share();
    std::atomic<bool> held{false};
    // The hook runs inside Drive listings. exchange lets only the first matching query block: it
    // signals reached, then waits until release is set.
    drive.before_list = [&](const std::string& q) {
      // Holds the first listing of meeting folders (not the category lookup).
      if (q.find("in parents") == std::string::npos || held.exchange(true)) return;
      reached.set_value();
      released.wait();
    };
    cloud.clear_requests();
    auto background = [&] {
      reader->list_meetings_in_background("ann@x.com", *roles, std::nullopt, std::nullopt, std::nullopt);
    };
    std::thread asking;
    if (background_first) {
      background();
      // Waits until the background listing is blocked in Drive before the asking thread starts.
      reached.get_future().wait();
      asking = std::thread([&] { EXPECT_EQ(list("ann@x.com").size(), 1u); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets it find the listing under way
    } else {
      asking = std::thread([&] { EXPECT_EQ(list("ann@x.com").size(), 1u); });
      reached.get_future().wait();
      background();            // finds the request's listing: starts none
      reader->invalidate();    // a change while it runs
    }
    // Releasing lets the one blocked listing finish and answer both callers.
    release.set_value();
    asking.join();
    drive.before_list = nullptr;
    EXPECT_EQ(cloud.count("www.googleapis.com", "/drive/v3/files"), 2u);  // one listing for both
    // Only the run without a change during the listing keeps the list in the cache.
    EXPECT_EQ(reader->kept_meetings("ann@x.com") != nullptr, background_first);
  }
}

// Eight threads race on first use. Each records the drive() client it gets, then lists five times
// with an invalidate() after each. All 8 × 5 = 40 lists must see the one meeting, and every thread
// must get the same client object.
TEST_F(Reader, ConcurrentFirstUseMakesOneClientPairAndAConsistentCache) {
  add_meeting("2026-03-13 0930 Weekly sync");
  std::vector<std::thread> threads;
  std::vector<gdrive::GoogleDriveClient*> clients(8);
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Taking the address before any listing would catch a client that was created twice under
      // the race.
      clients[i] = &reader->drive();
      for (int n = 0; n < 5; ++n) {
        if (list("ann@x.com").size() == 1) ++ok;
        reader->invalidate();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  for (auto* c : clients) EXPECT_EQ(c, clients[0]);
}

}  // namespace
