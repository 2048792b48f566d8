#include "web/data_reader.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "google_auth.h"
#include "phase4.h"
#include "segment_folders.h"

namespace web {

namespace {

bool all_digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

std::string cell(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json rows_to_json(const std::vector<sheets::Row>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json r = Json::object();
    for (const auto& [k, v] : row) r[k] = v;
    out.push_back(std::move(r));
  }
  return out;
}

// A whole number kept in a property; absent when missing or not digits.
std::optional<long long> count_of(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || !all_digits(it->second) || it->second.size() > 12) return std::nullopt;
  return std::stoll(it->second);
}

std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string duration_text(long long seconds) {
  if (seconds < 60) return "under 1 min";
  long long minutes = (seconds + 30) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  std::string mm = std::to_string(minutes % 60);
  return std::to_string(minutes / 60) + " h " + (mm.size() < 2 ? "0" + mm : mm) + " min";
}

void add_listing_facts(Json& summary, const std::map<std::string, std::string>& props) {
  auto actions = count_of(props, gdrive::ACTIONS_KEY);
  auto decisions = count_of(props, gdrive::DECISIONS_KEY);
  auto duration = count_of(props, gdrive::DURATION_KEY);
  auto text = props.find(gdrive::SUMMARY_KEY);
  const bool analysed = actions && decisions;
  // Only what the row shows: every key here is written into each page of the list.
  summary["analysed"] = analysed;
  summary["summary"] = text == props.end() ? "" : base::repair_utf8(text->second);
  std::vector<std::string> facts;
  if (duration) facts.push_back(duration_text(*duration));
  if (analysed) {
    facts.push_back(counted(*actions, "action", "actions"));
    facts.push_back(counted(*decisions, "decision", "decisions"));
  } else {
    facts.push_back("Analysis pending");
  }
  summary["facts"] = base::join(facts, " · ");
}

bool is_dated_name(const std::string& name) {
  if (name.size() < 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

NameParts split_folder_name(const std::string& name) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() < 2) {
    size_t sp = name.find(' ', start);
    if (sp == std::string::npos) break;
    pieces.push_back(name.substr(start, sp - start));
    start = sp + 1;
  }
  pieces.push_back(name.substr(start));
  if (pieces.size() >= 2 && pieces[0].size() == 10 && pieces[0][4] == '-') {
    if (pieces.size() == 3 && pieces[1].size() == 4 && all_digits(pieces[1])) {
      return {pieces[0], pieces[1].substr(0, 2) + ":" + pieces[1].substr(2), pieces[2]};
    }
    return {pieces[0], "", name.substr(pieces[0].size() + 1)};
  }
  return {"", "", name};
}

namespace {
std::atomic<bool> g_sandbox_links{false};
}  // namespace

void use_sandbox_links(bool on) { g_sandbox_links = on; }
bool sandbox_links() { return g_sandbox_links; }
std::string outside_link(const std::string& url) {
  return g_sandbox_links ? "/demo/outside?to=" + base::percent_encode(url) : url;
}

std::string spreadsheet_url(const std::string& id) { return outside_link("https://docs.google.com/spreadsheets/d/" + id); }
std::string file_view_url(const std::string& id) { return outside_link("https://drive.google.com/file/d/" + id + "/view"); }
std::string folder_url(const std::string& id) {
  return outside_link("https://drive.google.com/drive/folders/" + base::percent_encode(id));
}

DataReader::DataReader(google_auth::TokenSource token) : token_(std::move(token)) {}

DataReader::~DataReader() {
  std::lock_guard lock(background_mutex_);
  for (auto& b : background_) b.thread.join();
}

void DataReader::make_clients() {
  std::call_once(clients_once_, [this] {
    google_auth::TokenSource token = token_ ? token_ : google_auth::token_source();
    drive_ = std::make_unique<gdrive::GoogleDriveClient>(token);
    sheets_ = std::make_unique<sheets::SheetsClient>(token);
  });
}

gdrive::GoogleDriveClient& DataReader::drive() {
  make_clients();
  return *drive_;
}

sheets::SheetsClient& DataReader::sheets() {
  make_clients();
  return *sheets_;
}

std::shared_ptr<const Json> DataReader::cache_get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end() || base::clock::monotonic() >= it->second.expires) return nullptr;
  return it->second.value;
}

std::shared_ptr<const Json> DataReader::cache_put(const std::string& key, Json value,
                                                  std::optional<uint64_t> generation) {
  auto shared = std::make_shared<const Json>(std::move(value));
  std::lock_guard lock(mutex_);
  if (!generation || *generation == generation_) cache_[key] = Entry{shared, base::clock::monotonic() + CACHE_TTL_S, {}};
  return shared;
}

std::shared_ptr<const KeptBody> DataReader::kept_text(const std::string& key, const std::string& variant) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end() || base::clock::monotonic() >= it->second.expires) return nullptr;
  auto t = it->second.texts.find(variant);
  return t == it->second.texts.end() ? nullptr : t->second;
}

std::shared_ptr<const KeptBody> DataReader::keep_text(const std::string& key, const std::shared_ptr<const Json>& source,
                                                      const std::string& variant,
                                                      const std::function<std::string(const Json&)>& make) {
  auto text = std::make_shared<const KeptBody>(make(*source));
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  // Kept only with the very value it was made from (not one fetched again meanwhile).
  if (it != cache_.end() && it->second.value == source) it->second.texts[variant] = text;
  return text;
}

void DataReader::invalidate() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  listings_.clear();
  ++generation_;
}

std::vector<gdrive::MeetingFolder> DataReader::list_folders(const std::optional<std::string>& root_id) {
  try {
    return drive().list_meeting_folders(root_id);
  } catch (const base::HttpError& e) {
    if (e.status() != 404) throw;
    std::string root = root_id && !root_id->empty() ? *root_id
                                                     : config::settings().GOOGLE_DRIVE_FOLDER_ID.value_or("");
    throw MeetingFolderMissing(root);
  }
}

Json DataReader::summary_of(const gdrive::MeetingFolder& folder, const RoleManager& roles,
                            const Labels& meeting_types, const Labels& split_keywords) const {
  NameParts parts = split_folder_name(folder.name);
  std::string type = meeting_types && !meeting_types->empty() ? config::classify_meeting(folder.name, *meeting_types)
                                                               : roles.classify_meeting(folder.name);
  const std::vector<std::string>& keywords = split_keywords ? *split_keywords : config::settings().SPLIT_KEYWORDS;
  Json out{{"folder_id", folder.id},
           {"folder_name", folder.name},
           {"category", folder.category},
           {"date", parts.date},
           {"time", parts.time},
           {"title", parts.title},
           {"meeting_type", type},
           {"is_exec", config::is_split_meeting(folder.name, keywords, folder.id)}};
  add_listing_facts(out, folder.properties);
  return out;
}

Json DataReader::list_accessible_meetings(const std::string& email, const RoleManager& roles,
                                          const std::optional<std::string>& root_id, const Labels& meeting_types,
                                          const Labels& split_keywords) {
  return *meetings_snapshot(email, roles, root_id, meeting_types, split_keywords);
}

namespace {

// The list's order: by name in code-point order (so the newest dated meeting is the last of
// the dated ones), as list_meeting_folders gives it.
void order_for_list(std::vector<gdrive::MeetingFolder>& folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const gdrive::MeetingFolder& a, const gdrive::MeetingFolder& b) { return a.name < b.name; });
}

// Whether the newest `count` dated meetings of the list are among `seen` for certain, when
// Drive's newest-first listing (`seen` holds the accessible folders of it so far) stopped at a
// folder named `tail`: every folder not listed yet has a date no later than tail's, so when
// `count` dated folders of a later date than tail's are seen, no unseen one is newer.
bool head_is_certain(const std::vector<gdrive::MeetingFolder>& seen, const std::string& tail, size_t count) {
  if (count == 0) return true;
  if (!is_dated_name(tail)) return false;
  const std::string_view tail_date = std::string_view(tail).substr(0, 10);
  size_t later = 0;
  for (const auto& f : seen) {
    if (is_dated_name(f.name) && std::string_view(f.name).substr(0, 10) > tail_date) ++later;
  }
  return later >= count;
}

}  // namespace

DataReader::Shared DataReader::claim_listing(const std::string& key, std::shared_future<Shared>& wait, Flight& mine) {
  std::lock_guard lock(mutex_);
  auto hit = cache_.find(key);
  if (hit != cache_.end() && base::clock::monotonic() < hit->second.expires) return hit->second.value;
  if (auto it = listings_.find(key); it != listings_.end()) {
    wait = it->second.answer;
    return nullptr;
  }
  mine.promise = std::make_shared<std::promise<Shared>>();
  mine.answer = mine.promise->get_future().share();
  mine.generation = generation_;
  listings_[key] = mine;
  return nullptr;
}

DataReader::Shared DataReader::run_listing(const std::string& key, const Flight& flight, const std::string& email,
                                           const RoleManager& roles, const std::optional<std::string>& root_id,
                                           const Labels& meeting_types, const Labels& split_keywords) {
  auto done = [&] {
    std::lock_guard lock(mutex_);
    // Only this flight's own entry: after invalidate another may have taken the key.
    if (auto it = listings_.find(key); it != listings_.end() && it->second.promise == flight.promise) listings_.erase(it);
  };
  try {
    std::vector<gdrive::MeetingFolder> folders = list_folders(root_id);
    order_for_list(folders);
    Json out = Json::array();
    for (const auto& folder : folders) {
      if (!roles.can_access_meeting(email, folder.name)) continue;
      out.push_back(summary_of(folder, roles, meeting_types, split_keywords));
    }
    Shared value = cache_put(key, std::move(out), flight.generation);
    flight.promise->set_value(value);
    done();
    return value;
  } catch (...) {
    flight.promise->set_exception(std::current_exception());
    done();
    throw;
  }
}

std::shared_ptr<const Json> DataReader::meetings_snapshot(const std::string& email, const RoleManager& roles,
                                                          const std::optional<std::string>& root_id,
                                                          const Labels& meeting_types, const Labels& split_keywords) {
  const std::string key = "meetings:" + email;
  std::shared_future<Shared> wait;
  Flight mine;
  if (auto hit = claim_listing(key, wait, mine)) return hit;
  if (wait.valid()) return wait.get();  // a failure of that listing is this request's too
  return run_listing(key, mine, email, roles, root_id, meeting_types, split_keywords);
}

void DataReader::list_meetings_in_background(const std::string& email, const RoleManager& roles,
                                             const std::optional<std::string>& root_id, const Labels& meeting_types,
                                             const Labels& split_keywords) {
  const std::string key = "meetings:" + email;
  std::shared_future<Shared> wait;
  Flight mine;
  if (claim_listing(key, wait, mine) || wait.valid()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(background_mutex_);
  for (auto it = background_.begin(); it != background_.end();) {
    if (*it->done) {
      it->thread.join();
      it = background_.erase(it);
    } else {
      ++it;
    }
  }
  background_.push_back(Background{
      std::thread([this, key, mine, email, &roles, root_id, meeting_types, split_keywords, finished] {
        try {
          run_listing(key, mine, email, roles, root_id, meeting_types, split_keywords);
        } catch (const std::exception&) {
          // Kept in the flight for whoever waits on it; the next request lists again.
        }
        *finished = true;
      }),
      finished});
}

DataReader::MeetingsHead DataReader::newest_meetings(const std::string& email, const RoleManager& roles,
                                                     const std::optional<std::string>& root_id,
                                                     const Labels& meeting_types, const Labels& split_keywords,
                                                     size_t count) {
  const std::string key = "meetings:" + email;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    auto hit = cache_.find(key);
    if (hit != cache_.end() && base::clock::monotonic() < hit->second.expires) return {hit->second.value, true};
    generation = generation_;
  }
  // Enough for the first rows when a day holds a few meetings; the rest comes in Drive's pages.
  const int first_page = static_cast<int>(std::min<size_t>(count + count / 2 + 20, gdrive::PAGE_SIZE));
  std::vector<gdrive::MeetingFolder> seen;
  bool complete = false;
  try {
    drive().page_meeting_folders_newest(root_id, first_page, [&](std::vector<gdrive::MeetingFolder> page, bool last) {
      std::string tail = page.empty() ? std::string() : page.back().name;
      for (auto& f : page) {
        if (roles.can_access_meeting(email, f.name)) seen.push_back(std::move(f));
      }
      complete = last;
      // A page may be short or empty before the end: only a dated tail settles anything.
      return !last && !head_is_certain(seen, tail, count);
    });
  } catch (const base::HttpError& e) {
    if (e.status() != 404) throw;
    throw MeetingFolderMissing(root_id && !root_id->empty() ? *root_id
                                                            : config::settings().GOOGLE_DRIVE_FOLDER_ID.value_or(""));
  }
  order_for_list(seen);
  Json out = Json::array();
  for (const auto& folder : seen) out.push_back(summary_of(folder, roles, meeting_types, split_keywords));
  if (complete) return {cache_put(key, std::move(out), generation), true};
  return {std::make_shared<const Json>(std::move(out)), false};
}

std::shared_ptr<const KeptBody> DataReader::meetings_text(
    const std::string& email, const RoleManager& roles, const std::optional<std::string>& root_id,
    const Labels& meeting_types, const Labels& split_keywords, const std::string& variant,
    const std::function<std::string(const Json& meetings)>& make) {
  const std::string key = "meetings:" + email;
  if (auto kept = kept_text(key, variant)) return kept;
  return keep_text(key, meetings_snapshot(email, roles, root_id, meeting_types, split_keywords), variant, make);
}

std::shared_ptr<const KeptBody> DataReader::kept_meetings_text(const std::string& email, const std::string& variant) {
  return kept_text("meetings:" + email, variant);
}

std::shared_ptr<const Json> DataReader::kept_meetings(const std::string& email) { return cache_get("meetings:" + email); }

std::shared_ptr<const KeptBody> DataReader::meeting_text(
    const std::string& folder_id, const std::string& email, const RoleManager& roles,
    const std::optional<std::string>& root_id, const Labels& meeting_types, const Labels& split_keywords,
    const std::string& variant, const std::function<std::string(const Json& meeting)>& make) {
  const std::string key = "detail:" + folder_id + ":" + email;
  if (auto kept = kept_text(key, variant)) return kept;
  auto detail = meeting_snapshot(folder_id, email, roles, root_id, meeting_types, split_keywords);
  if (!detail) return nullptr;
  return keep_text(key, detail, variant, make);
}

std::shared_ptr<const KeptBody> DataReader::kept_meeting_text(const std::string& folder_id, const std::string& email,
                                                              const std::string& variant) {
  return kept_text("detail:" + folder_id + ":" + email, variant);
}

std::optional<Json> DataReader::get_meeting_detail(const std::string& folder_id, const std::string& email,
                                                   const RoleManager& roles, const std::optional<std::string>& root_id,
                                                   const Labels& meeting_types, const Labels& split_keywords) {
  auto detail = meeting_snapshot(folder_id, email, roles, root_id, meeting_types, split_keywords);
  if (!detail) return std::nullopt;
  return *detail;
}

std::shared_ptr<const Json> DataReader::meeting_snapshot(const std::string& folder_id, const std::string& email,
                                                         const RoleManager& roles,
                                                         const std::optional<std::string>& root_id,
                                                         const Labels& meeting_types, const Labels& split_keywords) {
  const std::string key = "detail:" + folder_id + ":" + email;
  if (auto hit = cache_get(key)) return hit;
  std::optional<gdrive::MeetingFolder> folder;
  // The person's cached list names the folder (and its category and listing facts) already: no
  // new listing.
  Json listed_facts = Json::object();
  if (auto listed = cache_get("meetings:" + email)) {
    for (const Json& m : *listed) {
      if (m.value("folder_id", "") == folder_id) {
        folder = gdrive::MeetingFolder{folder_id, m.value("folder_name", ""), m.value("category", ""), {}};
        for (const char* key : {"analysed", "summary", "facts"}) {
          if (m.contains(key)) listed_facts[key] = m[key];
        }
        break;
      }
    }
  }
  if (!folder) {
    for (auto& f : list_folders(root_id)) {
      if (f.id == folder_id) {
        folder = std::move(f);
        break;
      }
    }
  }
  if (!folder || !roles.can_access_meeting(email, folder->name)) return nullptr;

  Json detail = summary_of(*folder, roles, meeting_types, split_keywords);
  detail.update(listed_facts);
  detail["spreadsheet_id"] = nullptr;
  detail["spreadsheet_url"] = nullptr;
  detail["actions"] = Json::array();
  detail["decisions"] = Json::array();
  detail["segments"] = Json::array();
  if (auto sheet = sheets().spreadsheet_exists(ANALYSIS_WORKBOOK, folder_id)) {
    detail["spreadsheet_id"] = *sheet;
    detail["spreadsheet_url"] = spreadsheet_url(*sheet);
    detail["actions"] = rows_to_json(sheets().read_tab(*sheet, "Actions"));
    detail["decisions"] = rows_to_json(sheets().read_tab(*sheet, "Decisions"));
    bool split = detail["is_exec"].get<bool>();
    Json segments = Json::array();
    const std::vector<sheets::Row> rows = sheets().read_tab(*sheet, "Segments");
    // Clips are filed by their position over the whole tab, before any row is hidden.
    const std::vector<int> positions = segment_folders::clip_positions(rows, phase4::placeholder_for(folder->name));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (split && !roles.can_access_segment(email, folder->name, rows[i])) continue;
      Json r = Json::object();
      for (const auto& [k, v] : rows[i]) r[k] = v;
      r["segment_index"] = segments.size();
      r["clip_position"] = positions[i];
      r["video_url"] = nullptr;
      r["transcript_url"] = nullptr;
      segments.push_back(std::move(r));
    }
    detail["segments"] = std::move(segments);
  }
  return cache_put(key, std::move(detail));
}

Json DataReader::get_segment_links(const Json& meeting) {
  Json links = Json::array();
  const Json& segments = meeting.contains("segments") ? meeting["segments"] : Json();
  if (!meeting.value("is_exec", false) || !segments.is_array() || segments.empty()) return links;
  const std::string folder_id = meeting.value("folder_id", "");
  const std::string folder_name = meeting.value("folder_name", "");
  if (folder_id.empty()) return links;
  // People see different segments of one meeting (and a detail cached at another moment may
  // carry other names): the key holds exactly what the lookups below depend on, so an entry is
  // shared only by people whose view of the meeting is the same.
  Json view = Json::array();
  for (const Json& seg : segments) {
    view.push_back(Json::array({seg.value("segment_index", 0), seg.value("clip_position", 0), cell(seg, "Final Name")}));
  }
  const std::string key = "seglinks:" + folder_id + ":" + folder_name + ":" + view.dump();
  if (auto hit = cache_get(key)) return *hit;

  std::optional<std::string> segments_folder;
  if (auto hit = cache_get("seg_folder:" + folder_id)) {
    segments_folder = hit->get<std::string>();
  } else {
    segments_folder = drive().find_folder(segment_folders::SEGMENTS_FOLDER, folder_id);
    if (segments_folder) cache_put("seg_folder:" + folder_id, *segments_folder);
  }
  auto find_folder = [this](const std::string& parent, const std::string& name) {
    return drive().find_folder(name, parent);
  };
  for (const Json& seg : segments) {
    Json video = nullptr, transcript = nullptr;
    std::string final_name = base::trim(cell(seg, "Final Name"));
    int position = seg.value("clip_position", 0);
    if (!final_name.empty() && position > 0 && segments_folder) {
      if (auto clip = segment_folders::find_segment_folder(find_folder, *segments_folder, folder_name, position,
                                                           final_name)) {
        if (auto f = drive().find_file_in_folder(*clip, "mp4")) video = file_view_url(f->id);
        if (auto f = drive().find_file_in_folder(*clip, "vtt")) transcript = file_view_url(f->id);
      }
    }
    links.push_back(Json{{"segment_index", seg.value("segment_index", 0)}, {"video_url", video}, {"transcript_url", transcript}});
  }
  cache_put(key, links);
  return links;
}

}  // namespace web
