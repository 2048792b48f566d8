// The import routes: the Import page, uploads of a recording and/or transcript, imports from a
// Zoom share link, and the status of import jobs.
//
// A request only stores the files and starts a job; a background thread per job files the
// recording (importer) while the page polls the job's status. Jobs live in this process's memory:
// a restart forgets them (never Drive data), and repeating an import is safe because files
// already filed are skipped. Each job has its own temporary directory ("ty-import-…"), removed
// when the job ends, however it ends.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace web {

class App;
struct User;

namespace imports {

inline constexpr double JOB_KEEP_S = 3600;  // finished jobs older than this go at the next upload
inline constexpr size_t COPY_CHUNK = 8388608;  // 8 MiB, when a stored upload must be copied
inline constexpr size_t ERROR_LIMIT = 500;

// Why this person cannot import yet (first reason wins), or absent when they can.
std::optional<std::string> _not_ready(const User& user);

// The jobs of this process. Every operation takes the one jobs lock: status reads happen while a
// job's worker writes its fields.
class ImportJobs {
 public:
  // A new running job (stage "starting", created now) of `owner`; returns its id (12 lower-case
  // hexadecimal characters). With `purge`, first drops every finished job created more than
  // JOB_KEEP_S ago.
  std::string add(const std::string& owner, bool has_transcript, bool purge);
  void set_stage(const std::string& id, const std::string& stage);
  void set_has_transcript(const std::string& id, bool has_transcript);
  // Ends the job "done" with its `added` object, or "error" with the message cut to 500 bytes.
  void finish(const std::string& id, const Json& added);
  void fail(const std::string& id, const std::string& message);
  // {"ok": true, state, stage, at, has_transcript[, folder_id, added][, error]}; absent when there
  // is no such job or it is not `owner`'s.
  std::optional<Json> status(const std::string& id, const std::string& owner) const;
  size_t size() const;

 private:
  struct Job {
    std::string state = "running";
    std::string stage = "starting";
    double at = 0;
    std::string owner;
    bool has_transcript = false;
    std::string folder_id;
    bool added_video = false, added_transcript = false;  // the `added` object's flags
    std::string error;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Job> jobs_;  // GUARDED_BY(mutex_)
};

// The process's jobs.
ImportJobs& jobs();

}  // namespace imports

// Attaches GET /import, POST /api/import/upload, GET /api/import/status/{job_id},
// POST /api/import/link/check and POST /api/import/link.
void add_import_routes(App& app);

}  // namespace web
