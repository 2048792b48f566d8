#include "vtt_parser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace vtt_parser {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Number of code points, counting at most up to `cap` + 1 (enough to compare with `cap`).
size_t code_points_capped(std::string_view s, size_t cap) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80 && ++n > cap) break;
  }
  return n;
}

// Byte length of the first `n` code points of `s` (all of it when shorter).
size_t code_point_prefix_len(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return s.size();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_note_line(std::string_view line) {
  if (!line.starts_with("NOTE")) return false;
  return line.size() == 4 || line[4] == ' ' || line[4] == '\t';
}

// "HH:MM:SS.mmm" or "HH:MM:SS,mmm" at the start of `s`; its length (12) or 0.
size_t match_timestamp(std::string_view s) {
  static constexpr std::string_view shape = "dd:dd:dd.ddd";
  if (s.size() < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    char want = shape[i], c = s[i];
    if (want == 'd') {
      if (!is_digit(c)) return 0;
    } else if (want == '.') {
      if (c != '.' && c != ',') return 0;
    } else if (c != want) {
      return 0;
    }
  }
  return shape.size();
}

// Tests a timing line from its start; on success stores the two whole-second times.
bool parse_timing_line(std::string_view line, std::string* start, std::string* end) {
  size_t n = match_timestamp(line);
  if (n == 0) return false;
  std::string_view first = line.substr(0, 8);
  size_t i = n;
  while (i < line.size() && is_space(line[i])) ++i;
  if (line.substr(i, 3) != "-->") return false;
  i += 3;
  while (i < line.size() && is_space(line[i])) ++i;
  std::string_view rest = line.substr(i);
  if (match_timestamp(rest) == 0) return false;
  start->assign(first);
  end->assign(rest.substr(0, 8));
  return true;
}

// The speaker label rule: 2 to 40 characters without a colon, a colon, whitespace, then the
// text. Stores both parts trimmed and returns true when `payload` has a label.
bool split_speaker(std::string_view payload, std::string* speaker, std::string* text) {
  size_t colon = payload.find(':');
  if (colon == std::string_view::npos) return false;
  size_t label_len = code_points_capped(payload.substr(0, colon), 40);
  if (label_len < 2 || label_len > 40) return false;
  size_t i = colon + 1;
  if (i >= payload.size() || !is_space(payload[i])) return false;
  while (i < payload.size() && is_space(payload[i])) ++i;
  if (i >= payload.size()) return false;
  speaker->assign(trim_view(payload.substr(0, colon)));
  text->assign(trim_view(payload.substr(i)));
  return true;
}

// One block of trimmed, non-empty lines; appends its cue to `out` when it is one.
void take_block(const std::vector<std::string_view>& lines, std::vector<VTTEntry>& out) {
  if (lines.empty() || is_note_line(lines[0])) return;
  size_t i = all_digits(lines[0]) ? 1 : 0;
  if (i >= lines.size()) return;
  VTTEntry entry;
  if (!parse_timing_line(lines[i], &entry.start, &entry.end)) return;
  std::string payload;
  for (size_t k = i + 1; k < lines.size(); ++k) {
    if (!payload.empty()) payload += ' ';
    payload.append(lines[k]);
  }
  if (!split_speaker(payload, &entry.speaker, &entry.text)) {
    entry.speaker = UNKNOWN_SPEAKER;
    entry.text = std::move(payload);
  }
  if (entry.text.empty()) return;
  out.push_back(std::move(entry));
}

[[noreturn]] void bad_timestamp(std::string_view ts) {
  throw std::invalid_argument("Invalid timestamp: '" + std::string(ts) + "'");
}

// Optional surrounding whitespace and sign, then digits, with one '.' when `decimal`.
double parse_number(std::string_view part, bool decimal, std::string_view whole) {
  std::string_view s = trim_view(part);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0, dots = 0;
  for (char c : s) {
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.' && decimal) {
      ++dots;
    } else {
      bad_timestamp(whole);
    }
  }
  if (digits == 0 || dots > 1) bad_timestamp(whole);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    value = HUGE_VAL;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    bad_timestamp(whole);
  }
  return negative ? -value : value;
}

}  // namespace

std::vector<VTTEntry> parse_vtt(std::string_view text) {
  std::vector<VTTEntry> out;
  size_t pos = 0;
  const size_t size = text.size();
  if (text.starts_with("WEBVTT")) {
    size_t eol = text.find_first_of("\r\n");
    if (eol == std::string_view::npos) return out;
    pos = eol + 1;
    if (text[eol] == '\r' && pos < size && text[pos] == '\n') ++pos;
  }
  // Lines end at LF, CRLF or a lone CR; an empty line ends a block.
  std::vector<std::string_view> lines;
  while (pos <= size) {
    size_t eol = pos;
    while (eol < size && text[eol] != '\n' && text[eol] != '\r') ++eol;
    std::string_view line = text.substr(pos, eol - pos);
    if (line.empty()) {
      take_block(lines, out);
      lines.clear();
    } else if (std::string_view t = trim_view(line); !t.empty()) {
      lines.push_back(t);
    }
    if (eol >= size) break;
    pos = eol + 1;
    if (text[eol] == '\r' && pos < size && text[pos] == '\n') ++pos;
  }
  take_block(lines, out);
  return out;
}

std::vector<VTTEntry> merge_consecutive(const std::vector<VTTEntry>& entries, double gap_seconds) {
  std::vector<VTTEntry> merged;
  if (entries.empty()) return merged;
  merged.push_back(entries.front());
  double last_end = _ts_to_seconds(merged.back().end);
  for (size_t i = 1; i < entries.size(); ++i) {
    const VTTEntry& e = entries[i];
    VTTEntry& last = merged.back();
    double gap = _ts_to_seconds(e.start) - last_end;
    if (e.speaker == last.speaker && gap <= gap_seconds) {
      last.end = e.end;
      last.text += ' ';
      last.text += e.text;
    } else {
      merged.push_back(e);
    }
    last_end = _ts_to_seconds(merged.back().end);
  }
  return merged;
}

std::string to_llm_transcript(const std::vector<VTTEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += e.start;
    out += "] ";
    out += e.speaker.empty() ? std::string(UNKNOWN_SPEAKER) : e.speaker;
    out += ": ";
    out += e.text;
  }
  return out;
}

std::vector<std::string> get_attendees(const std::vector<VTTEntry>& entries) {
  std::set<std::string> names;  // byte order of UTF-8 is code-point order
  for (const auto& e : entries) {
    if (e.speaker != UNKNOWN_SPEAKER) names.insert(e.speaker);
  }
  return {names.begin(), names.end()};
}

std::string get_duration(const std::vector<VTTEntry>& entries) {
  if (entries.empty()) return "00:00:00";
  double diff = _ts_to_seconds(entries.back().end) - _ts_to_seconds(entries.front().start);
  // A first entry that starts after the last one ends has no meaningful length.
  long long total = 0;
  if (diff > 0) total = diff < 1e15 ? static_cast<long long>(diff) : 1000000000000000LL;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", total / 3600, total % 3600 / 60, total % 60);
  return buf;
}

double _ts_to_seconds(std::string_view ts) {
  std::string_view parts[3];
  size_t begin = 0;
  for (int k = 0; k < 3; ++k) {
    size_t colon = ts.find(':', begin);
    if (k < 2 && colon == std::string_view::npos) bad_timestamp(ts);
    parts[k] = ts.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    begin = colon == std::string_view::npos ? ts.size() : colon + 1;
  }
  double hours = parse_number(parts[0], false, ts);
  double minutes = parse_number(parts[1], false, ts);
  // "," before the milliseconds reads as "."
  std::string seconds(parts[2]);
  for (char& c : seconds) {
    if (c == ',') c = '.';
  }
  return hours * 3600 + minutes * 60 + parse_number(seconds, true, ts);
}

std::string _trim_ts(std::string_view ts) {
  return std::string(ts.substr(0, code_point_prefix_len(ts, 8)));
}

}  // namespace vtt_parser
