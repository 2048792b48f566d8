// Importing recordings that did not come from the person's own Zoom cloud: files from their disk
// or a recording shared by link. Either way the recording is filed exactly as the fetch run files
// a download: the meeting folder is found or made (category keywords apply), each file is skipped
// when already there, an MP4 video becomes the meeting's local playback copy, and the folder's
// processed-state marks are cleared so that the next run analyses it.
//
// Failures the person can act on are ImportError_ with a message to show as it stands; share
// problems are ShareError (zoom_share); Drive and transfer failures are their own errors.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "zoom_share.h"

namespace gdrive {
class GoogleDriveClient;
}

namespace importer {

// Accepted recording extensions (lower case); ".m4a" is Zoom's audio-only recording.
inline const std::vector<std::string> VIDEO_EXTS = {".mp4", ".m4a"};
inline const std::vector<std::string> TRANSCRIPT_EXTS = {".vtt"};
inline constexpr const char* DEFAULT_TOPIC = "Imported meeting";

// Stage texts a job shows.
inline constexpr const char* STAGE_STARTING = "starting";
inline constexpr const char* STAGE_OPENING = "opening the share";
inline constexpr const char* STAGE_DOWNLOADING = "downloading the recording from Zoom";
inline constexpr const char* STAGE_TRANSCRIPT = "downloading the transcript";
inline constexpr const char* STAGE_FOLDER = "finding the meeting folder";
inline constexpr const char* STAGE_UPLOAD_VIDEO = "uploading the recording to Drive";
inline constexpr const char* STAGE_UPLOAD_TRANSCRIPT = "uploading the transcript to Drive";

using StageCallback = std::function<void(const std::string& stage)>;

// The lower-cased extension of a file name's last component ("talk.M4A" -> ".m4a"; none: "").
std::string lower_extension(const std::string& filename);

// True when the file is WebVTT: its first 16 bytes, after leading UTF-8 byte-order marks and
// then leading white space, begin with "WEBVTT".
bool is_webvtt(const std::filesystem::path& path);

// Whose settings an import follows: the meetings folder it is filed under (absent: the configured
// root) and the local media cache's size in GB as text (absent: MEDIA_CACHE_GB).
struct Destination {
  std::optional<std::string> root_id;
  std::optional<std::string> media_cache_gb;
};

// Files the recording and/or transcript into the meeting folder for (date, topic, start) under
// the destination's root, an .mp4 also into the media cache within the destination's limit.
// Returns {"folder_id", "video", "transcript"}, the flags saying which file was uploaded (false:
// already there or not given). Throws ImportError_ for bad input (before any Drive request) and
// Drive's errors otherwise.
Json file_recording(gdrive::GoogleDriveClient& drive, const std::string& topic, const std::string& meeting_date,
                    const std::string& start_hhmm, const std::optional<std::filesystem::path>& video_path,
                    const std::optional<std::filesystem::path>& transcript_path, const Destination& destination,
                    const StageCallback& on_stage = nullptr);

// The share as the link check shows it: topic, date and time of the start in local time (empty
// when unknown), minutes (rounded half to even; null for 0 seconds), has_video, has_transcript,
// download_allowed (true, false or null).
Json share_summary(const zoom_share::ShareDetails& share);

// A link import's work in `dir`: opens the share, refuses a disabled download, downloads the
// video ("video.mp4") and transcript ("transcript.vtt"), then files them with the given topic,
// date and start time, each falling back to the share's own. `on_transcript` learns whether a
// transcript was downloaded. Returns file_recording's answer.
Json import_link(const std::string& url, const std::string& passcode, const std::string& topic,
                 const std::string& date, const std::string& start_hhmm, const std::filesystem::path& dir,
                 const Destination& destination, const StageCallback& on_stage,
                 const std::function<void(bool)>& on_transcript = nullptr);

}  // namespace importer
