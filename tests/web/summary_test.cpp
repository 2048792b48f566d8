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

TEST(Summary, OneTopicNamesItByFinalNameTitleOrSegment) {
  web::SummaryFormatter f;
  Json full = {{"Final Name", "Budget"}, {"Title", "Intro"}, {"Start Time", "0:00:00"}, {"End Time", "0:05:00"},
               {"Summary", "Money."}, {"Key Attendees", "Ann, Bob"}};
  EXPECT_EQ(f.format_segment_message(full, "Budget review", "2026-03-13"),
            "*Budget review* \u2014 2026-03-13\n"
            "*Topic: Budget*  (0:00:00 \u2013 0:05:00)\n"
            "_Attendees: Ann, Bob_\n"
            "\n"
            "Money.");
  EXPECT_EQ(f.format_segment_message(Json{{"Title", ""}, {"Final Name", ""}}, "T", "D"),
            "*T* \u2014 D\n*Topic: *  ( \u2013 )");
  EXPECT_EQ(f.format_segment_message(Json{{"Start Time", "1:00:00"}}, "T", "D"),
            "*T* \u2014 D\n*Topic: Segment*  (1:00:00 \u2013 )");
}

}  // namespace
