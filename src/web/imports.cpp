#include "web/imports.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "config.h"
#include "errors.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "importer.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"

namespace web {
namespace imports {
namespace fs = std::filesystem;

namespace {

std::string cut_bytes(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

std::string root_of(const User& user) {
  return base::json_text(user_store::effective_settings(user.email), "drive_folder_id");
}

// The person's own meetings folder and media cache size: an import follows the same settings as
// the person's daily run.
importer::Destination destination_of(const User& user) {
  Json settings = user_store::effective_settings(user.email);
  return importer::Destination{base::json_text(settings, "drive_folder_id"), base::json_text(settings, "media_cache_gb")};
}

std::string without_colons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return base::trim(s);
}

// A job's private temporary directory "ty-import-…" (owner-only).
fs::path make_job_dir() {
  fs::path dir = fs::temp_directory_path() / ("ty-import-" + base::hex_encode(base::random_bytes(8)));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Moves a stored upload to `dest`: a rename when both lie on one file system, else a copy in
// 8 MiB pieces (never the whole file in memory) and the source removed.
void move_upload(const fs::path& from, const fs::path& dest) {
  std::error_code ec;
  fs::rename(from, dest, ec);
  if (!ec) return;
  std::FILE* in = base::open_c_file(from, "rb");
  if (!in) throw std::runtime_error("Cannot read the uploaded file");
  std::FILE* out = base::open_c_file(dest, "wb");
  if (!out) {
    std::fclose(in);
    throw std::runtime_error("Cannot store the uploaded file");
  }
  std::string buf(COPY_CHUNK, '\0');
  bool ok = true;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
    if (std::fwrite(buf.data(), 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  if (!ok) throw std::runtime_error("Cannot store the uploaded file");
  fs::remove(from, ec);
}

// Runs a job's work on its own thread; whatever happens, the job ends done or failed and its
// temporary directory goes.
void start_worker(const std::string& id, std::function<fs::path()> make_dir,
                  std::function<Json(const fs::path& dir)> work, DataReader* reader) {
  std::thread([id, make_dir = std::move(make_dir), work = std::move(work), reader] {
    fs::path dir;
    try {
      dir = make_dir();
      Json added = work(dir);
      jobs().finish(id, added);
      if (reader) reader->invalidate();  // the meetings list shows the new meeting at once
    } catch (const std::exception& e) {
      jobs().fail(id, e.what());
    } catch (...) {
      jobs().fail(id, "The import failed.");
    }
    if (!dir.empty()) remove_dir(dir);
  }).detach();
}

}  // namespace

std::optional<std::string> _not_ready(const User& user) {
  if (!config::user_mode()) return "Importing needs your own Google sign-in (local mode).";
  if (!google_auth::is_authorised()) return "Authorise Google in Setup first.";
  if (root_of(user).empty()) return "Choose your meetings folder in Setup first.";
  return std::nullopt;
}

std::string ImportJobs::add(const std::string& owner, bool has_transcript, bool purge) {
  std::lock_guard lock(mutex_);
  double now = base::clock::now();
  if (purge) {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.state != "running" && now - it->second.at > JOB_KEEP_S) it = jobs_.erase(it);
      else ++it;
    }
  }
  std::string id;
  do {
    id = base::hex_encode(base::random_bytes(6));
  } while (jobs_.count(id));
  Job job;
  job.at = now;
  job.owner = owner;
  job.has_transcript = has_transcript;
  jobs_[id] = std::move(job);
  return id;
}

void ImportJobs::set_stage(const std::string& id, const std::string& stage) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.stage = stage;
}

void ImportJobs::set_has_transcript(const std::string& id, bool has_transcript) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.has_transcript = has_transcript;
}

void ImportJobs::finish(const std::string& id, const Json& added) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.state = "done";
  it->second.stage = "";
  it->second.folder_id = base::json_text(added, "folder_id");
  it->second.added_video = added.value("video", false);
  it->second.added_transcript = added.value("transcript", false);
}

void ImportJobs::fail(const std::string& id, const std::string& message) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.state = "error";
  it->second.error = cut_bytes(message, ERROR_LIMIT);
}

std::optional<Json> ImportJobs::status(const std::string& id, const std::string& owner) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.owner != owner) return std::nullopt;
  const Job& j = it->second;
  Json out{{"ok", true}, {"state", j.state}, {"stage", j.stage}, {"at", j.at}, {"has_transcript", j.has_transcript}};
  if (j.state == "done") {
    out["folder_id"] = j.folder_id;
    out["added"] = Json{{"folder_id", j.folder_id}, {"video", j.added_video}, {"transcript", j.added_transcript}};
  }
  if (j.state == "error") out["error"] = j.error;
  return out;
}

size_t ImportJobs::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

ImportJobs& jobs() {
  static ImportJobs* all = new ImportJobs();  // outlives detached workers at exit
  return *all;
}

}  // namespace imports

void add_import_routes(App& app) {
  using namespace imports;
  DataReader* reader = &app.reader();

  app.router().get("/import", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!config::user_mode()) return res.redirect("/meetings");
    auto not_ready = _not_ready(user);
    res.html(app.templates().page("import.html", Json{{"title", "Import"},
                                                      {"user", user_to_json(user)},
                                                      {"not_ready", not_ready ? Json(*not_ready) : Json()}}));
  });

  app.router().post("/api/import/upload", [reader](Request& req, Response& res) {
    User user = require_user(req);
    if (auto why = _not_ready(user)) return res.json_error(*why, 400);
    std::string topic = req.form_value("topic"), date = req.form_value("date");
    std::string start = without_colons(req.form_value("time"));
    fs::path dir = make_job_dir();
    std::optional<fs::path> video, transcript;
    try {
      for (const auto& [field, allowed, slot] :
           {std::tuple{"video", &importer::VIDEO_EXTS, &video}, std::tuple{"transcript", &importer::TRANSCRIPT_EXTS, &transcript}}) {
        auto file = std::find_if(req.files.begin(), req.files.end(),
                                 [&](const UploadedFile& f) { return f.field == field && !f.filename.empty(); });
        if (file == req.files.end()) continue;
        std::string ext = importer::lower_extension(file->filename);
        if (std::find(allowed->begin(), allowed->end(), ext) == allowed->end()) {
          std::string name = file->filename.substr(file->filename.find_last_of("/\\") + 1);
          remove_dir(dir);
          return res.json_error(name + ": expected " + base::join(*allowed, " or "), 400);
        }
        fs::path dest = dir / ("upload" + ext);
        move_upload(file->path, dest);
        *slot = dest;
      }
    } catch (...) {
      remove_dir(dir);
      throw;
    }
    if (!video && !transcript) {
      remove_dir(dir);
      return res.json_error("Add a recording, a transcript, or both.", 400);
    }
    std::string id = jobs().add(user.email, transcript.has_value(), true);
    importer::Destination destination = destination_of(user);
    start_worker(
        id, [dir] { return dir; },
        [=](const fs::path&) {
          gdrive::GoogleDriveClient drive(google_auth::token_source());
          return importer::file_recording(drive, topic, date, start, video, transcript, destination,
                                          [id](const std::string& s) { jobs().set_stage(id, s); });
        },
        reader);
    res.json(Json{{"ok", true}, {"job", id}});
  });

  app.router().get("/api/import/status/{job_id}", [](Request& req, Response& res) {
    User user = require_user(req);
    auto status = jobs().status(req.param("job_id"), user.email);
    if (!status) return res.json_error("No such import.", 404);
    res.json(*status);
  });

  app.router().post("/api/import/link/check", [](Request& req, Response& res) {
    User user = require_user(req);
    if (auto why = _not_ready(user)) return res.json_error(*why, 400);
    Json body = req.json();
    try {
      auto share = zoom_share::inspect(base::json_text(body, "url"), base::json_text(body, "passcode"));
      Json out{{"ok", true}};
      out.update(importer::share_summary(share));
      res.json(out);
    } catch (const ShareError& e) {
      res.json_error(e.what(), 400);
    }
  });

  app.router().post("/api/import/link", [reader](Request& req, Response& res) {
    User user = require_user(req);
    if (auto why = _not_ready(user)) return res.json_error(*why, 400);
    Json body = req.json();
    std::string url = base::trim(base::json_text(body, "url"));
    if (url.empty()) return res.json_error("Paste the Zoom share link first.", 400);
    std::string passcode = base::json_text(body, "passcode");
    std::string topic = base::trim(base::json_text(body, "topic"));
    std::string date = base::json_text(body, "date");
    std::string start = without_colons(base::json_text(body, "time"));
    importer::Destination destination = destination_of(user);
    std::string id = jobs().add(user.email, false, false);
    start_worker(
        id, make_job_dir,
        [=](const fs::path& dir) {
          return importer::import_link(
              url, passcode, topic, date, start, dir, destination, [id](const std::string& s) { jobs().set_stage(id, s); },
              [id](bool has) { jobs().set_has_transcript(id, has); });
        },
        reader);
    res.json(Json{{"ok", true}, {"job", id}});
  });
}

}  // namespace web
