#include "vtt_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/hms.h"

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

// Reads one block line by line (trimmed, non-empty lines only) and makes its cue at the end.
// Nothing but the payload is kept, so a block of any length costs only its own text.
class BlockReader {
 public:
  void line(std::string_view l) {
    switch (state_) {
      case State::first:
        if (is_note_line(l)) {
          state_ = State::skip;
        } else if (all_digits(l)) {
          state_ = State::timing;
        } else {
          timing(l);
        }
        break;
      case State::timing:
        timing(l);
        break;
      case State::payload:
        if (payload_lines_++ == 0) {
          first_payload_ = l;
        } else {
          if (payload_lines_ == 2) joined_.assign(first_payload_);
          joined_ += ' ';
          joined_.append(l);
        }
        break;
      case State::skip:
        break;
    }
  }

  // Ends the block: appends its cue to `out` when it is one, and starts afresh.
  void end(std::vector<VTTEntry>& out) {
    if (state_ == State::payload && payload_lines_ > 0) {
      std::string_view payload = payload_lines_ == 1 ? first_payload_ : std::string_view(joined_);
      VTTEntry entry;
      entry.start = start_;
      entry.end = end_;
      if (!_split_speaker(payload, &entry.speaker, &entry.text)) {
        entry.speaker = UNKNOWN_SPEAKER;
        entry.text.assign(payload);
      }
      out.push_back(std::move(entry));
    }
    state_ = State::first;
    payload_lines_ = 0;
    joined_.clear();
  }

 private:
  enum class State { first, timing, payload, skip };

  void timing(std::string_view l) {
    state_ = parse_timing_line(l, &start_, &end_) ? State::payload : State::skip;
  }

  State state_ = State::first;
  std::string start_, end_;
  size_t payload_lines_ = 0;
  std::string_view first_payload_;
  std::string joined_;
};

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
  BlockReader block;
  // Next LF and next CR at or after `pos`, found with memchr and kept until passed, so each
  // byte is scanned once whatever the line endings.
  const char* data = text.data();
  auto next_of = [&](char c, size_t from) {
    const void* hit = from < size ? std::memchr(data + from, c, size - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - data) : size;
  };
  size_t next_lf = next_of('\n', pos), next_cr = next_of('\r', pos);
  while (pos <= size) {
    if (next_lf < pos) next_lf = next_of('\n', pos);
    if (next_cr < pos) next_cr = next_of('\r', pos);
    size_t eol = std::min(next_lf, next_cr);
    std::string_view line = text.substr(pos, eol - pos);
    if (line.empty()) {
      block.end(out);
    } else if (std::string_view t = trim_view(line); !t.empty()) {
      block.line(t);
    }
    if (eol >= size) break;
    pos = eol + 1;
    if (text[eol] == '\r' && pos < size && text[pos] == '\n') ++pos;
  }
  block.end(out);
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
  return base::Hms::from_seconds(static_cast<double>(total)).text();
}

double _ts_to_seconds(std::string_view ts) {
  // The "HH:MM:SS" every parsed entry carries, read without the general path.
  if (ts.size() == 8 && ts[2] == ':' && ts[5] == ':' && is_digit(ts[0]) && is_digit(ts[1]) &&
      is_digit(ts[3]) && is_digit(ts[4]) && is_digit(ts[6]) && is_digit(ts[7])) {
    auto two = [&](size_t at) { return (ts[at] - '0') * 10 + (ts[at + 1] - '0'); };
    return two(0) * 3600.0 + two(3) * 60.0 + two(6);
  }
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

bool _split_speaker(std::string_view payload, std::string* speaker, std::string* text) {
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

std::string _trim_ts(std::string_view ts) {
  return std::string(ts.substr(0, code_point_prefix_len(ts, 8)));
}

}  // namespace vtt_parser
