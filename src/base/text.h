// UTF-8 text helpers. Case-insensitive work goes through utf8proc (NFC, then Unicode case
// mapping); byte-wise tolower would break every non-ASCII name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// NFC normalisation; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);
// NFC, then lower-cased code point by code point; invalid UTF-8 falls back to ASCII lower-casing.
std::string lower(std::string_view s);
// True when `needle` occurs in `haystack`, compared after lower().
bool contains_ci(std::string_view haystack, std::string_view needle);

// Removes white space (space, tab, CR, LF, vertical tab, form feed) from both ends.
std::string trim(std::string_view s);
// Splits at every `sep`; keeps empty pieces.
std::vector<std::string> split(std::string_view s, char sep);
// Splits at `sep`, trims each piece and drops the empty ones (the "list" rule of settings).
std::vector<std::string> split_list(std::string_view s, char sep = ',');
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Percent-encodes every byte except unreserved characters (A-Z a-z 0-9 - . _ ~) and `safe`.
std::string percent_encode(std::string_view s, std::string_view safe = "");
// Decodes %XX escapes; with `plus_as_space` a '+' becomes a space (form encoding).
// A malformed escape is kept as it stands.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// application/x-www-form-urlencoded body or query from key/value pairs, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Parses a query string or form body into pairs, in order.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s);

// Number of bytes of the longest prefix of `s` of at most `max_bytes` bytes that does not cut a
// UTF-8 sequence in two.
size_t utf8_prefix_len(std::string_view s, size_t max_bytes);
// The first `max_chars` characters (code points) of UTF-8 text; the whole text when shorter.
std::string utf8_first_chars(std::string_view s, size_t max_chars);
// `s` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD
// (decoding "with undecodable bytes replaced").
std::string repair_utf8(std::string_view s);

}  // namespace base
