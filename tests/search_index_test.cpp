/*
 * Checks search_index against a plain reference scan of the transcript cache files that
 * transcript_index writes. The fixture points TESSARY_PROJECT_DIR at a fresh temporary directory,
 * and put writes cache files there. The helper all asks for the whole answer in one call, and scan
 * rebuilds the expected answer from ti::keyword_hits line by line. Tests then change, damage or
 * delete cache files and the index file itself, and check that answers still match. Where work is
 * left to the background, si::wait_idle must be called before asserting on its result.
 */
#include "search_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <tuple>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "gdrive_client.h"
#include "support.h"

namespace si = search_index;
namespace ti = transcript_index;
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// (meeting position, line, score, start, speaker, text)
using Row = std::tuple<size_t, uint32_t, uint32_t, std::string, std::string, std::string>;

class SearchIndex : public ::testing::Test {
 protected:
  TempDir project;
  // Declared after project, so it is built after the directory exists and restored before the
  // directory is destroyed; cache_dir and index_path resolve under it for the whole test.
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};

  void SetUp() override { base::ensure_dir(ti::cache_dir()); }
  // gtest calls TearDown before the members are destroyed, so background indexing finishes while
  // the temporary project directory still exists.
  void TearDown() override { si::wait_idle(); }

  fs::path cache_file(const std::string& id) { return ti::cache_dir() / (id + ".json"); }
  // Rewriting the same id is how tests change a meeting; the file_id is derived from id.
  void put(const std::string& id, const Json& entries) {
    base::write_json_atomically(cache_file(id), Json{{"file_id", "f-" + id}, {"entries", entries}});
  }
  // end is set equal to start, since only start is compared.
  static Json line(const std::string& start, const std::string& speaker, const std::string& text) {
    return Json{{"start", start}, {"end", start}, {"speaker", speaker}, {"text", text}};
  }

  static std::vector<Row> rows(const si::Answer& a) {
    std::vector<Row> out;
    for (const auto& r : a.results) out.emplace_back(r.meeting, r.line, r.score, r.start, r.speaker, r.text);
    return out;
  }
  // page_size 0 returns the whole answer, as the first test's equality with a full scan requires;
  // the default max_sync of 64 is above every selection size used here, so searches index
  // out-of-step files themselves.
  static si::Answer all(const std::vector<si::Meeting>& selection, const std::string& query, size_t max_sync = 64) {
    si::Options o;
    o.page_size = 0;
    o.max_sync = max_sync;
    return si::search(selection, ti::Query(query), o);
  }

  // The answer of a scan of every line: each meeting's keyword_hits, then all of them by score,
  // date and start, in selection order otherwise.
  std::vector<Row> scan(const std::vector<si::Meeting>& selection, const std::string& query) {
    // Row has no date, so each row is paired with its meeting's date for the sort below.
    std::vector<std::pair<std::string, Row>> found;  // (date, row)
    for (size_t i = 0; i < selection.size(); ++i) {
      // A meeting with no readable cache file contributes no rows, matching its listing in
      // no_transcript.
      auto entries = ti::cached_entries(selection[i].folder_id);
      if (!entries) continue;
      for (const Json& h : ti::keyword_hits(*entries, query)) {
        found.emplace_back(selection[i].date, Row{i, h["line"].get<uint32_t>(), h["matched_terms"].get<uint32_t>(),
                                                  h["start"].get<std::string>(), h["speaker"].get<std::string>(),
                                                  h["text"].get<std::string>()});
      }
    }
    // Score descends; dates and starts compare as plain strings, so an empty date sorts first and
    // "later" sorts after "00:…" because 'l' > '0'; stable_sort keeps selection and line order for
    // full ties.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      if (std::get<2>(a.second) != std::get<2>(b.second)) return std::get<2>(a.second) > std::get<2>(b.second);
      if (a.first != b.first) return a.first < b.first;
      return std::get<3>(a.second) < std::get<3>(b.second);
    });
    std::vector<Row> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
};

// Words of the generated corpus: plain, capitalised, Unicode (composed and decomposed), glued to
// punctuation, and words that hold other words.
const std::vector<std::string> VOCABULARY = {
    "budget", "Budget", "BUDGET", "review", "cost", "cutting", "said", "ai", "AI,", "(AI)", "plan", "plans", "planning",
    "Straße", "STRASSE", "café", "cafe\xCC\x81", "CAFÉ", "мир", "МИР", "東京", "Ödön", "über", "naïve", "c++", "e-mail",
    "snake_case", "don't", "x2", "2026", "--", "!!", "\"quoted\"", "a", "I", "ok.", "well,", "İstanbul", "ǅemal",
    "ﬁle", "file", "x_y", "٣", "½"};

TEST_F(SearchIndex, AnswersEqualAScanOfEveryLineForRandomQueriesAndPagesJoinToThem) {
  // A fixed seed makes every run build the same corpus and queries.
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<si::Meeting> meetings;
  std::vector<std::string> texts;
  // Two equal dates and an empty one exercise the date tie-break.
  const char* dates[] = {"2026-03-01", "2026-03-02", "2026-03-02", "", "2026-02-28"};
  for (int m = 0; m < 24; ++m) {
    std::string id = "meeting" + std::to_string(m);
    Json entries = Json::array();
    // meeting5 has no lines at all; it is the case counted at the end of the test.
    size_t count = m == 5 ? 0 : 20 + pick(60);
    for (size_t l = 0; l < count; ++l) {
      std::string text;
      size_t words = 1 + pick(12);
      for (size_t w = 0; w < words; ++w) {
        if (w) text += pick(5) ? " " : ", ";
        text += VOCABULARY[pick(VOCABULARY.size())];
      }
      texts.push_back(text);
      // Mostly "HH:MM:SS" in order, with repeats, other forms and times out of order.
      char start[16];
      // Minutes rise every six lines while seconds are random, so starts mostly grow but can
      // repeat or go backwards inside a minute; for example, l = 13 gives "00:02:ss".
      std::snprintf(start, sizeof start, "00:%02zu:%02zu", l / 6, pick(60));
      // About one line in twenty gets an unusual start instead.
      std::string s = pick(20) == 0 ? std::vector<std::string>{"1:02:03", "later", "", "00:99:00"}[pick(4)] : start;
      entries.push_back(line(s, pick(2) ? "Ann" : "Bob Ödön", text));
    }
    // If search and scan disagreed about skipping this entry, its "budget" would show up in only
    // one of them.
    if (m == 7) entries.push_back(Json{{"start", 5}, {"speaker", "x"}, {"text", "budget skipped"}});  // not a line
    put(id, entries);
    meetings.push_back({id, dates[pick(std::size(dates))]});
  }
  // Shuffling and taking 20 leaves four meetings with cache files outside the selection; their
  // lines must never appear.
  std::shuffle(meetings.begin(), meetings.end(), rng);
  std::vector<si::Meeting> selection(meetings.begin(), meetings.begin() + 20);

  auto random_query = [&] {
    std::string q;
    size_t parts = 1 + pick(3);
    for (size_t p = 0; p < parts; ++p) {
      if (p) q += pick(4) ? " " : "  \t";
      switch (pick(6)) {
        case 0: {  // a phrase cut from a line
          // Cut at characters: queries arrive as JSON text, always valid UTF-8.
          const std::string& t = texts[pick(texts.size())];
          // A byte whose top two bits are 10 is a UTF-8 continuation byte; for "é" (C3 A9), a cut
          // landing on A9 moves back to C3.
          size_t a = pick(t.size());
          while (a > 0 && (static_cast<unsigned char>(t[a]) & 0xC0) == 0x80) --a;
          size_t b = std::min(t.size(), a + 1 + pick(20));
          while (b < t.size() && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) ++b;
          q += '"';
          q += t.substr(a, b - a);
          q += '"';
          break;
        }
        case 1:
          q += '"';
          q += VOCABULARY[pick(VOCABULARY.size())];
          q += ' ';
          q += VOCABULARY[pick(VOCABULARY.size())];
          q += '"';
          break;
        case 2: {  // part of a word, or a word with something glued on
          const std::string& w = VOCABULARY[pick(VOCABULARY.size())];
          if (pick(2)) {
            q += w.substr(0, base::utf8_prefix_len(w, 1 + pick(w.size())));  // whole characters
          } else {
            q += w;
            q += std::vector<std::string>{",", "s", ".", "_"}[pick(4)];
          }
          break;
        }
        case 3:
          // Pieces made only of punctuation, empty phrases and unmatched quotes.
          q += std::vector<std::string>{"--", "\"", "!!", "()", "\"\"", ",,", "c++", "½", "x", "nothing"}[pick(10)];
          break;
        default:
          q += VOCABULARY[pick(VOCABULARY.size())];
      }
    }
    return q;
  };

  size_t with_results = 0;
  for (int k = 0; k < 1000; ++k) {
    std::string query = random_query();
    si::Answer answer = all(selection, query);
    std::vector<Row> expected = scan(selection, query);
    // ASSERT stops at the first mismatch and prints the query.
    ASSERT_EQ(rows(answer), expected) << "query: " << query;
    ASSERT_EQ(answer.total, expected.size());
    with_results += !expected.empty();
    // Every fiftieth query, including the first, is also fetched in pages.
    if (k % 50 == 0) {  // pages of a random size join to the whole answer
      si::Options o;
      o.page_size = 1 + pick(7);
      std::vector<Row> joined;
      // Each page must report the same total as the whole answer.
      for (o.offset = 0; o.offset < answer.total; o.offset += o.page_size) {
        si::Answer page = si::search(selection, ti::Query(query), o);
        EXPECT_EQ(page.total, answer.total);
        for (auto& r : rows(page)) joined.push_back(std::move(r));
      }
      EXPECT_EQ(joined, expected) << "query: " << query;
    }
  }
  // More than half of the 1000 queries must find something.
  EXPECT_GT(with_results, 500u);  // the queries exercise matching, not just misses
  si::Answer counts = all(selection, "budget");
  // meeting5 may or may not be among the 20 selected, so this is 0 or 1.
  size_t empty = std::count_if(selection.begin(), selection.end(), [](const auto& m) { return m.folder_id == "meeting5"; });
  EXPECT_EQ(counts.searched, selection.size() - empty);
  EXPECT_EQ(counts.no_transcript.size(), empty);
}

TEST_F(SearchIndex, ChangedAddedDamagedAndRemovedCacheFilesUpdateOnlyTheirMeeting) {
  put("a", Json::array({line("00:00:01", "Ann", "budget one")}));
  put("b", Json::array({line("00:00:02", "Bob", "budget two")}));
  std::vector<si::Meeting> sel = {{"a", "2026-01-01"}, {"b", "2026-01-02"}, {"c", "2026-01-03"}};
  auto texts = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& r : all(sel, q).results) out.push_back(r.text);
    return out;
  };
  EXPECT_EQ(texts("budget"), (std::vector<std::string>{"budget one", "budget two"}));
  // no_transcript holds selection positions; "c" is at position 2 and has no file yet.
  EXPECT_EQ(all(sel, "budget").no_transcript, std::vector<size_t>{2});

  put("a", Json::array({line("00:00:01", "Ann", "changed words")}));  // replaced
  put("c", Json::array({line("00:00:03", "Cy", "budget three")}));    // added
  // a's old line must disappear once its file changes.
  EXPECT_EQ(texts("budget"), (std::vector<std::string>{"budget two", "budget three"}));
  EXPECT_EQ(texts("words"), std::vector<std::string>{"changed words"});

  {
    // Leaves b's file as JSON that cannot be parsed; the temporary stream is flushed and closed at
    // the end of the statement.
    std::ofstream(cache_file("b"), std::ios::trunc) << "{\"entries\": [";  // damaged in place
  }
  fs::remove(cache_file("c"));  // removed (no Drive to fetch them again from)
  si::Answer after = all(sel, "budget");
  EXPECT_TRUE(after.results.empty());
  // The damaged b and the removed c are both reported, while a's index rows stay in use.
  EXPECT_EQ(after.no_transcript, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(texts("words"), std::vector<std::string>{"changed words"});
  put("b", Json::array({line("00:00:02", "Bob", "budget again")}));
  EXPECT_EQ(texts("budget"), std::vector<std::string>{"budget again"});
}

TEST_F(SearchIndex, AnIndexDeletedOrDamagedIsRebuiltAndNeverFailsASearch) {
  std::vector<si::Meeting> sel;
  for (int m = 0; m < 6; ++m) {
    std::string id = "m" + std::to_string(m);
    put(id, Json::array({line("00:00:01", "Ann", "the budget of " + id), line("00:00:09", "Bob", "nothing here")}));
    sel.push_back({id, "2026-01-0" + std::to_string(m + 1)});
  }
  // One hit per meeting; the "nothing here" lines do not match.
  std::vector<Row> expected = rows(all(sel, "budget"));
  ASSERT_EQ(expected.size(), 6u);
  fs::path index = si::index_path();
  ASSERT_TRUE(fs::exists(index));

  fs::remove(index);
  EXPECT_EQ(rows(all(sel, "budget")), expected);
  EXPECT_TRUE(fs::exists(index));

  // Damaged while the server has it open, and found damaged when it opens the file again (the
  // connections closed, everything in the file itself).
  auto close_index = [] {
    TempDir elsewhere;
    ScopedEnv moved("TESSARY_PROJECT_DIR", elsewhere.path().string());
    si::wait_idle();  // the index of another directory: this one's connections are closed
  };
  // The first case is done with the index still open; the others close it first.
  for (const char* damage : {"emptied while open", "truncated", "emptied", "garbage"}) {
    if (std::string(damage) != "emptied while open") close_index();
    uintmax_t size = fs::file_size(index);
    if (std::string(damage) == "garbage") {
      std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
      // Overwrites the first 12288 bytes in place without changing the length.
      f << std::string(4096 * 3, 'x');
    } else {
      fs::resize_file(index, std::string(damage) == "truncated" ? size / 2 : 0);
    }
    EXPECT_EQ(rows(all(sel, "budget")), expected) << damage;
  }

  // Out of step beyond what a search indexes itself: answered from what is indexed, with the
  // rest pending, and complete once the background refresh is done.
  fs::remove(index);
  // With the index gone, all six meetings are out of step, which is more than max_sync 2, so all
  // six are counted as pending and none as lacking a transcript.
  si::Answer meanwhile = all(sel, "budget", /*max_sync=*/2);
  EXPECT_EQ(meanwhile.pending, 6u);
  EXPECT_TRUE(meanwhile.results.empty());
  EXPECT_TRUE(meanwhile.no_transcript.empty());
  si::wait_idle();
  si::Answer later = all(sel, "budget", 2);
  EXPECT_EQ(rows(later), expected);
  EXPECT_EQ(later.pending, 0u);
}

TEST_F(SearchIndex, RowsLeftByChangedMeetingsGoWithARebuildOnceTheyOutnumberTheLiveOnes) {
  auto lines_of = [](const std::string& word) {
    Json entries = Json::array();
    // 12000 distinct lines that all share the word.
    for (int i = 0; i < 12000; ++i) entries.push_back(line("00:00:01", "Ann", word + " " + std::to_string(i)));
    return entries;
  };
  auto dead_rows = [] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(base::path_to_utf8(si::index_path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT coalesce(sum(lines), 0) FROM dead", -1, &st, nullptr);
    // -1 marks a failed step, so it cannot be taken for an empty table; coalesce turns the sum
    // over no rows into 0.
    int64_t rows = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  };
  std::vector<si::Meeting> sel = {{"big", "2026-01-01"}};
  put("big", lines_of("first"));
  EXPECT_EQ(all(sel, "first").total, 40u);
  put("big", lines_of("second"));
  EXPECT_EQ(all(sel, "second").total, 40u);
  EXPECT_EQ(all(sel, "first").total, 0u);
  // After one replacement, the 12000 dead rows equal the 12000 live ones, so they are not yet
  // purged.
  EXPECT_EQ(dead_rows(), 12000);  // fewer than the live rows: kept
  put("big", lines_of("third"));
  EXPECT_EQ(all(sel, "third").total, 40u);
  // A second replacement brings the dead rows to 24000 against 12000 live ones; the rebuild
  // happens in the background and must finish before the table is read.
  si::wait_idle();
  EXPECT_EQ(dead_rows(), 0);
  EXPECT_EQ(all(sel, "third").total, 40u);
  EXPECT_EQ(all(sel, "second").total, 0u);
}

TEST_F(SearchIndex, DownloadedTranscriptsAreIndexedInTheBackgroundBeforeAnySearch) {
  fakes::FakeCloud cloud;
  fakes::FakeDrive drive{cloud};
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};
  gdrive::GoogleDriveClient client{[] { return std::string("ya29.test"); }};
  si::follow_downloads();
  struct Unfollow {
    // Clears the on_cache_written hook at scope exit, even when an assertion ends the test early.
    ~Unfollow() { ti::on_cache_written(nullptr); }
  } unfollow;
  // A single WebVTT cue whose text carries the speaker as an "Ann:" prefix.
  auto vtt = [](const std::string& text) { return "WEBVTT\n\n1\n00:00:01.000 --> 00:00:03.000\nAnn: " + text + "\n"; };
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  std::string first = drive.add_file("a.vtt", {folder}, vtt("the budget first"));
  std::vector<si::Meeting> sel = {{folder, "2026-03-13"}};
  // With max_sync 0 a search leaves every cache file out of step to the background: what it
  // finds was indexed before it.
  auto texts = [&] {
    si::Answer a = all(sel, "budget", /*max_sync=*/0);
    EXPECT_EQ(a.pending, 0u);
    std::vector<std::string> out;
    for (const auto& r : a.results) out.push_back(r.text);
    return out;
  };
  // Downloads the transcript into the cache; wait_idle lets the background indexing triggered by
  // follow_downloads finish before searching.
  ti::load_entries(client, folder);
  si::wait_idle();
  EXPECT_EQ(texts(), std::vector<std::string>{"the budget first"});

  drive.remove(first);
  drive.add_file("b.vtt", {folder}, vtt("the budget changed"));
  // refresh makes it read the folder again after its file was swapped on the fake Drive.
  ti::load_entries(client, folder, /*refresh=*/true);
  si::wait_idle();
  EXPECT_EQ(texts(), std::vector<std::string>{"the budget changed"});
}

}  // namespace
