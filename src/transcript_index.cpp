#include "transcript_index.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "base/files.h"
#include "base/hms.h"
#include "base/process.h"
#include "base/text.h"
#include "gdrive_client.h"
#include "runtime_paths.h"
#include "vtt_parser.h"

namespace transcript_index {

namespace fs = std::filesystem;

namespace {

// ----- Folding and words -----

bool is_word_cp(int32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The code point at `i` and its length in bytes (an invalid byte reads as a one-byte non-word).
int32_t cp_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  *len = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? cp : -1;
}

// Whether the code point ending just before byte `i` is a word character.
bool word_before(std::string_view s, size_t i) {
  if (i == 0) return false;
  size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
  size_t len;
  int32_t cp = cp_at(s, j, &len);
  return j + len == i && is_word_cp(cp);
}

bool word_at(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  size_t len;
  return is_word_cp(cp_at(s, i, &len));
}

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// ----- Cache files -----

std::mutex write_mutex;  // serialises writes of cache files

fs::path json_path(const std::string& folder_id) { return cache_dir() / (checked_id(folder_id) + ".json"); }

// The `entries` of a cache file's text, or absent when it is not a cache file.
std::optional<Json> entries_of(std::string_view text) {
  Json doc = base::parse_json_tolerant(text);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("entries");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  return std::move(*it);
}

std::atomic<uint64_t> transient_counter{0};
std::atomic<void (*)(const std::string&)> cache_listener{nullptr};

// Downloads the folder's transcript, parses and merges it, and writes the cache file.
Json download(gdrive::GoogleDriveClient& drive, const std::string& folder_id) {
  base::ensure_dir(cache_dir());
  base::ensure_dir(media_dir());
  Json entries = Json::array();
  Json file_id = nullptr;
  if (auto file = drive.find_file_in_folder(folder_id, "vtt")) {
    file_id = file->id;
    // A name of its own per load: two first loads of one meeting never share a file.
    fs::path transient = cache_dir() / (folder_id + "." + std::to_string(base::own_pid()) + "-" +
                                        std::to_string(++transient_counter) + ".vtt");
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remove{transient};
    gdrive::DownloadOptions quiet;
    quiet.quiet = true;
    drive.download_file_by_id(file->id, transient.string(), quiet);
    auto bytes = base::read_file(transient);
    if (!bytes) throw std::runtime_error("Cannot read the downloaded transcript of " + folder_id);
    for (const auto& e : vtt_parser::merge_consecutive(vtt_parser::parse_vtt(base::repair_utf8(*bytes)))) {
      entries.push_back(Json{{"start", e.start}, {"end", e.end}, {"speaker", e.speaker}, {"text", e.text}});
    }
  }
  Json doc = {{"file_id", file_id}, {"entries", entries}};
  {
    std::lock_guard lock(write_mutex);
    base::write_json_atomically(json_path(folder_id), doc, -1);
  }
  if (auto listener = cache_listener.load()) listener(folder_id);
  return entries;
}

std::string str_field(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string fold(std::string_view s) { return base::lower(s); }

void for_each_word(std::string_view s, const std::function<void(std::string_view)>& f) {
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    bool word = is_word_cp(cp_at(s, i, &len));
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      f(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) f(s.substr(start));
}

// ----- Times -----

long canonical_seconds(std::string_view s) {
  if (s.size() != 8) return -1;
  auto at = base::Hms::parse(s);
  return at ? static_cast<long>(at->whole_seconds()) : -1;
}

// ----- Paths -----

fs::path cache_dir() { return runtime_paths::project_dir() / ".cache" / "transcripts"; }
fs::path media_dir() { return runtime_paths::project_dir() / ".cache" / "media"; }

const std::string& checked_id(const std::string& folder_id) {
  if (folder_id.empty() || folder_id.find_first_of("/\\.") != std::string::npos ||
      folder_id.find('\0') != std::string::npos) {
    throw std::invalid_argument("Not a folder id: " + folder_id);
  }
  return folder_id;
}

// ----- Terms and matching -----

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> phrases;
  std::string rest;
  size_t i = 0;
  while (i < query.size()) {
    size_t open = query.find('"', i);
    size_t close = open == std::string_view::npos ? open : query.find('"', open + 1);
    if (close == std::string_view::npos) {
      rest.append(query.substr(i));
      break;
    }
    rest.append(query.substr(i, open - i));
    rest.push_back(' ');
    if (close > open + 1) phrases.emplace_back(query.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  std::vector<std::string> terms;
  for (const auto& p : phrases) terms.push_back(base::lower(p));
  size_t j = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (j < rest.size()) {
    while (j < rest.size() && space(rest[j])) ++j;
    size_t start = j;
    while (j < rest.size() && !space(rest[j])) ++j;
    std::string_view piece = std::string_view(rest).substr(start, j - start);
    size_t code_points = 0;
    for (unsigned char c : piece) code_points += (c & 0xC0) != 0x80;
    if (code_points > 1) terms.push_back(base::lower(piece));
  }
  return terms;
}

namespace {
// Words that carry no topic of their own in an English question.
bool common_word(std::string_view w) {
  static const std::set<std::string_view> COMMON = {
      "a", "about", "after", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be", "been", "before",
      "but", "by", "can", "could", "did", "do", "does", "doing", "done", "for", "from", "had", "has", "have",
      "he", "her", "his", "how", "i", "if", "in", "into", "is", "it", "its", "just", "me", "my", "no", "not",
      "of", "on", "or", "our", "she", "should", "so", "than", "that", "the", "their", "them", "then", "there",
      "these", "they", "this", "those", "to", "us", "was", "we", "were", "what", "when", "where", "which",
      "who", "whom", "why", "will", "with", "would", "you", "your"};
  return COMMON.count(w) > 0;
}

// `term` without the punctuation at either end ("mode?" gives "mode", "we've" stays).
std::string_view without_punctuation(std::string_view term) {
  auto punct = [](char c) { return std::string_view(".,;:!?()[]{}'\"`").find(c) != std::string_view::npos; };
  while (!term.empty() && punct(term.front())) term.remove_prefix(1);
  while (!term.empty() && punct(term.back())) term.remove_suffix(1);
  return term;
}
}  // namespace

std::vector<std::string> question_terms(std::string_view query) {
  std::vector<std::string> terms = search_terms(query);
  if (terms.size() <= 3 || query.find('"') != std::string_view::npos) return terms;
  std::vector<std::string> words, kept;
  for (const auto& t : terms) {
    std::string_view w = without_punctuation(t);
    if (w.size() < 2) continue;
    words.emplace_back(w);
    if (!common_word(w)) kept.emplace_back(w);
  }
  return kept.empty() ? words : kept;
}

std::vector<std::string> highlight_terms(std::string_view query) { return question_terms(query); }

bool matches(std::string_view text, std::string_view term) { return matches_folded(fold(text), term); }

bool matches_folded(std::string_view t, std::string_view term) {
  if (term.empty()) return false;
  for (size_t at = t.find(term); at != std::string_view::npos; at = t.find(term, at + 1)) {
    if (!word_before(t, at) && !word_at(t, at + term.size())) return true;
  }
  return false;
}

Query::Query(std::string_view query) : terms_(question_terms(query)) {}

// ----- The compact form -----

std::shared_ptr<const Transcript> Transcript::from_json(const Json& entries) {
  auto t = std::make_shared<Transcript>();
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> speaker_index;
  // Every block is allocated once at its final size: blocks grown step by step and then shrunk
  // leave holes in the heap that outlive the transcript's loading.
  if (entries.is_array()) {
    size_t arena = 0;
    std::unordered_map<std::string_view, bool> speakers;
    for (const Json& e : entries) {
      if (!e.is_object()) continue;
      for (const char* key : {"start", "end", "speaker", "text"}) {
        auto it = e.find(key);
        if (it == e.end() || !it->is_string()) continue;
        const std::string& v = it->get_ref<const std::string&>();
        if (key[0] == 't') arena += v.size();
        else if (key[0] == 's' && key[1] == 'p') arena += speakers.emplace(v, true).second ? v.size() : 0;
        else if (canonical_seconds(v) < 0) arena += std::min<size_t>(v.size(), NUMERIC_TIME - 1);
      }
    }
    t->arena_.reserve(arena);
    t->lines_.reserve(entries.size());
  }
  if (entries.is_array()) {
    for (const Json& e : entries) {
      if (!e.is_object()) continue;
      bool text_fields = true;
      for (const char* key : {"start", "end", "speaker", "text"}) {
        auto it = e.find(key);
        if (it != e.end() && !it->is_string()) text_fields = false;
      }
      if (!text_fields) continue;
      auto add_time = [&](const std::string& s, uint32_t& value, uint8_t& len) {
        if (long secs = canonical_seconds(s); secs >= 0) {
          value = static_cast<uint32_t>(secs);
          len = NUMERIC_TIME;
          return;
        }
        std::string_view v = std::string_view(s).substr(0, base::utf8_prefix_len(s, NUMERIC_TIME - 1));
        value = static_cast<uint32_t>(t->arena_.size());
        len = static_cast<uint8_t>(v.size());
        t->arena_.append(v);
      };
      Line line{};
      std::string text = str_field(e, "text");
      add_time(str_field(e, "start"), line.start, line.start_len);
      add_time(str_field(e, "end"), line.end, line.end_len);
      std::string speaker = str_field(e, "speaker");
      speaker.resize(base::utf8_prefix_len(speaker, 0xFFFF));
      auto [sp, added] = speaker_index.try_emplace(speaker, static_cast<uint32_t>(t->speakers_.size()));
      if (added) {
        t->speakers_.emplace_back(static_cast<uint32_t>(t->arena_.size()), static_cast<uint16_t>(speaker.size()));
        t->arena_.append(speaker);
      }
      line.speaker = sp->second;
      line.text_off = static_cast<uint32_t>(t->arena_.size());
      line.text_len = static_cast<uint32_t>(text.size());
      t->arena_.append(text);
      t->lines_.push_back(line);
    }
  }
  t->arena_.shrink_to_fit();
  t->lines_.shrink_to_fit();
  t->speakers_.shrink_to_fit();
  return t;
}

Transcript::Time Transcript::time(uint32_t value, uint8_t len) const {
  Time out;
  if (len != NUMERIC_TIME) {
    out.outside_ = arena_.data() + value;
    out.len_ = len;
    return out;
  }
  uint32_t h = value / 3600, m = value / 60 % 60, s = value % 60;
  const char digits[8] = {char('0' + h / 10 % 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10),
                          ':', char('0' + s / 10), char('0' + s % 10)};
  std::copy(digits, digits + 8, out.own_);
  out.len_ = 8;
  return out;
}

Transcript::LineView Transcript::line(size_t i) const {
  const Line& l = lines_[i];
  const auto& [speaker_off, speaker_len] = speakers_[l.speaker];
  return LineView{time(l.start, l.start_len), time(l.end, l.end_len), text(speaker_off, speaker_len),
                  text(l.text_off, l.text_len)};
}

Json Transcript::entries() const {
  Json out = Json::array();
  for (size_t i = 0; i < lines_.size(); ++i) {
    LineView v = line(i);
    out.push_back(Json{{"start", v.start.text()}, {"end", v.end.text()}, {"speaker", v.speaker}, {"text", v.text}});
  }
  return out;
}

size_t Transcript::memory_bytes() const {
  return sizeof(*this) + arena_.capacity() + lines_.capacity() * sizeof(Line) +
         speakers_.capacity() * sizeof(speakers_[0]);
}

std::vector<Transcript::Hit> Transcript::ranked(const Query& query, int limit) const {
  std::vector<Hit> out;
  if (query.empty() || lines_.empty() || limit <= 0) return out;
  std::vector<uint32_t> found;
  std::vector<uint32_t> score(lines_.size(), 0);
  for (uint32_t n = 0; n < lines_.size(); ++n) {
    std::string folded = fold(line(n).text);
    for (const auto& term : query.terms()) score[n] += matches_folded(folded, term);
    if (score[n] > 0) found.push_back(n);
  }
  std::stable_sort(found.begin(), found.end(), [&](uint32_t a, uint32_t b) { return score[a] > score[b]; });
  if (found.size() > static_cast<size_t>(limit)) found.resize(static_cast<size_t>(limit));
  out.reserve(found.size());
  for (uint32_t n : found) out.push_back(Hit{n, score[n]});
  return out;
}

Json Transcript::hits(const Query& query, int limit) const {
  Json out = Json::array();
  for (const Hit& h : ranked(query, limit)) {
    LineView v = line(h.line);
    out.push_back(Json{{"start", v.start.text()}, {"speaker", v.speaker}, {"text", v.text}, {"line", h.line},
                       {"matched_terms", h.matched_terms}});
  }
  return out;
}

// ----- The cache -----

std::optional<Json> cached_entries(const std::string& folder_id) {
  auto read = base::read_file_with_stamp(json_path(folder_id));
  if (!read) return std::nullopt;
  return entries_of(read->second);
}

Json load_entries(gdrive::GoogleDriveClient& drive, const std::string& folder_id, bool refresh) {
  base::ensure_dir(cache_dir());
  base::ensure_dir(media_dir());
  if (!refresh) {
    if (auto cached = cached_entries(folder_id)) return *cached;
  }
  return download(drive, folder_id);
}

std::shared_ptr<const Transcript> load_transcript(gdrive::GoogleDriveClient& drive, const std::string& folder_id) {
  return Transcript::from_json(load_entries(drive, folder_id));
}

std::optional<CacheFile> read_cache_file(const std::string& folder_id) {
  auto read = base::read_file_with_stamp(json_path(folder_id));
  if (!read) return std::nullopt;
  auto entries = entries_of(read->second);
  if (!entries) return std::nullopt;
  CacheFile file{read->first, Transcript::from_json(*entries), line_spans(read->second)};
  if (file.spans.size() != file.transcript->size()) file.spans.clear();
  return file;
}

namespace {

// A reader of JSON text already known to parse, that only tells where values lie.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  size_t at() const { return i_; }
  bool ok() const { return ok_; }
  char peek() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size()) ok_ = false;
    return ok_ ? s_[i_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A string, decoded only when it holds an escape.
  std::string string() {
    if (peek() != '"') return fail();
    size_t from = ++i_;
    bool escaped = false;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    if (i_ >= s_.size()) return fail();
    std::string_view raw = s_.substr(from, i_ - from);
    ++i_;
    if (!escaped) return std::string(raw);
    Json decoded = Json::parse(s_.substr(from - 1, raw.size() + 2), nullptr, false);
    return decoded.is_string() ? decoded.get<std::string>() : fail();
  }
  // Skips a value; true when it was a string.
  bool skip() {
    char c = peek();
    if (c == '"') {
      string();
      return true;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (ok_ && i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          string();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return false;
      }
      fail();
      return false;
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n' &&
           s_[i_] != '\r' && s_[i_] != '\t') {
      ++i_;
    }
    return false;
  }

 private:
  std::string fail() {
    ok_ = false;
    i_ = s_.size();
    return {};
  }
  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = true;
};

// Whether the object at the scanner is a line for Transcript::from_json (its known fields all
// text, the last of a repeated key counting as the parser keeps it).
bool scan_line(Scanner& in) {
  if (in.peek() != '{') {
    in.skip();
    return false;
  }
  in.take('{');
  bool text[4] = {true, true, true, true};
  if (in.take('}')) return true;
  do {
    std::string key = in.string();
    if (!in.take(':')) return false;
    bool is_text = in.skip();
    static const char* KEYS[] = {"start", "end", "speaker", "text"};
    for (int k = 0; k < 4; ++k) {
      if (key == KEYS[k]) text[k] = is_text;
    }
  } while (in.ok() && in.take(','));
  return in.take('}') && text[0] && text[1] && text[2] && text[3];
}

}  // namespace

std::vector<Span> line_spans(std::string_view text) {
  Scanner in(text);
  std::vector<Span> spans, found;
  if (!in.take('{')) return {};
  if (in.take('}')) return {};
  do {
    std::string key = in.string();
    if (!in.ok() || !in.take(':')) return {};
    if (key != "entries" || in.peek() != '[') {
      in.skip();
      continue;
    }
    found.clear();  // a repeated key: the parser keeps the last
    in.take('[');
    if (in.take(']')) {
      spans.clear();
      continue;
    }
    do {
      in.peek();
      size_t from = in.at();
      bool line = scan_line(in);
      if (!in.ok()) return {};
      if (line) found.push_back(Span{from, static_cast<uint32_t>(in.at() - from)});
    } while (in.take(','));
    if (!in.take(']')) return {};
    spans = std::move(found);
  } while (in.ok() && in.take(','));
  if (!in.ok()) return {};
  return spans;
}

std::shared_ptr<const Transcript> read_lines(const std::string& folder_id, const Stamp& stamp,
                                             const std::vector<Span>& spans) {
  std::optional<base::File> file;
  try {
    file.emplace(base::File::open_read(json_path(folder_id)));
  } catch (const std::system_error&) {
    return nullptr;
  }
  auto now = file->stamp();
  if (!now || !(*now == stamp)) return nullptr;
  Json lines = Json::array();
  std::string buf;
  try {
    for (const Span& span : spans) {
      if (span.offset + span.length > static_cast<uint64_t>(now->size)) return nullptr;
      buf.resize(span.length);
      size_t got = 0;
      while (got < buf.size()) {
        size_t n = file->read_at(buf.data() + got, buf.size() - got, span.offset + got);
        if (n == 0) return nullptr;
        got += n;
      }
      Json line = base::parse_json_tolerant(buf);
      if (!line.is_object()) return nullptr;
      lines.push_back(std::move(line));
    }
  } catch (const std::system_error&) {
    return nullptr;
  }
  auto t = Transcript::from_json(lines);
  return t->size() == spans.size() ? t : nullptr;
}

void on_cache_written(void (*listener)(const std::string& folder_id)) { cache_listener = listener; }

void forget(const std::string& folder_id) {
  fs::path path = json_path(folder_id);
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(cache_dir() / (folder_id + ".vtt"), ec);
  // Transient downloads "<folder_id>.<n>.vtt" (ids hold no ".", so the prefix is this meeting's).
  const std::string prefix = folder_id + ".";
  for (fs::directory_iterator it(cache_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.ends_with(".vtt")) fs::remove(it->path(), ec);
  }
}

Json keyword_hits(const Json& lines, std::string_view query, int limit) {
  auto t = Transcript::from_json(lines);
  return t->hits(Query(query), limit);
}

// ----- Text for the model, times -----

std::pair<std::string, bool> as_prompt_text(const Json& lines, size_t max_chars) {
  std::string text;
  bool first = true;
  if (lines.is_array()) {
    for (const Json& l : lines) {
      if (!l.is_object()) continue;
      if (!first) text.push_back('\n');
      first = false;
      text += '[';
      text += str_field(l, "start");
      text += "] ";
      text += str_field(l, "speaker");
      text += ": ";
      text += str_field(l, "text");
    }
  }
  if (max_chars == 0) return {std::move(text), false};
  std::string cut = base::utf8_first_chars(text, max_chars);
  bool was_cut = cut.size() < text.size();
  return {std::move(cut), was_cut};
}

double seconds(std::string_view timestamp) {
  try {
    return vtt_parser::_ts_to_seconds(timestamp);
  } catch (const std::exception&) {
    return 0;
  }
}

long nearest_line(const Json& lines, std::string_view timestamp) {
  if (!lines.is_array() || lines.empty()) return -1;
  double t = seconds(timestamp);
  long best = -1;
  double best_distance = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    double start = seconds(str_field(lines[i], "start"));
    double end = seconds(str_field(lines[i], "end"));
    if (start <= t && t <= end) return static_cast<long>(i);
    double d = start > t ? start - t : t - start;
    if (best < 0 || d < best_distance) {
      best = static_cast<long>(i);
      best_distance = d;
    }
  }
  return best;
}

}  // namespace transcript_index
