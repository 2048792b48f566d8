#include "search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/hms.h"
#include "base/platform.h"
#include "base/text.h"
#include "runtime_paths.h"

namespace search_index {

namespace fs = std::filesystem;
namespace ti = transcript_index;

namespace {

// ----- Row ids: meeting number and line number in one key -----

// Consecutive lines of a meeting have consecutive row ids: the index stores row ids as
// differences, and small ones take a byte.
constexpr int LINE_BITS = 23;
constexpr uint32_t MAX_LINES = 1u << LINE_BITS;
constexpr uint32_t MAX_MEETING = (1u << 31) - 1;
constexpr uint32_t NO_START = 0xFFFFFFFF;  // the start is not "HH:MM:SS": read its text

int64_t row_id(uint32_t meeting, uint32_t line) { return (static_cast<int64_t>(meeting) << LINE_BITS) | line; }
uint32_t meeting_of(int64_t row) { return static_cast<uint32_t>(row >> LINE_BITS); }
uint32_t line_of(int64_t row) { return static_cast<uint32_t>(row) & (MAX_LINES - 1); }

// The seconds of a start written exactly "HH:MM:SS", else NO_START.
uint32_t start_key(std::string_view s) {
  long seconds = ti::canonical_seconds(s);
  return seconds < 0 || seconds >= NO_START ? NO_START : static_cast<uint32_t>(seconds);
}

std::string start_text(uint32_t key) { return base::Hms::from_seconds(key).text(); }

// ----- A meeting's layout: each line's start and where the line lies in the cache file -----

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
bool get_varint(std::string_view in, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
    auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

struct Layout {
  std::vector<uint32_t> starts;  // start_key of each line
  std::vector<ti::Span> spans;   // each line's place in the cache file, or none
};

// Varints: whether spans follow, then per line the start (as start_key + 1, 0 for NO_START) and
// its span as the gap after the previous span and its length.
std::string encode(const ti::Transcript& t, const std::vector<ti::Span>& spans, uint32_t lines) {
  std::string out;
  bool with_spans = spans.size() == t.size();
  put_varint(out, with_spans);
  uint64_t end = 0;
  for (uint32_t i = 0; i < lines; ++i) {
    uint32_t key = start_key(t.line(i).start.text());
    put_varint(out, key == NO_START ? 0 : uint64_t{key} + 1);
    if (with_spans) {
      put_varint(out, spans[i].offset - std::min(end, spans[i].offset));
      put_varint(out, spans[i].length);
      end = spans[i].offset + spans[i].length;
    }
  }
  return out;
}

std::optional<Layout> decode(std::string_view in, uint32_t lines) {
  Layout out;
  size_t at = 0;
  uint64_t with_spans, v, gap, length;
  if (!get_varint(in, at, with_spans)) return std::nullopt;
  out.starts.reserve(lines);
  if (with_spans) out.spans.reserve(lines);
  uint64_t end = 0;
  for (uint32_t i = 0; i < lines; ++i) {
    if (!get_varint(in, at, v)) return std::nullopt;
    out.starts.push_back(v == 0 ? NO_START : static_cast<uint32_t>(v - 1));
    if (with_spans) {
      if (!get_varint(in, at, gap) || !get_varint(in, at, length)) return std::nullopt;
      out.spans.push_back(ti::Span{end + gap, static_cast<uint32_t>(length)});
      end += gap + length;
    }
  }
  return out;
}

// ----- SQLite -----

struct SqliteError : std::runtime_error {
  int code;
  SqliteError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
  // Busy and out-of-memory are passing; anything else means the file cannot be trusted.
  bool damaged() const {
    int primary = code & 0xFF;
    return primary != SQLITE_BUSY && primary != SQLITE_LOCKED && primary != SQLITE_NOMEM && primary != SQLITE_INTERRUPT;
  }
};

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw SqliteError(rc, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { check(db, sqlite3_prepare_v2(db, sql, -1, &st_, nullptr), sql); }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, int64_t v) {
    check(db_, sqlite3_bind_int64(st_, i, v), "bind");
    return *this;
  }
  Statement& bind(int i, std::string_view v) {
    check(db_, sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), "bind");
    return *this;
  }
  Statement& blob(int i, std::string_view v) {
    check(db_, sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), "bind");
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(st_);
    check(db_, rc, "step");
    return rc == SQLITE_ROW;
  }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  int64_t integer(int i) const { return sqlite3_column_int64(st_, i); }
  std::string_view text(int i) const {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string_view();
  }
  std::string_view blob(int i) const {
    const char* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// ----- The tokenizer: the program's own words -----

// Words longer than this are indexed by their first bytes (a superset, like every candidate).
constexpr size_t MAX_TOKEN_BYTES = 96;
std::string_view token_of(std::string_view word) { return word.substr(0, base::utf8_prefix_len(word, MAX_TOKEN_BYTES)); }
// Stands between two words parted by anything but one space (no word is "."): a phrase whose
// words are parted by single spaces is then found exactly, without reading its lines.
constexpr std::string_view SEPARATOR = ".";

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}
void tokenizer_delete(Fts5Tokenizer*) {}

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int length,
             int (*emit)(void*, int, const char*, int, int, int)) {
  std::string_view in(text ? text : "", static_cast<size_t>(std::max(length, 0)));
  int rc = SQLITE_OK;
  if (flags & FTS5_TOKENIZE_QUERY) {
    // Queries are built of tokens already folded and cut, joined by spaces.
    size_t i = 0;
    while (i < in.size() && rc == SQLITE_OK) {
      size_t end = in.find(' ', i);
      if (end == std::string_view::npos) end = in.size();
      if (end > i) rc = emit(ctx, 0, in.data() + i, static_cast<int>(end - i), static_cast<int>(i), static_cast<int>(end));
      i = end + 1;
    }
    return rc;
  }
  std::string folded = ti::fold(in);
  size_t previous_end = std::string_view::npos;
  ti::for_each_word(folded, [&](std::string_view w) {
    if (rc != SQLITE_OK) return;
    size_t from = static_cast<size_t>(w.data() - folded.data());
    int at = static_cast<int>(std::min(from, in.size()));
    if (previous_end != std::string_view::npos && std::string_view(folded).substr(previous_end, from - previous_end) != " ") {
      rc = emit(ctx, 0, SEPARATOR.data(), static_cast<int>(SEPARATOR.size()), at, at);
      if (rc != SQLITE_OK) return;
    }
    previous_end = from + w.size();
    std::string_view t = token_of(w);
    rc = emit(ctx, 0, t.data(), static_cast<int>(t.size()), at, std::min(at + static_cast<int>(w.size()), length));
  });
  return rc;
}

void register_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr), "fts5");
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  if (!api) throw SqliteError(SQLITE_ERROR, "SQLite has no FTS5");
  static fts5_tokenizer words = {tokenizer_create, tokenizer_delete, tokenize};
  check(db, api->xCreateTokenizer(api, "tessary_words", nullptr, &words, nullptr), "tokenizer");
}

constexpr int SCHEMA_VERSION = 2;
// Lines written per transaction by the background refresh (about 30 one-hour meetings).
constexpr size_t BATCH_LINES = 20000;
// The writer's page cache while it writes a whole index (the pages of the segments it merges).
constexpr int BULK_CACHE_KIB = 65536;

// Opens (creating when `create`) the index with this program's settings.
sqlite3* open_connection(const fs::path& path, bool create) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(base::path_to_utf8(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string what = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw SqliteError(rc, "open " + base::path_to_utf8(path) + ": " + what);
  }
  try {
    sqlite3_busy_timeout(db, 10000);
    register_tokenizer(db);
    // A bounded page cache per connection: the index is read from the system's file cache.
    exec(db, ("PRAGMA cache_size=-" + std::to_string(CACHE_KIB)).c_str());
    if (create) {
      exec(db, "PRAGMA journal_mode=WAL");
      // WAL with NORMAL: a power cut may lose the last commits, never the file; the index is a cache.
      exec(db, "PRAGMA synchronous=NORMAL");
      Statement version(db, "PRAGMA user_version");
      version.step();
      int64_t v = version.integer(0);
      if (v != 0 && v != SCHEMA_VERSION) throw SqliteError(SQLITE_CORRUPT, "index of another layout");
      exec(db,
           "CREATE TABLE IF NOT EXISTS meetings(id INTEGER PRIMARY KEY, folder_id TEXT NOT NULL UNIQUE, dev INTEGER, "
           "ino INTEGER, size INTEGER, mtime INTEGER, lines INTEGER, layout BLOB)");
      // Meeting numbers whose rows are still in `lines` but belong to no meeting any more.
      exec(db, "CREATE TABLE IF NOT EXISTS dead(id INTEGER PRIMARY KEY, lines INTEGER)");
      // Contentless: the text stays in the cache files only (a meeting's layout tells where each
      // line lies), so the index holds no copy of it. Its rows cannot be deleted one by one; the
      // rows of a changed or removed meeting stay under a dead number until the index is rebuilt.
      // No column sizes (nothing ranks by them).
      exec(db,
           "CREATE VIRTUAL TABLE IF NOT EXISTS lines USING fts5(text, tokenize='tessary_words', content='', "
           "columnsize=0)");
      exec(db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
    }
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

void remove_index_files(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(base::path_from_utf8(base::path_to_utf8(path) + suffix), ec);
}

struct Entry {
  uint32_t id = 0;
  ti::Stamp stamp;
  uint32_t lines = 0;
  bool checked = false;  // found in step with its cache file, and no change to it seen since
};

// A meeting read from its cache file, ready to be written.
struct Prepared {
  ti::Stamp stamp;
  std::shared_ptr<const ti::Transcript> transcript;
  std::vector<ti::Span> spans;
};

// A line read back could not be: its cache file changed since it was indexed. The search is
// answered again, which brings that meeting in step first.
struct Moved : std::runtime_error {
  Moved() : std::runtime_error("a cache file changed during the search") {}
};

// Rows of changed and removed meetings kept before the index is rebuilt: as many as the live
// ones, and never fewer than this many.
constexpr uint64_t MIN_DEAD_LINES = 20000;

// ----- The index of one project directory -----

class Index {
 public:
  explicit Index(fs::path path) : path_(std::move(path)) {}
  ~Index() {
    {
      std::lock_guard lock(worker_mutex_);
      stop_ = true;
    }
    worker_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::unique_lock gate(gate_);
    close_all();
  }
  const fs::path& path() const { return path_; }

  Answer search(const std::vector<Meeting>& selection, const ti::Query& query, const Options& options) {
    for (int damaged = 0, moved = 0;;) {
      ensure_open();
      try {
        std::shared_lock gate(gate_);
        return search_once(selection, query, options);
      } catch (const SqliteError& e) {
        if (!e.damaged() || damaged++ > 0) throw;
        start_afresh();
      } catch (const Moved&) {
        // Files changing faster than they can be searched: the next search will tell.
        if (++moved > 3) throw std::runtime_error("The transcripts changed while they were searched; try again");
      }
    }
  }

  void refresh_in_background() {
    std::lock_guard lock(worker_mutex_);
    wanted_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    worker_cv_.notify_all();
  }

  // Brings one meeting's rows in step with its cache file in the background.
  void index_soon(const std::string& folder_id) {
    std::lock_guard lock(worker_mutex_);
    queued_.push_back(folder_id);
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    worker_cv_.notify_all();
  }

  // Starts the index afresh in the background and builds it again, leaving out dead rows.
  void rebuild_in_background() {
    {
      std::lock_guard lock(worker_mutex_);
      rebuild_ = true;
    }
    refresh_in_background();
  }

  void wait_idle() {
    std::unique_lock lock(worker_mutex_);
    idle_cv_.wait(lock, [&] { return !wanted_ && !running_ && queued_.empty(); });
  }

 private:
  // ----- Opening, and starting afresh -----

  // Opens the index file, or opens it again when it was deleted or replaced behind our back.
  void ensure_open() {
    if (still_open()) return;
    std::unique_lock gate(gate_);
    if (still_open()) return;
    close_all();
    try {
      open();
    } catch (const SqliteError&) {
      close_all();
      remove_index_files(path_);
      open();
    }
  }

  bool still_open() {
    std::lock_guard lock(open_mutex_);
    if (!writer_) return false;
    auto now = base::file_stamp(path_);
    return now && now->inode == file_.inode && now->device == file_.device;
  }

  // Called holding gate_ exclusively.
  void open() {
    base::ensure_dir(path_.parent_path());
    std::error_code ec;
    if (!fs::exists(path_, ec)) remove_index_files(path_);  // a log left by a deleted index is not ours
    sqlite3* db = open_connection(path_, true);
    std::unordered_map<std::string, Entry> catalogue;
    uint32_t next = 1;
    uint64_t live = 0, dead = 0;
    try {
      Statement rows(db, "SELECT id, folder_id, dev, ino, size, mtime, lines FROM meetings");
      while (rows.step()) {
        Entry e;
        e.id = static_cast<uint32_t>(rows.integer(0));
        e.stamp = ti::Stamp{static_cast<uint64_t>(rows.integer(2)), static_cast<uint64_t>(rows.integer(3)),
                            rows.integer(4), rows.integer(5)};
        e.lines = static_cast<uint32_t>(rows.integer(6));
        next = std::max(next, e.id + 1);
        live += e.lines;
        catalogue.emplace(std::string(rows.text(1)), e);
      }
      Statement gone(db, "SELECT id, lines FROM dead");
      while (gone.step()) {
        next = std::max(next, static_cast<uint32_t>(gone.integer(0)) + 1);
        dead += static_cast<uint64_t>(gone.integer(1));
      }
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
    auto stamp = base::file_stamp(path_);
    if (!stamp) {
      sqlite3_close(db);
      throw SqliteError(SQLITE_CANTOPEN, "index file vanished");
    }
    {
      std::lock_guard lock(open_mutex_);
      writer_ = db;
      file_ = *stamp;
    }
    std::lock_guard lock(catalogue_mutex_);
    catalogue_ = std::move(catalogue);
    next_id_ = next;
    live_lines_ = live;
    dead_lines_ = dead;
  }

  void close_all() {
    std::lock_guard pool(pool_mutex_);
    for (sqlite3* r : idle_readers_) sqlite3_close(r);
    idle_readers_.clear();
    std::lock_guard lock(open_mutex_);
    if (writer_) sqlite3_close(writer_);
    writer_ = nullptr;
  }

  // The file cannot be trusted: remove it and start with an empty index, rebuilt as searches
  // and the background refresh find the cache files out of step.
  void start_afresh() {
    std::unique_lock gate(gate_);
    close_all();
    remove_index_files(path_);
    open();
  }

  // ----- Connections -----

  struct Reader {
    Index* index;
    sqlite3* db;
    ~Reader() { index->give_back(db); }
  };
  Reader reader() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_readers_.empty()) {
        sqlite3* db = idle_readers_.back();
        idle_readers_.pop_back();
        return Reader{this, db};
      }
    }
    return Reader{this, open_connection(path_, false)};
  }
  void give_back(sqlite3* db) {
    std::lock_guard lock(pool_mutex_);
    if (idle_readers_.size() < MAX_IDLE_READERS) {
      idle_readers_.push_back(db);
    } else {
      sqlite3_close(db);
    }
  }

  // ----- Writing one meeting -----

  // Reads the meeting's cache file; fetches it from Drive first when it is missing or damaged
  // and a client is given. Absent when there is no usable file.
  static std::optional<Prepared> prepare(const std::string& folder_id, gdrive::GoogleDriveClient* drive) {
    auto file = ti::read_cache_file(folder_id);
    if (!file && drive) {
      ti::load_entries(*drive, folder_id, /*refresh=*/true);
      file = ti::read_cache_file(folder_id);
    }
    if (!file) return std::nullopt;
    return Prepared{file->stamp, file->transcript, std::move(file->spans)};
  }

  // A meeting's new lines, or none to drop its rows.
  using Change = std::pair<std::string, std::optional<Prepared>>;

  // Replaces the rows of each meeting in `batch` in one transaction; the meetings' entries
  // after it (none for a meeting without rows). Called holding gate_ shared.
  std::vector<std::optional<Entry>> write(const std::vector<Change>& batch) {
    std::lock_guard lock(write_mutex_);
    std::vector<std::optional<Entry>> old(batch.size()), out(batch.size());
    uint32_t next;
    {
      std::lock_guard c(catalogue_mutex_);
      for (size_t k = 0; k < batch.size(); ++k) {
        auto it = catalogue_.find(batch[k].first);
        if (it != catalogue_.end()) old[k] = it->second;
      }
      next = next_id_;
    }
    sqlite3* db = writer_;
    uint64_t added = 0, died = 0;
    exec(db, "BEGIN IMMEDIATE");
    try {
      Statement insert(db, "INSERT INTO lines(rowid, text) VALUES(?1, ?2)");
      Statement add(db,
                    "INSERT INTO meetings(id, folder_id, dev, ino, size, mtime, lines, layout) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      Statement drop(db, "DELETE FROM meetings WHERE id = ?1");
      Statement bury(db, "INSERT INTO dead(id, lines) VALUES(?1, ?2)");
      for (size_t k = 0; k < batch.size(); ++k) {
        const auto& [folder_id, prepared] = batch[k];
        if (old[k]) {
          // A meeting's rows change under a new number: the old rows cannot be taken out.
          drop.bind(1, old[k]->id).step();
          drop.reset();
          bury.bind(1, old[k]->id).bind(2, old[k]->lines).step();
          bury.reset();
          died += old[k]->lines;
        }
        if (!prepared) continue;
        uint32_t id = next++;
        if (id > MAX_MEETING) throw SqliteError(SQLITE_FULL, "the index holds too many meeting numbers");
        const ti::Transcript& t = *prepared->transcript;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(t.size(), MAX_LINES));
        for (uint32_t i = 0; i < n; ++i) {
          insert.bind(1, row_id(id, i)).bind(2, t.line(i).text);
          insert.step();
          insert.reset();
        }
        Entry entry{id, prepared->stamp, n};
        std::string layout = encode(t, prepared->spans, n);
        add.bind(1, id)
            .bind(2, folder_id)
            .bind(3, static_cast<int64_t>(entry.stamp.device))
            .bind(4, static_cast<int64_t>(entry.stamp.inode))
            .bind(5, entry.stamp.size)
            .bind(6, entry.stamp.mtime_ns)
            .bind(7, n)
            .blob(8, layout)
            .step();
        add.reset();
        added += n;
        out[k] = entry;
      }
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    bool compact = false;
    {
      std::lock_guard c(catalogue_mutex_);
      for (size_t k = 0; k < batch.size(); ++k) {
        if (out[k]) {
          catalogue_[batch[k].first] = *out[k];
        } else if (old[k]) {
          catalogue_.erase(batch[k].first);
        }
      }
      next_id_ = std::max(next_id_, next);
      live_lines_ = live_lines_ + added - std::min(live_lines_, died);
      dead_lines_ += died;
      compact = died > 0 && dead_lines_ > std::max(live_lines_, MIN_DEAD_LINES);
    }
    if (compact) rebuild_in_background();
    return out;
  }

  // ----- The background refresh -----

  void work() {
    std::unique_lock lock(worker_mutex_);
    while (!stop_) {
      if (!wanted_ && queued_.empty()) {
        idle_cv_.notify_all();
        worker_cv_.wait(lock);
        continue;
      }
      bool everything = std::exchange(wanted_, false);
      std::vector<std::string> queued = std::exchange(queued_, {});
      running_ = true;
      bool rebuild = std::exchange(rebuild_, false);
      lock.unlock();
      try {
        if (rebuild) start_afresh();
        std::error_code ec;
        if (!everything) {
          ensure_open();
          std::shared_lock gate(gate_);
          sweep_some(queued);
        } else if (fs::exists(path_, ec) || !cache_file_names().empty()) {  // no index made for an empty cache
          ensure_open();
          std::shared_lock gate(gate_);
          sweep();
        }
      } catch (const SqliteError& e) {
        if (e.damaged()) {
          try {
            start_afresh();
            std::lock_guard again(worker_mutex_);
            wanted_ = true;
          } catch (const std::exception&) {
            // Tried again by the next search.
          }
        }
      } catch (const std::exception&) {
        // A cache directory that cannot be listed: tried again by the next search.
      }
      lock.lock();
      running_ = false;
    }
    running_ = false;
    idle_cv_.notify_all();
  }

  bool stopping() {
    std::lock_guard lock(worker_mutex_);
    return stop_;
  }

  // Brings every meeting's rows in step with its cache file. Called holding gate_ shared.
  // The folder ids of the cache files, sorted.
  static std::vector<std::string> cache_file_names() {
    fs::path dir = ti::cache_dir();
    std::vector<std::string> present;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return present;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = base::path_to_utf8(it->path().filename());
      if (name.size() <= 5 || !name.ends_with(".json")) continue;
      std::string id = name.substr(0, name.size() - 5);
      if (id.find('.') != std::string::npos) continue;
      present.push_back(id);
    }
    if (ec) throw std::runtime_error("cannot list " + base::path_to_utf8(dir));
    std::sort(present.begin(), present.end());
    return present;
  }

  // Settings for writing a whole index at once, while it is empty at the start of a sweep. A
  // segment per batch, merged only when 16 of one size have gathered (FTS5's crisis merge), writes each line
  // far fewer times than merging in fours as it goes; and the writes need not reach the disk one
  // by one, the index being a cache (a crash leaves meetings to write again, or a damaged file
  // started afresh). Back to the usual settings after, whatever happened.
  struct BulkWrite {
    Index* index;
    explicit BulkWrite(Index* i) : index(i) {
      std::lock_guard lock(index->write_mutex_);
      exec(index->writer_, "PRAGMA synchronous=OFF");
      exec(index->writer_, ("PRAGMA cache_size=-" + std::to_string(BULK_CACHE_KIB)).c_str());
      exec(index->writer_, "INSERT INTO lines(lines, rank) VALUES('automerge', 0)");
    }
    ~BulkWrite() {
      std::lock_guard lock(index->write_mutex_);
      sqlite3* db = index->writer_;
      if (!db) return;
      sqlite3_exec(db, "INSERT INTO lines(lines, rank) VALUES('automerge', 4)", nullptr, nullptr, nullptr);
      sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(CACHE_KIB)).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
  };

  void sweep() {
    fs::path dir = ti::cache_dir();
    std::vector<std::string> present = cache_file_names();
    bool empty;
    {
      std::lock_guard c(catalogue_mutex_);
      empty = catalogue_.empty();
    }
    std::optional<BulkWrite> bulk;
    if (empty && !present.empty()) bulk.emplace(this);
    // Written in batches: one transaction (and one FTS5 segment) per meeting would leave the
    // index merging segments for most of a build. (Reading the next batch in a second thread
    // while one is written measured no faster on two cores.)
    base::DirectoryStamps stamps(dir);
    auto read_batch = [this, &stamps, &present](size_t from) {
      std::vector<Change> batch;
      size_t batch_lines = 0;
      for (; from < present.size() && batch_lines < BATCH_LINES && !stopping(); ++from) {
        const std::string& id = present[from];
        auto stamp = stamps.of(id + ".json");
        if (!stamp) continue;
        if (in_step(id, *stamp)) continue;
        batch.emplace_back(id, prepare(id, nullptr));
        batch_lines += batch.back().second ? batch.back().second->transcript->size() : 0;
      }
      return std::make_pair(std::move(batch), from);
    };
    for (size_t from = 0; from < present.size() && !stopping();) {
      auto [batch, after] = read_batch(from);
      from = after;
      if (!batch.empty()) write(batch);
    }
    if (stopping()) return;
    std::vector<std::string> gone;
    {
      std::lock_guard c(catalogue_mutex_);
      for (const auto& [id, entry] : catalogue_) {
        if (!std::binary_search(present.begin(), present.end(), id)) gone.push_back(id);
      }
    }
    std::vector<Change> drops;
    for (const std::string& id : gone) drops.emplace_back(id, std::nullopt);
    if (!drops.empty()) write(drops);
    bulk.reset();
    std::lock_guard lock(write_mutex_);
    sqlite3_exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    // Parsing thousands of cache files leaves freed blocks in this thread's heap: give them back.
    base::release_free_memory();
  }

  // Brings the given meetings in step. Called holding gate_ shared.
  void sweep_some(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    base::DirectoryStamps stamps(ti::cache_dir());
    std::vector<Change> batch;
    for (const std::string& id : ids) {
      auto stamp = stamps.of(id + ".json");
      if (stamp && in_step(id, *stamp)) continue;
      batch.emplace_back(id, stamp ? prepare(id, nullptr) : std::nullopt);
    }
    if (!batch.empty()) write(batch);
  }

  bool in_step(const std::string& id, const ti::Stamp& stamp) {
    std::lock_guard c(catalogue_mutex_);
    auto it = catalogue_.find(id);
    return it != catalogue_.end() && it->second.stamp == stamp;
  }

  // ----- Searching -----

  // Called holding gate_ shared.
  Answer search_once(const std::vector<Meeting>& selection, const ti::Query& query, const Options& options);

  fs::path path_;
  // Shared while connections are in use; exclusive while the file is opened again.
  std::shared_mutex gate_;
  std::mutex open_mutex_;
  sqlite3* writer_ = nullptr;  // GUARDED_BY(open_mutex_) to swap; used under write_mutex_
  ti::Stamp file_;             // GUARDED_BY(open_mutex_): the index file opened
  std::mutex write_mutex_;     // one writer at a time
  std::mutex pool_mutex_;
  std::vector<sqlite3*> idle_readers_;  // GUARDED_BY(pool_mutex_)
  std::mutex watch_mutex_;
  base::DirectoryWatch watch_;  // GUARDED_BY(watch_mutex_)
  std::mutex catalogue_mutex_;
  std::unordered_map<std::string, Entry> catalogue_;  // GUARDED_BY(catalogue_mutex_)
  uint32_t next_id_ = 1;                              // GUARDED_BY(catalogue_mutex_)
  uint64_t live_lines_ = 0, dead_lines_ = 0;          // GUARDED_BY(catalogue_mutex_): rows of meetings, dead rows

  std::mutex worker_mutex_;
  std::condition_variable worker_cv_, idle_cv_;
  bool wanted_ = false, running_ = false, stop_ = false, rebuild_ = false;  // GUARDED_BY(worker_mutex_)
  std::vector<std::string> queued_;  // GUARDED_BY(worker_mutex_): meetings to bring in step
  std::thread worker_;
};

// A term as the index is asked for it: its words (folded, cut to tokens, with SEPARATOR where
// the term parts two words by anything but one space), and whether the index's answer is
// already the exact one.
struct Term {
  std::string text;
  size_t count = 1;  // repeats in the query: each counts
  std::vector<std::string> tokens;
  bool exact = false;
};

std::vector<Term> terms_of(const ti::Query& query) {
  std::vector<Term> out;
  for (const std::string& text : query.terms()) {
    auto same = std::find_if(out.begin(), out.end(), [&](const Term& t) { return t.text == text; });
    if (same != out.end()) {
      ++same->count;
      continue;
    }
    Term t;
    t.text = text;
    // Exact: words parted by single spaces, at both ends of the term, none so long that a longer
    // word cut to a token could equal it.
    bool spaced = true, short_words = true;
    size_t first = std::string::npos, end = 0;
    ti::for_each_word(text, [&](std::string_view w) {
      size_t from = static_cast<size_t>(w.data() - text.data());
      if (first == std::string::npos) {
        first = from;
      } else if (std::string_view(text).substr(end, from - end) != " ") {
        spaced = false;
        t.tokens.emplace_back(SEPARATOR);
      }
      end = from + w.size();
      short_words = short_words && w.size() + 4 <= MAX_TOKEN_BYTES;
      t.tokens.emplace_back(token_of(w));
    });
    t.exact = first == 0 && end == text.size() && spaced && short_words;
    out.push_back(std::move(t));
  }
  return out;
}

// The lines of indexed meetings read back from their cache files, and the meetings' layouts.
class Lines {
 public:
  Lines(sqlite3* db) : layout_(db, "SELECT layout, lines FROM meetings WHERE id = ?1") {}

  const Layout& layout(uint32_t id) {
    auto it = layouts_.find(id);
    if (it != layouts_.end()) return it->second;
    layout_.bind(1, id);
    // A meeting written again since the search began is found under its new number next time.
    if (!layout_.step()) throw Moved();
    auto decoded = decode(layout_.blob(0), static_cast<uint32_t>(layout_.integer(1)));
    layout_.reset();
    if (!decoded) throw SqliteError(SQLITE_CORRUPT, "a meeting's layout is damaged");
    return layouts_.emplace(id, std::move(*decoded)).first->second;
  }

  // The given lines of one meeting, in that order.
  std::shared_ptr<const ti::Transcript> read(const std::string& folder_id, const Entry& entry,
                                             const std::vector<uint32_t>& lines) {
    const Layout& l = layout(entry.id);
    if (!l.spans.empty()) {
      std::vector<ti::Span> spans;
      spans.reserve(lines.size());
      for (uint32_t n : lines) spans.push_back(l.spans.at(n));
      if (auto t = ti::read_lines(folder_id, entry.stamp, spans)) return t;
    }
    // No spans, or they did not lead to the lines: the whole file.
    auto file = ti::read_cache_file(folder_id);
    if (!file || !(file->stamp == entry.stamp) || file->transcript->size() < entry.lines) throw Moved();
    Json picked = Json::array();
    for (uint32_t n : lines) {
      auto v = file->transcript->line(n);
      picked.push_back(Json{{"start", v.start.text()}, {"end", v.end.text()}, {"speaker", v.speaker}, {"text", v.text}});
    }
    return ti::Transcript::from_json(picked);
  }

 private:
  Statement layout_;
  std::unordered_map<uint32_t, Layout> layouts_;
};

Answer Index::search_once(const std::vector<Meeting>& selection, const ti::Query& query, const Options& options) {
  Answer answer;
  const size_t n = selection.size();
  std::vector<std::optional<Entry>> entries(n);
  std::vector<size_t> fetch, stale;
  {
    fs::path dir = ti::cache_dir();
    std::vector<std::string> changed;
    base::DirectoryWatch::Seen seen;
    {
      std::lock_guard w(watch_mutex_);
      seen = watch_.changes(dir, changed);
    }
    std::optional<base::DirectoryStamps> stamps;  // opened only when a stamp must be read
    std::lock_guard c(catalogue_mutex_);
    if (seen != base::DirectoryWatch::Seen::CHANGES) {
      for (auto& [id, e] : catalogue_) e.checked = false;
    }
    for (const std::string& name : changed) {
      if (name.size() <= 5 || !name.ends_with(".json")) continue;
      if (auto it = catalogue_.find(name.substr(0, name.size() - 5)); it != catalogue_.end()) it->second.checked = false;
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string& id = selection[i].folder_id;
      if (id.empty() || id.find_first_of("/\\.") != std::string::npos || id.find('\0') != std::string::npos) continue;
      auto it = catalogue_.find(id);
      if (it != catalogue_.end()) {
        entries[i] = it->second;
        if (it->second.checked) continue;  // in step when last looked at, and untouched since
      }
      if (!stamps) stamps.emplace(dir);
      auto stamp = stamps->of(id + ".json");
      if (!stamp) {
        fetch.push_back(i);
      } else if (!entries[i] || !(entries[i]->stamp == *stamp)) {
        stale.push_back(i);
      } else if (seen != base::DirectoryWatch::Seen::NOTHING) {
        it->second.checked = true;
      }
    }
  }
  std::vector<bool> pending(n, false);
  if (stale.size() > options.max_sync) {
    for (size_t i : stale) pending[i] = true;
    stale.clear();
    refresh_in_background();
  }
  // Missing files are fetched and out-of-step files read now, a few at a time; writes take turns.
  std::vector<size_t> now = fetch;
  now.insert(now.end(), stale.begin(), stale.end());
  std::vector<char> failed(n, 0);  // written by the loading threads, one element each
  if (!now.empty()) {
    std::atomic<size_t> next{0};
    std::exception_ptr index_error;
    std::mutex error_mutex;
    auto work = [&] {
      for (size_t k = next++; k < now.size(); k = next++) {
        size_t i = now[k];
        const std::string& id = selection[i].folder_id;
        std::optional<Prepared> prepared;
        try {
          prepared = prepare(id, options.drive);
        } catch (const std::exception&) {
          failed[i] = 1;  // a Drive error: named in no_transcript
        }
        try {
          entries[i] = write({Change(id, std::move(prepared))})[0];
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!index_error) index_error = std::current_exception();
        }
      }
    };
    size_t threads = std::min<size_t>(4, (now.size() + 7) / 8);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (index_error) std::rethrow_exception(index_error);
  }

  // Positions of the selected meetings by meeting number (a table: it is asked once per row found).
  struct Positions {
    std::vector<int64_t> of;  // -1: not selected
    bool count(uint32_t id) const { return id < of.size() && of[id] >= 0; }
    size_t at(uint32_t id) const { return static_cast<size_t>(of.at(id)); }
    void emplace(uint32_t id, size_t i) {
      if (id >= of.size()) of.resize(id + 1, -1);
      if (of[id] < 0) of[id] = static_cast<int64_t>(i);
    }
  } position;
  for (size_t i = 0; i < n; ++i) {
    bool lines = !failed[i] && entries[i] && entries[i]->lines > 0;
    if (lines) {
      // A pending meeting with rows still indexed is answered from them.
      ++answer.searched;
      position.emplace(entries[i]->id, i);
    } else if (pending[i]) {
      ++answer.pending;
    } else {
      answer.no_transcript.push_back(i);
    }
  }

  Reader r = reader();
  // One read transaction: every statement of the search sees the same state of the index.
  exec(r.db, "BEGIN");
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{r.db};
  Lines lines(r.db);
  // Candidate rows of a term not answered exactly by the index, checked against their text
  // read back from the cache files, a meeting at a time.
  auto verified = [&](std::vector<int64_t> rows, const Term& term) {
    std::sort(rows.begin(), rows.end());
    std::vector<int64_t> out;
    for (size_t a = 0; a < rows.size();) {
      size_t b = a;
      std::vector<uint32_t> numbers;
      while (b < rows.size() && meeting_of(rows[b]) == meeting_of(rows[a])) numbers.push_back(line_of(rows[b++]));
      size_t i = position.at(meeting_of(rows[a]));
      auto t = lines.read(selection[i].folder_id, *entries[i], numbers);
      for (size_t k = 0; k < numbers.size(); ++k) {
        if (ti::matches(t->line(k).text, term.text)) out.push_back(rows[a + k]);
      }
      a = b;
    }
    return out;
  };
  // Every (row, term) match, once per repeat of the term.
  std::vector<int64_t> matched;
  for (const Term& term : terms_of(query)) {
    std::vector<int64_t> rows;
    if (term.tokens.empty()) {
      // No word to look up (punctuation only): every line of every selected meeting is read.
      for (uint32_t id = 0; id < position.of.size(); ++id) {
        if (!position.count(id)) continue;
        for (uint32_t l = 0; l < entries[position.at(id)]->lines; ++l) rows.push_back(row_id(id, l));
      }
    } else {
      std::string phrase = "\"";
      for (size_t k = 0; k < term.tokens.size(); ++k) {
        if (k) phrase += ' ';
        phrase += term.tokens[k];
      }
      phrase += "\"";
      Statement find(r.db, "SELECT rowid FROM lines WHERE lines MATCH ?1");
      find.bind(1, phrase);
      while (find.step()) {
        int64_t row = find.integer(0);
        if (position.count(meeting_of(row))) rows.push_back(row);
      }
    }
    if (!term.exact) rows = verified(std::move(rows), term);
    // Each term's rows come in order (the index answers by row id): the runs are merged.
    if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
    for (size_t k = 0; k < term.count; ++k) {
      size_t middle = matched.size();
      matched.insert(matched.end(), rows.begin(), rows.end());
      std::inplace_merge(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(middle), matched.end());
    }
  }

  // Each meeting's best lines (more terms first, then earlier lines), at most DEFAULT_LIMIT.
  struct Found {
    int64_t row;
    uint32_t score;
    size_t meeting;
    uint32_t start = NO_START;
    std::string start_text;  // only for starts that are not "HH:MM:SS"
  };
  std::vector<Found> found;
  for (size_t a = 0; a < matched.size();) {
    uint32_t meeting = meeting_of(matched[a]);
    size_t from = found.size();
    while (a < matched.size() && meeting_of(matched[a]) == meeting) {
      size_t b = a;
      while (b < matched.size() && matched[b] == matched[a]) ++b;
      found.push_back(Found{matched[a], static_cast<uint32_t>(b - a), position.at(meeting)});
      a = b;
    }
    std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(from), found.end(),
                     [](const Found& x, const Found& y) { return x.score > y.score; });
    if (found.size() - from > static_cast<size_t>(ti::DEFAULT_LIMIT)) found.resize(from + ti::DEFAULT_LIMIT);
  }
  // All of them: score, date, start (as text), then selection order and line order. Starts are
  // read only for the runs of one score and date that reach into the page answered.
  // Dates as ranks, compared as numbers.
  std::vector<uint32_t> date_rank(n, 0);
  {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return selection[a].date < selection[b].date; });
    for (size_t k = 1; k < n; ++k) {
      bool same = selection[order[k]].date == selection[order[k - 1]].date;
      date_rank[order[k]] = date_rank[order[k - 1]] + (same ? 0 : 1);
    }
  }
  auto group_before = [&](const Found& x, const Found& y) {
    if (x.score != y.score) return x.score > y.score;
    return date_rank[x.meeting] < date_rank[y.meeting];
  };
  auto before = [&](const Found& x, const Found& y) {
    if (group_before(x, y)) return true;
    if (group_before(y, x)) return false;
    if (x.meeting != y.meeting) return x.meeting < y.meeting;
    return line_of(x.row) < line_of(y.row);
  };
  answer.total = found.size();
  size_t begin = std::min(options.offset, found.size());
  size_t end = options.page_size == 0 ? found.size() : std::min(found.size(), begin + options.page_size);
  // Only what reaches the page is put in order: the first `end` results, then the rest of the
  // last run of one score and date among them, moved up behind them.
  auto page_end = found.begin() + static_cast<std::ptrdiff_t>(end);
  if (end < found.size()) std::nth_element(found.begin(), page_end, found.end(), before);
  std::sort(found.begin(), page_end, before);
  if (begin < end && end < found.size()) {
    const Found& last_shown = found[end - 1];
    auto rest = std::partition(page_end, found.end(),
                               [&](const Found& f) { return !group_before(last_shown, f) && !group_before(f, last_shown); });
    std::sort(page_end, rest, before);
  }
  if (begin < end) {
    auto first = std::lower_bound(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(begin), found[begin],
                                  group_before);
    auto last = found.begin() + static_cast<std::ptrdiff_t>(end);
    while (last != found.end() && !group_before(found[end - 1], *last)) ++last;
    // Starts by meeting: numbers from the layouts, texts read back for the others.
    std::unordered_map<size_t, std::vector<Found*>> unusual;
    for (auto f = first; f != last; ++f) {
      const Entry& e = *entries[f->meeting];
      f->start = lines.layout(e.id).starts.at(line_of(f->row));
      if (f->start == NO_START) unusual[f->meeting].push_back(&*f);
    }
    for (auto& [i, list] : unusual) {
      std::vector<uint32_t> numbers;
      for (Found* f : list) numbers.push_back(line_of(f->row));
      auto t = lines.read(selection[i].folder_id, *entries[i], numbers);
      for (size_t k = 0; k < list.size(); ++k) list[k]->start_text = std::string(t->line(k).start.text());
    }
    auto text_of = [](const Found& f) {
      return f.start != NO_START ? start_text(f.start) : f.start_text;
    };
    for (auto g = first; g != last;) {
      auto h = std::upper_bound(g, last, *g, group_before);
      std::sort(g, h, [&](const Found& x, const Found& y) {
        uint32_t sx = x.start, sy = y.start;
        if (sx != sy) {
          if (sx != NO_START && sy != NO_START) return sx < sy;
          std::string tx = text_of(x), ty = text_of(y);
          if (tx != ty) return tx < ty;
        } else if (sx == NO_START && x.start_text != y.start_text) {
          return x.start_text < y.start_text;
        }
        if (x.meeting != y.meeting) return x.meeting < y.meeting;
        return line_of(x.row) < line_of(y.row);
      });
      g = h;
    }
  }
  // The page's lines, read back a meeting at a time.
  answer.results.resize(end - begin);
  std::unordered_map<size_t, std::vector<size_t>> by_meeting;  // selection position -> page places
  for (size_t k = begin; k < end; ++k) by_meeting[found[k].meeting].push_back(k - begin);
  for (const auto& [i, places] : by_meeting) {
    std::vector<uint32_t> numbers;
    for (size_t p : places) numbers.push_back(line_of(found[begin + p].row));
    auto t = lines.read(selection[i].folder_id, *entries[i], numbers);
    for (size_t k = 0; k < places.size(); ++k) {
      const Found& f = found[begin + places[k]];
      auto v = t->line(k);
      answer.results[places[k]] =
          Result{f.meeting, line_of(f.row), f.score, std::string(v.start.text()), std::string(v.speaker), std::string(v.text)};
    }
  }
  return answer;
}

std::mutex registry_mutex;
std::shared_ptr<Index>& current() {  // GUARDED_BY(registry_mutex)
  static std::shared_ptr<Index> index;
  return index;
}

// The index of the current project directory (tests change it between cases).
std::shared_ptr<Index> index() {
  fs::path path = index_path();
  std::shared_ptr<Index> old;
  std::lock_guard lock(registry_mutex);
  if (!current() || current()->path() != path) {
    old = std::move(current());
    current() = std::make_shared<Index>(path);
  }
  return current();
}

}  // namespace

fs::path index_path() { return runtime_paths::project_dir() / ".cache" / "search" / "lines.sqlite"; }

Answer search(const std::vector<Meeting>& selection, const ti::Query& query, const Options& options) {
  return index()->search(selection, query, options);
}

void refresh_in_background() { index()->refresh_in_background(); }

void wait_idle() { index()->wait_idle(); }

void follow_downloads() {
  ti::on_cache_written([](const std::string& folder_id) { index()->index_soon(folder_id); });
}

}  // namespace search_index
