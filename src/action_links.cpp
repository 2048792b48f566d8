/*
 * Reads and writes meeting-action links. parse strips ASCII white space and tries three forms in
 * turn: meeting links, deck links, then web links on one of the given hosts. Meeting and web links
 * are cut into path segments, percent-decoded to UTF-8 with invalid bytes replaced, and handed to
 * from_segments, which builds the action object; deck links build a slide action directly. build
 * goes the other way, reading each key as text through text_of and percent-encoding it after base
 * and "/go/".
 */
#include "action_links.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"

namespace action_links {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Only ASCII white space counts, in both languages, so the browser's wider trim() cannot drift.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A-Z change, so bytes of 0x80 and above, and with them UTF-8 text, pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The prefix must already be lower case; only the head of s is lowered, so "LM:Point/" matches
// "lm:point/".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes by range; U+FFFD, below 0x10000, becomes EF BF BD.
// decode_utf8, its only caller, passes only values up to U+10FFFF that are not surrogates.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 decoder of the WHATWG Encoding standard (what TextDecoder does): each maximal
// invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
  // cp gathers the code point's bits, needed and seen count its continuation bytes, and lower and
  // upper bound the next continuation byte.
  constexpr uint32_t REPLACEMENT = 0xFFFD;
  std::string out;
  uint32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 the next byte must be at least A0 to refuse overlong forms; after ED at most
        // 9F, which keeps out the surrogates.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 needs at least 90 (no overlong form) and F4 at most 8F (nothing past U+10FFFF). F5-FF
        // and stray continuation bytes fall through to one U+FFFD each.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        append_utf8(out, REPLACEMENT);
      }
      continue;
    }
    // For example, E2 followed by 0x28 gives one U+FFFD and then "(", because 0x28 is read again
    // as a new start.
    if (b < lower || b > upper) {  // the byte starts over (it is not consumed)
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, REPLACEMENT);
      continue;
    }
    ++i;
    // Only the first continuation byte has a narrowed range, so the bounds go back to 80-BF.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // A sequence cut short by the end of the input yields one U+FFFD.
  if (needed != 0) append_utf8(out, REPLACEMENT);
  return out;
}

// A missing key or a non-object gives "". A whole-valued float prints as an integer (3.0 gives
// "3"); other numbers, booleans and objects go through dump (2.5 gives "2.5", true gives "true").
std::string text_of(const Json& action, const char* key) {
  if (!action.is_object() || !action.contains(key)) return "";
  const Json& v = action[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
  }
  return v.dump();
}

// The action of path segments (the first is the action name); absent when they make none.
std::optional<Json> from_segments(const std::vector<std::string>& seg) {
  if (seg.empty()) return std::nullopt;
  const std::string& name = seg[0];
  // arg(i) is the segment after the one at i; it is absent when missing or empty.
  auto arg = [&](size_t i) -> std::optional<std::string> {
    if (i + 1 < seg.size() && !seg[i + 1].empty()) return seg[i + 1];
    return std::nullopt;
  };
  if (name == "spotlight" || name == "unspotlight") {
    auto who = arg(0);
    // Only spotlight needs a person; unspotlight without one yields "who": "".
    if (!who && name == "spotlight") return std::nullopt;
    return Json{{"action", name}, {"who", who.value_or("")}};
  }
  if (name == "chat") {
    auto text = arg(0);
    if (!text) return std::nullopt;
    return Json{{"action", "chat"}, {"text", *text}};
  }
  if (name == "timer") {
    auto text = arg(0);
    if (!text) return std::nullopt;
    // The timer argument goes through read_duration, so "seconds" is a number or "stop".
    auto seconds = read_duration(*text);
    if (!seconds) return std::nullopt;
    return Json{{"action", "timer"}, {"seconds", *seconds}};
  }
  if (name == "music") {
    auto source = arg(0);
    if (!source) return std::nullopt;
    return Json{{"action", "music"}, {"source", *source}};
  }
  if (name == "slide") {
    auto kind = arg(0), deck = arg(1), slide = arg(2);
    if (!kind || (*kind != "g" && *kind != "l") || !deck || !slide) return std::nullopt;
    return Json{{"action", "slide"}, {"provider", *kind == "g" ? "google" : "lumaro"}, {"deck", *deck}, {"slide", *slide}};
  }
  if (name == "video") {
    auto kind = arg(0), target = arg(1);
    if (!kind || !target) return std::nullopt;
    if (*kind == "g") return Json{{"action", "video"}, {"provider", "google"}, {"file", *target}};
    if (*kind == "u") return Json{{"action", "video"}, {"provider", "url"}, {"url", *target}};
    return std::nullopt;
  }
  // Names match case-sensitively here; only meeting links lower their name first.
  return std::nullopt;
}

// "lm:meet/" + letters + optionally "/" and a remainder (one argument, slashes included).
std::optional<Json> parse_meeting_link(std::string_view text) {
  // Unlike deck links, this prefix must match case exactly.
  constexpr std::string_view PREFIX = "lm:meet/";
  if (text.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  std::string_view rest = text.substr(PREFIX.size());
  size_t n = 0;
  while (n < rest.size() && is_ascii_letter(rest[n])) ++n;
  // The letters must end the text or be followed by "/", so "lm:meet/chat2" is refused.
  if (n == 0 || (n < rest.size() && rest[n] != '/')) return std::nullopt;
  std::vector<std::string> seg{ascii_lower(rest.substr(0, n))};
  // The whole remainder is one argument: "lm:meet/chat/a/b" gives text "a/b". Slide and video need
  // two or three arguments, so as meeting links they yield nothing.
  if (n < rest.size()) seg.push_back(percent_decode(rest.substr(n + 1)));
  return from_segments(seg);
}

// "lm:point/" + deck + "/slide/" + slide, without regard to case.
std::optional<Json> parse_deck_link(std::string_view text) {
  constexpr std::string_view PREFIX = "lm:point/";
  constexpr std::string_view MIDDLE = "/slide/";
  // "LM:Point/My%20Deck/Slide/f9" gives deck "My Deck" and slide "f9".
  if (!starts_with_ci(text, PREFIX)) return std::nullopt;
  std::string_view rest = text.substr(PREFIX.size());
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view deck = rest.substr(0, slash);
  std::string_view after = rest.substr(slash);
  if (!starts_with_ci(after, MIDDLE)) return std::nullopt;
  std::string_view slide = after.substr(MIDDLE.size());
  // A further "/", "?" or "#" after the slide refuses the link, query and fragment included.
  if (slide.empty() || slide.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return Json{{"action", "slide"}, {"provider", "lumaro"}, {"deck", percent_decode(deck)}, {"slide", percent_decode(slide)}};
}

// The parts of an absolute address "scheme://authority/path?query#fragment"; false when the
// text has no such shape.
bool split_url(std::string_view text, std::string& scheme, std::string& host, std::string& path) {
  size_t colon = text.find(':');
  // The scheme must start with a letter and hold only letters, digits, "+", "-" and "."; "//" must
  // follow the colon.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_ascii_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.substr(colon + 1, 2) != "//") return false;
  scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Anything up to the last "@" is user information and is dropped; the port stays part of host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  host = std::string(authority);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The path stops before any query or fragment and may be empty.
  path = std::string(tail.substr(0, tail.find_first_of("?#")));
  return true;
}

std::optional<Json> parse_web_link(std::string_view text, const std::vector<std::string>& hosts) {
  std::string scheme, host, path;
  if (!split_url(text, scheme, host, path)) return std::nullopt;
  std::string lscheme = ascii_lower(scheme);
  if ((lscheme != "http" && lscheme != "https") || host.empty()) return std::nullopt;
  std::string lhost = ascii_lower(host);
  std::string origin = lscheme + "://" + lhost;
  bool ours = false;
  for (const auto& h : hosts) {
    std::string_view v = h;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    std::string lv = ascii_lower(v);
    if (!lv.empty() && (lv == origin || lv == lhost)) ours = true;
  }
  if (!ours) return std::nullopt;
  // The first "/go/" anywhere in the path counts, so a prefix such as "/app/go/chat/hi" is
  // allowed.
  size_t go = path.find("/go/");
  if (go == std::string::npos) return std::nullopt;
  std::vector<std::string> seg = base::split(std::string_view(path).substr(go + 4), '/');
  // A trailing slash leaves an empty last segment, which is dropped. Empty inner segments stay and
  // make arg() absent.
  if (!seg.empty() && seg.back().empty()) seg.pop_back();
  // Decoding comes after the split, so "%2F" keeps a slash inside one argument.
  for (auto& s : seg) s = percent_decode(s);
  return from_segments(seg);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be hex and present; "%zz", or "%4" at the end, stays as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // "%C3%A9" becomes "é", while a lone "%FF" becomes U+FFFD.
  return decode_utf8(bytes);
}

std::optional<Json> read_duration(std::string_view raw) {
  std::string_view t = strip(raw);
  if (t == "stop") return Json("stop");
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
  };
  // Values beyond 2^53 - 1 are refused: the browser's numbers could not hold them exactly.
  constexpr uint64_t MAX_EXACT = (uint64_t{1} << 53) - 1;
  // Checking after every digit keeps v at most 2^53 - 1, so v * 10 + 9 cannot overflow 64 bits.
  auto number = [&](std::string_view s) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (char c : s) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > MAX_EXACT) return std::nullopt;
    }
    return v;
  };
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::string_view m = t.substr(0, colon), s = t.substr(colon + 1);
    // "1:5" and "1:05" both give 65, while "1:60", "1:" and ":30" are refused.
    if (!all_digits(m) || !all_digits(s) || s.size() > 2 || (s.size() == 2 && s[0] > '5')) return std::nullopt;
    auto minutes = number(m);
    // The bound keeps minutes * 60 + 59 within 2^53 - 1.
    if (!minutes || *minutes > (MAX_EXACT - 59) / 60) return std::nullopt;
    // s has at most two digits, so number(s) always has a value here.
    return Json(*minutes * 60 + *number(s));
  }
  // Signs and decimals are refused ("-5", "1.5"); leading zeros are read, so "007" gives 7.
  if (!all_digits(t)) return std::nullopt;
  auto seconds = number(t);
  if (!seconds) return std::nullopt;
  return Json(*seconds);
}

std::optional<Json> parse(std::string_view href, const std::vector<std::string>& hosts) {
  std::string_view text = strip(href);
  if (auto a = parse_meeting_link(text)) return a;
  if (auto a = parse_deck_link(text)) return a;
  return parse_web_link(text, hosts);
}

std::string build(std::string_view base, const Json& action) {
  std::string name = text_of(action, "action");
  auto enc = [&](const char* key) { return base::percent_encode(text_of(action, key)); };
  std::string path;
  if (name == "spotlight") {
    path = "spotlight/" + enc("who");
  } else if (name == "unspotlight") {
    std::string who = enc("who");
    // An empty "who" writes bare "unspotlight", which parse reads back with "who": "".
    path = who.empty() ? "unspotlight" : "unspotlight/" + who;
  } else if (name == "chat") {
    path = "chat/" + enc("text");
  } else if (name == "timer") {
    // The value is written through text_of: 90 and 90.0 both give "90", and "stop" gives "stop".
    path = "timer/" + enc("seconds");
  } else if (name == "music") {
    path = "music/" + enc("source");
  } else if (name == "slide") {
    // Any provider but "google" writes "l/".
    path = std::string("slide/") + (text_of(action, "provider") == "google" ? "g/" : "l/") + enc("deck") + "/" +
           enc("slide");
  } else if (name == "video") {
    // Any provider but "google" writes "video/u/" with the "url" key.
    path = text_of(action, "provider") == "google" ? "video/g/" + enc("file") : "video/u/" + enc("url");
  } else {
    throw std::invalid_argument("not an action: " + name);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/go/" + path;
}

}  // namespace action_links
