#include "run_daily.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "launcher.h"
#include "phase_failure.h"
#include "pipeline_status.h"
#include "run_daily_people.h"
#include "runtime_paths.h"

namespace run_daily {
namespace fs = std::filesystem;

namespace {

constexpr const char* READY_MARKER = "@@MEETING_READY@@";
constexpr size_t MAX_RUNS_KEPT = 200;

std::string now_text() { return base::clock::format_local(base::clock::now(), "%Y-%m-%d %H:%M:%S"); }

// Keeps the run entry and writes the status file whole on every change.
class RunRecord {
 public:
  explicit RunRecord(Json entry) : entry_(std::move(entry)) {}
  Json& entry() { return entry_; }
  Json& phase(size_t i) { return entry_["phases"][i]; }
  void save() {
    Json s = pipeline_status::read();
    s["current"] = entry_;
    pipeline_status::write(s);
  }
  void finish() {
    Json s = pipeline_status::read();
    s["current"] = nullptr;
    s["runs"].insert(s["runs"].begin(), entry_);
    while (s["runs"].size() > MAX_RUNS_KEPT) s["runs"].erase(s["runs"].size() - 1);
    pipeline_status::write(s);
  }

 private:
  Json entry_;
};

// The run lock: the one handed over by the starter (descriptor named by LOCK_FD_ENV), else taken
// here without waiting. Absent when another run holds it.
std::optional<base::FileLock> take_run_lock() {
  std::optional<base::FileLock> lock;
  if (std::string fd = base::env_or(pipeline_status::LOCK_FD_ENV); !fd.empty()) {
    lock = base::FileLock::adopt(std::atoi(fd.c_str()));
    base::unset_env(pipeline_status::LOCK_FD_ENV);  // phase children neither see nor keep it
    if (lock) return lock;
  }
  base::ensure_dir(runtime_paths::app_dir());
  return base::FileLock::try_acquire(pipeline_status::lock_path());
}

// Runs one phase process, copying its output to the log and to our stdout line by line, noting
// meeting-ready lines and the first error line (into `first_error`). Returns the exit status.
int run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overlay,
              std::ofstream& log, RunRecord& record, std::optional<std::string>& first_error) {
  base::SpawnOptions o;
  o.argv = argv;
  o.env_overlay = overlay;
  o.die_with_parent = true;  // its own group, ended with the runner
  int fd = -1;
  pid_t pid = base::spawn_piped(o, fd);
  // A stopped run leaves nothing behind, also on systems without a parent-death signal.
  base::end_group_with_this_process(pid);
  std::string pending;
  char buf[16384];
  auto handle_line = [&](const std::string& line) {
    log << line << '\n';
    log.flush();
    std::cout << line << '\n' << std::flush;
    if (!first_error) first_error = error_of_line(line);
    size_t at = line.find(READY_MARKER);
    if (at != std::string::npos) {
      record.entry()["meetings_ready"].push_back(base::trim(line.substr(at + std::strlen(READY_MARKER))));
      try {
        record.save();
      } catch (const std::exception&) {
      }
    }
  };
  for (;;) {
    size_t n = base::read_pipe(fd, buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      handle_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) handle_line(pending);
  base::close_pipe(fd);
  int status = base::wait_exit(pid);
  base::end_group_with_this_process(0);
  return status;
}

// The phases of one run, each filed in the run record and the log: run once per person, or
// skipped with a reason.
class PhaseSteps {
 public:
  PhaseSteps(RunRecord& record, std::ofstream& log, std::vector<Person> people)
      : record_(record), log_(log), people_(std::move(people)) {}

  const std::vector<Person>& people() const { return people_; }

  // Files phase `n` (entry `index` of the run) as skipped for `reason`.
  void skip(size_t index, int n, const std::string& reason) {
    Json& phase = record_.phase(index);
    phase["status"] = "skipped";
    phase["reason"] = reason;
    record_.save();
    log_ << "\n===== Phase " << n << ": " << phase_title(n) << " — skipped: " << base::lower(reason) << " =====\n";
  }

  // Runs phase `n` for every person; false when it failed for anyone.
  bool run_phase(size_t index, int n) {
    const std::string& name = phase_entries()[static_cast<size_t>(n - 1)];
    Json& phase = record_.phase(index);
    phase["status"] = "running";
    phase["started"] = now_text();
    record_.save();
    std::vector<std::string> errors;
    for (const auto& person : people_) {
      log_ << "\n===== Phase " << n << ": " << phase_title(n) << " (" << name << ")"
           << (person.key.empty() ? "" : " for " + person.key) << " — " << now_text() << " =====\n";
      log_.flush();
      int rc;
      std::optional<std::string> first_error;
      try {
        rc = run_child(runtime_paths::entry_command(name), person.overlay, log_, record_, first_error);
      } catch (const std::exception& e) {
        log_ << e.what() << "\n";
        first_error = e.what();
        rc = -1;
      }
      log_ << "----- exit status " << rc << " —" << " " << now_text() << "\n";
      if (rc != 0) {
        errors.push_back((person.key.empty() ? "" : person.key + ": ") +
                         first_error.value_or("exited with status " + std::to_string(rc)));
      }
    }
    Json& done = record_.phase(index);
    done["finished"] = now_text();
    done["status"] = errors.empty() ? "ok" : "error";
    done["reason"] = base::join(errors, "; ");
    record_.save();
    return errors.empty();
  }

 private:
  RunRecord& record_;
  std::ofstream& log_;
  std::vector<Person> people_;
};

}  // namespace

const std::vector<std::string>& phase_entries() {
  static const std::vector<std::string> names{"main", "phase2", "phase3", "phase4", "phase5"};
  return names;
}

std::string phase_title(int n) {
  static const char* titles[] = {"Fetch recordings", "Analyse meetings", "Propose tasks", "Name segments",
                                 "Cut segment clips"};
  return n >= 1 && n <= 5 ? titles[n - 1] : "Phase " + std::to_string(n);
}

std::optional<std::vector<int>> parse_phases(const std::string& text) {
  std::vector<int> out;
  for (const auto& piece : base::split(text, ',')) {
    std::string t = base::trim(piece);
    if (t.size() != 1 || t[0] < '1' || t[0] > '5') return std::nullopt;
    int n = t[0] - '0';
    if (!out.empty() && n <= out.back()) return std::nullopt;
    out.push_back(n);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> error_of_line(const std::string& line) {
  static const std::string marker = base::trim(phase_failure::PREFIX);
  std::string text = base::trim(line);
  if (text.compare(0, marker.size(), marker) != 0) return std::nullopt;
  text = base::trim(text.substr(marker.size()));
  if (text.empty()) return std::nullopt;
  return text.substr(0, base::utf8_prefix_len(text, MAX_REASON_BYTES));
}

void settle_run(Json& run) {
  const Json& phases = run["phases"];
  const Json* failed = nullptr;
  size_t skipped = 0;
  for (const auto& p : phases) {
    std::string status = p.value("status", "");
    if (status == "error" && !failed) failed = &p;
    if (status == "skipped") ++skipped;
  }
  if (failed) {
    run["status"] = "error";
    std::string reason = failed->value("reason", "");
    run["reason"] = failed->value("name", "") + (reason.empty() ? "" : ": " + reason);
  } else if (!phases.empty() && skipped == phases.size()) {
    run["status"] = NOTHING_TO_DO;
    std::string why = phases[0].value("reason", "");
    if (why.empty()) why = "every phase was skipped";
    if (why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    run["reason"] = "Nothing to do: " + why;
  } else {
    run["status"] = "ok";
    run["reason"] = "";
  }
}

std::string log_name_for(double t) { return "run_" + base::clock::format_local(t, "%Y-%m-%d_%H-%M-%S") + ".log"; }

int main(const std::vector<std::string>& argv) {
  std::string trigger = "scheduled";
  std::vector<int> phases{1, 2, 3, 4, 5};
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--trigger" && i + 1 < argv.size()) {
      trigger = argv[++i];
    } else if (argv[i] == "--phases" && i + 1 < argv.size()) {
      auto parsed = parse_phases(argv[++i]);
      if (!parsed) {
        std::cerr << "--phases takes distinct phase numbers from 1 to 5 in ascending order, e.g. 4,5" << std::endl;
        return 2;
      }
      phases = *parsed;
    } else {
      std::cerr << "usage: run_daily [--trigger scheduled|dashboard|demo] [--phases 1,2,3,4,5]" << std::endl;
      return 2;
    }
  }
  config::load();

  // One run at a time: the run lock, held until this process ends, and (for a runner of a
  // build without the lock) a live "current" run of another process.
  auto lock = take_run_lock();
  if (!lock) {
    std::cerr << "A run is already in progress" << std::endl;
    return 1;
  }
  Json status = pipeline_status::read_repaired_holding_lock();
  if (status["current"].is_object() && pipeline_status::_pid_of(status["current"].value("pid", Json())) != base::own_pid()) {
    std::cerr << "A run is already in progress (process " << status["current"]["pid"] << ")" << std::endl;
    return 1;
  }

  double started = base::clock::now();
  fs::path logs = pipeline_status::logs_dir();
  base::ensure_dir(logs);
  std::string log_name = log_name_for(started);
  const std::string stem = log_name.substr(0, log_name.size() - 4);
  for (int k = 2; fs::exists(logs / log_name); ++k) log_name = stem + "_" + std::to_string(k) + ".log";
  std::ofstream log(logs / log_name, std::ios::app);

  Json entry{{"pid", base::own_pid()},
             {"pid_start", base::process_start_time(base::own_pid()).value_or("")},
             {"status", "running"}, {"trigger", trigger},
             {"started", now_text()}, {"started_at", started}, {"log", log_name},
             {"phases", Json::array()}, {"meetings_ready", Json::array()}};
  for (int n : phases) {
    entry["phases"].push_back({{"phase", n}, {"name", phase_title(n)}, {"status", "pending"}, {"reason", ""}});
  }
  RunRecord record(entry);
  record.save();
  log << "Run started " << now_text() << " (trigger: " << trigger << ")\n";

  PhaseSteps steps(record, log, people_for_run());
  for (size_t i = 0; i < phases.size(); ++i) {
    if (steps.people().empty()) {
      steps.skip(i, phases[i], "No connected users");
    } else {
      steps.run_phase(i, phases[i]);
    }
  }
  Json& run = record.entry();
  settle_run(run);
  run["finished"] = now_text();
  run["finished_at"] = base::clock::now();
  bool failed = run["status"] == "error";
  std::string reason = run["reason"];
  log << "\nRun finished " << now_text() << " — " << (failed ? "with errors: " + reason : reason.empty() ? "ok" : reason)
      << "\n";
  log.close();
  record.finish();
  return failed ? 1 : 0;
}

}  // namespace run_daily
