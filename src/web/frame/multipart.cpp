/*
 * Parses multipart/form-data bodies incrementally. feed appends each piece to one buffer and calls
 * step until it needs more bytes; step moves through the Preamble, AfterDelimiter, Head and Body
 * states and hands each part's head, data and end to the caller's callbacks. Body data is released
 * as soon as it cannot be the start of a delimiter, so between calls the buffer keeps at most an
 * unfinished part head (up to MAX_HEAD_BYTES) or a tail shorter than the delimiter. Malformed
 * input or a refusing callback moves the parser to Failed, which is final. parse_parameters reads
 * both the request Content-Type and each part's Content-Disposition.
 */
#include "web/frame/multipart.h"

#include <algorithm>

#include "base/text.h"

namespace web {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "type; a=1; b=\"x;y\"" into the first token and its parameters (names lower-cased).
// False when a quoted value is not closed.
bool parse_parameters(std::string_view text, std::string& first,
                      std::vector<std::pair<std::string, std::string>>& params) {
  // For example, `form-data; name="a;b"; size` gives first = "form-data" and the single pair
  // name=a;b: the quoted ';' does not split, and "size" without '=' is skipped.
  size_t i = text.find(';');
  first = std::string(trim_view(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;  // a parameter without a value: skipped
      continue;
    }
    std::string name = base::lower(trim_view(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::string value;
    if (v < text.size() && text[v] == '"') {
      size_t k = v + 1;
      bool closed = false;
      for (; k < text.size(); ++k) {
        // Inside quotes a backslash takes the next byte literally, so \" yields a quote.
        if (text[k] == '\\' && k + 1 < text.size()) {
          value += text[++k];
        } else if (text[k] == '"') {
          closed = true;
          break;
        } else {
          value += text[k];
        }
      }
      if (!closed) return false;
      // After the closing quote, anything up to the next ';' is ignored.
      i = text.find(';', k + 1);
    } else {
      size_t end = text.find(';', v);
      value = std::string(trim_view(text.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parse_parameters(content_type, type, params)) return std::nullopt;
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  for (const auto& [k, v] : params) {
    if (k == "boundary") {
      // The type is matched case-insensitively. The first boundary parameter decides: an empty or
      // over-70-character value is refused rather than searched past.
      if (v.empty() || v.size() > 70) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// The buffer starts with "\r\n", so a boundary on the body's very first line, which has no CRLF
// before it, still matches delimiter_.
MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), buf_("\r\n") {}

// Clears the buffer and returns false so callers can return its result directly; Failed is never
// left.
bool MultipartParser::fail(std::string message) {
  state_ = State::Failed;
  error_ = std::move(message);
  buf_.clear();
  return false;
}

// Lines are split at CRLF. Headers other than Content-Disposition and Content-Type are ignored,
// and a repeated one overwrites earlier values.
bool MultipartParser::parse_head(std::string_view block, MultipartHead& head) {
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("A part header line has no colon");
    std::string_view name = trim_view(line.substr(0, colon));
    std::string_view value = trim_view(line.substr(colon + 1));
    if (iequals(name, "Content-Disposition")) {
      std::string kind;
      std::vector<std::pair<std::string, std::string>> params;
      if (!parse_parameters(value, kind, params)) return fail("A part's Content-Disposition is not closed");
      if (!iequals(kind, "form-data")) return fail("A part is not form-data");
      std::optional<std::string> extended;
      for (const auto& [k, v] : params) {
        if (k == "name") head.name = v;
        if (k == "filename") head.filename = v;
        // The text after "''" is percent-decoded and wins over a plain filename:
        // filename*=UTF-8''a%20b.txt gives "a b.txt".
        if (k == "filename*") {
          size_t q = v.find("''");
          if (q != std::string::npos) extended = base::percent_decode(std::string_view(v).substr(q + 2));
        }
      }
      if (extended) head.filename = *extended;
      disposition = true;
    } else if (iequals(name, "Content-Type")) {
      head.content_type = std::string(value);
    }
  }
  if (!disposition) return fail("A part has no Content-Disposition");
  if (head.name.empty()) return fail("A part has no name");
  return true;
}

bool MultipartParser::step() {
  switch (state_) {
    case State::Preamble: {
      size_t pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        // Keep only what could still begin a delimiter.
        if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
        return false;
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (i > 0) buf_.erase(0, i);
      if (buf_.size() < 2) {
        if (buf_.size() == 1 && buf_[0] != '-' && buf_[0] != '\r') return fail("Bad bytes after a boundary");
        return false;
      }
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        buf_.clear();
        return false;
      }
      if (buf_.compare(0, 2, "\r\n") != 0) return fail("Bad bytes after a boundary");
      buf_.erase(0, 2);
      state_ = State::Head;
      return true;
    }
    case State::Head: {
      size_t end;
      size_t skip;
      // A CRLF right away means the part has no header lines; parse_head then fails it for lacking
      // Content-Disposition.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
      } else {
        end = buf_.find("\r\n\r\n");
        skip = 4;
      }
      if (end == std::string::npos || buf_.size() < 2) {
        if (buf_.size() > MAX_HEAD_BYTES) return fail("A part's headers are too long");
        return false;
      }
      if (end > MAX_HEAD_BYTES) return fail("A part's headers are too long");
      // The part count is checked before parsing, so the 1001st head fails even if it is valid.
      if (++parts_ > MAX_PARTS) return fail("Too many parts");
      MultipartHead head;
      if (!parse_head(std::string_view(buf_).substr(0, end), head)) return false;
      buf_.erase(0, end + skip);
      if (cb_.part_begin && !cb_.part_begin(head)) return fail("A part was refused");
      state_ = State::Body;
      return true;
    }
    case State::Body: {
      size_t pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        // Without a delimiter, all but the last delimiter_.size() - 1 bytes go to part_data now;
        // the held tail may be the start of the next delimiter.
        if (buf_.size() >= delimiter_.size()) {
          size_t n = buf_.size() - (delimiter_.size() - 1);
          if (cb_.part_data && !cb_.part_data(buf_.data(), n)) return fail("A part was refused");
          buf_.erase(0, n);
        }
        return false;
      }
      // The CRLF before the boundary belongs to delimiter_, so it never reaches part_data.
      if (pos > 0 && cb_.part_data && !cb_.part_data(buf_.data(), pos)) return fail("A part was refused");
      if (cb_.part_end && !cb_.part_end()) return fail("A part was refused");
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Done:
      buf_.clear();
      return false;
    case State::Failed:
      return false;
  }
  return false;
}

bool MultipartParser::feed(const char* data, size_t n) {
  if (state_ == State::Failed) return false;
  // After the closing delimiter, further bytes are dropped without buffering and the call still
  // reports success.
  if (state_ == State::Done) return true;
  buf_.append(data, n);
  // Loops until step needs more bytes, reaches Done or fails, so one feed can complete many parts.
  while (step()) {
  }
  return state_ != State::Failed;
}

}  // namespace web
