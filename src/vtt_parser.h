// WebVTT transcripts as Zoom writes them: parsing into cues, merging consecutive turns of one
// speaker, and the derived forms an analysis needs (timestamped text, speakers, duration).
// Pure functions over text: no I/O, no state. Callers decode the file as UTF-8 (undecodable
// bytes replaced) and pass the whole text in.
//
// Accepted format:
//  - optional first line beginning with "WEBVTT" (only at the very start; a byte-order mark
//    before it makes it an ordinary, skipped block);
//  - blocks separated by empty lines (two or more line feeds; a line of spaces is not empty);
//    LF, CRLF and lone CR all end a line;
//  - a cue block: optional cue number (digits only), a timing line
//    "HH:MM:SS.mmm --> HH:MM:SS.mmm" ("," also allowed before the milliseconds, cue settings
//    after the end ignored), then payload lines "Speaker Name: what was said";
//  - blocks beginning with "NOTE" (alone or followed by a space or tab) are comments.
// Any other block is skipped silently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtt_parser {

// One cue. `start` and `end` are "HH:MM:SS" (milliseconds cut off, not rounded); `speaker` is
// the label taken from the cue text or "Unknown"; `text` is never empty after parsing.
struct VTTEntry {
  std::string start;
  std::string end;
  std::string speaker;
  std::string text;

  bool operator==(const VTTEntry&) const = default;
};

inline constexpr const char* UNKNOWN_SPEAKER = "Unknown";

// The cues of `text`, in file order. Never throws on any input.
std::vector<VTTEntry> parse_vtt(std::string_view text);

// Joins each entry into the previous result entry when both have exactly the same speaker and
// the start of the entry is at most `gap_seconds` after the end of the previous one (overlaps
// merge too). Gaps are computed on the whole-second times the entries carry. The merged entry
// keeps the earlier start, takes the later entry's end and joins the texts with a space.
// The input is not modified. Throws std::invalid_argument when an entry's time is malformed.
std::vector<VTTEntry> merge_consecutive(const std::vector<VTTEntry>& entries,
                                        double gap_seconds = 2.0);

// One line "[start] speaker: text" per entry, joined by "\n" with none after the last.
std::string to_llm_transcript(const std::vector<VTTEntry>& entries);

// The distinct speakers other than "Unknown", in ascending code-point order.
std::vector<std::string> get_attendees(const std::vector<VTTEntry>& entries);

// End of the last entry minus start of the first, in whole seconds, as "HH:MM:SS" (hours may
// have more than two digits); "00:00:00" for an empty list or when the end lies before the
// start. Throws std::invalid_argument when either time is malformed.
std::string get_duration(const std::vector<VTTEntry>& entries);

// Seconds of "H:M:S", "H:M:S.fff" or "H:M:S,fff" (hours and minutes whole numbers, seconds a
// decimal number; parts after the third are ignored). Throws std::invalid_argument with a
// message naming the text when there are fewer than three parts or a part is not a number.
double _ts_to_seconds(std::string_view ts);

// The speaker label rule: `payload` has a label when it is 2 to 40 characters without a colon,
// a colon, whitespace, then more text. Then stores the label and the text, both trimmed, and
// returns true; otherwise returns false and leaves both untouched.
bool _split_speaker(std::string_view payload, std::string* speaker, std::string* text);

// The first 8 characters of a timestamp ("00:01:05.999" gives "00:01:05").
std::string _trim_ts(std::string_view ts);

}  // namespace vtt_parser
