// The daily schedule: installs, reads back and removes the one job that starts the daily run
// (`run_daily --trigger scheduled`) from the operating system's own scheduler — a Task Scheduler
// task on Windows, a launchd agent on macOS, and on Linux a systemd user timer where a user
// systemd instance runs, otherwise a crontab entry. The web layer gets plain data: a status
// object, and null or the tool's own error text.
//
// What the platforms need computed without the OS (unit and plist text, command-line quoting,
// the parsing of tool output and of the crontab) lives in plain functions below, compiled and
// tested everywhere; the back-ends themselves only run tools found on PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace scheduler {

inline constexpr const char* TASK_NAME = "Tessary Daily";
inline constexpr const char* LAUNCHD_LABEL = "com.tessary.daily";
inline constexpr const char* SYSTEMD_SERVICE = "tessary-daily.service";
inline constexpr const char* SYSTEMD_TIMER = "tessary-daily.timer";
inline constexpr const char* CRON_MARKER = "# tessary-daily";
// The answer to a time that is not "HH:MM" (24-hour).
inline constexpr const char* TIME_ERROR = "Time must be HH:MM (24h)";
inline constexpr const char* CRON_NOT_RUNNING_WARNING =
    "cron is not running on this machine, so the schedule will not fire until it is started";
inline constexpr const char* CRON_NOT_RUNNING_SAVED =
    "Saved, but cron is not running on this machine so it will not fire yet. Start it with: sudo service cron start";

// {enabled, time ("HH:MM" or null), next_run (text or null)}, plus `warning` when the job is
// installed but will not fire and `error` on an unsupported platform. Never fails.
Json get_schedule();
// Installs the daily job at `time_str` ("HH:MM", 24-hour), replacing any earlier one. Returns
// absent on success, else what went wrong (TIME_ERROR for a bad time, before any tool runs).
std::optional<std::string> set_schedule(const std::string& time_str);
// Removes the job; absent on success (also when nothing was installed), else the error text.
std::optional<std::string> remove_schedule();

// From now on the three operations above keep the daily job in `file` (JSON {"time": "HH:MM"})
// instead of the operating system's scheduler, so the demo's settings never touch the person's
// own scheduled job. Nothing runs at that time: the demo has no daily run.
void use_sandbox(const std::filesystem::path& file);

// ---- Platform back-ends ------------------------------------------------------------------------
// The three operations above use the back-end of this platform. Each back-end only runs outside
// tools found on PATH, so every one of them (Task Scheduler and launchd too) can be driven here
// with fake tools in tests.

namespace task_scheduler {  // schtasks
Json get_schedule();
std::optional<std::string> set_schedule(const std::string& time_str);
std::optional<std::string> remove_schedule();
}  // namespace task_scheduler

namespace launchd {  // launchctl and ~/Library/LaunchAgents/com.tessary.daily.plist
std::filesystem::path agent_file();
Json get_schedule();
std::optional<std::string> set_schedule(const std::string& time_str);
std::optional<std::string> remove_schedule();
}  // namespace launchd

namespace linux_user {  // systemctl --user, else crontab
Json get_schedule();
std::optional<std::string> set_schedule(const std::string& time_str);
std::optional<std::string> remove_schedule();
}  // namespace linux_user

// ---- Plain helpers -----------------------------------------------------------------------------

// True for "HH:MM" with hours 00-23 and minutes 00-59.
bool is_valid_time(const std::string& time_str);
// {enabled: false, time: null, next_run: null}.
Json disabled_status();
// The next local moment at "H:M" strictly after `now`, as "%Y-%m-%d %H:%M"; "" unless the text
// is exactly two whole numbers separated by ":".
std::string next_occurrence(const std::string& hhmm, double now);

// POSIX shell quoting: bare when only letters, digits and @%+=:,./-_; otherwise in single quotes
// (an embedded ' written as '"'"'). Arguments joined by single spaces.
std::string shell_quote(const std::string& arg);
std::string shell_join(const std::vector<std::string>& args);
// The Microsoft C runtime convention for one command line.
std::string windows_quote(const std::string& arg);
std::string windows_join(const std::vector<std::string>& args);

// The launchd agent as an XML property list.
std::string launchd_plist(const std::vector<std::string>& program_arguments, const std::string& working_directory,
                          int hour, int minute, const std::string& log_path);
struct AgentInfo {
  int hour = 0, minute = 0;  // 0 when missing
  std::vector<std::string> program_arguments;
};
// Reads an agent property list; absent when it is not one.
std::optional<AgentInfo> parse_launchd_plist(const std::string& text);

// The time ("HH:MM") and next run of `schtasks /query /fo LIST /v` output (English labels).
struct TaskInfo {
  std::optional<std::string> time;
  std::optional<std::string> next_run;
};
TaskInfo parse_schtasks_query(const std::string& output);

// The two systemd user units.
std::string systemd_service_text(const std::vector<std::string>& command, const std::string& working_directory);
std::string systemd_timer_text(int hour, int minute);
// The "HH:MM" of a timer's OnCalendar= line; absent without one.
std::optional<std::string> systemd_timer_time(const std::string& timer_text);

// The crontab without our marker lines and the line after each.
std::vector<std::string> crontab_without_ours(const std::vector<std::string>& lines);
// "HH:MM" of our entry; absent when there is none.
std::optional<std::string> crontab_time(const std::vector<std::string>& lines);
// "M H * * * cd DIR && COMMAND >> LOG 2>&1", every "%" written "\%" as cron requires.
std::string cron_job_line(int hour, int minute, const std::string& working_directory,
                          const std::vector<std::string>& command, const std::string& log_path);

}  // namespace scheduler
