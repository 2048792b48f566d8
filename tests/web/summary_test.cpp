#include "web/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(Summary, MeetingWithNothingIsItsFirstLineAndAnEmptyLine) {
  web::SummaryFormatter f;
  Json m = {{"title", "Weekly sync"}, {"date", "2026-03-13"}, {"segments", Json::array()},
            {"decisions", Json::array()}, {"actions", Json::array()}};
  EXPECT_EQ(f.format_meeting_summary(m), "*Weekly sync* \u2014 2026-03-13\n");
}

TEST(Summary, WholeMeetingTopicsDecisionsAndActions) {
  web::SummaryFormatter f;
  Json m = Json::parse(R"({
    "title": "Budget review", "date": "2026-03-13",
    "segments": [
      {"Final Name": " Budget ", "Title": "Intro", "Start Time": "0:00:00", "End Time": "0:05:00", "Summary": " Money. "},
      {"Final Name": "", "Title": "Hiring", "Start Time": "0:05:00", "End Time": "", "Summary": ""},
      {"Final Name": "", "Title": "  ", "Summary": ""},
      {"Title": "", "Summary": "Only a summary"}
    ],
    "decisions": [{"Decision": " Cut costs "}, {"Decision": "  "}],
    "actions": [
      {"Action": "Send the report", "Assigned To": "Ann", "Due Date": "Friday"},
      {"Action": "Book a room", "Assigned To": " ", "Due Date": "NOT SPECIFIED"},
      {"Action": " ", "Assigned To": "Bob"}
    ]})");
  EXPECT_EQ(f.format_meeting_summary(m),
            "*Budget review* \u2014 2026-03-13\n"
            "\n"
            "*Budget*  _0:00:00 \u2013 0:05:00_\n"
            "Money.\n"
            "\n"
            "*Hiring*\n"
            "\n"
            "Only a summary\n"
            "\n"
            "*Decisions:*\n"
            "\u2022 Cut costs\n"
            "\n"
            "*Actions:*\n"
            "\u2022 Send the report \u2014 Ann _(due Friday)_\n"
            "\u2022 Book a room");
}

TEST(Summary, OneTopicNamesItByFinalNameTitleOrItsNumber) {
  web::SummaryFormatter f;
  Json m = {{"title", "Budget review"}, {"date", "2026-03-13"}, {"folder_name", "2026-03-13 Budget review"},
            {"segments", Json::array({Json{{"Final Name", "Budget"}, {"Title", "Intro"}, {"Start Time", "0:00:00"},
                                           {"End Time", "0:05:00"}, {"Summary", "Money."}, {"Key Attendees", "Ann, Bob"}},
                                      Json{{"Title", ""}, {"Final Name", ""}},
                                      Json{{"Start Time", "1:00:00"}}})}};
  EXPECT_EQ(f.format_segment_message(m, 0),
            "*Budget review* \u2014 2026-03-13\n"
            "*Topic: Budget*  (0:00:00 \u2013 0:05:00)\n"
            "_Attendees: Ann, Bob_\n"
            "\n"
            "Money.");
  EXPECT_EQ(f.format_segment_message(m, 1), "*Budget review* \u2014 2026-03-13\n*Topic: Topic 2*  ( \u2013 )");
  EXPECT_EQ(f.format_segment_message(m, 2), "*Budget review* \u2014 2026-03-13\n*Topic: Topic 3*  (1:00:00 \u2013 )");
}

// Given an unsplit meeting, whose topics are all filed under the meeting's own title, then the
// text names each topic by its analysed title, as the page does; a split meeting keeps its names.
TEST(Summary, TopicsOfAnUnsplitMeetingAreNamedByTheirTitles) {
  web::SummaryFormatter f;
  Json seg = {{"Final Name", "1500 Q3 Budget Planning"}, {"Title", "Next Quarter Requests"},
              {"Start Time", "0:00:00"}, {"End Time", "0:10:00"}};
  Json unsplit = {{"title", "Q3 Budget Planning"}, {"date", "2026-03-13"},
                  {"folder_name", "2026-03-13 1500 Q3 Budget Planning"}, {"segments", Json::array({seg})}};
  EXPECT_EQ(f.format_meeting_summary(unsplit),
            "*Q3 Budget Planning* \u2014 2026-03-13\n\n*Next Quarter Requests*  _0:00:00 \u2013 0:10:00_\n");
  EXPECT_EQ(f.format_segment_message(unsplit, 0),
            "*Q3 Budget Planning* \u2014 2026-03-13\n*Topic: Next Quarter Requests*  (0:00:00 \u2013 0:10:00)");
  Json split = unsplit;
  split["segments"][0]["Final Name"] = "Budget Asks";
  EXPECT_EQ(f.format_segment_message(split, 0),
            "*Q3 Budget Planning* \u2014 2026-03-13\n*Topic: Budget Asks*  (0:00:00 \u2013 0:10:00)");
  EXPECT_EQ(web::topic_name(seg, "2026-03-13 1500 Q3 Budget Planning"), "Next Quarter Requests");
}

}  // namespace
