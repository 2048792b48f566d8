#include "segment_folders.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using segment_folders::FindFolder;

// A segments folder holding the named child folders; records every lookup.
struct FolderLookup {
  std::map<std::pair<std::string, std::string>, std::string> folders;  // (parent, name) -> id
  std::vector<std::string> asked;
  FindFolder fn() {
    return [this](const std::string& parent, const std::string& name) -> std::optional<std::string> {
      asked.push_back(name);
      auto it = folders.find({parent, name});
      if (it == folders.end()) return std::nullopt;
      return it->second;
    };
  }
};

const std::string kMeeting = "2026-08-07 0930 Exec meeting";

TEST(SegmentFolders, Names) {
  EXPECT_EQ(segment_folders::segment_folder_name(kMeeting, 3, "Budget Review"),
            "03 2026-08-07 0930 Exec meeting - Budget Review");
  EXPECT_EQ(segment_folders::segment_folder_name(kMeeting, 100, "Q/A: Budget?"),
            "100 2026-08-07 0930 Exec meeting - QA Budget");
  EXPECT_EQ(segment_folders::earlier_segment_folder_name(3, "Budget Review"), "03 Budget Review");
  EXPECT_EQ(segment_folders::clip_name(kMeeting, "Budget Review"),
            "2026-08-07 0930 Exec meeting - Budget Review.mp4");
  EXPECT_EQ(segment_folders::transcript_name(kMeeting, "Budget Review"),
            "2026-08-07 0930 Exec meeting - Budget Review.vtt");
  EXPECT_EQ(segment_folders::earlier_clip_name("Budget Review"), "Budget Review.mp4");
  EXPECT_EQ(segment_folders::earlier_transcript_name("Budget Review"), "Budget Review.vtt");
  EXPECT_EQ(segment_folders::_position_text(1), "01");
  EXPECT_EQ(segment_folders::_safe_name("  a\\b/c:d*e?f\"g<h>i|j  "), "abcdefghij");
}

TEST(SegmentFolders, GivenLongNamesThenFolderNamesStayWithin80AndClipsKeepTheirExtension) {
  const std::string meeting = "2026-08-07 0930 Quarterly planning with the regional leads and finance";
  const std::string topic = "Über-long discussion of the budget for next year and beyond";  // non-ASCII
  auto chars = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::string folder = segment_folders::segment_folder_name(meeting, 12, topic);
  EXPECT_LE(chars(folder), 80u);
  EXPECT_EQ(folder.rfind("12 2026-08-07 0930 Quarterly", 0), 0u);
  EXPECT_NE(folder.back(), ' ');

  for (const std::string& name : {segment_folders::clip_name(meeting, topic),
                                  segment_folders::transcript_name(meeting, topic)}) {
    EXPECT_EQ(chars(name), 80u) << name;
    EXPECT_EQ(segment_folders::_safe_name(name), name);  // stored unchanged by Drive's rule
  }
  EXPECT_TRUE(segment_folders::clip_name(meeting, topic).ends_with(".mp4"));
  EXPECT_TRUE(segment_folders::transcript_name(meeting, topic).ends_with(".vtt"));
  EXPECT_EQ(segment_folders::clip_stem(meeting, topic), segment_folders::_safe_name(meeting + " - " + topic, 76));
  // Characters, not bytes: a name of 90 two-byte characters keeps 80 of them whole.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(segment_folders::_safe_name(accents), accents.substr(0, 160));
}

TEST(SegmentFolders, FindPrefersTheCurrentNameThenTheEarlierOne) {
  FolderLookup drive;
  const std::string current = "03 2026-08-07 0930 Exec meeting - Budget Review";
  drive.folders[{"seg", "03 Budget Review"}] = "old-id";
  EXPECT_EQ(segment_folders::find_segment_folder(drive.fn(), "seg", kMeeting, 3, "Budget Review"), "old-id");
  EXPECT_EQ(drive.asked, (std::vector<std::string>{current, "03 Budget Review"}));

  drive.folders[{"seg", current}] = "new-id";
  drive.asked.clear();
  EXPECT_EQ(segment_folders::find_segment_folder(drive.fn(), "seg", kMeeting, 3, "Budget Review"), "new-id");
  EXPECT_EQ(drive.asked, (std::vector<std::string>{current}));

  EXPECT_EQ(segment_folders::find_segment_folder(drive.fn(), "other", kMeeting, 3, "Budget Review"),
            std::nullopt);
  EXPECT_EQ(segment_folders::find_segment_folder(drive.fn(), "seg", kMeeting, 4, "Budget Review"),
            std::nullopt);
}

}  // namespace
