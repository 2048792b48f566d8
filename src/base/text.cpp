/*
 * UTF-8 string helpers: Unicode-aware lower-casing and case-insensitive search through utf8proc,
 * trimming, splitting and joining, percent and form encoding, and truncation that never cuts a
 * character. lower feeds contains_ci, split feeds split_list and form_decode, and percent_encode
 * and percent_decode do the escaping for form_encode and form_decode. No function keeps state.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace base {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

// utf8proc_map allocates the result with malloc, so it is copied and then released with std::free.
// A negative count means the input was not valid UTF-8, and the text is returned as it was.
std::string nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

// A byte of 0x80 or more marks non-ASCII text. Such text is normalised first, so a decomposed
// accent and a composed one lower-case to the same bytes.
std::string lower(std::string_view s) {
  // Fast path: pure ASCII needs no normalisation.
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) { ascii = false; break; }
  }
  if (ascii) return ascii_lower(s);
  std::string normal = nfc(s);
  std::string out;
  out.reserve(normal.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(normal.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // If utf8proc cannot decode a sequence, the Unicode path is dropped and the original input is
    // lower-cased byte-wise.
    if (n <= 0) return ascii_lower(s);
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Each separator ends a piece. So "a,,b" gives "a", "", "b", a trailing separator adds a final
// empty piece, and empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::vector<std::string> split_list(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto& piece : split(s, sep)) {
    std::string t = trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Each byte is kept or escaped on its own, so a multi-byte character becomes several escapes. The
// c != 0 test keeps a NUL byte from ever being kept. Example: a space (0x20) gives "%20", and the
// byte 0xC3 gives "%C3".
std::string percent_encode(std::string_view s, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' ||
                (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two bytes after '%' that are both hex digits. Otherwise "%4" at the end or
    // "%zz" is copied byte by byte. A decoded "%2B" skips the '+' rule through continue, so it
    // stays '+'.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Spaces come out as "%20", not '+', because percent_encode has no special case for them.
// form_decode reads both forms back.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

// Empty pieces from "&&" are dropped, and a piece without '=' gets an empty value. Only the first
// '=' splits, so "a=b=c" gives key "a" and value "b=c".
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  if (s.empty()) return out;
  for (auto& piece : split(s, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(percent_decode(piece, true), "");
    } else {
      out.emplace_back(percent_decode(std::string_view(piece).substr(0, eq), true),
                       percent_decode(std::string_view(piece).substr(eq + 1), true));
    }
  }
  return out;
}

// Example: bytes 61 C3 A9 with max 2. s[2] is a continuation byte, so n steps back to 1 and only
// "a" fits.
size_t utf8_prefix_len(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  size_t n = max_bytes;
  // Step back over continuation bytes so the cut falls on a sequence start.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string utf8_first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // count equals n at the start of the (n+1)th code point, and everything before it is returned.
    // For "héllo" with n 2 that start is byte 3, giving "hé".
    if (count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

}  // namespace base
