// Lossless video cuts with ffmpeg: finding the program and copying one time range of a
// recording into a clip without re-encoding.
#pragma once

#include <string>
#include <vector>

namespace video_splitter {

// The full path of the ffmpeg program (config::find_ffmpeg). Throws std::runtime_error with
// install instructions ("ffmpeg not found.\n\nInstall it:\n…") when there is none.
std::string check_ffmpeg();

// The arguments after the program name for a cut of `input` from `start` to `end` (passed as
// they stand) into `output`: -y -i IN -ss START -to END -c copy -avoid_negative_ts 1 OUT.
std::vector<std::string> _ffmpeg_cut_args(const std::string& input, const std::string& output,
                                          const std::string& start, const std::string& end);

// Copies the range [start, end] of `input` into `output` (overwritten). The cut falls on the
// recording's key frames. Throws std::runtime_error "ffmpeg exited with code N:\n" + the last
// 800 characters of ffmpeg's error output when it fails, and check_ffmpeg's error when there
// is no ffmpeg.
void split_video(const std::string& input, const std::string& output, const std::string& start,
                 const std::string& end);

// The most ffmpeg may take for one cut before it is stopped.
inline constexpr double SPLIT_TIMEOUT_S = 4 * 3600;

}  // namespace video_splitter
