// Fuzz target for the WebVTT parser and timestamp conversion: any bytes must parse without a
// crash, and what the parser produces must keep its promises (well-formed times, non-empty text,
// merging that loses no words, a transcript that survives being written and read back).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vtt_parser.h"
#include "vtt_splitter.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool well_formed_time(const std::string& t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

std::string joined_texts(const std::vector<vtt_parser::VTTEntry>& entries) {
  std::string s;
  for (const auto& e : entries) s += e.text + " ";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any text converts to seconds or is refused with invalid_argument, nothing else.
  try {
    double s = vtt_parser::_ts_to_seconds(text.substr(0, 64));
    check(!std::isnan(s));
    (void)vtt_splitter::_format_ts(s);
  } catch (const std::invalid_argument&) {
  }
  (void)vtt_parser::_trim_ts(text);

  auto entries = vtt_parser::parse_vtt(text);
  for (const auto& e : entries) {
    check(well_formed_time(e.start) && well_formed_time(e.end));
    check(!e.text.empty() && !e.speaker.empty());
    check(e.text.find_first_of("\r\n") == std::string::npos);
  }

  // Line endings do not matter: LF, CRLF and CR give the same cues.
  if (text.find('\r') == std::string_view::npos && size < 4096) {
    std::string crlf, cr;
    for (char c : text) {
      if (c == '\n') {
        crlf += "\r\n";
        cr += '\r';
      } else {
        crlf += c;
        cr += c;
      }
    }
    check(vtt_parser::parse_vtt(crlf) == entries);
    check(vtt_parser::parse_vtt(cr) == entries);
  }

  auto merged = vtt_parser::merge_consecutive(entries);
  check(merged.size() <= entries.size());
  check(joined_texts(merged) == joined_texts(entries));

  std::string transcript = vtt_parser::to_llm_transcript(entries);
  size_t lines = entries.empty() ? 0 : 1;
  for (char c : transcript) lines += c == '\n';
  check(lines == entries.size());

  auto attendees = vtt_parser::get_attendees(entries);
  for (size_t i = 0; i < attendees.size(); ++i) {
    check(attendees[i] != "Unknown");
    if (i > 0) check(attendees[i - 1] < attendees[i]);
  }
  check(well_formed_time(vtt_parser::get_duration(entries)) ||
        vtt_parser::get_duration(entries).size() > 8);

  // Written as a segment transcript and read back, every cue keeps its speaker and text.
  auto back = vtt_parser::parse_vtt(vtt_splitter::_render_vtt(entries, 0, 1e9));
  check(back.size() == entries.size());
  for (size_t i = 0; i < back.size(); ++i) {
    // Times are written normalised ("00:90:10" comes back as "01:30:10"): compare seconds.
    check(vtt_parser::_ts_to_seconds(back[i].start) == vtt_parser::_ts_to_seconds(entries[i].start));
    check(vtt_parser::_ts_to_seconds(back[i].end) == vtt_parser::_ts_to_seconds(entries[i].end));
    check(back[i].speaker == entries[i].speaker && back[i].text == entries[i].text);
  }
  return 0;
}
