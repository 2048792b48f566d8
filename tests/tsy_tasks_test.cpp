#include "tsy_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;

namespace {

class TsyTasks : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv state_dir_{"STATE_DIR", dir_.path().string()};
  fs::path file_ = dir_ / "tsy_tasks.json";
  void TearDown() override { base::clock::set_now(std::nullopt); }
};

TEST_F(TsyTasks, SavedFieldsAreTrimmedAndNormalisedAndCaptureFieldsNeverChange) {
  base::clock::set_now(1000);
  Json saved = tsy_tasks::upsert(Json::parse(R"([
    {"title": "  Send the budget ", "owner": " Ann ", "status": "Done", "meeting_type": " Exec Meeting ",
     "folder_id": " f1 ", "folder_name": "2026-03-13 Board", "timestamp": "0:12:00", "due": "2026-04-01"},
    {"title": "Call Bob", "status": "in_progress", "meeting_type": ""},
    {"id": "tsy-0000abcd", "title": "Edited elsewhere", "status": "done"}])"));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_TRUE(std::regex_match(saved[0]["id"].get<std::string>(), std::regex("tsy-[0-9a-f]{8}")));
  EXPECT_EQ(saved[0]["title"], "Send the budget");
  EXPECT_EQ(saved[0]["owner"], "Ann");
  EXPECT_EQ(saved[0]["status"], "open");  // statuses are exact and lower-case
  EXPECT_EQ(saved[0]["meeting_type"], "exec meeting");
  EXPECT_EQ(saved[0]["folder_id"], "f1");
  EXPECT_EQ(saved[0]["gtask_id"], "");
  EXPECT_EQ(saved[0]["created_at"], 1000);
  EXPECT_EQ(saved[1]["status"], "in_progress");
  EXPECT_EQ(saved[1]["meeting_type"], "general");
  EXPECT_EQ(saved[2]["id"], "tsy-0000abcd");  // an unknown id is made again, not dropped

  base::clock::set_now(2000);
  std::string id = saved[0]["id"];
  Json edit = Json::array({Json{{"id", id}, {"title", "Send the final budget"}, {"status", "done"},
                                {"folder_id", "other"}, {"folder_name", "other"}, {"timestamp", "9:99:99"}}});
  Json again = tsy_tasks::upsert(edit)[0];
  EXPECT_EQ(again["title"], "Send the final budget");
  EXPECT_EQ(again["status"], "done");
  EXPECT_EQ(again["owner"], "");  // editable fields are set from the item, missing ones emptied
  EXPECT_EQ(again["meeting_type"], "general");
  EXPECT_EQ(again["folder_id"], "f1");
  EXPECT_EQ(again["folder_name"], "2026-03-13 Board");
  EXPECT_EQ(again["timestamp"], "0:12:00");
  EXPECT_EQ(again["created_at"], 1000);
  EXPECT_EQ(again["updated_at"], 2000);
  EXPECT_EQ(tsy_tasks::list_tasks("all").size(), 3u);
  EXPECT_EQ(tsy_tasks::get(id).value(), again);
  EXPECT_FALSE(tsy_tasks::get("tsy-nothere").has_value());
}

TEST_F(TsyTasks, ListingFiltersByExactTypeNewestFirstKeepingStoredOrderWithinASecond) {
  base::clock::set_now(100);
  tsy_tasks::upsert(Json::parse(R"([{"title": "a", "meeting_type": "exec"}, {"title": "b"}])"));
  base::clock::set_now(200);
  tsy_tasks::upsert(Json::parse(R"([{"title": "c", "meeting_type": "exec"}, {"title": "d", "meeting_type": "exec"}])"));
  auto titles = [](const Json& tasks) {
    std::vector<std::string> out;
    for (const Json& t : tasks) out.push_back(t["title"]);
    return out;
  };
  EXPECT_EQ(titles(tsy_tasks::list_tasks()), (std::vector<std::string>{"c", "d", "a", "b"}));
  EXPECT_EQ(titles(tsy_tasks::list_tasks("exec")), (std::vector<std::string>{"c", "d", "a"}));
  EXPECT_EQ(titles(tsy_tasks::list_tasks("general")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(titles(tsy_tasks::list_tasks("Exec")), (std::vector<std::string>{}));  // the route lower-cases
}

TEST_F(TsyTasks, InvalidItemsAreRefusedBeforeAnythingIsWritten) {
  tsy_tasks::upsert(Json::parse(R"([{"title": "kept"}])"));
  std::string before = slurp(file_);
  for (const char* bad : {R"([{"title": "fine"}, "just text"])", R"([{"title": "fine"}, {"title": "   "}])",
                          R"([{"owner": "Ann"}])", R"([{"title": 5}])", R"({"title": "not a list"})"}) {
    EXPECT_THROW(tsy_tasks::upsert(Json::parse(bad)), tsy_tasks::InvalidItems) << bad;
    EXPECT_EQ(slurp(file_), before) << bad;
  }
}

TEST_F(TsyTasks, DeleteAndRecordAGoogleTask) {
  std::string id = tsy_tasks::upsert(Json::parse(R"([{"title": "x"}])"))[0]["id"];
  tsy_tasks::set_gtask(id, "gtask-1");
  EXPECT_EQ(tsy_tasks::get(id).value()["gtask_id"], "gtask-1");
  EXPECT_TRUE(tsy_tasks::delete_task(id));
  EXPECT_FALSE(tsy_tasks::delete_task(id));
  EXPECT_TRUE(tsy_tasks::list_tasks().empty());
}

TEST_F(TsyTasks, ConcurrentSavesDeletionsAndRecordingsLoseNothing) {
  std::string victim = tsy_tasks::upsert(Json::parse(R"([{"title": "to delete"}])"))[0]["id"];
  std::string marked = tsy_tasks::upsert(Json::parse(R"([{"title": "to send"}])"))[0]["id"];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        tsy_tasks::upsert(Json::array({Json{{"title", "t" + std::to_string(t) + "-" + std::to_string(i)}}}));
      }
    });
  }
  threads.emplace_back([&] { tsy_tasks::delete_task(victim); });
  threads.emplace_back([&] { tsy_tasks::set_gtask(marked, "g-1"); });
  for (auto& th : threads) th.join();
  Json all = tsy_tasks::list_tasks();
  EXPECT_EQ(all.size(), 8u * 20u + 1u);
  EXPECT_FALSE(tsy_tasks::get(victim).has_value());
  EXPECT_EQ(tsy_tasks::get(marked).value()["gtask_id"], "g-1");
}

TEST_F(TsyTasks, ADamagedStoreReadsEmptyAndIsSetAsideBeforeTheNextSave) {
  for (const char* damaged : {"{\"tasks\": [{\"id\": \"tsy-1\", \"title\": \"cut sho", "[1, 2]", "{\"tasks\": 5}"}) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    dir_.write("tsy_tasks.json", damaged);
    EXPECT_TRUE(tsy_tasks::list_tasks().empty()) << damaged;
    EXPECT_EQ(slurp(file_), damaged) << "a read changes nothing";
    tsy_tasks::upsert(Json::parse(R"([{"title": "new"}])"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("tsy_tasks.json.damaged-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(slurp(aside[0]), damaged);
    EXPECT_EQ(tsy_tasks::list_tasks().size(), 1u);
  }
}

TEST(TsyTaskNotes, LinesOnlyForFilledFieldsAndAlwaysTheId) {
  EXPECT_EQ(tsy_tasks::gtask_notes(Json{{"id", "tsy-1"}, {"owner", ""}, {"folder_name", ""}, {"note", ""}}),
            "TSY-Task: tsy-1");
  EXPECT_EQ(tsy_tasks::gtask_notes(
                Json{{"id", "tsy-2"}, {"owner", "Ann"}, {"folder_name", "2026-03-13 Board"}, {"note", "half done"}}),
            "For: Ann\nMeeting: 2026-03-13 Board\nProgress: half done\nTSY-Task: tsy-2");
  EXPECT_EQ(tsy_tasks::gtask_notes(Json{{"id", "tsy-3"}, {"note", "started"}}), "Progress: started\nTSY-Task: tsy-3");
}

}  // namespace
