// Cutting a transcript to one segment's time range: the cues that start inside the range,
// written as a new WebVTT file whose times count from the segment's start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vtt_parser.h"

namespace vtt_splitter {

// Parses `vtt_text` (without merging) and writes to `output_path` (replacing it) the cues whose
// start lies in [start, end): numbered from 1, times shifted back by `start`, ends cut at the
// segment's length, negatives written as zero. `start` and `end` are "H:M:S" texts with an
// optional decimal fraction. Returns the number of cues written (0 leaves only the header).
// Throws std::invalid_argument for a malformed time and std::runtime_error when the file
// cannot be written.
int split_vtt(std::string_view vtt_text, const std::string& start, const std::string& end,
              const std::filesystem::path& output_path);

// "HH:MM:SS.mmm" of `seconds`, clamped below at zero (hours may run past two digits).
std::string _format_ts(double seconds);

// The text line of a cue: "Speaker: text", or the text alone for speaker "Unknown", written
// so that parsing it gives back the same speaker and text.
std::string _cue_text_line(const vtt_parser::VTTEntry& cue);

// The WebVTT text of `cues` exactly as split_vtt writes it, with `offset` seconds taken off
// every time and ends cut at `max_end` seconds.
std::string _render_vtt(const std::vector<vtt_parser::VTTEntry>& cues, double offset,
                        double max_end);

}  // namespace vtt_splitter
