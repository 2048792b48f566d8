/*
 * Keeps one daily job that runs this executable's run_daily entry with --trigger scheduled, in the
 * scheduler the platform has: schtasks on Windows, a launchd agent file on macOS, and on Linux a
 * systemd user timer or else a marked crontab entry. Plain helpers build and parse the tools'
 * texts (plist, units, cron lines, schtasks output) and do the quoting. The per-platform
 * namespaces combine those helpers with tool runs through try_run or must_run. The public get, set
 * and remove dispatch on base::this_platform, unless use_sandbox has set a file; then they read
 * and write that JSON file and touch no scheduler.
 */
#include "scheduler.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime_paths.h"

namespace scheduler {
namespace fs = std::filesystem;

// ---- Plain helpers -----------------------------------------------------------------------------

bool is_valid_time(const std::string& time_str) {
  // Anchored, so "7:30" and "07:30 " fail; hours 20-23 come only from the 2[0-3] branch, so
  // "24:00" is rejected.
  static const std::regex re("^([01][0-9]|2[0-3]):[0-5][0-9]$");
  return std::regex_match(time_str, re);
}

Json disabled_status() { return Json{{"enabled", false}, {"time", nullptr}, {"next_run", nullptr}}; }

namespace {

// The six-digit cap keeps the callers' std::stoi within int range; an empty part, a sign or a
// space fails.
bool whole_number(const std::string& s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Hour and minute of "H:M" with exactly two whole numbers; false otherwise.
bool split_time(const std::string& hhmm, int& hour, int& minute) {
  // Unlike is_valid_time this accepts any range: "7:5" gives 7 and 5, and "99:99" gives 99 and 99.
  auto parts = base::split(hhmm, ':');
  if (parts.size() != 2 || !whole_number(parts[0]) || !whole_number(parts[1])) return false;
  hour = std::stoi(parts[0]);
  minute = std::stoi(parts[1]);
  return true;
}

std::string two_digits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Strips a trailing CR so CRLF tool output compares cleanly, and drops the empty piece that a
// final newline leaves.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out = base::split(text, '\n');
  for (auto& l : out) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

std::string next_occurrence(const std::string& hhmm, double now) {
  int hour, minute;
  if (!split_time(hhmm, hour, minute)) return "";
  // Fractional seconds of now are dropped, and the hour and minute replace today's local clock
  // time with the seconds zeroed.
  std::time_t t_now = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t_now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving applies on that date, instead of reusing today's
  // flag.
  tm.tm_isdst = -1;
  // mktime normalises its argument, so it works on a copy and tm keeps the plain fields for the
  // next-day retry.
  std::tm probe = tm;
  std::time_t at = std::mktime(&probe);
  // A time equal to now also moves on: at 08:00, "07:30" and "08:00" both give tomorrow, while
  // "09:00" gives today. mktime carries a day past the month's end into the next month.
  if (static_cast<double>(at) <= now) {
    tm.tm_mday += 1;
    probe = tm;
    at = std::mktime(&probe);
  }
  return base::clock::format_local(static_cast<double>(at), "%Y-%m-%d %H:%M");
}

std::string shell_quote(const std::string& arg) {
  if (arg.empty()) return "''";  // a bare empty argument would vanish
  bool safe = true;
  // Only arguments made wholly of these characters stay bare; the first other byte, including any
  // non-ASCII byte, forces quoting.
  for (unsigned char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return arg;
  std::string out = "'";
  for (char c : arg) {
    // Closes the single-quoted run, adds the quote inside double quotes and reopens, so it's
    // becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::string shell_join(const std::vector<std::string>& args) {
  std::vector<std::string> q;
  for (const auto& a : args) q.push_back(shell_quote(a));
  return base::join(q, " ");
}

std::string windows_quote(const std::string& arg) { return base::windows_quote(arg); }
std::string windows_join(const std::vector<std::string>& args) { return base::windows_command_line(args); }

std::string launchd_plist(const std::vector<std::string>& program_arguments, const std::string& working_directory,
                          int hour, int minute, const std::string& log_path) {
  // Built as a DOM so that values are XML-escaped; an argument containing & or < is written as an
  // entity.
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value("plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  auto dict = plist.append_child("dict");
  // Appends a key element and then its value element as siblings, which is how a property-list
  // dict pairs them.
  auto add = [](pugi::xml_node d, const char* key, const char* type, const std::string& value) {
    d.append_child("key").text().set(key);
    d.append_child(type).text().set(value.c_str());
  };
  add(dict, "Label", "string", LAUNCHD_LABEL);
  // Each argument gets its own string element in the array, so the arguments need no shell
  // quoting.
  dict.append_child("key").text().set("ProgramArguments");
  auto array = dict.append_child("array");
  for (const auto& a : program_arguments) array.append_child("string").text().set(a.c_str());
  add(dict, "WorkingDirectory", "string", working_directory);
  dict.append_child("key").text().set("StartCalendarInterval");
  auto interval = dict.append_child("dict");
  add(interval, "Hour", "integer", std::to_string(hour));
  add(interval, "Minute", "integer", std::to_string(minute));
  add(dict, "StandardOutPath", "string", log_path);
  add(dict, "StandardErrorPath", "string", log_path);
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::optional<AgentInfo> parse_launchd_plist(const std::string& text) {
  pugi::xml_document doc;
  // Bad XML, or a document without plist/dict, gives absent. A dict that lacks the fields still
  // yields an AgentInfo with zeros and no arguments.
  if (!doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_doctype)) return std::nullopt;
  pugi::xml_node dict = doc.child("plist").child("dict");
  if (!dict) return std::nullopt;
  // The value element that follows <key>name</key> in a dict.
  auto value_of = [](pugi::xml_node d, const char* name) {
    // Scans only key elements and returns whatever element follows the matching one, so callers
    // check that element's name before reading it.
    for (pugi::xml_node k = d.child("key"); k; k = k.next_sibling("key")) {
      if (std::string(k.text().get()) == name) return k.next_sibling();
    }
    return pugi::xml_node();
  };
  AgentInfo info;
  if (auto interval = value_of(dict, "StartCalendarInterval"); interval && std::string(interval.name()) == "dict") {
    auto h = value_of(interval, "Hour"), m = value_of(interval, "Minute");
    // as_int gives 0 for non-numeric text, the same as the struct's default for a missing key.
    if (h && std::string(h.name()) == "integer") info.hour = h.text().as_int();
    if (m && std::string(m.name()) == "integer") info.minute = m.text().as_int();
  }
  if (auto args = value_of(dict, "ProgramArguments"); args && std::string(args.name()) == "array") {
    for (pugi::xml_node s = args.child("string"); s; s = s.next_sibling("string")) {
      info.program_arguments.push_back(s.text().get());
    }
  }
  return info;
}

TaskInfo parse_schtasks_query(const std::string& output) {
  TaskInfo info;
  // "7:30:00 AM" and "19:30:00" both become "HH:MM"; anything else is cut as it stands.
  static const std::regex clock_re(R"(^(\d{1,2}):(\d{2})(?::\d{2})?\s*([AaPp][Mm])?)");
  for (const auto& raw : lines_of(output)) {
    std::string line = base::trim(raw);
    // Everything after the first colon, which is the label's own colon since each matched label
    // ends in one.
    auto after_colon = [&] { return base::trim(line.substr(line.find(':') + 1)); };
    // Only the first Start Time and the first Next Run Time lines count; later matches cannot
    // overwrite them.
    if (!info.time && line.rfind("Start Time:", 0) == 0) {
      std::string v = after_colon();
      std::smatch m;
      if (std::regex_search(v, m, clock_re)) {
        int h = std::stoi(m[1].str()), mi = std::stoi(m[2].str());
        std::string ampm = base::lower(m[3].str());
        // 12-hour to 24-hour: "7:30:00 PM" gives 19:30, "12:05:00 AM" gives 00:05, "12:05:00 PM"
        // stays 12:05, and "19:30:00" passes through.
        if (ampm == "pm" && h < 12) h += 12;
        if (ampm == "am" && h == 12) h = 0;
        info.time = two_digits(h) + ":" + two_digits(mi);
      } else {
        // A value the pattern does not fit keeps its first five characters, so "N/A" stays "N/A".
        info.time = v.substr(0, 5);
      }
    } else if (!info.next_run && line.rfind("Next Run Time:", 0) == 0) {
      info.next_run = after_colon();
    }
  }
  return info;
}

namespace {
// systemd expands "%" specifiers in unit settings and "$" variables in ExecStart: both doubled
// stand for themselves.
std::string systemd_escaped(const std::string& text, bool dollars) {
  // With dollars set, "50%" becomes "50%%" and "$HOME" becomes "$$HOME"; the working directory
  // only has % doubled.
  std::string out;
  for (char c : text) {
    if (c == '%' || (dollars && c == '$')) out += c;
    out += c;
  }
  return out;
}
}  // namespace

std::string systemd_service_text(const std::vector<std::string>& command, const std::string& working_directory) {
  // The command is shell-joined before escaping, so ExecStart gets one command line with each
  // argument quoted as for a POSIX shell.
  return "[Unit]\nDescription=Tessary daily run\n\n[Service]\nType=oneshot\nWorkingDirectory=" +
         systemd_escaped(working_directory, false) + "\nExecStart=" + systemd_escaped(shell_join(command), true) + "\n";
}

std::string systemd_timer_text(int hour, int minute) {
  // Persistent=true makes systemd catch up a missed run at the next start; WantedBy=timers.target
  // is what enable hooks the timer into.
  return "[Unit]\nDescription=Tessary daily run\n\n[Timer]\nOnCalendar=*-*-* " + two_digits(hour) + ":" +
         two_digits(minute) + ":00\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n";
}

std::optional<std::string> systemd_timer_time(const std::string& timer_text) {
  for (const auto& line : lines_of(timer_text)) {
    // Only the first OnCalendar= line is read, and its last word is cut to five characters: "*-*-*
    // 07:30:00" gives "07:30". A bare "OnCalendar=" gives "", not absent.
    if (line.rfind("OnCalendar=", 0) != 0) continue;
    auto w = words(line.substr(line.find('=') + 1));
    return w.empty() ? std::string() : w.back().substr(0, 5);
  }
  return std::nullopt;
}

std::vector<std::string> crontab_without_ours(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  // Lines are compared trimmed, so an indented marker counts. A marker on the last line has no job
  // after it; i then passes the end and the loop stops.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::trim(lines[i]) == CRON_MARKER) {
      ++i;  // and the job line after it
      continue;
    }
    kept.push_back(lines[i]);
  }
  return kept;
}

std::optional<std::string> crontab_time(const std::vector<std::string>& lines) {
  // A marker on the last line is skipped. The first marker whose next line starts with a numeric
  // minute and hour wins.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (base::trim(lines[i]) != CRON_MARKER) continue;
    auto f = words(lines[i + 1]);
    if (f.size() >= 5 && whole_number(f[0]) && whole_number(f[1])) {
      // Cron puts the minute first, so "5 7 * * * ..." gives "07:05".
      return two_digits(std::stoi(f[1])) + ":" + two_digits(std::stoi(f[0]));
    }
  }
  return std::nullopt;
}

std::string cron_job_line(int hour, int minute, const std::string& working_directory,
                          const std::vector<std::string>& command, const std::string& log_path) {
  // Minute and hour are left unpadded. The directory and log path are quoted on their own, so cd,
  // && and the redirection stay shell syntax.
  std::string line = std::to_string(minute) + " " + std::to_string(hour) + " * * * cd " +
                     shell_quote(working_directory) + " && " + shell_join(command) + " >> " + shell_quote(log_path) +
                     " 2>&1";
  // cron ends the command at an unescaped "%" (the rest becomes its input); "\%" is a plain "%".
  std::string out;
  // This runs after shell quoting, so a % inside a quoted argument is escaped too.
  for (char c : line) {
    if (c == '%') out += '\\';
    out += c;
  }
  return out;
}

// ---- Running outside tools ---------------------------------------------------------------------

namespace {

// The one argument list that every back-end installs, and the one launchd's get_schedule compares
// the agent against.
[[maybe_unused]] std::vector<std::string> scheduled_command() {
  return runtime_paths::scheduler_command("run_daily", {"--trigger", "scheduled"});
}

[[maybe_unused]] fs::path exe_dir() { return runtime_paths::project_dir(); }
[[maybe_unused]] fs::path logs_dir() { return exe_dir() / "logs"; }

[[maybe_unused]] fs::path home_dir() {
  fs::path home = base::home_dir();
  return home.empty() ? fs::current_path() : home;
}

// The trimmed error output, or the trimmed standard output when that is empty.
[[maybe_unused]] std::string tool_error(const base::CaptureResult& r) {
  std::string e = base::trim(r.err);
  return e.empty() ? base::trim(r.out) : e;
}

// Runs a tool; absent when it cannot be started.
[[maybe_unused]] std::optional<base::CaptureResult> try_run(const std::vector<std::string>& argv, double timeout_s,
                                           const std::string& input = "") {
  try {
    // Any exception from base::capture, such as a tool missing from PATH, becomes absent; a
    // started tool that ran too long is told apart by timed_out.
    return base::capture(argv, timeout_s, {}, input);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Success needs a started tool, no timeout and exit status 0.
[[maybe_unused]] bool succeeded(const std::optional<base::CaptureResult>& r) { return r && !r->timed_out && r->exit_code == 0; }

// Windows and macOS: a tool that cannot start or exceeds its limit fails the operation.
[[maybe_unused]] base::CaptureResult must_run(const std::vector<std::string>& argv, double timeout_s = 15) {
  // Unlike try_run, an exception from base::capture propagates, and a timeout becomes a
  // runtime_error naming the tool.
  auto r = base::capture(argv, timeout_s);
  if (r.timed_out) throw std::runtime_error(argv[0] + " did not finish within " + std::to_string((int)timeout_s) + " s");
  return r;
}

}  // namespace


// ---- Windows: Task Scheduler -------------------------------------------------------------------

namespace task_scheduler {

Json get_schedule() {
  // Any failure of the query, including a task that does not exist, reads as disabled.
  std::optional<base::CaptureResult> r = try_run({"schtasks", "/query", "/tn", TASK_NAME, "/fo", "LIST", "/v"}, 15);
  if (!succeeded(r)) return disabled_status();
  TaskInfo info = parse_schtasks_query(r->out);
  Json time = info.time ? Json(*info.time) : Json();
  // Without a Next Run Time line the next run is computed locally; a missing Start Time gives ""
  // and so an empty next_run.
  std::string next = info.next_run ? *info.next_run : next_occurrence(info.time.value_or(""), base::clock::now());
  return Json{{"enabled", true}, {"time", time}, {"next_run", next}};
}

std::optional<std::string> set_schedule(const std::string& time_str) {
  if (!is_valid_time(time_str)) return std::string(TIME_ERROR);
  // /f replaces a task of the same name, and /tr takes the whole command as one string quoted by
  // the C runtime rules.
  auto r = must_run({"schtasks", "/create", "/f", "/tn", TASK_NAME, "/sc", "DAILY", "/st", time_str, "/tr",
                     windows_join(scheduled_command())});
  if (r.exit_code == 0) return std::nullopt;
  return tool_error(r);
}

std::optional<std::string> remove_schedule() {
  auto r = must_run({"schtasks", "/delete", "/f", "/tn", TASK_NAME});
  // A task that is already gone is recognised by the English "cannot find" message and counts as
  // removed.
  if (r.exit_code == 0 || base::lower(r.err).find("cannot find") != std::string::npos) return std::nullopt;
  return tool_error(r);
}

}  // namespace task_scheduler

// ---- macOS: launchd agent ----------------------------------------------------------------------

namespace launchd {

fs::path agent_file() { return home_dir() / "Library" / "LaunchAgents" / (std::string(LAUNCHD_LABEL) + ".plist"); }
namespace {

// launchctl's per-user GUI domain, built from the numeric user id.
std::string gui_domain() { return "gui/" + base::user_id(); }

void unload_agent() {
  // Tries bootout on the label first and falls back to unload on the file, whose result is
  // ignored.
  auto r = must_run({"launchctl", "bootout", gui_domain() + "/" + LAUNCHD_LABEL});
  if (r.exit_code != 0) must_run({"launchctl", "unload", agent_file().string()});
}

std::optional<std::string> install_agent(int hour, int minute) {
  // The logs folder must exist before launchd opens the log path named in the plist.
  base::ensure_dir(logs_dir());
  base::ensure_dir(agent_file().parent_path());
  // A loaded agent is unloaded first so the bootstrap below picks up the rewritten file.
  if (fs::exists(agent_file())) unload_agent();
  base::write_file_atomically(agent_file(), launchd_plist(scheduled_command(), exe_dir().string(), hour, minute,
                                                          (logs_dir() / "launchd.log").string()));
  // Tries bootstrap first, then load -w; only the fallback's error text is reported.
  auto r = must_run({"launchctl", "bootstrap", gui_domain(), agent_file().string()});
  if (r.exit_code == 0) return std::nullopt;
  r = must_run({"launchctl", "load", "-w", agent_file().string()});
  if (r.exit_code == 0) return std::nullopt;
  return tool_error(r);
}

}  // namespace

Json get_schedule() {
  if (!fs::exists(agent_file())) return disabled_status();
  auto text = base::read_file(agent_file());
  auto info = text ? parse_launchd_plist(*text) : std::nullopt;
  if (!info) return disabled_status();
  // The application moved or was reinstalled elsewhere: point the agent at this copy.
  if (info->program_arguments != scheduled_command()) {
    try {
      install_agent(info->hour, info->minute);
    } catch (const std::exception&) {
    }
  }
  std::string time = two_digits(info->hour) + ":" + two_digits(info->minute);
  return Json{{"enabled", true}, {"time", time}, {"next_run", next_occurrence(time, base::clock::now())}};
}

std::optional<std::string> set_schedule(const std::string& time_str) {
  if (!is_valid_time(time_str)) return std::string(TIME_ERROR);
  int hour, minute;
  // is_valid_time has already passed, so split_time succeeds here.
  split_time(time_str, hour, minute);
  return install_agent(hour, minute);
}

std::optional<std::string> remove_schedule() {
  if (!fs::exists(agent_file())) return std::nullopt;
  unload_agent();
  std::error_code ec;
  fs::remove(agent_file(), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace launchd

// ---- Linux: systemd user timer, else cron ------------------------------------------------------

namespace linux_user {

namespace {

fs::path unit_dir() { return home_dir() / ".config" / "systemd" / "user"; }

// Sets `available` when a user systemd instance answers. systemctl's refusal ("Failed to connect
// to bus") or its absence means no instance; a systemctl that hangs says nothing either way, so
// it is an error rather than a reason to move the job to cron.
std::optional<std::string> systemd_available(bool& available) {
  // show-environment serves only as a probe: it succeeds when the user manager answers.
  auto r = try_run({"systemctl", "--user", "show-environment"}, 5);
  available = succeeded(r);
  // Only a timeout is an error; a missing systemctl or a non-zero exit just leaves available
  // false.
  if (r && r->timed_out) return std::string("systemctl did not finish within 5 s, so the schedule was left as it is");
  return std::nullopt;
}

bool cron_running() {
  // Checks both usual daemon names by exact process name; either one running is enough.
  return succeeded(try_run({"pgrep", "-x", "cron"}, 5)) || succeeded(try_run({"pgrep", "-x", "crond"}, 5));
}

std::optional<Json> systemd_schedule() {
  // Only an existing, readable timer file counts as a systemd schedule; otherwise get_schedule
  // moves on to cron.
  fs::path timer = unit_dir() / SYSTEMD_TIMER;
  std::error_code ec;
  if (!fs::exists(timer, ec)) return std::nullopt;
  auto text = base::read_file(timer);
  if (!text) return std::nullopt;
  auto time = systemd_timer_time(*text);
  std::string next;
  auto r = try_run({"systemctl", "--user", "list-timers", SYSTEMD_TIMER, "--no-pager", "--no-legend"}, 5);
  if (succeeded(r) && !base::trim(r->out).empty()) {
    auto w = words(r->out);
    // At most the first three words of the list-timers output become the next-run text; on failure
    // or empty output, the file's time is used instead.
    w.resize(std::min<size_t>(w.size(), 3));
    next = base::join(w, " ");
  } else if (time) {
    next = next_occurrence(*time, base::clock::now());
  }
  // time is null when the timer has no OnCalendar= line, and next_run is null when neither source
  // gave any text.
  return Json{{"enabled", true}, {"time", time ? Json(*time) : Json()}, {"next_run", next.empty() ? Json() : Json(next)}};
}

std::optional<std::string> install_systemd(int hour, int minute) {
  try {
    base::ensure_dir(unit_dir());
    base::ensure_dir(logs_dir());
    // Both units are written before systemctl runs, so daemon-reload sees the pair; a write
    // failure returns before any tool runs.
    base::write_file_atomically(unit_dir() / SYSTEMD_SERVICE,
                                systemd_service_text(scheduled_command(), exe_dir().string()));
    base::write_file_atomically(unit_dir() / SYSTEMD_TIMER, systemd_timer_text(hour, minute));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // daemon-reload's result is not checked; enable --now enables and starts the timer and is the
  // step whose failure is reported.
  try_run({"systemctl", "--user", "daemon-reload"}, 15);
  auto r = try_run({"systemctl", "--user", "enable", "--now", SYSTEMD_TIMER}, 15);
  if (!r) return std::string("systemctl cannot be run");
  if (r->timed_out) return std::string("systemctl did not finish within 15 s");
  if (r->exit_code != 0) return tool_error(*r);
  return std::nullopt;
}

std::optional<std::string> remove_systemd() {
  fs::path timer = unit_dir() / SYSTEMD_TIMER;
  std::error_code ec;
  // The timer is disabled only when its file exists; fs::remove on an absent file returns without
  // setting ec.
  if (fs::exists(timer, ec)) try_run({"systemctl", "--user", "disable", "--now", SYSTEMD_TIMER}, 15);
  for (const char* name : {SYSTEMD_TIMER, SYSTEMD_SERVICE}) {
    fs::remove(unit_dir() / name, ec);
    if (ec) return ec.message();
  }
  try_run({"systemctl", "--user", "daemon-reload"}, 15);
  return std::nullopt;
}

// The current crontab, or why it cannot be known. Only crontab's own "no crontab for USER"
// answer means an empty table; any other failure (a busy spool, a timeout) is an error, because
// writing a table over one we could not read would wipe the person's other jobs.
struct Crontab {
  // The table's lines; empty when there is no table or it could not be read.
  std::vector<std::string> lines;
  // Set when the table could not be read; the writers then leave the table untouched.
  std::optional<std::string> error;
  bool no_tool = false;  // crontab is not installed at all
};

Crontab read_crontab() {
  auto r = try_run({"crontab", "-l"}, 10);
  // Three outcomes: tool missing (error and no_tool), tool failed (error only), or table read. "no
  // crontab for" yields an empty table with no error.
  if (!r) return Crontab{{}, std::string("crontab cannot be run"), true};
  if (r->timed_out) return Crontab{{}, std::string("crontab -l did not finish within 10 s"), false};
  if (r->exit_code == 0) return Crontab{lines_of(r->out), std::nullopt, false};
  if (base::lower(r->err).find("no crontab for") != std::string::npos) return {};
  std::string text = tool_error(*r);
  // Gives the error an exit status when the tool printed nothing.
  if (text.empty()) text = "crontab -l failed with status " + std::to_string(r->exit_code);
  return Crontab{{}, "The crontab could not be read, so it was left as it is: " + text, false};
}

std::optional<std::string> write_crontab(const std::vector<std::string>& lines) {
  // Trimmed, so an empty table is sent as empty input; otherwise one final newline is added, which
  // crontab needs after the last job.
  std::string text = base::trim(base::join(lines, "\n"));
  if (!text.empty()) text += "\n";
  base::CaptureResult r;
  try {
    r = base::capture({"crontab", "-"}, 10, {}, text);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (r.timed_out) return std::string("crontab did not finish within 10 s");
  if (r.exit_code == 0) return std::nullopt;
  return tool_error(r);
}

std::optional<Json> cron_schedule() {
  Crontab table = read_crontab();
  if (table.error) {
    // Without crontab there is no cron schedule; other read errors are reported as disabled with
    // the error attached.
    if (table.no_tool) return std::nullopt;
    Json status = disabled_status();
    status["error"] = *table.error;
    return status;
  }
  auto time = crontab_time(table.lines);
  if (!time) return std::nullopt;
  // An entry with no cron daemon running is reported as enabled, with no next run and a warning.
  if (!cron_running()) {
    return Json{{"enabled", true}, {"time", *time}, {"next_run", nullptr}, {"warning", CRON_NOT_RUNNING_WARNING}};
  }
  return Json{{"enabled", true}, {"time", *time}, {"next_run", next_occurrence(*time, base::clock::now())}};
}

std::optional<std::string> install_cron(int hour, int minute) {
  Crontab table = read_crontab();
  // The table is only written after it has been read.
  if (table.error) return table.error;
  // Any earlier entry of ours is dropped first, so repeated sets leave one marker and one job line
  // at the end.
  auto lines = crontab_without_ours(table.lines);
  lines.push_back(CRON_MARKER);
  lines.push_back(cron_job_line(hour, minute, exe_dir().string(), scheduled_command(),
                                (logs_dir() / "cron.log").string()));
  try {
    // The log folder is made after the job line is built and before the table is written.
    base::ensure_dir(logs_dir());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return write_crontab(lines);
}

// Without crontab on the machine there is no entry of ours to remove.
std::optional<std::string> remove_cron() {
  Crontab table = read_crontab();
  if (table.no_tool) return std::nullopt;
  if (table.error) return table.error;
  auto kept = crontab_without_ours(table.lines);
  // An unchanged table is not rewritten, so a removal with no entry of ours never runs crontab -.
  if (kept == table.lines) return std::nullopt;
  return write_crontab(kept);
}

}  // namespace

Json get_schedule() {
  // systemd takes precedence: a timer file is reported even when a cron entry also exists.
  if (auto s = systemd_schedule()) return *s;
  if (auto c = cron_schedule()) return *c;
  return disabled_status();
}

std::optional<std::string> set_schedule(const std::string& time_str) {
  if (!is_valid_time(time_str)) return std::string(TIME_ERROR);
  int hour, minute;
  split_time(time_str, hour, minute);
  bool systemd = false;
  // A systemctl timeout stops here, before either scheduler is changed.
  if (auto err = systemd_available(systemd)) return err;
  if (systemd) {
    // An entry of ours left in a crontab we cannot read would run the day twice.
    if (auto err = remove_cron()) return err;
    return install_systemd(hour, minute);
  }
  // The cron entry is checked first so that a refused crontab leaves the timer in place.
  if (Crontab table = read_crontab(); table.error) return table.error;
  // remove_systemd's result is ignored; the cron install below decides success.
  remove_systemd();
  if (auto err = install_cron(hour, minute)) return err;
  // The entry is saved in both cases; this text tells the caller it will not fire yet.
  if (!cron_running()) return std::string(CRON_NOT_RUNNING_SAVED);
  return std::nullopt;
}

std::optional<std::string> remove_schedule() {
  // Cron is cleaned first, and a crontab error stops here before the systemd units are removed.
  if (auto err = remove_cron()) return err;
  return remove_systemd();
}

}  // namespace linux_user

namespace {

// ---- This platform -------------------------------------------------------------------------------

Json platform_get_schedule() {
  // Linux breaks out of the switch, so Linux and any value not listed end at the Linux back-end.
  switch (base::this_platform()) {
    case base::Platform::Windows: return task_scheduler::get_schedule();
    case base::Platform::MacOS: return launchd::get_schedule();
    case base::Platform::Linux: break;
  }
  return linux_user::get_schedule();
}
std::optional<std::string> platform_set_schedule(const std::string& t) {
  switch (base::this_platform()) {
    case base::Platform::Windows: return task_scheduler::set_schedule(t);
    case base::Platform::MacOS: return launchd::set_schedule(t);
    case base::Platform::Linux: break;
  }
  return linux_user::set_schedule(t);
}
std::optional<std::string> platform_remove_schedule() {
  switch (base::this_platform()) {
    case base::Platform::Windows: return task_scheduler::remove_schedule();
    case base::Platform::MacOS: return launchd::remove_schedule();
    case base::Platform::Linux: break;
  }
  return linux_user::remove_schedule();
}

}  // namespace

// ---- The sandbox ---------------------------------------------------------------------------------

namespace {
// A process-wide setting; an empty path means the real scheduler.
std::mutex g_sandbox_mutex;
fs::path g_sandbox;  // guarded by g_sandbox_mutex

std::optional<fs::path> sandbox() {
  std::lock_guard lock(g_sandbox_mutex);
  if (g_sandbox.empty()) return std::nullopt;
  // Returns a copy so the lock is released before any file or tool work.
  return g_sandbox;
}
}  // namespace

// An empty path switches back to the operating system's scheduler.
void use_sandbox(const fs::path& file) {
  std::lock_guard lock(g_sandbox_mutex);
  g_sandbox = file;
}

Json get_schedule() {
  auto file = sandbox();
  if (!file) return platform_get_schedule();
  Json saved = base::read_json_tolerant(*file);
  // A missing or malformed file, or a non-string time, reads as disabled. The string itself is not
  // checked, so a bad value gives an empty next_run.
  if (!saved.is_object() || !saved.value("time", Json()).is_string()) return disabled_status();
  std::string time = saved["time"].get<std::string>();
  return Json{{"enabled", true}, {"time", time}, {"next_run", next_occurrence(time, base::clock::now())}};
}

std::optional<std::string> set_schedule(const std::string& time_str) {
  auto file = sandbox();
  if (!file) return platform_set_schedule(time_str);
  // The sandbox validates the time here, as the platform back-ends do.
  if (!is_valid_time(time_str)) return std::string(TIME_ERROR);
  try {
    // Written with an indent of 2 as {"time": "HH:MM"}, replacing any earlier file.
    base::write_json_atomically(*file, Json{{"time", time_str}}, 2);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> remove_schedule() {
  auto file = sandbox();
  if (!file) return platform_remove_schedule();
  std::error_code ec;
  // A missing file sets no error, so removing twice succeeds.
  fs::remove(*file, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace scheduler
