#include "video_splitter.h"

#include <stdexcept>

#include "base/process.h"
#include "config.h"

namespace video_splitter {

namespace {

// ffmpeg reads an argument beginning with '-' as an option, never as a file name.
std::string as_file_argument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// The last `n` characters of `s`, never starting inside a UTF-8 sequence.
std::string tail_chars(const std::string& s, size_t n) {
  size_t count = 0, i = s.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++count == n) break;
  }
  return s.substr(i);
}

}  // namespace

std::string check_ffmpeg() {
  if (auto path = config::find_ffmpeg()) return *path;
  throw std::runtime_error(
      "ffmpeg not found.\n"
      "\n"
      "Install it:\n"
      "  macOS:   brew install ffmpeg\n"
      "  Windows: winget install ffmpeg\n"
      "  Other:   https://ffmpeg.org/download.html");
}

std::vector<std::string> _ffmpeg_cut_args(const std::string& input, const std::string& output,
                                          const std::string& start, const std::string& end) {
  return {"-y", "-i", as_file_argument(input), "-ss", start, "-to", end,
          "-c", "copy", "-avoid_negative_ts", "1", as_file_argument(output)};
}

void split_video(const std::string& input, const std::string& output, const std::string& start,
                 const std::string& end) {
  std::vector<std::string> argv{check_ffmpeg()};
  for (auto& a : _ffmpeg_cut_args(input, output, start, end)) argv.push_back(std::move(a));
  base::CaptureResult r = base::capture(argv, SPLIT_TIMEOUT_S);
  if (r.timed_out) {
    throw std::runtime_error("ffmpeg did not finish within " +
                             std::to_string(static_cast<int>(SPLIT_TIMEOUT_S)) + " seconds:\n" +
                             tail_chars(r.err, 800));
  }
  if (r.exit_code != 0) {
    throw std::runtime_error("ffmpeg exited with code " + std::to_string(r.exit_code) + ":\n" +
                             tail_chars(r.err, 800));
  }
}

}  // namespace video_splitter
