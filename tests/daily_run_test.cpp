// The whole daily run through the real executable, all five phases: a Zoom recording of a split
// meeting becomes a Drive folder, a workbook, task proposals, named topics and per-topic clips
// whose lengths ffprobe confirms; a second run moves and asks nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "config.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_google.h"
#include "fakes/fake_zoom.h"
#include "google_auth.h"
#include "phase_world.h"
#include "segment_folders.h"
#include "support.h"
#include "user_store.h"
#include "vtt_parser.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::string analysis_answer() {
  auto segment = [](const char* title, const char* start, const char* end) {
    return Json{{"title", title}, {"start_time", start}, {"end_time", end}, {"summary", std::string(title) + " talk."},
                {"key_attendees", Json::array({"Ada Lovelace", "Bob Stone"})}};
  };
  return Json{{"segments", Json::array({segment("Budget", "00:00:00", "00:00:02"), segment("Hiring", "00:00:02", "00:00:04"),
                                        segment("Wrap up", "00:00:04", "00:00:06")})},
              {"actions", Json::array({{{"timestamp", "00:00:01"}, {"action", "Send the figures"},
                                        {"assigned_to", "Ada Lovelace"}, {"due_date", "2026-04-01"},
                                        {"context", "Budget"}, {"segment_title", "Budget"}},
                                       {{"timestamp", "00:00:03"}, {"action", "Post the job"},
                                        {"assigned_to", "Bob Stone"}, {"due_date", "Not specified"},
                                        {"context", "Hiring"}, {"segment_title", "Hiring"}}})},
              {"decisions", Json::array()}}
      .dump();
}

TEST(DailyRunEndToEnd, AllFivePhasesCutASplitMeetingIntoTopicClips) {
  TempDir project;
  fakes::FakeGoogle google;
  fakes::FakeZoom zoom{google.cloud};
  fakes::FakeAnthropic claude{google.cloud};
  const std::string who = "ada@example.com";
  claude.set_responder([](const Json& request) -> std::string {
    std::string text = request["messages"][0]["content"].dump();
    if (text.find("You are naming segments") != std::string::npos) {
      return R"({"names": ["Budget Review", "Hiring Plan", "Wrap-up"]})";
    }
    return analysis_answer();
  });
  std::string root = google.drive.add_folder("Tessary");
  google.write_user_grant(project.path(), who);
  auto env = google.user_mode_env(project.path());
  env["ZOOM_PUBLIC_CLIENT_ID"] = zoom.public_client_id;
  env["DAYS_TO_LOOK_BACK"] = "400";
  phase_world::connect_person(project.path(), zoom, who,
                              Json{{"drive_folder_id", root}, {"my_name", "Ada Lovelace"},
                                   {"anthropic_api_key", fakes::FakeAnthropic::KEY}, {"split_keywords", "exec"}});

  fs::path video = project / "zoom.mp4";
  phase_world::make_test_video(video, 6);
  std::string video_bytes = *base::read_file(video);
  std::string transcript = phase_world::test_transcript(6);
  zoom.add_recording({{"uuid", "exec1"}, {"id", 321}, {"topic", "Exec Review"}, {"start_time", "2026-03-10T09:30:00Z"},
                      {"duration", 30},
                      {"recording_files", Json::array({
                           {{"id", "v1"}, {"file_type", "MP4"}, {"recording_type", "speaker_view"},
                            {"status", "completed"}, {"file_size", video_bytes.size()},
                            {"download_url", zoom.add_file(video_bytes, /*redirect=*/true)}},
                           {{"id", "t1"}, {"file_type", "TRANSCRIPT"}, {"recording_type", "audio_transcript"},
                            {"status", "completed"}, {"file_size", transcript.size()},
                            {"download_url", zoom.add_file(transcript)}},
                       })}});

  auto first = run_tessary({"--run-script", "run_daily", "--trigger", "dashboard"}, env, 180);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  Json status = base::read_json_tolerant(project / "pipeline_status.json");
  ASSERT_EQ(status["runs"][0]["phases"].size(), 5u);
  for (const auto& p : status["runs"][0]["phases"]) EXPECT_EQ(p["status"], "ok") << p.dump();

  auto child = [&](const std::string& parent, const std::string& name) -> std::optional<std::string> {
    for (const auto& f : google.drive.children(parent)) {
      if (f.name == name) return f.id;
    }
    return std::nullopt;
  };
  const std::string meeting_name = "2026-03-10 0930 Exec Review";
  auto meeting = child(root, meeting_name);
  ASSERT_TRUE(meeting) << first.out;
  auto segments = child(*meeting, "Segments");
  ASSERT_TRUE(segments) << first.out;
  auto folders = google.drive.children(*segments);
  ASSERT_EQ(folders.size(), 3u) << first.out;
  const char* names[] = {"Budget Review", "Hiring Plan", "Wrap-up"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(folders[i].name, segment_folders::segment_folder_name(meeting_name, static_cast<int>(i) + 1, names[i]));
    auto clip = child(folders[i].id, segment_folders::clip_name(meeting_name, names[i]));
    auto vtt = child(folders[i].id, segment_folders::transcript_name(meeting_name, names[i]));
    ASSERT_TRUE(clip && vtt) << folders[i].name;
    EXPECT_NEAR(phase_world::probe_duration(google.drive.content_path(*clip)), 2.0, 0.6) << folders[i].name;
    auto cues = vtt_parser::parse_vtt(google.drive.content(*vtt));
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "line " + std::to_string(2 * i + 1));
    EXPECT_EQ(cues[1].end, "00:00:02");
  }
  // User mode: proposals, no tasks.
  Json mine = base::read_json_tolerant(project / "proposed_tasks.json");
  ASSERT_EQ(mine["proposals"].size(), 1u);
  EXPECT_EQ(mine["proposals"][0]["title"], "Send the figures");
  EXPECT_EQ(base::read_json_tolerant(project / "proposed_tasks_all.json")["proposals"].size(), 2u);
  EXPECT_TRUE(google.tasks.tasks().empty());

  // Second run: nothing to upload, nothing to ask.
  size_t uploads = google.cloud.count("www.googleapis.com", "/upload/", "POST");
  size_t asked = claude.requests().size();
  auto second = run_tessary({"--run-script", "run_daily", "--trigger", "dashboard"}, env, 120);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(google.cloud.count("www.googleapis.com", "/upload/", "POST"), uploads);
  EXPECT_EQ(claude.requests().size(), asked);

  // Service-account mode: the same actions become tasks, their ids written into the workbook.
  google.write_user_grant(project.path(), who, /*with_tasks=*/true);
  project.write("service_account.json", google.auth.service_account_key_json(), 0600);
  auto sa = env;
  sa["ZOOM_APP_MODE"] = "s2s";
  sa["ZOOM_ACCOUNT_ID"] = "acct";
  sa["ZOOM_CLIENT_ID"] = "client";
  sa["ZOOM_CLIENT_SECRET"] = "secret";
  sa["GOOGLE_DRIVE_FOLDER_ID"] = root;
  sa["MY_NAME"] = "Ada Lovelace";
  sa["ANTHROPIC_API_KEY"] = fakes::FakeAnthropic::KEY;
  auto tasks = run_tessary({"--run-script", "phase3"}, sa, 60);
  ASSERT_EQ(tasks.exit_code, 0) << tasks.out << tasks.err;
  auto filed = google.tasks.tasks();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["due"], "2026-04-01T00:00:00.000Z");
  auto workbook = child(*meeting, "Meeting Analysis");
  ASSERT_TRUE(workbook);
  auto cells = google.sheets.cells(*workbook, "Actions");
  ASSERT_EQ(cells[0][7], "Task ID");
  EXPECT_EQ(cells[1][7], filed[0]["id"]);
  EXPECT_TRUE(cells[2].size() < 8 || cells[2][7].empty());
}

}  // namespace
