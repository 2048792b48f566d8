/*
 * Tests a ledger of finished phases per folder, kept as a JSON file under STATE_DIR. Marking
 * writes a version-2 document in a fixed pretty layout. Clearing removes one phase key, one
 * folder, or the whole file. Reading treats an absent, foreign or damaged ledger as empty, and the
 * next mark replaces it. The fixture points STATE_DIR at a fresh temporary directory for each
 * test, so every case starts with no file. Two further rules are checked: marks from many threads
 * at once are all kept, and an unusable state directory makes no call throw.
 */
#include "processed_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

// Member order matters. dir_ is built before state_dir_ reads its path, and members are destroyed
// in reverse, so STATE_DIR is restored before the directory is removed.
class ProcessedState : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv state_dir_{"STATE_DIR", dir_.path().string()};
  fs::path file_ = dir_ / "processed_state.json";
};

TEST_F(ProcessedState, GivenNoLedgerThenNothingIsDoneAndClearingCreatesNoFile) {
  EXPECT_EQ(processed_state::_state_path(), file_);
  EXPECT_FALSE(processed_state::is_done("f1", "split"));
  processed_state::clear_folder("f1");
  processed_state::clear_phase("f1", "split");
  processed_state::clear_all();
  // Calling clear_all twice shows that clearing an absent ledger does nothing and can be repeated.
  processed_state::clear_all();
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProcessedState, MarkClearAndDeleteRoundTrip) {
  processed_state::mark_done("f1", processed_state::SPLIT);
  processed_state::mark_done("f1", processed_state::NAMED);
  processed_state::mark_done("f2", processed_state::TASKED);
  // The exact text pins the layout: two-space indentation and a trailing newline. Keys within a
  // folder keep the order they were marked, so split comes before named, not alphabetical order.
  EXPECT_EQ(slurp(file_),
            "{\n  \"v\": 2,\n  \"folders\": {\n    \"f1\": {\n      \"split\": true,\n"
            "      \"named\": true\n    },\n    \"f2\": {\n      \"tasked\": true\n    }\n  }\n}\n");
  EXPECT_TRUE(processed_state::is_done("f1", "split"));
  EXPECT_FALSE(processed_state::is_done("f1", "tasked"));
  EXPECT_FALSE(processed_state::is_done("f3", "split"));

  processed_state::clear_phase("f1", "split");
  EXPECT_FALSE(processed_state::is_done("f1", "split"));
  EXPECT_TRUE(processed_state::is_done("f1", "named"));
  processed_state::clear_phase("f1", "named");  // last key: the folder stays, empty
  EXPECT_NE(slurp(file_).find("\"f1\": {}"), std::string::npos) << slurp(file_);

  processed_state::clear_folder("f2");
  EXPECT_FALSE(processed_state::is_done("f2", "tasked"));
  EXPECT_EQ(slurp(file_).find("f2"), std::string::npos);

  processed_state::mark_done("f2", "tasked");
  processed_state::clear_all();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(processed_state::is_done("f2", "tasked"));
}

TEST_F(ProcessedState, GivenAForeignOrDamagedLedgerThenItReadsEmptyAndIsReplacedWhole) {
  // Each ledger is wrong in one way: an older version, no version, folders as an array, the
  // version as a string, a top-level array, text cut off mid-value, and bytes that are not JSON.
  const char* ledgers[] = {
      R"({"v": 1, "folders": {"f1": {"split": true}}})",
      R"({"folders": {"f1": {"split": true}}})",
      R"({"v": 2, "folders": ["f1"]})",
      R"({"v": "2", "folders": {"f1": {"split": true}}})",
      R"([{"v": 2}])",
      "{\"v\": 2, \"folders\": {\"f1\": {\"split\": tr",
      "\x00\xff\xfe garbage",
  };
  for (const char* text : ledgers) {
    dir_.write("processed_state.json", text);
    EXPECT_FALSE(processed_state::is_done("f1", "split")) << text;
    // Marking after a bad read must replace the whole file rather than merge into it, so only f9
    // appears in the result.
    processed_state::mark_done("f9", "named");
    EXPECT_EQ(slurp(file_), "{\n  \"v\": 2,\n  \"folders\": {\n    \"f9\": {\n      \"named\": true\n    }\n  }\n}\n")
        << text;
  }
  // A folder entry that is not an object holds nothing, and marking repairs it.
  dir_.write("processed_state.json", R"({"v": 2, "folders": {"f1": "split"}})");
  EXPECT_FALSE(processed_state::is_done("f1", "split"));
  processed_state::mark_done("f1", "split");
  EXPECT_TRUE(processed_state::is_done("f1", "split"));
}

TEST_F(ProcessedState, GivenManyThreadsMarkingAtOnceThenNoMarkIsLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each of the 8 threads marks 10 folders of its own; thread 3, for example, writes f30
      // through f39. Together they cover f0 to f79 with no overlap, so any lost write shows up as
      // one missing folder.
      for (int i = 0; i < 10; ++i) processed_state::mark_done(std::string("f").append(std::to_string(t * 10 + i)), "split");
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 80; ++i) EXPECT_TRUE(processed_state::is_done(std::string("f").append(std::to_string(i)), "split")) << i;
}

TEST(ProcessedStateFailures, GivenAnUnusableStateDirectoryThenNoOperationFails) {
  // A regular file stands where the state directory's parent should be, so the ledger's directory
  // can never be created.
  TempDir dir;
  fs::path not_a_dir = dir.write("plain-file", "x");
  ScopedEnv state_dir("STATE_DIR", (not_a_dir / "state").string());
  EXPECT_NO_THROW(processed_state::mark_done("f1", "split"));
  // The mark was dropped without an error, so nothing reads back as done.
  EXPECT_FALSE(processed_state::is_done("f1", "split"));
  EXPECT_NO_THROW(processed_state::clear_phase("f1", "split"));
  EXPECT_NO_THROW(processed_state::clear_folder("f1"));
  EXPECT_NO_THROW(processed_state::clear_all());
}

}  // namespace
