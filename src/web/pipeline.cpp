/*
 * Serves the admin pipeline dashboard: its page, the run status, the daily schedule, log tails,
 * starting and stopping runs of the daily runner, and version checks and updates. The plain
 * helpers in `pipeline` parse requests and do the work without sockets. Each route first resolves
 * the user and answers non-admins with a 403 (or a redirect for the page) before calling those
 * helpers. When a suite gateway is configured, version checks and updates go to it instead of the
 * local updater. Polling the status also empties the meeting reader's cache once a newer finished
 * run shows up.
 */
#include "web/pipeline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/files.h"
#include "base/http.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "pipeline_status.h"
#include "processed_state.h"
#include "progress.h"
#include "run_daily.h"
#include "runtime_paths.h"
#include "scheduler.h"
#include "updater.h"
#include "user_store.h"
#include "web/app.h"
#include "web/setup_flow.h"

namespace web {
namespace fs = std::filesystem;

namespace pipeline {

namespace {

// A phase value of the request: a whole number, or the text of one. Texts that are not whole
// numbers make the whole body unreadable (throws); other types are skipped (absent).
std::optional<long> phase_value(const Json& v) {
  // Integers pass through unchanged, out-of-range ones included; parse_run_request keeps only 1 to
  // 5.
  if (v.is_number_integer()) return v.get<long>();
  if (!v.is_string()) return std::nullopt;
  std::string text = base::trim(v.get<std::string>());
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // An empty text, a bare sign, or more than 18 characters throws. 18 characters keep the digits
  // within a 64-bit long. Where std::stol still overflows it throws std::out_of_range, which
  // parse_run_request also catches.
  if (i == text.size() || text.size() > 18) throw std::invalid_argument("not a whole number");
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') throw std::invalid_argument("not a whole number");
  }
  // For example " +3 " trims to "+3", passes the digit check and gives 3.
  return std::stol(text);
}

// Bounds error texts (300 and 200 below) to the prefix length base::utf8_prefix_len gives for `n`.
std::string cut(const std::string& s, size_t n) { return s.substr(0, base::utf8_prefix_len(s, n)); }

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `skip` set to how many bytes the
// ill-formed part covers (the lead byte and the continuation bytes that still fitted).
size_t sequence_at(const std::string& s, size_t i, size_t& skip) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  skip = 1;
  // ASCII is a one-byte sequence.
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After 0xE0 the second byte must be at least 0xA0, which rejects overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // 0xF0 needs at least 0x90 (no overlong forms), and 0xF4 at most 0x8F, which keeps code points
    // at or below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and 0xF5 to 0xFF never start a sequence, so they are skipped one at
    // a time.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed. For "E2 82" at the end, the first
    // check passes (skip 2), then this returns 0, so both bytes become one replacement character.
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    bool fits = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!fits) return 0;
    // `skip` grows with each byte that fitted, so one ill-formed run is replaced once rather than
    // byte by byte.
    skip = k + 1;
  }
  return need + 1;
}

}  // namespace

// Duplicates and order collapse through the set. For example [3, "1", 3, 9] gives phases {1, 3}. A
// non-object body gives the default request: no phases (meaning all) and no full run.
RunRequest parse_run_request(const Json& body) {
  RunRequest out;
  if (!body.is_object()) return out;
  try {
    std::set<int> chosen;
    if (body.contains("phases") && body["phases"].is_array()) {
      for (const auto& v : body["phases"]) {
        auto n = phase_value(v);
        if (n && *n >= 1 && *n <= 5) chosen.insert(static_cast<int>(*n));
      }
    }
    out.phases.assign(chosen.begin(), chosen.end());
    out.full = body.contains("full") && web::json_truth(body["full"]);
  } catch (const std::exception&) {
    // One unreadable phase text such as "x" discards the whole body, `full` included, rather than
    // keeping the readable part.
    return RunRequest{};
  }
  return out;
}

// For phases {1, 3} this gives --trigger dashboard --phases 1,3. With no phases, --phases is left
// out and the runner runs every phase.
std::vector<std::string> run_arguments(const std::vector<int>& phases) {
  std::vector<std::string> args{"--trigger", "dashboard"};
  if (!phases.empty()) {
    std::vector<std::string> numbers;
    for (int p : phases) numbers.push_back(std::to_string(p));
    args.push_back("--phases");
    args.push_back(base::join(numbers, ","));
  }
  return args;
}

std::optional<pid_t> start_daily_runner(const std::vector<std::string>& args,
                                        const std::function<void()>& before_start) {
  // The run route reads an empty result as a run already in progress.
  return pipeline_status::start_runner(runtime_paths::entry_command("run_daily", args), before_start);
}

// Checks in a set order: no current run, then a run that has already ended, then a process that
// cannot be identified, and only then stops the process tree.
Json stop_run(const Json& status) {
  const Json current = status.is_object() ? status.value("current", Json()) : Json();
  if (!current.is_object()) return Json{{"ok", true}, {"stopped", false}, {"message", "No run is in progress"}};
  // The pid is read before the liveness check, but it is only used once both that check and the
  // pid_start check have passed.
  long pid = pipeline_status::_pid_of(current.value("pid", Json()));
  if (!pipeline_status::run_alive(current)) {
    return Json{{"ok", true}, {"stopped", false}, {"message", "That run had already ended"}};
  }
  if (!current.value("pid_start", Json()).is_string() || current["pid_start"].get<std::string>().empty()) {
    // Without its start time the process holding this pid may be another one that got it since.
    throw std::runtime_error("That run's process cannot be told apart from another holding its id; stop it from the system");
  }
  base::stop_process_tree(static_cast<pid_t>(pid));
  return Json{{"ok", true}, {"stopped", true}};
}

// Only the last '/' component can name a log, so "a/b/run.log" becomes "run.log". "." and ".."
// give "", which read_log_tail answers as not found.
std::string _log_file_name(const std::string& name) {
  size_t slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") return "";
  return last;
}

// Well-formed sequences are copied as they are. Each ill-formed span becomes one U+FFFD (EF BF
// BD), so the result is always valid UTF-8.
std::string _utf8_replacing(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip = 1;
    size_t n = sequence_at(bytes, i, skip);
    if (n) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

// Counts characters by their non-continuation bytes, walking from the end. For "aé" (61 C3 A9) and
// n = 1, A9 is passed over and C3 counts 1, giving "é".
std::string _last_chars(const std::string& text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(i);
}

std::optional<std::string> read_log_tail(const std::string& name) {
  std::string file = _log_file_name(name);
  // A NUL would cut the path short at the system call, so such names are refused.
  if (file.empty() || file.find('\0') != std::string::npos) return std::nullopt;
  fs::path path = pipeline_status::logs_dir() / file;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Every character takes at most 4 bytes: the last 4n+3 bytes always hold the last n characters,
  // and a read that starts inside a sequence drops those first continuation bytes.
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  uintmax_t want = 4 * LOG_TAIL_CHARS + 3;
  uintmax_t start = size > want ? size - want : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount trims the buffer when the file shrank or the read came up short after file_size was
  // taken.
  bytes.resize(static_cast<size_t>(in.gcount()));
  size_t lead = 0;
  // Leading continuation bytes are dropped only when the read began mid-file; at offset 0 they
  // belong to the file and become replacement characters.
  if (start > 0) {
    while (lead < 3 && lead < bytes.size() && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) ++lead;
  }
  return _last_chars(_utf8_replacing(bytes.substr(lead)), LOG_TAIL_CHARS);
}

Json problems() {
  Json out = Json::array();
  // The set keeps one entry when the application directory and the user store's directory are the
  // same.
  std::set<fs::path> dirs{runtime_paths::app_dir(), user_store::store_path().parent_path()};
  for (const auto& dir : dirs) {
    // An empty directory path stands for the working directory.
    for (const auto& f : base::damaged_state_files(dir.empty() ? fs::path(".") : dir)) {
      std::string file = f["file"], moved = f["moved_to"];
      out.push_back(Json{{"file", file},
                         {"moved_to", moved},
                         {"at", f["at"]},
                         {"message", "\"" + file + "\" could not be read and was set aside as \"" + moved +
                                         "\" (in " + dir.string() + "); the app started that file afresh. "
                                         "Repair or restore it by hand, then delete the set-aside copy."}});
    }
  }
  return out;
}

// All three are required: trusted proxy auth, a gateway secret and GATEWAY_URL. Trailing slashes
// are stripped so that gateway_call's paths, which start with '/', join with a single slash.
std::optional<std::string> suite_gateway() {
  const config::Settings& s = config::settings();
  std::string url = base::env_or("GATEWAY_URL");
  if (!s.TRUST_PROXY_AUTH || s.GATEWAY_SECRET.empty() || url.empty()) return std::nullopt;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Transport errors and non-JSON bodies both become {"ok": false, "error": …}. A JSON answer is
// returned as it is, whatever its HTTP status.
Json gateway_call(const std::string& gateway, const std::string& method, const std::string& path, long timeout_ms) {
  base::HttpRequest r;
  r.method = method;
  r.url = gateway + path;
  r.headers = {{"x-lm-gateway", config::settings().GATEWAY_SECRET}, {"Accept", "application/json"}};
  if (method == "POST") r.headers.emplace_back("Content-Type", "application/json");
  r.follow_redirects = false;  // the secret goes to the gateway and nowhere else
  r.plain_http_allowed = true;  // the suite's own gateway, on the suite's network
  r.timeout_ms = timeout_ms;
  try {
    base::HttpResponse resp = base::http_request(r);
    Json answer = base::parse_json_tolerant(resp.body);
    if (answer.is_null()) throw std::runtime_error("the answer (status " + std::to_string(resp.status) + ") is not JSON");
    return answer;
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", cut(std::string("Could not reach Lumaro: ") + e.what(), 300)}};
  }
}

// Splitting is active when any comma-separated keyword is non-blank, or failing that, when any
// stored override is literally true. Non-boolean override values never count.
bool split_active(const std::string& split_keywords) {
  for (const auto& piece : base::split(split_keywords, ',')) {
    if (!base::trim(piece).empty()) return true;
  }
  Json overrides = base::read_json_state(config::_split_overrides_path(), base::is_json_object);
  if (!overrides.is_object()) return false;
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_boolean() && value.get<bool>()) return true;
  }
  return false;
}

}  // namespace pipeline

namespace {

// `with_ok` picks the shape: json_error for the POST routes, a bare {"error"} object for the GET
// ones.
void admin_only(Response& res, bool with_ok) {
  if (with_ok) {
    res.json_error("Admin only", 403);
  } else {
    res.json(Json{{"error", "Admin only"}}, 403);
  }
}

// A setting's value as text: texts as they are, numbers written out, nothing as "".
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

namespace {
// A run that finished since the dashboard last looked has filed meetings: the meeting list is
// read afresh instead of waiting out the reader's cache.
void forget_meetings_after_new_run(App& app, const Json& status) {
  // These statics are shared by every request. `seen` starts at -1 so that the first poll only
  // records the newest finish time; it never empties the cache.
  static std::mutex mutex;
  static double seen = -1;
  double newest = 0;
  // runs[0] is taken as the newest run. A missing or malformed entry counts as 0, which never
  // raises `seen`.
  if (status.is_object() && status.contains("runs") && status["runs"].is_array() && !status["runs"].empty()) {
    const Json& run = status["runs"][0];
    if (run.is_object() && run.contains("finished_at") && run["finished_at"].is_number()) newest = run["finished_at"].get<double>();
  }
  std::lock_guard lock(mutex);
  // For example, a first poll at finished_at 100 records 100. A later poll showing 150 empties the
  // reader's cache and records 150. Polls that repeat 150 leave the cache alone.
  if (seen >= 0 && newest > seen) app.reader().invalidate();
  seen = std::max(seen, newest);
}
}  // namespace

void add_pipeline_routes(App& app) {
  app.router().get("/pipeline", [&app](Request& req, Response& res) {
    User user = require_user(req);
    // Non-admins are sent to the meetings list instead of getting an error.
    if (!app.roles().is_admin(user.email)) return res.redirect("/meetings");
    Json phases = Json::array();
    for (int n = 1; n <= 5; ++n) phases.push_back(Json{{"number", n}, {"title", run_daily::phase_title(n)}});
    res.html(app.templates().page("pipeline.html", Json{{"title", "Pipeline"},
                                                        {"user", user_to_json(user)},
                                                        {"phases", phases},
                                                        {"suite", pipeline::suite_gateway().has_value()}}));
  });

  app.router().get("/api/pipeline/status", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, false);
    // The repaired read is used here; the stop route uses the plain read instead.
    Json status = pipeline_status::read_repaired();
    forget_meetings_after_new_run(app, status);
    Json schedule = scheduler::get_schedule();
    status["schedule"] = schedule;
    status["next_scheduled"] = schedule.is_object() ? schedule.value("next_run", Json()) : Json();
    // Progress is attached only while a run is in progress; otherwise no "progress" key is set.
    if (status["current"].is_object()) {
      auto p = progress::read();
      status["progress"] = p ? *p : Json();
    }
    std::string keywords;
    // In user mode, the lookback and keywords come from the admin's own effective settings, each
    // read as text with absent values as "".
    if (config::user_mode()) {
      Json eff = app.effective_settings(user.email);
      if (!eff.is_object()) eff = Json::object();
      status["days_to_look_back"] = as_text(eff.value("days_to_look_back", Json()));
      keywords = as_text(eff.value("split_keywords", Json()));
    } else {
      status["days_to_look_back"] = std::to_string(config::settings().DAYS_TO_LOOK_BACK);
      keywords = base::join(config::settings().SPLIT_KEYWORDS, ",");
    }
    status["split_active"] = pipeline::split_active(keywords);
    status["problems"] = pipeline::problems();
    res.json(status);
  });

  app.router().post("/api/pipeline/schedule", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, true);
    Json body = req.json();
    if (!body.is_object()) body = Json::object();
    // An absent "enabled" means enable; the time is then required and checked before anything is
    // written.
    bool enabled = body.contains("enabled") ? web::json_truth(body["enabled"]) : true;
    std::optional<std::string> error;
    if (enabled) {
      std::string time = base::trim(as_text(body.value("time", Json())));
      if (!scheduler::is_valid_time(time)) return res.json(Json{{"ok", false}, {"error", scheduler::TIME_ERROR}});
      error = scheduler::set_schedule(time);
    } else {
      error = scheduler::remove_schedule();
    }
    if (error) return res.json(Json{{"ok", false}, {"error", *error}});
    Json schedule = scheduler::get_schedule();
    res.json(Json{{"ok", true},
                  {"schedule", schedule},
                  {"next_scheduled", schedule.is_object() ? schedule.value("next_run", Json()) : Json()}});
  });

  // The rest of the path is taken so that only its last component names the log.
  app.router().get("/api/pipeline/log/{log_name:path}", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, false);
    // The path parameter may hold slashes; read_log_tail keeps only its last component.
    auto text = pipeline::read_log_tail(req.param("log_name"));
    if (!text) return res.json(Json{{"text", pipeline::LOG_NOT_FOUND}}, 404);
    res.json(Json{{"text", *text}});
  });
  // A log path with no name answers the same 404 as an unknown log.
  app.router().get("/api/pipeline/log/", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, false);
    res.json(Json{{"text", pipeline::LOG_NOT_FOUND}}, 404);
  });

  app.router().post("/api/pipeline/run", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, true);
    pipeline::RunRequest run = pipeline::parse_run_request(req.json());
    // The callback clears all processed state only for a full run. It is handed to start_runner
    // along with the command.
    auto started = pipeline::start_daily_runner(pipeline::run_arguments(run.phases), [&run] {
      if (run.full) processed_state::clear_all();
    });
    if (!started) return res.json(Json{{"ok", false}, {"error", pipeline::RUN_IN_PROGRESS}});
    // "phases" is null when every phase was asked for.
    res.json(Json{{"ok", true}, {"phases", run.phases.empty() ? Json() : Json(run.phases)}});
  });

  app.router().get("/api/pipeline/version", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, false);
    if (auto gateway = pipeline::suite_gateway()) {
      return res.json(pipeline::gateway_call(*gateway, "GET", "/internal/suite/version", pipeline::SUITE_VERSION_TIMEOUT_MS));
    }
    Json out{{"installed", true}};
    out.update(updater::check());
    if (out.contains("notes_url") && out["notes_url"].is_string()) out["notes_url"] = outside_link(out["notes_url"].get<std::string>());
    res.json(out);
  });

  app.router().post("/api/pipeline/update", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, true);
    // An update is refused while a run is in progress, checked with the repaired status before the
    // gateway or the local updater is contacted.
    if (pipeline_status::read_repaired()["current"].is_object()) {
      return res.json(Json{{"ok", false}, {"error", pipeline::UPDATE_DURING_RUN}});
    }
    if (auto gateway = pipeline::suite_gateway()) {
      return res.json(pipeline::gateway_call(*gateway, "POST", "/internal/suite/update", pipeline::SUITE_UPDATE_TIMEOUT_MS));
    }
    Json result = app.start_update();
    res.json(result);
    // The installer replaces this program's files: the server ends once the answer is out.
    if (result.value("ok", false) && result.value("updated", false)) app.stop_later(pipeline::EXIT_AFTER_UPDATE_S);
  });

  app.router().post("/api/pipeline/stop", [&app](Request& req, Response& res) {
    User user = require_user(req);
    if (!app.roles().is_admin(user.email)) return admin_only(res, true);
    try {
      // The plain status: a run whose process is gone answers that it had already ended.
      res.json(pipeline::stop_run(pipeline_status::read()));
    } catch (const std::exception& e) {
      // A process that cannot be identified surfaces here as a 500, its message cut to 200.
      res.json_error(pipeline::cut(e.what(), 200), 500);
    }
  });
}

}  // namespace web
