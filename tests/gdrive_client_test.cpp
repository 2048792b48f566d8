/*
 * Tests the Drive client in two layers: first its pure helpers for names, query escaping, keywords
 * and topic matching, then its request paths against a fake Drive reached through a fake cloud.
 * The fixture points the client at the fake through an environment variable and swaps backoff
 * sleeping for a recorder of the requested waits. It also creates a root folder. Tests then check
 * what the fake stored and which requests it received, filtered by host, method and path. Fault
 * injection on the fake (failures, short pages, partial chunk storage, refused tokens) drives the
 * retry, paging and resume paths.
 */
#include "gdrive_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "config.h"
#include "fakes/fake_drive.h"
#include "support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// ---- names, queries and keywords ----

TEST(DriveNames, SafeNameDeletesForbiddenCharactersTrimsAndCutsByCharacters) {
  // Each case pairs a raw name with the expected result: forbidden characters are deleted, not
  // replaced, and outer spaces are trimmed. The default cap of 80 counts characters, so 100 ASCII
  // letters keep 80.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Budget: Q3? yes/no", "Budget Q3 yesno"},
      {"  a\\b*c\"d<e>f|g  ", "abcdefg"},
      {"Bob's review", "Bob's review"},
      {std::string(100, 'x'), std::string(80, 'x')},
      // 81 two-byte letters: 80 of them survive, never half a letter.
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(gdrive::_safe_name(c.in), c.out) << c.in;
  // A second argument overrides the default length cap.
  EXPECT_EQ(gdrive::_safe_name("abcdef", 3), "abc");
}

// Backslashes must be doubled before quotes are escaped. Take the two characters backslash and
// quote: in this order they become three backslashes and a quote. The other way round, the
// backslash added for the quote would be doubled too, giving four.
TEST(DriveNames, EscapeQueryDoublesBackslashesFirstThenEscapesQuotes) {
  EXPECT_EQ(gdrive::_escape_query("Bob's"), "Bob\\'s");
  EXPECT_EQ(gdrive::_escape_query("a\\b"), "a\\\\b");
  EXPECT_EQ(gdrive::_escape_query("\\'"), "\\\\\\'");
  EXPECT_EQ(gdrive::_escape_query("plain"), "plain");
}

// Empty pieces between commas are dropped and each piece is trimmed. The limit applies to the
// joined bytes: 49 letters, a comma and 50 letters make exactly 100 and pass, while 50 + 1 + 50 =
// 101 throws. Sixty two-byte letters are 60 characters but 120 bytes, so they are refused as well,
// and the exact message is checked.
TEST(DriveNames, KeywordsAreTrimmedJoinedAndLimitedTo100Bytes) {
  EXPECT_EQ(gdrive::normalise_keywords(" ops , ,finance "), "ops,finance");
  EXPECT_EQ(gdrive::split_keywords(""), std::vector<std::string>{});
  EXPECT_EQ(gdrive::split_keywords("a,,b , c"), (std::vector<std::string>{"a", "b", "c"}));
  std::string exactly100 = std::string(49, 'a') + "," + std::string(50, 'b');
  EXPECT_EQ(gdrive::normalise_keywords(exactly100).size(), 100u);
  std::string bytes101 = std::string(50, 'a') + "," + std::string(50, 'b');
  EXPECT_THROW(gdrive::normalise_keywords(bytes101), std::invalid_argument);
  std::string sixty_two_byte_letters;
  for (int i = 0; i < 60; ++i) sixty_two_byte_letters += "\xC3\xA9";
  try {
    gdrive::normalise_keywords(sixty_two_byte_letters);
    FAIL() << "120 bytes accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Keywords are limited to 100 characters.");
  }
}

// Keywords match as substrings, not words, so "Workshops" hits "ops", and case is ignored,
// including in the last, non-ASCII case. "Weekly Ops Review" matches both c1 and c2, and c1 wins
// by coming first in the list.
TEST(DriveNames, CategoryForTopicMatchesSubstringsCaseInsensitivelyFirstCategoryWins) {
  std::vector<gdrive::Category> cats = {{"c1", "Ops", {"ops"}}, {"c2", "OPS", {"OPS", "weekly"}}, {"c3", "Fin", {"finance"}}};
  EXPECT_EQ(gdrive::category_for_topic("Weekly Ops Review", cats), "c1");
  EXPECT_EQ(gdrive::category_for_topic("Workshops", cats), "c1");
  EXPECT_EQ(gdrive::category_for_topic("FINANCE sync", cats), "c3");
  EXPECT_EQ(gdrive::category_for_topic("Standup", cats), std::nullopt);
  EXPECT_EQ(gdrive::category_for_topic("\xC3\x89QUIPE", {{"c4", "Team", {"\xC3\xA9quipe"}}}), "c4");
}

// ---- against the fake Drive ----

class DriveClient : public ::testing::Test {
 protected:
  // Members are built in declaration order, and that order matters. The cloud and its URL variable
  // exist before the fake Drive and the client. waits exists before make_client installs a sleep
  // hook that writes into it.
  fakes::FakeCloud cloud;
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};
  fakes::FakeDrive drive{cloud};
  // Seconds each backoff asked to sleep, recorded instead of slept so retry tests run at once and
  // can check the waits.
  std::vector<double> waits;
  // owned keeps the fixture's client alive, and client refers to it so tests can call it directly.
  std::unique_ptr<gdrive::GoogleDriveClient> owned = make_client();
  gdrive::GoogleDriveClient& client = *owned;
  std::string root = drive.add_folder("Zoom Recordings");
  TempDir tmp;

  // Builds a client with a fixed bearer token and the recording sleep hook. Tests call it again to
  // get a client without the first one's cached folder ids.
  std::unique_ptr<gdrive::GoogleDriveClient> make_client() {
    auto c = std::make_unique<gdrive::GoogleDriveClient>([] { return std::string("ya29.test-token"); });
    c->set_backoff_sleep([this](double s) { waits.push_back(s); });
    return c;
  }
  // Picks out recorded requests to the Drive API host by method and exact path; query parameters
  // are read separately through param.
  std::vector<fakes::RecordedRequest> drive_requests(const std::string& method, const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : cloud.requests()) {
      if (r.host == "www.googleapis.com" && r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Returns the first value of a query parameter, or "<absent>", so a missing parameter never
  // compares equal to an expected empty value.
  static std::string param(const fakes::RecordedRequest& r, const std::string& key) {
    for (const auto& [k, v] : r.query) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  // Writes a file of the given size whose bytes are a fixed formula of their index, so that
  // uploads and downloads can be compared byte for byte. Returns the file's path.
  std::string write_file(const std::string& name, size_t size) {
    auto path = tmp / name;
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + i / 7) & 0xFF));
    return path.string();
  }
};

TEST_F(DriveClient, NameWithApostropheIsFoundAgainAndStoredWithoutBackslash) {
  std::string id = client.get_or_create_folder("Bob's review", root);
  auto stored = drive.file(id);
  ASSERT_TRUE(stored);
  // The name is stored exactly as given, with no escaping left in it.
  EXPECT_EQ(stored->name, "Bob's review");
  // A fresh client has no cache: it must find the folder through the query.
  auto other = make_client();
  EXPECT_EQ(other->get_or_create_folder("Bob's review", root), id);
  EXPECT_EQ(other->find_folder("Bob's review", root), id);
  // Root has only one child, so the second client found the existing folder instead of creating a
  // duplicate.
  EXPECT_EQ(drive.children(root).size(), 1u);
  auto lists = drive_requests("GET", "/drive/v3/files");
  ASSERT_FALSE(lists.empty());
  // The query escapes the apostrophe with a backslash, limits results to non-trashed folders
  // directly under the parent, and asks across all drives.
  EXPECT_EQ(param(lists.back(), "q"), "name='Bob\\'s review' and '" + root +
                                          "' in parents and mimeType='application/vnd.google-apps.folder' and trashed=false");
  EXPECT_EQ(param(lists.back(), "supportsAllDrives"), "true");
  EXPECT_EQ(param(lists.back(), "includeItemsFromAllDrives"), "true");
}

TEST_F(DriveClient, FolderCacheSavesTheSecondLookupAndSharedClientMakesOneFolder) {
  std::string first = client.get_or_create_folder("Segments", root);
  size_t before = cloud.requests().size();
  EXPECT_EQ(client.get_or_create_folder("Segments", root), first);
  // The repeated lookup sends no request at all, so it is answered from the client's cache.
  EXPECT_EQ(cloud.requests().size(), before);

  // Eight threads share one client and ask for the same new folder at once. All must get the same
  // id and the fake must hold a single "Shared" folder, so concurrent first lookups must not each
  // create one.
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ids[i] = client.get_or_create_folder("Shared", root); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  int shared = 0;
  for (const auto& f : drive.children(root)) shared += f.name == "Shared";
  EXPECT_EQ(shared, 1);
}

TEST_F(DriveClient, RootFolderIsFoundInMyDriveOrCreatedOnce) {
  // With no name, find_root_folder finds the fixture's "Zoom Recordings" folder.
  EXPECT_EQ(client.find_root_folder(), root);
  // The colon is deleted from the name and the folder is placed at the top of My Drive, the fake's
  // ROOT_ID. A second call finds the folder instead of posting again, so there is one POST in all.
  // A name that matches nothing gives nullopt rather than creating a folder.
  std::string made = client.ensure_root_folder("Team: Recordings");
  auto f = drive.file(made);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Team Recordings");
  EXPECT_EQ(f->parents, std::vector<std::string>{fakes::FakeDrive::ROOT_ID});
  EXPECT_EQ(client.ensure_root_folder("Team: Recordings"), made);
  EXPECT_EQ(drive_requests("POST", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(client.find_root_folder("Nothing here"), std::nullopt);
}

// A folder name is the date, then the time if given, then the cleaned topic, joined by single
// spaces. The slash is deleted but the spaces around it stay, giving two spaces. An empty time
// adds no extra space. With a 100-letter topic the whole name comes to 80 bytes.
TEST_F(DriveClient, MeetingFolderNameIsDateTimeAndSafeTopicOfAtMost80Characters) {
  std::string id = client.create_meeting_folder("2025-03-04", "Budget: Q3 / Q4?", "0930", root);
  EXPECT_EQ(drive.file(id)->name, "2025-03-04 0930 Budget Q3  Q4");
  std::string no_time = client.create_meeting_folder("2025-03-05", "Plain", "", root);
  EXPECT_EQ(drive.file(no_time)->name, "2025-03-05 Plain");
  std::string long_id = client.create_meeting_folder("2025-03-06", std::string(100, 't'), "1000", root);
  EXPECT_EQ(drive.file(long_id)->name.size(), 80u);
  // Asking again finds the same folders.
  auto fresh = make_client();
  // A fresh client with no cache builds the same shortened name and finds the existing folder, so
  // the shortening gives the same result on every call.
  EXPECT_EQ(fresh->create_meeting_folder("2025-03-06", std::string(100, 't'), "1000", root), long_id);
}

TEST_F(DriveClient, MeetingFolderGoesToTheKeywordCategoryAndAnExistingOneIsReused) {
  std::string ops = client.create_category_folder("Operations", root, " ops , weekly");
  auto tagged = drive.file(ops);
  // A category folder is tagged with two app properties: the root it belongs to and its normalised
  // keywords.
  EXPECT_EQ(tagged->appProperties.at("ty_category_of"), root);
  EXPECT_EQ(tagged->appProperties.at("ty_keywords"), "ops,weekly");

  // A topic that matches a category's keywords puts the meeting in that category; a topic that
  // matches none leaves it under root.
  std::string id = client.create_meeting_folder("2025-01-02", "Weekly Ops Review", "1000", root);
  EXPECT_EQ(drive.file(id)->parents, std::vector<std::string>{ops});
  std::string plain = client.create_meeting_folder("2025-01-02", "Standup", "1100", root);
  EXPECT_EQ(drive.file(plain)->parents, std::vector<std::string>{root});

  // A meeting moved by hand into a category no longer matching its topic is still reused.
  std::string fin = client.create_category_folder("Finance", root, "finance");
  std::string moved = drive.add_folder("2025-01-03 1200 Standup", {fin});
  auto fresh = make_client();
  // The meeting already sits under Finance, whose keywords do not match "Standup". The fresh
  // client still finds it there by name instead of making a second folder under root, and
  // find_meeting_folder also looks inside categories.
  EXPECT_EQ(fresh->create_meeting_folder("2025-01-03", "Standup", "1200", root), moved);
  EXPECT_EQ(fresh->find_meeting_folder("2025-01-03 1200 Standup", root), moved);
  EXPECT_EQ(fresh->find_meeting_folder("2025-01-03 1300 Nope", root), std::nullopt);
}

TEST_F(DriveClient, CategoriesAreSortedStablyAndUntaggingKeepsTheFolder) {
  std::string b = client.create_category_folder("beta", root, "b");
  std::string a1 = client.create_category_folder("Alpha", root, "x");
  std::string a2 = client.create_category_folder("alpha", root, "y");
  drive.add_folder("Elsewhere", {"root"}, {{"ty_category_of", "another-root"}});
  // The listing is sorted by name without regard to case, and names that differ only in case keep
  // their creation order, so Alpha comes before alpha. The folder tagged for another root is left
  // out.
  auto cats = client.list_category_folders(root);
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[0].id, a1);
  EXPECT_EQ(cats[1].id, a2);
  EXPECT_EQ(cats[2].id, b);
  EXPECT_EQ(cats[0].keywords, std::vector<std::string>{"x"});

  // Untagging clears the app properties but keeps the folder, which therefore drops out of the
  // category list.
  client.untag_category(a1);
  EXPECT_TRUE(drive.file(a1)->appProperties.empty());
  EXPECT_FALSE(drive.file(a1)->trashed);
  EXPECT_EQ(client.list_category_folders(root).size(), 2u);

  size_t before = cloud.requests().size();
  // A keyword string over 100 bytes is refused before any request is sent.
  EXPECT_THROW(client.tag_category(b, root, std::string(101, 'k')), std::invalid_argument);
  EXPECT_EQ(cloud.requests().size(), before);
}

// Application properties are set and deleted by name, the others kept; one that Drive would
// refuse is refused before any request.
TEST_F(DriveClient, AppPropertiesAreSetAndDeletedByNameWithinDrivesSize) {
  std::string folder = drive.add_folder("2026-03-10 0930 Review", {root}, {{"ty_summary", "Old"}, {"other", "kept"}});
  // A value sets or replaces its key, nullopt deletes its key, and keys not named, such as
  // "other", are kept.
  client.set_app_properties(folder, {{"ty_actions", "3"}, {"ty_summary", std::nullopt}});
  EXPECT_EQ(drive.file(folder)->appProperties,
            (std::map<std::string, std::string>{{"other", "kept"}, {"ty_actions", "3"}}));

  // One oversized entry refuses the whole call before any request, so the valid ty_actions change
  // is not sent either. Key plus value may be at most 124 bytes, and 10 + 115 is over that.
  size_t before = cloud.requests().size();
  EXPECT_THROW(client.set_app_properties(folder, {{"ty_actions", "4"}, {"ty_summary", std::string(115, 'x')}}),
               std::invalid_argument);
  EXPECT_EQ(cloud.requests().size(), before);
  client.set_app_properties(folder, {{"ty_summary", std::string(114, 'x')}});  // 10 + 114 bytes: fits
  EXPECT_EQ(drive.file(folder)->appProperties.at("ty_summary").size(), 114u);
}

TEST_F(DriveClient, MeetingListingCoversRootAndCategoriesOnceEachSortedInBatchesOf20) {
  std::vector<std::string> cats;
  for (int i = 0; i < 21; ++i) {
    // The first ten names are zero-padded ("Cat 03"), so name order matches index order. Each
    // category is tagged as belonging to root.
    std::string name = i < 10 ? "Cat 0" : "Cat ";
    name += std::to_string(i);
    cats.push_back(drive.add_folder(name, {root},
                                    {{"ty_category_of", root}, {"ty_keywords", std::to_string(i) + "k"}}));
  }
  // m1 sits under root with a property. m2 sits under category 3, and m3 under the last category,
  // which only the second batch reaches. "both" has two category parents yet must be listed once.
  std::string m1 = drive.add_folder("2025-02-01 0900 Zeta", {root}, {{"ty_actions", "2"}});
  std::string m2 = drive.add_folder("2025-01-01 0900 Alpha", {cats[3]});
  std::string m3 = drive.add_folder("2025-03-01 0900 Last category", {cats[20]});
  std::string both = drive.add_folder("2025-01-15 1000 In two", {cats[5], cats[7]});
  drive.add_folder("01 Segment folder", {m1});  // only direct children count
  std::string gone = drive.add_folder("2025-01-20 Binned", {root});
  // The trashed meeting is excluded by the trashed=false clause.
  client.trash_file(gone);
  drive.page_cap = 5;  // Drive may answer in short pages

  // Results are sorted by name, which here means by date. Each result carries the name of the
  // category it was found in, or an empty string for root. "both" reports Cat 05, the first of its
  // two parents.
  auto meetings = client.list_meeting_folders(root);
  ASSERT_EQ(meetings.size(), 4u);
  EXPECT_EQ(meetings[0].id, m2);
  EXPECT_EQ(meetings[0].category, "Cat 03");
  EXPECT_EQ(meetings[1].id, both);
  EXPECT_EQ(meetings[1].category, "Cat 05");
  EXPECT_EQ(meetings[2].id, m1);
  EXPECT_EQ(meetings[2].category, "");
  EXPECT_EQ(meetings[2].properties, (std::map<std::string, std::string>{{"ty_actions", "2"}}));
  EXPECT_EQ(meetings[3].id, m3);
  EXPECT_EQ(meetings[3].category, "Cat 20");

  // 22 parents: two queries, the second for the last two parents, every page followed.
  int first_batch = 0, second_batch = 0;
  for (const auto& r : drive_requests("GET", "/drive/v3/files")) {
    std::string q = param(r, "q");
    // Only the batched listing queries start with a parenthesis and a quote; all other list
    // requests are skipped.
    if (q.rfind("('", 0) != 0) continue;
    EXPECT_EQ(param(r, "pageSize"), "1000");
    EXPECT_EQ(param(r, "fields"), "nextPageToken,files(id,name,parents,appProperties)");
    // The first batch holds root and categories 0 to 18, twenty parents. It returns the 21
    // categories and m1 from root plus m2 and "both": 24 folders. At five per page that takes five
    // requests, the last one with four folders. The second batch holds only categories 19 and 20.
    if (q.find("'" + root + "' in parents") != std::string::npos) ++first_batch;
    if (q == "('" + cats[19] + "' in parents or '" + cats[20] +
                 "' in parents) and mimeType='application/vnd.google-apps.folder' and trashed=false") {
      ++second_batch;
    }
  }
  EXPECT_EQ(first_batch, 5);  // 21 categories and 3 meetings in pages of 5
  EXPECT_EQ(second_batch, 1);
}

TEST_F(DriveClient, MissingRootReachesTheCallerAsNotFound) {
  try {
    // A root that does not exist surfaces as an HTTP 404 error, while an empty root id gives an
    // empty list.
    client.list_meeting_folders(std::string("no-such-root"));
    FAIL() << "no error";
  } catch (const base::HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_EQ(client.list_meeting_folders(std::string("")), std::vector<gdrive::MeetingFolder>{});
}

TEST_F(DriveClient, GoogleErrorBodyBecomesAnErrorWithStatusAndMessage) {
  try {
    // The fake's JSON error body is split into status, message and reason, and what() combines the
    // status and message. folder_info turns the same 404 into nullopt.
    client.trash_file("missing-file");
    FAIL() << "no error";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.message(), "File not found: missing-file.");
    EXPECT_EQ(e.reason(), "notFound");
    EXPECT_STREQ(e.what(), "Google API error 404: File not found: missing-file.");
  }
  EXPECT_TRUE(waits.empty());  // 404 is permanent
  EXPECT_EQ(client.folder_info("missing-file"), std::nullopt);
}

TEST_F(DriveClient, TransientFailuresAreRetriedWithGrowingWaits) {
  // Each case makes the fake fail the next requests with a status and a reason. succeeds means the
  // failures run out before the retries do. 429, 500, 503 and the two rate-limit reasons of 403
  // are retried; the quota reason of 403 and 400 are not.
  struct Case {
    int status;
    std::string reason;
    int failures;
    bool succeeds;
  } cases[] = {
      {429, "", 2, true},
      {503, "", 2, true},
      {500, "", 1, true},
      {403, "userRateLimitExceeded", 1, true},
      {403, "rateLimitExceeded", 1, true},
      {403, "storageQuotaExceeded", 1, false},
      {400, "badRequest", 1, false},
      {503, "", 6, false},  // the first attempt and 5 retries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reason + " x" + std::to_string(c.failures));
    waits.clear();
    cloud.clear_requests();
    drive.fail_next(c.failures, c.status, c.reason);
    if (c.succeeds) {
      EXPECT_EQ(client.file_exists("anything", root), false);
      ASSERT_EQ(waits.size(), static_cast<size_t>(c.failures));
      // Wait n lies between 2^n and 2^n + 1 seconds: the first wait is 1 to 2 s and the second 2
      // to 3 s.
      for (size_t n = 0; n < waits.size(); ++n) {
        EXPECT_GE(waits[n], 1 << n);
        EXPECT_LE(waits[n], (1 << n) + 1.0);
      }
      // There is one request for each failure plus the one that succeeds.
      EXPECT_EQ(cloud.requests().size(), static_cast<size_t>(c.failures + 1));
    } else {
      try {
        client.file_exists("anything", root);
        FAIL() << "no error";
      } catch (const google_api::Error& e) {
        EXPECT_EQ(e.status(), c.status);
      }
      // A permanent error lets only the first request out. With six 503s, all six attempts are
      // made before the error reaches the caller.
      size_t attempts = std::min(c.failures, 6);
      EXPECT_EQ(cloud.requests().size(), attempts);
    }
  }
}

TEST_F(DriveClient, AccountEmailOrEmptyOnFailure) {
  // The email comes from the about endpoint, which asks only for the user's email address and
  // carries the token as a bearer header.
  EXPECT_EQ(client.account_email(), "ada@example.com");
  auto about = drive_requests("GET", "/drive/v3/about");
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(param(about[0], "fields"), "user(emailAddress)");
  EXPECT_EQ(about[0].header("Authorization"), "Bearer ya29.test-token");
  // Once the fake refuses the client's token, account_email returns an empty string instead of
  // throwing.
  drive.token_ok = [](const std::string& t) { return t == "other"; };
  EXPECT_EQ(client.account_email(), "");
}

TEST_F(DriveClient, MoveFolderToItsOnlyParentSendsNothingOtherwiseReplacesParents) {
  std::string target = drive.add_folder("Target", {root});
  std::string f = drive.add_folder("Meeting", {target});
  // The folder's only parent is already the target, so no PATCH is sent.
  client.move_folder(f, target);
  EXPECT_TRUE(drive_requests("PATCH", "/drive/v3/files/" + f).empty());

  // Moving to root sends one PATCH that adds the new parent and removes the old one together.
  client.move_folder(f, root);
  auto patches = drive_requests("PATCH", "/drive/v3/files/" + f);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(param(patches[0], "addParents"), root);
  EXPECT_EQ(param(patches[0], "removeParents"), target);
  EXPECT_EQ(drive.file(f)->parents, std::vector<std::string>{root});
  auto info = client.folder_info(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Meeting");
  EXPECT_EQ(info->parents, std::vector<std::string>{root});
}

TEST_F(DriveClient, FolderInfoIsNothingForFilesAndBinnedFolders) {
  std::string file = drive.add_file("a.txt", {root}, "x", "text/plain");
  std::string binned = drive.add_folder("Old", {root});
  client.trash_file(binned);
  EXPECT_TRUE(drive.file(binned)->trashed);
  // folder_info returns nullopt both for an ordinary file and for a trashed folder.
  EXPECT_EQ(client.folder_info(file), std::nullopt);
  EXPECT_EQ(client.folder_info(binned), std::nullopt);
}

TEST_F(DriveClient, FindFileByExtensionWithOrWithoutDot) {
  std::string folder = drive.add_folder("2025-01-01 Meeting", {root});
  drive.add_file("2025-01-01 Meeting_chat.txt", {folder}, "chat", "text/plain");
  std::string vid = drive.add_file("2025-01-01 Meeting.mp4", {folder}, "12345", "video/mp4");
  // The extension is normalised to a single leading dot, so "mp4" and "..mp4" send the same query.
  // The query is a name-contains match on non-trashed direct children. The chat file does not
  // contain ".mp4", so only the video matches. Its size comes back as a string: "12345" is five
  // bytes.
  auto a = client.find_file_in_folder(folder, "mp4");
  auto b = client.find_file_in_folder(folder, "..mp4");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, vid);
  EXPECT_EQ(a->size, "5");
  EXPECT_EQ(b->id, vid);
  auto lists = drive_requests("GET", "/drive/v3/files");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(param(lists[0], "q"), param(lists[1], "q"));
  EXPECT_EQ(param(lists[0], "q"), "'" + folder + "' in parents and name contains '.mp4' and trashed=false");
  EXPECT_EQ(client.find_file_in_folder(folder, "vtt"), std::nullopt);
}

TEST_F(DriveClient, UploadStreamsInChunksReportsProgressAndIsIdempotentByName) {
  std::string folder = drive.add_folder("2025-01-01 Meeting", {root});
  // The first Content-Range shows CHUNK_SIZE is 5242880 bytes. So 2 × 5242880 + 12345 = 10498105
  // bytes go in three PUTs: 5242880, 5242880 and 12345 bytes.
  const size_t size = 2 * gdrive::CHUNK_SIZE + 12345;
  std::string path = write_file("video.MP4", size);
  std::vector<double> progress;
  testing::internal::CaptureStdout();
  std::string id = client.upload_file(path, "2025-01-01 Meeting: final.mp4", folder,
                                      [&](double p) { progress.push_back(p); });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(id.empty());
  auto f = drive.file(id);
  // The colon in the requested name is deleted before the file is stored.
  EXPECT_EQ(f->name, "2025-01-01 Meeting final.mp4");
  EXPECT_EQ(f->mimeType, "video/mp4");
  EXPECT_EQ(f->size, size);
  EXPECT_EQ(drive.content(id), testing_support::slurp(path));
  auto puts = drive_requests("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].header("Content-Range"), "bytes 0-5242879/" + std::to_string(size));
  EXPECT_EQ(puts[2].header("Content-Range"),
            "bytes 10485760-" + std::to_string(size - 1) + "/" + std::to_string(size));
  // Progress is reported after each chunk but the last. 5242880 / 10498105 is 49.94 % and 10485760
  // / 10498105 is 99.88 %, printed truncated as 49 % and 99 %. The final line is padded with 20
  // spaces so it covers the longer progress text it overwrites.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_NEAR(progress[0], 100.0 * gdrive::CHUNK_SIZE / size, 1e-9);
  EXPECT_EQ(out, "\r    Uploading 2025-01-01 Meeting final.mp4... 49%"
                 "\r    Uploading 2025-01-01 Meeting final.mp4... 99%"
                 "\r    Uploaded: 2025-01-01 Meeting final.mp4" + std::string(20, ' ') + "\n");

  cloud.clear_requests();
  testing::internal::CaptureStdout();
  // A second upload under the cleaned name finds the existing file by name. It returns an empty
  // id, prints a skip line, and sends nothing to the upload endpoint.
  EXPECT_EQ(client.upload_file(path, "2025-01-01 Meeting final.mp4", folder), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    Already on Drive: 2025-01-01 Meeting final.mp4 \u2014 skipping\n");
  EXPECT_EQ(cloud.count("www.googleapis.com", "/upload"), 0u);
}

TEST_F(DriveClient, UploadResumesFromWhatDriveKeptAndSendsEmptyFiles) {
  drive.upload_keep_limit = 1 << 20;  // Drive keeps only 1 MiB of each chunk
  // The file is 3 MiB + 7 bytes, which fits in one chunk, but the fake keeps only 1 MiB per PUT.
  // The client goes on from what was kept, at offsets 0, 1, 2 and 3 MiB: four PUTs, the last one
  // carrying 7 bytes.
  std::string path = write_file("talk.vtt", 3 * (1 << 20) + 7);
  testing::internal::CaptureStdout();
  std::string id = client.upload_file(path, "talk.vtt", root);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(drive.content(id), testing_support::slurp(path));
  EXPECT_EQ(drive.file(id)->mimeType, "text/vtt");
  EXPECT_EQ(drive_requests("PUT", "/upload/drive/v3/files").size(), 4u);

  drive.upload_keep_limit = 0;
  // A zero-byte file is still created on Drive. Downloading it writes an empty file and returns
  // the destination path.
  std::string empty = write_file("empty.txt", 0);
  testing::internal::CaptureStdout();
  std::string eid = client.upload_file(empty, "empty.txt", root);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(eid.empty());
  EXPECT_EQ(drive.file(eid)->size, 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.download_file_by_id(eid, (tmp / "back.txt").string()), (tmp / "back.txt").string());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing_support::slurp(tmp / "back.txt"), "");
}

TEST_F(DriveClient, UploadChunksAreSentOnce) {
  std::string path = write_file("big.bin", gdrive::CHUNK_SIZE + 10);
  testing::internal::CaptureStdout();
  // The progress callback runs after the first chunk and makes the fake fail the next request with
  // 503. The second chunk's PUT is not retried: the upload throws after two PUTs and no backoff
  // wait.
  EXPECT_THROW(client.upload_file(path, "big.bin", root, [&](double) { drive.fail_next(1, 503); }),
               google_api::Error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(drive_requests("PUT", "/upload/drive/v3/files").size(), 2u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(DriveClient, DownloadWritesChunksToDiskWithProgressAndRetries) {
  std::string path = write_file("src.mp4", gdrive::CHUNK_SIZE + 100);
  std::string id = drive.add_file("src.mp4", {root}, testing_support::slurp(path), "video/mp4");
  std::string dest = (tmp / "dest.mp4").string();
  {
    std::ofstream stale(dest);
    // The destination already holds 20 MiB, more than the download. The content comparison below
    // therefore proves the old file is replaced, not overwritten in place.
    stale << std::string(20 << 20, 'z');  // an older, longer file is replaced
  }
  // The first GET of this file fails with 503 and is retried after one backoff wait. That is why
  // three GETs are recorded and the ranges are read from the second and third.
  drive.fail_next(1, 503, "", "/drive/v3/files/" + id);
  testing::internal::CaptureStdout();
  client.download_file_by_id(id, dest);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing_support::slurp(dest), testing_support::slurp(path));
  // After the first chunk, 5242880 of 5242980 bytes is 99.998 %, printed as 99 %.
  EXPECT_EQ(out, "\r    Downloading... 99%\r    Downloading... 100%\n");
  auto gets = drive_requests("GET", "/drive/v3/files/" + id);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1].header("Range"), "bytes=0-5242879");
  // Ranges are requested in whole chunks, so the second asks up to byte 10485759 although the file
  // ends earlier.
  EXPECT_EQ(gets[2].header("Range"), "bytes=5242880-10485759");
  EXPECT_EQ(waits.size(), 1u);

  try {
    // A folder has no content to download; the fake answers 403 and the error reaches the caller.
    client.download_file_by_id(drive.add_folder("Not a file", {root}), dest);
    FAIL() << "a folder has no content";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 403);
  }
}

}  // namespace

namespace {

TEST_F(DriveClient, ConfiguredRootIsTheDefault) {
  {
    TempDir project;
    ScopedEnv dir("TESSARY_PROJECT_DIR", project.path().string());
    // The project directory is a fresh temporary one, so the only root setting is the variable set
    // below.
    std::string m = drive.add_folder("2025-05-05 Configured", {root});
    {
      ScopedEnv configured("GOOGLE_DRIVE_FOLDER_ID", root);
      config::load();
      // Once config::load has read GOOGLE_DRIVE_FOLDER_ID, calls that are given no root use it.
      auto meetings = client.list_meeting_folders();
      ASSERT_EQ(meetings.size(), 1u);
      EXPECT_EQ(meetings[0].id, m);
      EXPECT_EQ(client.find_folder("2025-05-05 Configured"), m);
      EXPECT_EQ(client.create_meeting_folder("2025-05-05", "Configured"), m);
    }
    // With the variable unset there is no default root: listing is empty, lookup finds nothing,
    // and creating a meeting folder throws.
    ScopedEnv none("GOOGLE_DRIVE_FOLDER_ID", std::nullopt);
    config::load();
    EXPECT_TRUE(client.list_meeting_folders().empty());
    EXPECT_EQ(client.find_folder("2025-05-05 Configured"), std::nullopt);
    EXPECT_THROW(client.create_meeting_folder("2025-05-05", "Configured"), std::invalid_argument);
  }
  config::load();  // back to this process's own settings
}

}  // namespace
