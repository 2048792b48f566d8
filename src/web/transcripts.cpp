#include "web/transcripts.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/hms.h"
#include "base/text.h"
#include "errors.h"
#include "google_auth.h"
#include "transcript_index.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/meeting_pages.h"

namespace web {

namespace fs = std::filesystem;

namespace {

std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

// Thrown from the progress callback to stop a download when the fetcher goes away.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("The server is stopping") {}
};

}  // namespace

Json accessible_meetings(App& app, const User& user) {
  auto [types, keywords] = app._labels(user);
  return app.reader().list_accessible_meetings(user.email, app.roles(), app._root_for(user), types, keywords);
}

std::shared_ptr<const Json> accessible_meetings_snapshot(App& app, const User& user) {
  auto [types, keywords] = app._labels(user);
  return app.reader().meetings_snapshot(user.email, app.roles(), app._root_for(user), types, keywords);
}

std::optional<Json> find_accessible(App& app, const User& user, const std::string& folder_id) {
  Json meetings;
  try {
    meetings = accessible_meetings(app, user);
  } catch (const MeetingFolderMissing&) {
    return std::nullopt;
  }
  for (const Json& m : meetings) {
    if (m.value("folder_id", "") == folder_id) return m;
  }
  return std::nullopt;
}

// ----- Media fetching -----

MediaFetcher::MediaFetcher(google_auth::TokenSource token) : token_(std::move(token)) {}

MediaFetcher::~MediaFetcher() {
  stopping_ = true;
  std::map<std::string, std::unique_ptr<Download>> downloads;
  {
    std::lock_guard lock(mutex_);
    downloads.swap(downloads_);
  }
  for (auto& [id, d] : downloads) d->thread.join();
}

void MediaFetcher::reap_locked() {
  for (auto it = downloads_.begin(); it != downloads_.end();) {
    if (!it->second->done) {
      ++it;
      continue;
    }
    // Done means past its last use of the lock: the join returns at once.
    it->second->thread.join();
    it = downloads_.erase(it);
  }
}

size_t MediaFetcher::threads_for_testing() {
  std::lock_guard lock(mutex_);
  reap_locked();
  return downloads_.size();
}

gdrive::GoogleDriveClient& MediaFetcher::drive() {
  std::call_once(drive_once_, [this] {
    drive_ = std::make_unique<gdrive::GoogleDriveClient>(token_ ? token_ : google_auth::token_source());
  });
  return *drive_;
}

void MediaFetcher::record(const std::string& folder_id, Json value) {
  std::lock_guard lock(mutex_);
  records_[folder_id] = std::move(value);
}

Json MediaFetcher::status(const std::string& folder_id) {
  std::error_code ec;
  if (fs::is_regular_file(transcript_index::media_dir() / (transcript_index::checked_id(folder_id) + ".mp4"), ec)) {
    return Json{{"state", "ready"}, {"progress", 100}};
  }
  std::lock_guard lock(mutex_);
  reap_locked();
  auto it = records_.find(folder_id);
  std::string state = it == records_.end() ? "" : it->second.value("state", "");
  // A failure is answered once, so that the page can say so; the request after that starts over.
  bool failed = state == "error";
  if (failed && !error_told_.count(folder_id)) {
    error_told_.insert(folder_id);
    return it->second;
  }
  // "ready" without the file: the cache was pruned since, so the recording is fetched again.
  if (it == records_.end() || failed || state == "ready") {
    error_told_.erase(folder_id);
    records_[folder_id] = Json{{"state", "downloading"}, {"progress", 0}};
    // The record leaves "downloading" only in a download's last step, so one still listed here
    // is ending: it is joined before the next starts.
    if (auto old = downloads_.find(folder_id); old != downloads_.end()) {
      old->second->thread.join();
      downloads_.erase(old);
    }
    if (!stopping_) {
      auto d = std::make_unique<Download>();
      Download& ref = *d;
      d->thread = std::thread([this, folder_id, &ref] { download(folder_id, ref); });
      downloads_[folder_id] = std::move(d);
    }
    return records_[folder_id];
  }
  return it->second;
}

void MediaFetcher::download(const std::string& folder_id, Download& self) {
  struct Finished {  // set however the download ends, after its last record
    Download& d;
    ~Finished() { d.done = true; }
  } finished{self};
  fs::path dir = transcript_index::media_dir();
  fs::path part = dir / (folder_id + ".mp4.part");
  try {
    auto file = drive().find_file_in_folder(folder_id, "mp4");
    if (!file) {
      record(folder_id, Json{{"state", "missing"}, {"error", NO_RECORDING}});
      return;
    }
    fs::create_directories(dir);
    gdrive::DownloadOptions options;
    options.chunk_size = MEDIA_CHUNK_BYTES;
    options.quiet = true;
    options.progress = [&](double percent) {
      if (stopping_) throw Stopped();
      record(folder_id, Json{{"state", "downloading"}, {"progress", static_cast<int>(percent)}});
    };
    drive().download_file_by_id(file->id, part.string(), options);
    fs::rename(part, dir / (folder_id + ".mp4"));
    record(folder_id, Json{{"state", "ready"}, {"progress", 100}});
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(part, ec);
    record(folder_id, Json{{"state", "error"}, {"error", cut(e.what(), 200)}});
  }
}

// ----- Routes -----

namespace {

// Seconds as the page reads them: "90.5", or "90" for a whole number.
std::string seconds_text(double s) {
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return Json(s).dump();
}


}  // namespace

double start_moment(const std::string& t) {
  constexpr double LONGEST = 100.0 * 3600;  // no recording runs longer; bigger numbers are typos
  const std::string s = base::trim(t);
  bool plain = !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos &&
               std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
  double at = 0;
  if (plain) {
    at = std::strtod(s.c_str(), nullptr);
  } else if (auto hms = base::Hms::parse(s)) {
    at = hms->seconds();
  }
  return at >= 0 && at <= LONGEST ? at : 0;
}

void add_player_routes(App& app) {
  Router& r = app.router();
  auto fetcher = std::make_shared<MediaFetcher>();

  r.get("/meetings/{folder_id}/watch", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::optional<Json> meeting;
    try {
      meeting = find_accessible(app, user, req.param("folder_id"));
    } catch (const std::exception&) {
      // Drive cannot be reached: the meetings list says so and what to do about it.
      return res.redirect("/meetings");
    }
    if (!meeting) return app.meeting_not_found_page(req, res);
    std::string t = req.query_param("t");
    std::string q = req.query_param("q");
    Json highlight = Json::array();
    if (!q.empty()) {
      for (const auto& term : transcript_index::highlight_terms(q)) highlight.push_back(term);
    }
    std::string title = meeting->value("title", "");
    Json ctx = {{"title", title.empty() ? meeting->value("folder_name", "Meeting") : title},
                {"user", user_view(user)},
                {"meeting", *meeting},
                {"start_at", seconds_text(start_moment(t))},
                {"start_ts", t},
                {"highlight", highlight},
                {"highlight_json", highlight.dump()},
                {"has_highlight", !highlight.empty()},
                {"query", q}};
    res.html(app.templates().page("watch.html", ctx));
  });

  r.get("/api/transcript/{folder_id}", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::string folder_id = req.param("folder_id");
    if (!find_accessible(app, user, folder_id)) return res.json_error(MEETING_NOT_FOUND, 404);
    try {
      auto transcript = transcript_index::load_transcript(app.reader().drive(), folder_id);
      res.json({{"ok", true}, {"entries", transcript->entries()}});
    } catch (const std::exception& e) {
      res.json_error(cut(e.what(), 200), 502);
    }
  });

  r.get("/api/media/{folder_id}/status", [&app, fetcher](Request& req, Response& res) {
    User user = require_user(req);
    std::string folder_id = req.param("folder_id");
    if (!find_accessible(app, user, folder_id)) {
      return res.json({{"state", "error"}, {"error", MEETING_NOT_FOUND}}, 404);
    }
    res.json(fetcher->status(folder_id));
  });

  r.get("/api/media/{folder_id}", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::string folder_id = req.param("folder_id");
    if (!find_accessible(app, user, folder_id)) return res.json_error(MEETING_NOT_FOUND, 404);
    fs::path file = transcript_index::media_dir() / (transcript_index::checked_id(folder_id) + ".mp4");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return res.json_error("Recording is still being prepared", 404);
    res.set_file(file, "video/mp4");
    mark_foreign_bytes(res, folder_id + ".mp4");  // the recording's bytes came from Drive
  });
}

void add_suite_transcript_routes(App& app) {
  Router& r = app.router();

  r.get("/api/meetings", [&app](Request& req, Response& res) {
    User user = require_user(req);
    Json meetings;
    try {
      meetings = accessible_meetings(app, user);
    } catch (const std::exception& e) {
      return res.json({{"ok", false}, {"error", cut(e.what(), 300)}, {"meetings", Json::array()}});
    }
    Json out = Json::array();
    for (const Json& m : meetings) {
      std::string title = m.value("title", "");
      out.push_back({{"folderId", m.value("folder_id", "")},
                     {"title", title.empty() ? "Meeting" : title},
                     {"date", m.value("date", "")},
                     {"type", m.value("meeting_type", "")}});
    }
    res.json({{"ok", true}, {"meetings", out}});
  });

  r.get("/api/meetings/{folder_id}/transcript", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::string folder_id = req.param("folder_id");
    auto meeting = lookup_meeting(app, user, folder_id);
    if (!meeting) return res.json_error(MEETING_NOT_FOUND, 404);
    Json cues;
    try {
      cues = transcript_index::load_transcript(app.reader().drive(), folder_id)->entries();
    } catch (const std::exception& e) {
      return res.json({{"ok", false}, {"error", cut(e.what(), 300)}, {"folderId", folder_id}, {"cues", Json::array()},
                       {"text", ""}},
                      502);
    }
    std::set<std::string> speakers;
    for (const Json& c : cues) {
      std::string s = c.value("speaker", "");
      if (!s.empty() && s != "Unknown") speakers.insert(s);
    }
    std::string title = meeting->value("title", "");
    res.json({{"ok", true},
              {"folderId", folder_id},
              {"title", title.empty() ? "Meeting" : title},
              {"date", meeting->value("date", "")},
              {"cues", cues},
              {"text", transcript_index::as_prompt_text(cues).first},
              {"attendees", Json(std::vector<std::string>(speakers.begin(), speakers.end()))},
              {"watchUrl", "/meet/meetings/" + folder_id + "/watch"}});
  });
}

}  // namespace web
