#include "vtt_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/files.h"
#include "base/hms.h"
#include "base/platform.h"

namespace vtt_splitter {

using vtt_parser::VTTEntry;

std::string _format_ts(double seconds) {
  // Whole milliseconds first, so 59.9996 s reads 01:00.000 rather than 00:60.000.
  return base::Hms::from_seconds(std::min(seconds, 1e12)).text(true);
}

std::string _cue_text_line(const VTTEntry& cue) {
  bool labelled = cue.speaker != vtt_parser::UNKNOWN_SPEAKER && !cue.speaker.empty();
  if (!labelled) {
    // Text that would itself read as "Label: text" came from a cue labelled "Unknown".
    std::string speaker, text;
    if (!vtt_parser::_split_speaker(cue.text, &speaker, &text)) return cue.text;
    return std::string(vtt_parser::UNKNOWN_SPEAKER) + ": " + cue.text;
  }
  // A one-character speaker (read from "X : …") needs the space back to read as a label.
  size_t chars = 0;
  for (unsigned char c : cue.speaker) chars += (c & 0xC0) != 0x80;
  return cue.speaker + (chars < 2 ? " : " : ": ") + cue.text;
}

std::string _render_vtt(const std::vector<VTTEntry>& cues, double offset, double max_end) {
  std::string out = "WEBVTT\n\n";
  int number = 0;
  for (const auto& cue : cues) {
    double start = vtt_parser::_ts_to_seconds(cue.start) - offset;
    double end = std::min(vtt_parser::_ts_to_seconds(cue.end) - offset, max_end);
    out += std::to_string(++number);
    out += '\n';
    out += _format_ts(start);
    out += " --> ";
    out += _format_ts(end);
    out += '\n';
    out += _cue_text_line(cue);
    out += "\n\n";
  }
  return out;
}

int split_vtt(std::string_view vtt_text, const std::string& start, const std::string& end,
              const std::filesystem::path& output_path) {
  auto segment_time = [](const std::string& t) {
    // The fraction may follow a "," as in the transcript's own cue times.
    std::string text = t;
    std::replace(text.begin(), text.end(), ',', '.');
    auto at = base::Hms::parse(text);
    if (!at) throw std::invalid_argument("Invalid timestamp: '" + t + "'");
    return at->seconds();
  };
  double seg_start = segment_time(start);
  double seg_end = segment_time(end);
  std::vector<VTTEntry> kept;
  for (auto& cue : vtt_parser::parse_vtt(vtt_text)) {
    double cue_start = vtt_parser::_ts_to_seconds(cue.start);
    if (seg_start <= cue_start && cue_start < seg_end) kept.push_back(std::move(cue));
  }
  // A text file: CRLF line endings on Windows.
  base::write_file_atomically(output_path, base::with_text_line_endings(_render_vtt(kept, seg_start, seg_end - seg_start),
                                                                        base::this_platform()));
  return static_cast<int>(kept.size());
}

}  // namespace vtt_splitter
