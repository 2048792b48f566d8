// The local transcript cache and keyword search.
//
// Owns the layout of the two caches under ".cache" in the project directory:
//   .cache/transcripts/<folder_id>.json   {"file_id": id or null, "entries": [line, …]} — the
//                                         format of record, written whole (temp file + rename)
//   .cache/transcripts/<folder_id>.<n>.vtt a download between Drive and parsing (unique name
//                                         per load, deleted once read)
//   .cache/media/<folder_id>.mp4          a complete recording, ready to play
//   .cache/media/<folder_id>.mp4.part     a player download in progress
//   .cache/media/<folder_id>.mp4.seed     a recording being moved in by a seed
// A transcript line is {"start", "end", "speaker", "text"} (all text; times "HH:MM:SS").
//
// A meeting's transcript is downloaded from Drive the first time anything asks for it and read
// from its cache file afterwards. Nothing of a transcript is held in memory between requests:
// searches over many meetings go through the search index (search_index.h), which follows these
// files.
//
// Matching: a search term is a case-insensitive literal that counts only where the characters
// on both sides of it are not word characters (Unicode letters, digits, "_") or the text ends.
// Text and terms are compared after NFC normalisation and Unicode lower-casing.
//
// Thread-safe: writes of cache files are serialised by one lock; reads take none (a half-written
// or damaged file is a miss, never an error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace gdrive {
class GoogleDriveClient;
}

namespace transcript_index {

inline constexpr int DEFAULT_LIMIT = 40;

// ".cache/transcripts" and ".cache/media" in the project directory (runtime_paths).
std::filesystem::path cache_dir();
std::filesystem::path media_dir();
// `folder_id` as a file-name stem: throws std::invalid_argument for an id that is empty, ".",
// "..", or holds "/", "\", a NUL or a ".". Drive ids never do.
const std::string& checked_id(const std::string& folder_id);

// The compact form of one meeting's lines: every text in one arena. Immutable once built.
class Transcript {
 public:
  // A line's time as text. Most times are "HH:MM:SS" and are held as a number, so the view
  // carries its own characters; copy the view, not the string_view, to keep one.
  class Time {
   public:
    std::string_view text() const { return outside_ ? std::string_view(outside_, len_) : std::string_view(own_, len_); }
    operator std::string_view() const { return text(); }

   private:
    friend class Transcript;
    const char* outside_ = nullptr;  // a time held as text in the arena
    char own_[8] = {};
    uint8_t len_ = 0;
  };
  struct LineView {
    Time start, end;
    std::string_view speaker, text;
  };
  // Lines whose fields are not all text are skipped; a missing field reads as "".
  static std::shared_ptr<const Transcript> from_json(const Json& entries);

  size_t size() const { return lines_.size(); }
  LineView line(size_t i) const;
  Json entries() const;  // the lines back as JSON
  // Bytes held (text arena and line table), for the memory figures.
  size_t memory_bytes() const;

  // The lines matching at least one term and how many terms each matches, best first (more
  // terms first, then earlier lines), at most `limit`. Every line is matched against every term.
  struct Hit {
    uint32_t line;
    uint32_t matched_terms;
  };
  std::vector<Hit> ranked(const class Query& query, int limit = DEFAULT_LIMIT) const;
  // The same as JSON hits: {start, speaker, text, line, matched_terms}.
  Json hits(const class Query& query, int limit = DEFAULT_LIMIT) const;

 private:
  friend class Query;
  // A time is held as its seconds when its text is exactly "HH:MM:SS" (its `*_len` is then
  // NUMERIC_TIME), else as an arena offset and the text's length (cut to 254 bytes).
  static constexpr uint8_t NUMERIC_TIME = 0xFF;
  struct Line {
    uint32_t text_off, text_len;
    uint32_t start, end;
    uint32_t speaker;  // index into speakers_
    uint8_t start_len, end_len;
  };
  Time time(uint32_t value, uint8_t len) const;
  std::string_view text(uint32_t off, uint32_t len) const { return std::string_view(arena_).substr(off, len); }

  std::string arena_;
  std::vector<Line> lines_;
  std::vector<std::pair<uint32_t, uint16_t>> speakers_;  // each distinct speaker once: arena offset, length
};

// A query's terms, each lower-cased and NFC-normalised.
class Query {
 public:
  explicit Query(std::string_view query);
  const std::vector<std::string>& terms() const { return terms_; }
  bool empty() const { return terms_.empty(); }

 private:
  std::vector<std::string> terms_;
};

// The search terms of a query: the double-quoted phrases (runs of non-quote characters between
// two quotes) left to right, then the words of the rest (every quoted run, empty pairs included,
// replaced by a space; split at white space; pieces of one character or none dropped), each
// lower-cased. Repeats are kept; an unpaired quote stays part of its word.
std::vector<std::string> search_terms(std::string_view query);
// The terms a query searches for and a page marks: search_terms, except for a typed question
// (more than three words and no double quote), whose words lose the punctuation around them and
// whose common words ("what", "did", "we", "about"…) are left out, so that "What did we decide
// about offline mode?" looks for "decide", "offline" and "mode" and the lines holding more of
// them rank first. A question of nothing but common words keeps its words.
std::vector<std::string> question_terms(std::string_view query);
// The terms a page marks: exactly question_terms.
std::vector<std::string> highlight_terms(std::string_view query);
// Whether `term` (folded) occurs in `text` with no word character on either side.
bool matches(std::string_view text, std::string_view term);
// The same for a text already folded.
bool matches_folded(std::string_view folded_text, std::string_view term);
// NFC, then lower-cased (base::lower): the form text and terms are compared in.
std::string fold(std::string_view s);
// Calls `f(word)` for every maximal run of word characters of `s`, in order. Every whole word
// of a term is a whole word of any text the term matches.
void for_each_word(std::string_view s, const std::function<void(std::string_view)>& f);

// The cached lines, or absent when the cache file is missing, unreadable, not JSON or lacks
// `entries`. An empty list is a result.
std::optional<Json> cached_entries(const std::string& folder_id);
// The meeting's lines: from the cache unless `refresh`; otherwise the folder's first ".vtt" file
// downloaded, parsed and merged (gap 2 s), then written to the cache (file_id null and no lines
// when the folder has none). Drive and file errors reach the caller; nothing is cached then.
Json load_entries(gdrive::GoogleDriveClient& drive, const std::string& folder_id, bool refresh = false);
// The compact form of the meeting's lines, loaded as load_entries does.
std::shared_ptr<const Transcript> load_transcript(gdrive::GoogleDriveClient& drive, const std::string& folder_id);

// A cache file's identity: a file replaced, rewritten or touched has another stamp.
using Stamp = base::FileStamp;
// Where one line's JSON object lies in its cache file: a few lines are read back without parsing
// the whole file.
struct Span {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const Span&) const = default;
};
struct CacheFile {
  Stamp stamp;  // of the very file the lines were read from
  std::shared_ptr<const Transcript> transcript;
  std::vector<Span> spans;  // one per line of `transcript`, or none when they could not be told
};
// The cache file with its stamp, read through one descriptor; absent as for cached_entries.
std::optional<CacheFile> read_cache_file(const std::string& folder_id);
// The spans of the lines in a cache file's text (the elements of "entries" that
// Transcript::from_json keeps), or none when the text is not laid out as a cache file.
std::vector<Span> line_spans(std::string_view text);
// The lines at `spans` of the cache file, in that order, read through one descriptor; absent
// when the file is not the one stamped `stamp` or a span does not hold a line.
std::shared_ptr<const Transcript> read_lines(const std::string& folder_id, const Stamp& stamp,
                                             const std::vector<Span>& spans);
// Called with the meeting's folder id each time a download has written its cache file (the
// search index follows them). One listener for the process; nullptr for none.
void on_cache_written(void (*listener)(const std::string& folder_id));
// Drops the meeting's cache file and its transient downloads.
void forget(const std::string& folder_id);

// keyword_hits over plain lines (the same matching and order as Transcript::hits).
Json keyword_hits(const Json& lines, std::string_view query, int limit = DEFAULT_LIMIT);

// One text line per line, "[start] speaker: text", joined by "\n"; with max_chars > 0 cut to that
// many code points, the flag telling whether it was cut.
std::pair<std::string, bool> as_prompt_text(const Json& lines, size_t max_chars = 0);
// The seconds of a time written exactly "HH:MM:SS" (minutes and seconds below 60), else -1.
long canonical_seconds(std::string_view s);
// Seconds of "H:M:S[.f]" (a comma reads as the decimal point; fields after the third ignored);
// 0 when it is not such a time.
double seconds(std::string_view timestamp);
// The first line covering the moment (start <= t <= end), else the line starting nearest to it
// (earliest on a tie); -1 without lines.
long nearest_line(const Json& lines, std::string_view timestamp);

}  // namespace transcript_index
