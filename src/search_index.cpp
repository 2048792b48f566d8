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
#include "base/platform.h"
#include "base/text.h"
#include "runtime_paths.h"

namespace search_index {

namespace fs = std::filesystem;
namespace ti = transcript_index;

namespace {

// ----- Row ids: meeting number, line number and start time in one 63-bit key -----

constexpr int LINE_BITS = 23, START_BITS = 20, MEETING_BITS = 20;
constexpr uint32_t NO_START = (1u << START_BITS) - 1;  // the start is not "HH:MM:SS": read its text
constexpr uint32_t MAX_LINES = 1u << LINE_BITS;
constexpr uint32_t MAX_MEETING = (1u << MEETING_BITS) - 1;

int64_t row_id(uint32_t meeting, uint32_t line, uint32_t start) {
  return (static_cast<int64_t>(meeting) << (LINE_BITS + START_BITS)) | (static_cast<int64_t>(line) << START_BITS) | start;
}
uint32_t meeting_of(int64_t row) { return static_cast<uint32_t>(row >> (LINE_BITS + START_BITS)); }
uint32_t line_of(int64_t row) { return static_cast<uint32_t>(row >> START_BITS) & (MAX_LINES - 1); }
uint32_t start_of(int64_t row) { return static_cast<uint32_t>(row) & NO_START; }
int64_t first_row(uint32_t meeting) { return row_id(meeting, 0, 0); }
int64_t last_row(uint32_t meeting) { return row_id(meeting + 1, 0, 0) - 1; }

// The seconds of a start written exactly "HH:MM:SS", else NO_START.
uint32_t start_key(std::string_view s) {
  long seconds = ti::canonical_seconds(s);
  return seconds < 0 || seconds >= NO_START ? NO_START : static_cast<uint32_t>(seconds);
}

std::string start_text(uint32_t key) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", key / 3600, key / 60 % 60, key % 60);
  return buf;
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

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// ----- The tokenizer: the program's own words -----

// Words longer than this are indexed by their first bytes (a superset, like every candidate).
constexpr size_t MAX_TOKEN_BYTES = 96;
std::string_view token_of(std::string_view word) { return word.substr(0, base::utf8_prefix_len(word, MAX_TOKEN_BYTES)); }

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
  ti::for_each_word(folded, [&](std::string_view w) {
    if (rc != SQLITE_OK) return;
    std::string_view t = token_of(w);
    int at = static_cast<int>(std::min<size_t>(static_cast<size_t>(w.data() - folded.data()), in.size()));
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

constexpr int SCHEMA_VERSION = 1;
// Lines written per transaction by the background refresh (about 30 one-hour meetings).
constexpr size_t BATCH_LINES = 20000;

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
           "ino INTEGER, size INTEGER, mtime INTEGER, lines INTEGER)");
      // Only `text` is searched; no column sizes (nothing ranks by them).
      exec(db,
           "CREATE VIRTUAL TABLE IF NOT EXISTS lines USING fts5(start UNINDEXED, speaker UNINDEXED, text, "
           "tokenize='tessary_words', columnsize=0)");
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
};

// A meeting read from its cache file, ready to be written.
struct Prepared {
  ti::Stamp stamp;
  std::shared_ptr<const ti::Transcript> transcript;
};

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
    for (int attempt = 0;; ++attempt) {
      ensure_open();
      try {
        std::shared_lock gate(gate_);
        return search_once(selection, query, options);
      } catch (const SqliteError& e) {
        if (!e.damaged() || attempt > 0) throw;
        start_afresh();
      }
    }
  }

  void refresh_in_background() {
    std::lock_guard lock(worker_mutex_);
    wanted_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    worker_cv_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(worker_mutex_);
    idle_cv_.wait(lock, [&] { return !wanted_ && !running_; });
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
    try {
      Statement rows(db, "SELECT id, folder_id, dev, ino, size, mtime, lines FROM meetings");
      while (rows.step()) {
        Entry e;
        e.id = static_cast<uint32_t>(rows.integer(0));
        e.stamp = ti::Stamp{static_cast<uint64_t>(rows.integer(2)), static_cast<uint64_t>(rows.integer(3)),
                            rows.integer(4), rows.integer(5)};
        e.lines = static_cast<uint32_t>(rows.integer(6));
        next = std::max(next, e.id + 1);
        catalogue.emplace(std::string(rows.text(1)), e);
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
    return Prepared{file->stamp, file->transcript};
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
    exec(db, "BEGIN IMMEDIATE");
    try {
      Statement remove(db, "DELETE FROM lines WHERE rowid BETWEEN ?1 AND ?2");
      Statement insert(db, "INSERT INTO lines(rowid, start, speaker, text) VALUES(?1, ?2, ?3, ?4)");
      Statement upsert(db,
                       "INSERT INTO meetings(id, folder_id, dev, ino, size, mtime, lines) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                       "ON CONFLICT(id) DO UPDATE SET dev=?3, ino=?4, size=?5, mtime=?6, lines=?7");
      Statement drop(db, "DELETE FROM meetings WHERE id = ?1");
      for (size_t k = 0; k < batch.size(); ++k) {
        const auto& [folder_id, prepared] = batch[k];
        if (!old[k] && !prepared) continue;
        uint32_t id = old[k] ? old[k]->id : next++;
        if (id > MAX_MEETING) throw SqliteError(SQLITE_FULL, "the index holds too many meeting numbers");
        if (old[k]) {
          remove.bind(1, first_row(id)).bind(2, last_row(id)).step();
          remove.reset();
        }
        if (!prepared) {
          drop.bind(1, id).step();
          drop.reset();
          continue;
        }
        const ti::Transcript& t = *prepared->transcript;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(t.size(), MAX_LINES));
        for (uint32_t i = 0; i < n; ++i) {
          auto line = t.line(i);
          insert.bind(1, row_id(id, i, start_key(line.start.text())))
              .bind(2, line.start.text())
              .bind(3, line.speaker)
              .bind(4, line.text);
          insert.step();
          insert.reset();
        }
        Entry entry{id, prepared->stamp, n};
        upsert.bind(1, id)
            .bind(2, folder_id)
            .bind(3, static_cast<int64_t>(entry.stamp.device))
            .bind(4, static_cast<int64_t>(entry.stamp.inode))
            .bind(5, entry.stamp.size)
            .bind(6, entry.stamp.mtime_ns)
            .bind(7, n)
            .step();
        upsert.reset();
        out[k] = entry;
      }
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    std::lock_guard c(catalogue_mutex_);
    for (size_t k = 0; k < batch.size(); ++k) {
      if (out[k]) {
        catalogue_[batch[k].first] = *out[k];
      } else if (old[k]) {
        catalogue_.erase(batch[k].first);
      }
    }
    next_id_ = std::max(next_id_, next);
    return out;
  }

  // ----- The background refresh -----

  void work() {
    std::unique_lock lock(worker_mutex_);
    while (!stop_) {
      if (!wanted_) {
        idle_cv_.notify_all();
        worker_cv_.wait(lock);
        continue;
      }
      wanted_ = false;
      running_ = true;
      lock.unlock();
      try {
        std::error_code ec;
        if (fs::exists(path_, ec) || !cache_file_names().empty()) {  // no index made for an empty cache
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

  void sweep() {
    fs::path dir = ti::cache_dir();
    std::vector<std::string> present = cache_file_names();
    // Written in batches: one transaction (and one FTS5 segment) per meeting would leave the
    // index merging segments for most of a build.
    std::vector<Change> batch;
    size_t batch_lines = 0;
    base::DirectoryStamps stamps(dir);
    for (const std::string& id : present) {
      if (stopping()) return;
      auto stamp = stamps.of(id + ".json");
      if (!stamp) continue;
      if (in_step(id, *stamp)) continue;
      batch.emplace_back(id, prepare(id, nullptr));
      batch_lines += batch.back().second ? batch.back().second->transcript->size() : 0;
      if (batch_lines >= BATCH_LINES) {
        write(batch);
        batch.clear();
        batch_lines = 0;
      }
    }
    if (!batch.empty()) write(batch);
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
    std::lock_guard lock(write_mutex_);
    sqlite3_exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    // Parsing thousands of cache files leaves freed blocks in this thread's heap: give them back.
    base::release_free_memory();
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
  std::mutex catalogue_mutex_;
  std::unordered_map<std::string, Entry> catalogue_;  // GUARDED_BY(catalogue_mutex_)
  uint32_t next_id_ = 1;                              // GUARDED_BY(catalogue_mutex_)

  std::mutex worker_mutex_;
  std::condition_variable worker_cv_, idle_cv_;
  bool wanted_ = false, running_ = false, stop_ = false;  // GUARDED_BY(worker_mutex_)
  std::thread worker_;
};

// A term as the index is asked for it: its words (folded, cut to tokens), and whether the
// index's answer is already the exact one.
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
    bool whole = false;
    ti::for_each_word(text, [&](std::string_view w) {
      t.tokens.emplace_back(token_of(w));
      whole = w.size() == text.size() && w.size() <= MAX_TOKEN_BYTES;
    });
    t.exact = t.tokens.size() == 1 && whole;
    out.push_back(std::move(t));
  }
  return out;
}

Answer Index::search_once(const std::vector<Meeting>& selection, const ti::Query& query, const Options& options) {
  Answer answer;
  const size_t n = selection.size();
  std::vector<std::optional<Entry>> entries(n);
  std::vector<size_t> fetch, stale;
  {
    fs::path dir = ti::cache_dir();
    base::DirectoryStamps stamps(dir);
    std::lock_guard c(catalogue_mutex_);
    for (size_t i = 0; i < n; ++i) {
      const std::string& id = selection[i].folder_id;
      if (id.empty() || id.find_first_of("/\\.") != std::string::npos || id.find('\0') != std::string::npos) continue;
      auto it = catalogue_.find(id);
      if (it != catalogue_.end()) entries[i] = it->second;
      auto stamp = stamps.of(id + ".json");
      if (!stamp) {
        fetch.push_back(i);
      } else if (!entries[i] || !(entries[i]->stamp == *stamp)) {
        stale.push_back(i);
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

  // Positions of the selected meetings by meeting number.
  std::unordered_map<uint32_t, size_t> position;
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
  // Every (row, term) match, once per repeat of the term.
  std::vector<int64_t> matched;
  for (const Term& term : terms_of(query)) {
    auto keep = [&](int64_t row, std::string_view text, bool verify) {
      if (!position.count(meeting_of(row))) return;
      if (verify && !ti::matches(text, term.text)) return;
      for (size_t k = 0; k < term.count; ++k) matched.push_back(row);
    };
    if (term.tokens.empty()) {
      // No word to look up (punctuation only): every line of every selected meeting is read.
      Statement scan(r.db, "SELECT rowid, text FROM lines WHERE rowid BETWEEN ?1 AND ?2");
      for (const auto& [id, i] : position) {
        scan.bind(1, first_row(id)).bind(2, last_row(id));
        while (scan.step()) keep(scan.integer(0), scan.text(1), true);
        scan.reset();
      }
      continue;
    }
    std::string phrase = "\"";
    for (size_t k = 0; k < term.tokens.size(); ++k) {
      if (k) phrase += ' ';
      phrase += term.tokens[k];
    }
    phrase += "\"";
    if (term.exact) {
      Statement find(r.db, "SELECT rowid FROM lines WHERE lines MATCH ?1");
      find.bind(1, phrase);
      while (find.step()) keep(find.integer(0), {}, false);
    } else {
      Statement find(r.db, "SELECT rowid, text FROM lines WHERE lines MATCH ?1");
      find.bind(1, phrase);
      while (find.step()) keep(find.integer(0), find.text(1), true);
    }
  }
  std::sort(matched.begin(), matched.end());

  // Each meeting's best lines (more terms first, then earlier lines), at most DEFAULT_LIMIT.
  struct Found {
    int64_t row;
    uint32_t score;
    size_t meeting;
    std::string start;  // only for starts that are not "HH:MM:SS"
  };
  std::vector<Found> found;
  for (size_t a = 0; a < matched.size();) {
    uint32_t meeting = meeting_of(matched[a]);
    size_t from = found.size();
    while (a < matched.size() && meeting_of(matched[a]) == meeting) {
      size_t b = a;
      while (b < matched.size() && matched[b] == matched[a]) ++b;
      found.push_back(Found{matched[a], static_cast<uint32_t>(b - a), position.at(meeting), {}});
      a = b;
    }
    std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(from), found.end(),
                     [](const Found& x, const Found& y) { return x.score > y.score; });
    if (found.size() - from > static_cast<size_t>(ti::DEFAULT_LIMIT)) found.resize(from + ti::DEFAULT_LIMIT);
  }
  {
    Statement start(r.db, "SELECT start FROM lines WHERE rowid = ?1");
    for (Found& f : found) {
      if (start_of(f.row) != NO_START) continue;
      start.bind(1, f.row);
      if (start.step()) f.start = start.text(0);
      start.reset();
    }
  }
  // All of them: score, date, start (as text), then selection order and line order.
  std::sort(found.begin(), found.end(), [&](const Found& x, const Found& y) {
    if (x.score != y.score) return x.score > y.score;
    const std::string& dx = selection[x.meeting].date;
    const std::string& dy = selection[y.meeting].date;
    if (dx != dy) return dx < dy;
    uint32_t sx = start_of(x.row), sy = start_of(y.row);
    if (sx != sy) {
      if (sx != NO_START && sy != NO_START) return sx < sy;
      std::string tx = sx == NO_START ? x.start : start_text(sx), ty = sy == NO_START ? y.start : start_text(sy);
      if (tx != ty) return tx < ty;
    } else if (sx == NO_START && x.start != y.start) {
      return x.start < y.start;
    }
    if (x.meeting != y.meeting) return x.meeting < y.meeting;
    return line_of(x.row) < line_of(y.row);
  });
  answer.total = found.size();
  size_t begin = std::min(options.offset, found.size());
  size_t end = options.page_size == 0 ? found.size() : std::min(found.size(), begin + options.page_size);
  Statement row(r.db, "SELECT start, speaker, text FROM lines WHERE rowid = ?1");
  for (size_t k = begin; k < end; ++k) {
    const Found& f = found[k];
    row.bind(1, f.row);
    if (!row.step()) throw SqliteError(SQLITE_CORRUPT, "an indexed line vanished");
    answer.results.push_back(Result{f.meeting, line_of(f.row), f.score, std::string(row.text(0)),
                                    std::string(row.text(1)), std::string(row.text(2))});
    row.reset();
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

}  // namespace search_index
