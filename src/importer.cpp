#include "importer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "errors.h"
#include "fetch_phase.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "processed_state.h"

namespace importer {
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_date(const std::string& s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)) &&
         all_digits(s.substr(8, 2));
}

std::string without_colons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

}  // namespace

std::string lower_extension(const std::string& filename) {
  std::string name = filename;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base::lower(name.substr(dot));
}

bool is_webvtt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Byte-order marks and white space may precede the 16 bytes tested; read a little more than
  // enough for a few of each.
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  size_t i = 0;
  while (head.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' ||
                             head[i] == '\f' || head[i] == '\v')) {
    ++i;
  }
  return head.compare(i, 6, "WEBVTT") == 0;
}

Json file_recording(gdrive::GoogleDriveClient& drive, const std::string& topic_in, const std::string& meeting_date,
                    const std::string& start_hhmm, const std::optional<fs::path>& video_path,
                    const std::optional<fs::path>& transcript_path, const Destination& destination,
                    const StageCallback& on_stage) {
  auto stage = [&](const char* s) {
    if (on_stage) on_stage(s);
  };
  if (!video_path && !transcript_path) throw ImportError_("Add a recording, a transcript, or both.");
  std::string topic = base::trim(topic_in);
  if (topic.empty()) topic = DEFAULT_TOPIC;
  if (!is_date(meeting_date)) throw ImportError_("The meeting date must be YYYY-MM-DD.");
  if (!start_hhmm.empty() && (start_hhmm.size() != 4 || !all_digits(start_hhmm))) {
    throw ImportError_("The start time must be HHMM, e.g. 0930.");
  }
  std::string video_ext = video_path ? lower_extension(video_path->string()) : "";
  if (video_path && std::find(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), video_ext) == VIDEO_EXTS.end()) {
    throw ImportError_("The recording must be an .mp4 (or Zoom's .m4a audio).");
  }
  if (transcript_path && !is_webvtt(*transcript_path)) {
    throw ImportError_("The transcript must be a WebVTT (.vtt) file, like the one Zoom provides.");
  }

  stage(STAGE_FOLDER);
  std::string folder = drive.create_meeting_folder(meeting_date, topic, start_hhmm, destination.root_id);
  Json added{{"folder_id", folder}, {"video", false}, {"transcript", false}};
  if (video_path) {
    std::string name = fetch_phase::build_filename(meeting_date, topic, video_ext, start_hhmm);
    if (!drive.file_exists(name, folder)) {
      stage(STAGE_UPLOAD_VIDEO);
      drive.upload_file(video_path->string(), name, folder);
      added["video"] = true;
      if (video_ext == ".mp4") fetch_phase::_seed_media_cache(*video_path, folder, destination.media_cache_gb);
    }
  }
  if (transcript_path) {
    std::string name = fetch_phase::build_filename(meeting_date, topic, ".vtt", start_hhmm);
    if (!drive.file_exists(name, folder)) {
      stage(STAGE_UPLOAD_TRANSCRIPT);
      drive.upload_file(transcript_path->string(), name, folder);
      added["transcript"] = true;
    }
  }
  if (added["video"].get<bool>() || added["transcript"].get<bool>()) processed_state::clear_folder(folder);
  return added;
}

Json share_summary(const zoom_share::ShareDetails& share) {
  std::string date, time;
  if (share.start) {
    date = base::clock::format_local(*share.start, "%Y-%m-%d");
    time = base::clock::format_local(*share.start, "%H:%M");
  }
  Json minutes;  // null for an unknown length
  if (share.duration != 0) minutes = static_cast<int64_t>(std::nearbyint(static_cast<double>(share.duration) / 60.0));
  return Json{{"topic", share.topic},
              {"date", date},
              {"time", time},
              {"minutes", minutes},
              {"has_video", share.video_url.has_value()},
              {"has_transcript", share.transcript_url.has_value()},
              {"download_allowed", share.download_allowed ? Json(*share.download_allowed) : Json()}};
}

Json import_link(const std::string& url, const std::string& passcode, const std::string& topic,
                 const std::string& date, const std::string& start_hhmm, const fs::path& dir,
                 const Destination& destination, const StageCallback& on_stage,
                 const std::function<void(bool)>& on_transcript) {
  auto stage = [&](const std::string& s) {
    if (on_stage) on_stage(s);
  };
  stage(STAGE_OPENING);
  zoom_share::ShareDetails share = zoom_share::inspect(url, passcode);
  zoom_share::require_download(share);
  Json summary = share_summary(share);
  std::optional<fs::path> video, transcript;
  if (share.video_url) {
    stage(STAGE_DOWNLOADING);
    int shown = -1;
    video = zoom_share::download(share, *share.video_url, dir / "video.mp4", [&](int pct) {
      if (pct == shown) return;
      shown = pct;
      stage(std::string(STAGE_DOWNLOADING) + " (" + std::to_string(pct) + "%)");
    });
  }
  if (share.transcript_url) {
    stage(STAGE_TRANSCRIPT);
    transcript = zoom_share::download(share, *share.transcript_url, dir / "transcript.vtt");
  }
  if (on_transcript) on_transcript(transcript.has_value());
  gdrive::GoogleDriveClient drive(google_auth::token_source());
  return file_recording(drive, topic.empty() ? summary["topic"].get<std::string>() : topic,
                        date.empty() ? summary["date"].get<std::string>() : date,
                        start_hhmm.empty() ? without_colons(summary["time"].get<std::string>()) : start_hhmm, video,
                        transcript, destination, on_stage);
}

}  // namespace importer
