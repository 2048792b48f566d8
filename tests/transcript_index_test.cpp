/*
 * Tests transcript_index: splitting queries into terms, scoring and ranking keyword hits over
 * transcript lines, Unicode-aware word matching, the compact Transcript form, finding each line's
 * byte span in a cache file, time parsing, nearest-line lookup and prompt text, and the on-disk
 * cache filled from a fake Drive. Helpers build lines of JSON objects with start, end, speaker and
 * text. The cache fixture points TESSARY_PROJECT_DIR at a temporary directory and
 * TESSARY_CLOUD_URL at the fake cloud, and counts Drive requests so tests can show when a load was
 * answered from the cache rather than from Drive.
 */
#include "transcript_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "gdrive_client.h"
#include "support.h"

namespace ti = transcript_index;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Terms = std::vector<std::string>;

namespace {

Json line(const std::string& start, const std::string& end, const std::string& speaker, const std::string& text) {
  return Json{{"start", start}, {"end", end}, {"speaker", speaker}, {"text", text}};
}

// Line i starts at 2i seconds and ends one second later, all spoken by Ann; for example, the third
// text gets "00:00:04" to "00:00:05".
Json lines_of(const std::vector<std::string>& texts) {
  Json out = Json::array();
  int s = 0;
  for (const auto& t : texts) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, "00:00:%02d", s);
    std::snprintf(b, sizeof b, "00:00:%02d", s + 1);
    out.push_back(line(a, b, "Ann", t));
    s += 2;
  }
  return out;
}

// Line numbers and scores of the hits, in order.
std::vector<std::pair<int, int>> ranked(const Json& hits) {
  std::vector<std::pair<int, int>> out;
  // Each pair is the hit's line index and its score, the count of matched terms.
  for (const Json& h : hits) out.emplace_back(h["line"].get<int>(), h["matched_terms"].get<int>());
  return out;
}

// Quoted phrases come first in query order, then bare words, all lower-cased; duplicates are kept;
// bare words of one character are dropped, counting characters rather than bytes, but a quoted
// single character is kept; empty quotes yield nothing, and an unpaired quote stays part of its
// word.
TEST(SearchTerms, PhrasesFirstThenWordsLowerCasedShortPiecesDropped) {
  struct Case {
    std::string query;
    Terms terms;
  } cases[] = {
      {"budget budget", {"budget", "budget"}},
      {"a I", {}},
      {"\"a\"", {"a"}},
      {"\"\" \"\" x", {}},
      {"\"Cost Cutting\" review", {"cost cutting", "review"}},
      {"review \"cost cutting\" Q3 \"Ship it\"", {"cost cutting", "ship it", "review", "q3"}},
      {"say \"unpaired", {"say", "\"unpaired"}},
      {"  Émile\tOK\n ", {"émile", "ok"}},
      {"é", {}},  // one character, two bytes
      {"\"\"\"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ti::search_terms(c.query), c.terms) << c.query;
    // For these queries both functions give the same terms.
    EXPECT_EQ(ti::highlight_terms(c.query), c.terms) << c.query;
  }
}

TEST(KeywordHits, WholeWordsCaseInsensitiveScoredAndOrdered) {
  Json lines = lines_of({
      "I said it twice",                   // 0: "ai" inside "said" is no match
      "We use AI, mostly (AI) for notes",  // 1
      "the budget is tight",               // 2
      "Cost cutting needs a review",       // 3
      "budgets and cost-cutting",          // 4: "budget" is not "budgets"
      "review the cost  cutting plan",     // 5: two spaces, not the phrase
      "CAFÉ au lait",                      // 6
      "a snake_case name",                 // 7: "_" is a word character
      "ROUND 2: budget",                   // 8
  });
  struct Case {
    std::string query;
    std::vector<std::pair<int, int>> hits;
  } cases[] = {
      {"ai", {{1, 1}}},
      {"budget budget", {{2, 2}, {8, 2}}},
      {"a I", {}},
      {"\"a\"", {{3, 1}, {7, 1}}},
      {"\"cost cutting\" review", {{3, 2}, {5, 1}}},
      {"cost-cutting", {{4, 1}}},
      {"café", {{6, 1}}},
      {"snake", {}},
      {"snake_case", {{7, 1}}},
      {"\"round 2:\"", {{8, 1}}},
      {"nothing-here", {}},
      {"\"\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranked(ti::keyword_hits(lines, c.query)), c.hits) << c.query;

  // A hit holds start, speaker, text, line index and score; the end time is left out.
  Json hit = ti::keyword_hits(lines, "tight")[0];
  EXPECT_EQ(hit, (Json{{"start", "00:00:04"}, {"speaker", "Ann"}, {"text", "the budget is tight"}, {"line", 2},
                       {"matched_terms", 1}}));
}

// Given a typed question, then its common words are left out and the lines holding more of the
// remaining words come first; short queries and quoted ones are taken as typed.
TEST(KeywordHits, QuestionsLeaveOutCommonWordsAndRankLinesByTheWordsTheyHold) {
  // Common words are removed from a question; when only common words remain, or the query is three
  // words or fewer, or a phrase is quoted, the terms are kept as typed, with the phrase first.
  EXPECT_EQ(ti::question_terms("What did we decide about offline mode?"), (Terms{"decide", "offline", "mode"}));
  EXPECT_EQ(ti::question_terms("What did we do?"), (Terms{"what", "did", "we", "do"}));  // nothing but common words
  EXPECT_EQ(ti::question_terms("budget we did"), (Terms{"budget", "we", "did"}));        // three words
  EXPECT_EQ(ti::question_terms("what we said about \"offline mode\""), (Terms{"offline mode", "what", "we", "said", "about"}));
  EXPECT_EQ(ti::highlight_terms("What did we decide about offline mode?"), (Terms{"decide", "offline", "mode"}));
  Json lines = lines_of({
      "What did we say about it?",         // 0: common words only
      "We decide: the offline mode ships",  // 1
      "offline first",                      // 2
      "the mode we did",                    // 3
  });
  EXPECT_EQ(ranked(ti::keyword_hits(lines, "What did we decide about offline mode?")),
            (std::vector<std::pair<int, int>>{{1, 3}, {2, 1}, {3, 1}}));
}

TEST(KeywordHits, UnicodeBoundariesAndNormalisation) {
  // "é" written as e + combining accent matches the composed form; letters of other scripts are
  // word characters, so a term never matches inside them.
  Json lines = lines_of({"Cafe\xCC\x81 opens", "Straße und STRASSE", "Привет, мир", "über\xC3\xA9"});
  EXPECT_EQ(ranked(ti::keyword_hits(lines, "CAFÉ")), (std::vector<std::pair<int, int>>{{0, 1}}));
  // The line scores 1 because one term matches, however many times.
  EXPECT_EQ(ranked(ti::keyword_hits(lines, "strasse")), (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(ranked(ti::keyword_hits(lines, "МИР")), (std::vector<std::pair<int, int>>{{2, 1}}));
  // é is a word character, so "über" followed by it is not a whole word.
  EXPECT_TRUE(ti::keyword_hits(lines, "über").empty());
}

TEST(KeywordHits, BestFortyOfManyAndEqualScoresInTranscriptOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back(i == 50 ? "budget review" : "budget");
  Json hits = ti::keyword_hits(lines_of(texts), "budget review");
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_EQ(hits[0]["line"], 50);
  EXPECT_EQ(hits[0]["matched_terms"], 2);
  for (int i = 1; i < 40; ++i) EXPECT_EQ(hits[i]["line"], i - 1);
  // The third argument caps the hit count.
  EXPECT_EQ(ti::keyword_hits(lines_of(texts), "budget", 3).size(), 3u);
  EXPECT_TRUE(ti::keyword_hits(Json::array(), "budget").empty());
  // Lines with fields that are not text are skipped, not fatal.
  Json odd = Json::array({Json{{"start", 1}, {"text", "budget"}}, line("00:00:01", "00:00:02", "B", "budget")});
  // The first line has a numeric start and is skipped; only the second matches.
  EXPECT_EQ(ti::keyword_hits(odd, "budget").size(), 1u);
}

// The compact form holds "HH:MM:SS" times as numbers and each speaker once; every line reads
// back exactly as it was given, whatever its times look like.
TEST(CompactTranscript, LinesReadBackExactlyWhateverTheirTimes) {
  Json entries = Json::array();
  // The times include malformed and out-of-range values, which must still read back unchanged.
  const char* times[] = {"00:00:00", "99:59:59", "01:02:03", "1:02:03", "00:99:99", "00:00:01.500", "", "later",
                         "12:34:5x", "12-34-56"};
  for (size_t i = 0; i < std::size(times); ++i) {
    // Each end is the time three places later, and speakers alternate so that each appears more
    // than once.
    entries.push_back(Json{{"start", times[i]}, {"end", times[(i + 3) % std::size(times)]},
                           {"speaker", i % 2 ? "Ann" : "Bob Ödön"}, {"text", "line " + std::to_string(i)}});
  }
  // A 300-character start exceeds what a line holds; this entry is checked apart from the loop.
  entries.push_back(Json{{"start", std::string(300, '9')}, {"end", "00:00:02"}, {"speaker", ""}, {"text", "long"}});
  auto t = ti::Transcript::from_json(entries);
  ASSERT_EQ(t->size(), entries.size());
  for (size_t i = 0; i + 1 < entries.size(); ++i) EXPECT_EQ(t->entries()[i], entries[i]) << i;
  // The long start is kept as its first 254 characters.
  EXPECT_EQ(t->entries().back()["start"], std::string(254, '9'));  // cut to what a line holds
  auto copy = t->line(2);  // a view's time keeps its characters when the view is copied
  EXPECT_EQ(copy.start.text(), "01:02:03");
  EXPECT_EQ(copy.speaker, "Bob Ödön");
}

// line_spans gives each line's byte offset and length in the raw file text. Each span, parsed
// alone, must give the same entry the full parse gives, and the span count must equal the
// transcript's size, so values the transcript skips get no span either.
TEST(CacheFileSpans, EveryLineIsFoundWhereItLiesAndOnlyLines) {
  const std::vector<std::string> files = {
      // Escapes in text, values that are not lines, repeated keys (the parser keeps the last),
      // brackets inside strings and nested values.
      R"({"file_id": "f", "entries": [{"start": "00:00:01", "end": "x", "speaker": "A\"n", "text": "one \"q\" \\ ]} \u00e9"},
          5, "s", [1, {"text": "no"}], {"text": 7}, {"text": "x", "text": "two"}, {"text": 1, "text": "three"},
          {"text": "bad", "text": [1]}, {}, {"text": "four", "extra": {"k": ["]", "}"], "n": -1.5e3, "b": true}},
          {"speaker": null}]})",
      // Written by the program (compact), by hand with white space, "entries" before other keys.
      Json{{"file_id", nullptr}, {"entries", lines_of({"a", "b, c", "d\n\te"})}}.dump(),
      Json{{"entries", lines_of({"a", "b"})}, {"z", {1, 2}}}.dump(2),
      // A repeated or escaped "entries": the last one counts.
      R"({"entries": [{"text": "old"}], "entr\u0069es": [{"text": "new"}, {"text": "newer"}]})",
      R"({"entries": [{"text": "old"}], "entries": []})",
  };
  for (const std::string& file : files) {
    auto t = ti::Transcript::from_json(Json::parse(file)["entries"]);
    auto spans = ti::line_spans(file);
    ASSERT_EQ(spans.size(), t->size()) << file;
    for (size_t i = 0; i < spans.size(); ++i) {
      auto one = ti::Transcript::from_json(Json::array({Json::parse(file.substr(spans[i].offset, spans[i].length))}));
      ASSERT_EQ(one->size(), 1u) << file;
      EXPECT_EQ(one->entries()[0], t->entries()[i]) << file;
    }
  }
  // Empty text, a bare array, non-array entries and an unclosed array all give no spans.
  for (const char* not_a_cache_file : {"", "[1]", "{\"entries\": 5}", "{\"entries\": [{\"text\": \"a\"}"}) {
    EXPECT_TRUE(ti::line_spans(not_a_cache_file).empty()) << not_a_cache_file;
  }

  // Lines read back by their spans, from the very file they were found in only.
  TempDir project;
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  base::ensure_dir(ti::cache_dir());
  auto put = [](const Json& entries) {
    base::write_json_atomically(ti::cache_dir() / "m.json", Json{{"file_id", "f"}, {"entries", entries}}, -1);
  };
  put(lines_of({"first", "second \"quoted\"", "third"}));
  auto file = ti::read_cache_file("m");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->spans.size(), 3u);
  // Spans can be asked for in any order, and the lines come back in the order asked.
  auto back = ti::read_lines("m", file->stamp, {file->spans[2], file->spans[1]});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries(), Json::array({file->transcript->entries()[2], file->transcript->entries()[1]}));
  put(lines_of({"changed"}));
  // After the file is rewritten, the old stamp no longer matches, so nothing is returned.
  EXPECT_EQ(ti::read_lines("m", file->stamp, {file->spans[0]}), nullptr);
}

TEST(TranscriptTimes, SecondsNearestLineAndPromptText) {
  struct Case {
    std::string ts;
    double s;
  } cases[] = {{"00:01:30.5", 90.5}, {"01:00:00", 3600}, {"00:00:07,25", 7.25}, {"1:30", 0},
               {"aa:bb:cc", 0},      {"", 0},           {"00:00:05:99", 5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ti::seconds(c.ts), c.s) << c.ts;

  Json lines = Json::array({line("00:00:00", "00:00:10", "A", "one"), line("00:00:05", "00:00:20", "B", "two"),
                            line("00:00:30", "00:00:35", "A", "three"), line("00:00:50", "00:01:00", "B", "four")});
  struct Near {
    const char* ts;
    long line;
  } near[] = {{"00:00:07", 0},   // inside two overlapping lines: the first
              {"00:00:20", 1},   // both ends count
              {"00:00:24", 2},   // in a gap: the nearest start (30 s, not 5 s)
              {"00:00:40", 2},   // 10 s from two starts: the earlier line
              {"00:00:41", 3},
              {"05:00:00", 3},
              {"garbage", 0}};   // reads as 0 s
  // Inside overlapping lines the first wins; both ends count as inside; in a gap the nearest start
  // wins, and a tie goes to the earlier line, as 40 s is 10 s from both 30 s and 50 s.
  for (const auto& n : near) EXPECT_EQ(ti::nearest_line(lines, n.ts), n.line) << n.ts;
  // An empty transcript has no nearest line and gives -1.
  EXPECT_EQ(ti::nearest_line(Json::array(), "00:00:01"), -1);

  auto [text, cut] = ti::as_prompt_text(lines);
  // Each line becomes "[start] speaker: text", joined by newlines with none at the end.
  EXPECT_EQ(text, "[00:00:00] A: one\n[00:00:05] B: two\n[00:00:30] A: three\n[00:00:50] B: four");
  EXPECT_FALSE(cut);
  Json long_lines = Json::array();
  for (int i = 0; i < 5000; ++i) long_lines.push_back(line("00:00:00", "00:00:01", "Ann", std::string(100, 'x')));
  // A limit of 0 means no cut, even for about half a million characters.
  EXPECT_FALSE(ti::as_prompt_text(long_lines, 0).second);
  auto [short_text, was_cut] = ti::as_prompt_text(Json::array({line("00:00:00", "00:00:01", "Zoë", "héllo")}), 14);
  // The limit counts code points: "[00:00:00] Zoë" is 14 code points but 15 bytes.
  EXPECT_EQ(short_text, "[00:00:00] Zoë");  // 14 code points, 15 bytes
  EXPECT_TRUE(was_cut);
  // "[00:00:00] A: b" is 15 code points, within 17, so it is not cut.
  EXPECT_FALSE(ti::as_prompt_text(Json::array({line("00:00:00", "00:00:01", "A", "b")}), 17).second);
}

// ----- The cache against the fake Drive -----

class TranscriptCache : public ::testing::Test {
 protected:
  TempDir project;
  fakes::FakeCloud cloud;
  fakes::FakeDrive drive{cloud};
  ScopedEnv cloud_env{"TESSARY_CLOUD_URL", cloud.url()};
  ScopedEnv project_env{"TESSARY_PROJECT_DIR", project.path().string()};
  gdrive::GoogleDriveClient client{[] { return std::string("ya29.test"); }};

  // Counts the requests the fake cloud recorded for the Drive host and path, so tests can tell
  // whether a load reached Drive.
  size_t drive_calls() { return cloud.count("www.googleapis.com", "/drive"); }
  std::filesystem::path cache_file(const std::string& id) { return ti::cache_dir() / (id + ".json"); }
  // Sorted file names in the cache directory, used to show that only one cache file remains and
  // that downloads and temporary files are gone.
  std::vector<std::string> cache_names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ti::cache_dir())) out.push_back(base::path_to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Three cues: the first two are Ann's and are expected merged into one line; the third holds a
// byte that is not valid UTF-8, which is expected back as the replacement character.
const char* VTT =
    "WEBVTT\n\n1\n00:00:01.000 --> 00:00:03.000\nAnn: We should cut\n\n"
    "2\n00:00:04.000 --> 00:00:06.000\nAnn: the budget.\n\n"
    "3\n00:00:10.000 --> 00:00:12.000\nBob: Agreed \xff here.\n";

TEST_F(TranscriptCache, FolderWithoutTranscriptIsCachedEmptyAndNeverAskedAgain) {
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  // Before any load, nothing is cached.
  EXPECT_EQ(ti::cached_entries(folder), std::nullopt);
  EXPECT_EQ(ti::load_entries(client, folder), Json::array());
  // A folder with no transcript is cached as an empty entry list with a null file_id.
  EXPECT_EQ(Json::parse(testing_support::slurp(cache_file(folder))),
            (Json{{"file_id", nullptr}, {"entries", Json::array()}}));
  EXPECT_TRUE(std::filesystem::is_directory(ti::media_dir()));
  size_t calls = drive_calls();
  drive.add_file("late.vtt", {folder}, VTT);
  // A transcript added later is not seen, and Drive is not asked, until a refresh forces a new
  // fetch.
  EXPECT_EQ(ti::load_entries(client, folder), Json::array());
  EXPECT_EQ(ti::load_transcript(client, folder)->size(), 0u);
  EXPECT_EQ(drive_calls(), calls);
  EXPECT_EQ(ti::load_entries(client, folder, /*refresh=*/true).size(), 2u);
}

TEST_F(TranscriptCache, TranscriptIsParsedMergedCachedAndTheDownloadRemoved) {
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  drive.add_file("notes.txt", {folder}, "x");
  std::string vtt = drive.add_file("2026-03-13 0930 Sync.vtt", {folder}, VTT);
  Json expected = Json::array({line("00:00:01", "00:00:06", "Ann", "We should cut the budget."),
                               line("00:00:10", "00:00:12", "Bob", "Agreed \xEF\xBF\xBD here.")});
  // notes.txt is ignored; the transcript is parsed, and consecutive lines by one speaker are
  // merged.
  EXPECT_EQ(ti::load_entries(client, folder), expected);
  EXPECT_EQ(Json::parse(testing_support::slurp(cache_file(folder)))["file_id"], vtt);
  // Only the cache file remains, so the downloaded transcript was removed.
  EXPECT_EQ(cache_names(), std::vector<std::string>{folder + ".json"});
  size_t calls = drive_calls();
  EXPECT_EQ(ti::load_entries(client, folder), expected);
  EXPECT_EQ(ti::load_transcript(client, folder)->entries(), expected);
  EXPECT_EQ(drive_calls(), calls);

  // forget drops the cache file, so the next load goes back to Drive.
  ti::forget(folder);
  EXPECT_EQ(ti::cached_entries(folder), std::nullopt);
  EXPECT_EQ(ti::load_transcript(client, folder)->entries(), expected);
  EXPECT_GT(drive_calls(), calls);
}

TEST_F(TranscriptCache, DamagedOrChangedCacheFilesAreSeenByTheNextLoad) {
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  drive.add_file("a.vtt", {folder}, VTT);
  auto first = ti::load_transcript(client, folder);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(ti::load_transcript(client, folder)->entries(), first->entries());  // unchanged file

  // Changed by someone else (the format of record is the file): the next load reads it.
  base::write_json_atomically(cache_file(folder),
                              Json{{"file_id", "x"}, {"entries", Json::array({line("00:00:00", "00:00:01", "C", "new words")})}});
  auto changed = ti::load_transcript(client, folder);
  EXPECT_EQ(changed->size(), 1u);
  EXPECT_EQ(ti::keyword_hits(changed->entries(), "words").size(), 1u);

  for (const char* damaged : {"{\"entries\": [", "[]", "{\"file_id\": null}", ""}) {
    {
      // The inner scope closes the stream, so the damaged text is on disk before it is read.
      std::ofstream(cache_file(folder), std::ios::trunc) << damaged;
    }
    EXPECT_EQ(ti::cached_entries(folder), std::nullopt) << damaged;
    // A cache that does not parse, or lacks entries, counts as absent and is fetched again.
    EXPECT_EQ(ti::load_transcript(client, folder)->size(), 2u) << damaged;  // fetched again
  }
  // An id that would leave the cache directory is refused.
  EXPECT_THROW(ti::load_entries(client, "../x"), std::invalid_argument);
}

TEST_F(TranscriptCache, ConcurrentFirstLoadsOfOneMeetingBothSucceed) {
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  drive.add_file("a.vtt", {folder}, VTT);
  std::vector<Json> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four refreshing loads of one meeting run at once; each must get both lines and leave exactly
    // one cache file.
    threads.emplace_back([&, i] { results[i] = ti::load_entries(client, folder, true); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(cache_names(), std::vector<std::string>{folder + ".json"});
}

TEST_F(TranscriptCache, DriveFailuresReachTheCallerAndCacheNothing) {
  std::string folder = drive.add_folder("2026-03-13 0930 Sync");
  drive.add_file("a.vtt", {folder}, VTT);
  drive.fail_next(1, 404, "notFound");
  // A failed Drive call reaches the caller as an exception, and no cache file is written.
  EXPECT_THROW(ti::load_entries(client, folder), std::exception);
  EXPECT_EQ(ti::cached_entries(folder), std::nullopt);
  EXPECT_TRUE(cache_names().empty());
}

}  // namespace
