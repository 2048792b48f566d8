/*
 * Tests the daily schedule installer across its back-ends. First come pure text helpers: the next
 * run time, time validation, shell and Windows quoting, cron lines, systemd units, launchd
 * property lists, and crontab and schtasks output parsing. Then the Linux set, get and remove
 * calls run against fake systemctl, crontab and pgrep scripts placed first on PATH. Finally the
 * launchd and Task Scheduler calls run against fake launchctl and schtasks. Each fake logs its
 * calls and reads switch files from a state directory, so a test shapes the tool's answers with
 * files and then checks the returned message and the calls made.
 */
#include "scheduler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime_paths.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::write_script;

namespace {

// Runs a Python snippet with `args`; its standard output.
std::string python(const std::string& code, const std::vector<std::string>& args, const std::string& input = "") {
  // Arguments after the -c code become sys.argv[1:], and input is fed to standard input. A nonzero
  // exit fails the calling test, but the output is still returned.
  std::vector<std::string> argv{"python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::capture(argv, 30, {}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Sets TZ to UTC and calls tzset on entry and exit, so the scheduler's local-time conversions give
// the same dates on every machine. tz is reset before the second tzset so that the earlier zone
// takes effect again.
class LocalTimeUtc : public ::testing::Test {
 protected:
  std::unique_ptr<ScopedEnv> tz;
  void SetUp() override {
    tz = std::make_unique<ScopedEnv>("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    tz.reset();
    ::tzset();
  }
};

TEST_F(LocalTimeUtc, NextOccurrenceIsStrictlyLater) {
  double at_2359 = 1773187140;  // 2026-03-10 23:59:00 UTC
  // 23:59 at exactly 23:59 moves to the next day, while 30 seconds earlier it stays on the same
  // day. Single-digit parts such as 7:5 are accepted and zero-padded. Seconds, a lone hour,
  // letters or empty text give an empty result.
  struct Case {
    std::string hhmm;
    double now;
    std::string want;
  } cases[] = {
      {"23:59", at_2359, "2026-03-11 23:59"},       // equal to now counts as past
      {"23:59", at_2359 - 30, "2026-03-10 23:59"},
      {"00:00", at_2359, "2026-03-11 00:00"},
      {"7:5", at_2359, "2026-03-11 07:05"},
      {"07:30:00", at_2359, ""},
      {"7", at_2359, ""},
      {"a:b", at_2359, ""},
      {"", at_2359, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler::next_occurrence(c.hhmm, c.now), c.want) << c.hhmm;
}

TEST(SchedulerText, TimesMustBeTwentyFourHourHHMM) {
  for (const char* ok : {"00:00", "07:30", "23:59", "19:05"}) EXPECT_TRUE(scheduler::is_valid_time(ok)) << ok;
  // is_valid_time is stricter than next_occurrence. It needs exactly two digits on each side,
  // hours up to 23, minutes up to 59, and nothing before or after, so "7:30" and any time with
  // trailing text are refused.
  for (const char* bad : {"24:00", "7:30", "07:60", "07:3", "0730", "07:30 ", "07:30; rm -rf ~", "", "ab:cd"}) {
    EXPECT_FALSE(scheduler::is_valid_time(bad)) << bad;
  }
}

TEST(SchedulerText, QuotingAgreesWithPythonsShlexAndList2cmdline) {
  SKIP_ON_WINDOWS("compares with Python's own quoting; Wine's prefix has no Python");
  // The arguments cover the cases where the two quoting rules differ: spaces, single and double
  // quotes, empty text, a tab, a trailing backslash, backslashes before a quote, non-ASCII
  // letters, and shell-special characters.
  std::vector<std::string> args{"/opt/app/tessary", "--run-script", "a b", "it's", "", "tab\there", "C:\\Program Files\\",
                                "say \"hi\"", "back\\\\\"slash", "trail\\", "ünï", "$HOME", "a=b,c:d@e%f+g"};
  // The list reaches Python as JSON on standard input, so no argument has to be quoted on the way
  // there.
  Json list = args;
  std::string shell = python("import sys,json,shlex; print(' '.join(shlex.quote(a) for a in json.load(sys.stdin)), end='')",
                             {}, list.dump());
  std::string windows = python("import sys,json,subprocess; print(subprocess.list2cmdline(json.load(sys.stdin)), end='')",
                               {}, list.dump());
  EXPECT_EQ(scheduler::shell_join(args), shell);
  EXPECT_EQ(scheduler::windows_join(args), windows);
  // A single quote is handled by closing the quoted text, giving the quote inside double quotes,
  // and reopening it.
  EXPECT_EQ(scheduler::shell_quote("it's"), "'it'\"'\"'s'");
  // The trailing backslash is doubled inside the quotes so it cannot escape the closing quote.
  EXPECT_EQ(scheduler::windows_quote("C:\\Program Files\\"), "\"C:\\Program Files\\\\\"");
}

TEST(SchedulerText, CronLineSystemdUnitsAndCrontabParsing) {
  // The job line changes to the project directory first and appends both output streams to the
  // log. cron's first two fields are minute, then hour.
  EXPECT_EQ(scheduler::cron_job_line(7, 30, "/opt/app", {"/opt/app/tessary", "--run-script", "run_daily", "--trigger", "scheduled"},
                                     "/opt/app/logs/cron.log"),
            "30 7 * * * cd /opt/app && /opt/app/tessary --run-script run_daily --trigger scheduled >> "
            "/opt/app/logs/cron.log 2>&1");
  EXPECT_EQ(scheduler::systemd_timer_text(7, 30),
            "[Unit]\nDescription=Tessary daily run\n\n[Timer]\nOnCalendar=*-*-* 07:30:00\nPersistent=true\n\n"
            "[Install]\nWantedBy=timers.target\n");
  // systemd_timer_time reads the OnCalendar time back out; a timer without OnCalendar gives
  // nothing.
  EXPECT_EQ(scheduler::systemd_timer_time(scheduler::systemd_timer_text(7, 30)), "07:30");
  EXPECT_FALSE(scheduler::systemd_timer_time("[Timer]\nPersistent=true\n"));
  // A path with a space is quoted in ExecStart but written bare in WorkingDirectory.
  EXPECT_EQ(scheduler::systemd_service_text({"/my app/tessary", "--run-script"}, "/my app"),
            "[Unit]\nDescription=Tessary daily run\n\n[Service]\nType=oneshot\nWorkingDirectory=/my app\n"
            "ExecStart='/my app/tessary' --run-script\n");
  // cron cuts its command at a bare "%", systemd expands "%" specifiers and "$" variables.
  EXPECT_EQ(scheduler::cron_job_line(7, 30, "/srv/100%", {"/srv/100%/tessary", "--run-script", "run_daily"},
                                     "/srv/100%/logs/cron.log"),
            "30 7 * * * cd /srv/100\\% && /srv/100\\%/tessary --run-script run_daily >> /srv/100\\%/logs/cron.log 2>&1");
  // Every % is doubled in the unit file. $ is doubled only in ExecStart, the one place where
  // systemd expands variables.
  EXPECT_EQ(scheduler::systemd_service_text({"/srv/100%$x/tessary"}, "/srv/100%$x"),
            "[Unit]\nDescription=Tessary daily run\n\n[Service]\nType=oneshot\nWorkingDirectory=/srv/100%%$x\n"
            "ExecStart='/srv/100%%$$x/tessary'\n");

  // An entry of ours is a marker comment followed by one job line. The marker may have surrounding
  // spaces, and a last marker with no job line after it is dropped as well.
  std::vector<std::string> crontab{"MAILTO=me", "# tessary-daily", "5 7 * * * old", "0 1 * * * backup",
                                   "  # tessary-daily  ", "9 9 * * * older", "# tessary-daily"};
  EXPECT_EQ(scheduler::crontab_without_ours(crontab), (std::vector<std::string>{"MAILTO=me", "0 1 * * * backup"}));
  // crontab_time takes the first marked job line, so "5 7" gives 07:05.
  EXPECT_EQ(scheduler::crontab_time(crontab), "07:05");
  // An @daily line after the first marker has no hour and minute fields, so the next marked line
  // decides the time.
  EXPECT_EQ(scheduler::crontab_time({"# tessary-daily", "@daily x", "# tessary-daily", "15 18 * * * y"}), "18:15");
  // A marker with no line after it, or a job line with no marker, gives no time.
  EXPECT_FALSE(scheduler::crontab_time({"# tessary-daily"}));
  EXPECT_FALSE(scheduler::crontab_time({"0 1 * * * backup"}));
}

TEST(SchedulerText, LaunchdAgentIsAPropertyListPythonReadsAndWeReadBack) {
  SKIP_ON_WINDOWS("Python's plistlib reads the agent; Wine's prefix has no Python");
  std::vector<std::string> args{"/Applications/Tessary.app/Contents/MacOS/tessary", "--run-script", "run_daily",
                                "--trigger", "scheduled"};
  // A working directory containing & checks that the property list escapes XML characters.
  std::string plist = scheduler::launchd_plist(args, "/Users/ada/Tessary & Co", 7, 5, "/Users/ada/logs/launchd.log");
  Json parsed = Json::parse(python(
      "import sys,json,plistlib; print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))", {}, plist));
  // Python's plistlib parses the file, which shows it is a valid property list with the expected
  // keys.
  EXPECT_EQ(parsed["Label"], "com.tessary.daily");
  EXPECT_EQ(parsed["ProgramArguments"], Json(args));
  EXPECT_EQ(parsed["WorkingDirectory"], "/Users/ada/Tessary & Co");
  EXPECT_EQ(parsed["StartCalendarInterval"], (Json{{"Hour", 7}, {"Minute", 5}}));
  EXPECT_EQ(parsed["StandardOutPath"], "/Users/ada/logs/launchd.log");
  EXPECT_EQ(parsed["StandardErrorPath"], "/Users/ada/logs/launchd.log");

  auto ours = scheduler::parse_launchd_plist(plist);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->hour, 7);
  EXPECT_EQ(ours->minute, 5);
  EXPECT_EQ(ours->program_arguments, args);
  // A file written by another tool (Python's plistlib), without a Minute.
  std::string theirs = python(
      "import sys,plistlib; sys.stdout.write(plistlib.dumps({'Label':'com.tessary.daily','ProgramArguments':['/x','y'],"
      "'StartCalendarInterval':{'Hour':21}}).decode())",
      {});
  // plistlib writes its own layout and leaves Minute out; the parser must accept that and take the
  // minute as 0.
  auto info = scheduler::parse_launchd_plist(theirs);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hour, 21);
  EXPECT_EQ(info->minute, 0);
  EXPECT_EQ(info->program_arguments, (std::vector<std::string>{"/x", "y"}));
  // Text that is not XML, and XML that is not a property list, both give nothing.
  EXPECT_FALSE(scheduler::parse_launchd_plist("not xml <"));
  EXPECT_FALSE(scheduler::parse_launchd_plist("<html><body/></html>"));
}

TEST(SchedulerText, SchtasksOutputGivesTimeAndNextRun) {
  // English layout with CRLF line ends and labels padded with spaces.
  std::string out =
      "\r\nFolder: \\\r\nHostName:                             DESK\r\nTaskName:                             \\Tessary Daily\r\n"
      "Next Run Time:                        3/11/2026 7:30:00 AM\r\nStatus:                               Ready\r\n"
      "Start Time:                           7:30:00 AM\r\nStart Date:                           3/10/2026\r\n";
  auto info = scheduler::parse_schtasks_query(out);
  // A 12-hour Start Time becomes 24-hour HH:MM, while Next Run Time is passed through exactly as
  // written.
  EXPECT_EQ(info.time, "07:30");
  EXPECT_EQ(info.next_run, "3/11/2026 7:30:00 AM");
  // 12 AM becomes hour 0 and 12 PM stays 12. A 24-hour time passes through without a suffix, and
  // N/A is kept as it is.
  EXPECT_EQ(scheduler::parse_schtasks_query("Start Time: 12:05:00 AM\n").time, "00:05");
  EXPECT_EQ(scheduler::parse_schtasks_query("Start Time: 12:05:00 PM\n").time, "12:05");
  EXPECT_EQ(scheduler::parse_schtasks_query("Start Time: 19:45:00\n").time, "19:45");
  EXPECT_EQ(scheduler::parse_schtasks_query("Start Time: N/A\n").time, "N/A");
  // Labels in another language are not recognised, so neither field is found.
  auto none = scheduler::parse_schtasks_query("Nom de la tâche: Tessary Daily\nHeure de début: 07:30:00\n");
  EXPECT_FALSE(none.time);
  EXPECT_FALSE(none.next_run);
}

// A home and project directory, and fake systemctl, crontab and pgrep first on PATH. Each tool
// logs its arguments; switches are files in `state`: "systemd" (a user instance runs), "cron"
// (the daemon runs), "crontab" (the current crontab), "crontab_fails" (what `crontab -l` says
// on its way to exit 1), "crontab_hangs", "systemctl_hangs", "list_timers", "enable_fails".
class LinuxSchedule : public ::testing::Test {
 protected:
  // state holds the switch files and calls.log. Each fake tool appends one line per call to the
  // log, so tests can check which tools ran and with what arguments.
  TempDir home, project, bin, state;
  std::unique_ptr<ScopedEnv> env_home, env_project, env_path;
  std::string log_path() const { return (state / "calls.log").string(); }

  void SetUp() override {
    SKIP_WITHOUT_POSIX_SHELL();
    std::string s = state.path().string(), log = log_path();
    // The fake looks at its second argument because the first is --user. show-environment succeeds
    // only when the systemd switch is set, standing for a running user instance.
    write_script(bin.path(), "systemctl",
                 "echo \"systemctl $*\" >> '" + log + "'\n"
                 "[ -e '" + s + "/systemctl_hangs' ] && exec sleep 30\n"
                 "case \"$2\" in\n"
                 "  show-environment) [ -e '" + s + "/systemd' ] && exit 0; echo 'Failed to connect to bus' >&2; exit 1;;\n"
                 "  list-timers) [ -e '" + s + "/list_timers' ] && cat '" + s + "/list_timers'; exit 0;;\n"
                 "  enable) if [ -e '" + s + "/enable_fails' ]; then echo '  Failed to enable unit: Unit file "
                 "tessary-daily.timer does not exist.  ' >&2; exit 1; fi; exit 0;;\n"
                 "esac\nexit 0");
    // crontab -l prints the stored table, or prints the crontab_fails text on stderr and exits 1,
    // or hangs. crontab - replaces the stored table with standard input and is the only way the
    // table is written.
    write_script(bin.path(), "crontab",
                 "echo \"crontab $*\" >> '" + log + "'\n"
                 "if [ \"$1\" = -l ]; then\n"
                 "  [ -e '" + s + "/crontab_fails' ] && { cat '" + s + "/crontab_fails' >&2; exit 1; }\n"
                 "  [ -e '" + s + "/crontab_hangs' ] && exec sleep 30\n"
                 "  [ -e '" + s + "/crontab' ] && exec cat '" + s +
                     "/crontab'; echo \"no crontab for $USER\" >&2; exit 1; fi\n"
                 "if [ \"$1\" = - ]; then cat > '" + s + "/crontab'; exit 0; fi\nexit 1");
    // pgrep succeeds only when asked about cron while the cron switch is set.
    write_script(bin.path(), "pgrep",
                 "echo \"pgrep $*\" >> '" + log + "'\n[ \"$2\" = cron ] && [ -e '" + s + "/cron' ] && exit 0\nexit 1");
    env_home = std::make_unique<ScopedEnv>("HOME", home.path().string());
    env_project = std::make_unique<ScopedEnv>("TESSARY_PROJECT_DIR", project.path().string());
    // The fakes' directory is put in front of the existing PATH, so other commands still resolve.
    env_path = std::make_unique<ScopedEnv>("PATH", testing_support::path_with(bin.path()));
  }
  void on(const std::string& name, const std::string& text = "") const { state.write(name, text); }
  std::string calls() const { return slurp(log_path()); }
  fs::path unit(const char* name) const { return home / ".config/systemd/user" / name; }
  // The stored crontab is trimmed before it is split, so the final newline adds no empty line.
  std::vector<std::string> crontab() const { return base::split(base::trim(slurp(state / "crontab")), '\n'); }
  // Builds the job line the installer is expected to write: the quoted project directory, the
  // shell-joined command from runtime_paths, and cron.log under the project's logs.
  std::string job_line(const std::string& min_hour) const {
    auto cmd = runtime_paths::scheduler_command("run_daily", {"--trigger", "scheduled"});
    return min_hour + " * * * cd " + scheduler::shell_quote(project.path().string()) + " && " +
           scheduler::shell_join(cmd) + " >> " + scheduler::shell_quote((project / "logs/cron.log").string()) + " 2>&1";
  }
};

TEST_F(LinuxSchedule, ABadTimeIsRefusedBeforeAnyToolRuns) {
  // Every bad time is refused with TIME_ERROR before any tool is called or any file is made,
  // including one with a newline that would add a second crontab line.
  for (const char* bad : {"7:30", "24:00", "07:30\n* * * * * evil", ""}) {
    EXPECT_EQ(scheduler::set_schedule(bad), scheduler::TIME_ERROR) << bad;
  }
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(LinuxSchedule, SystemdTimerInstallReadAndRemoveTakingAnOldCronEntryAway) {
  // With a user systemd instance running the timer is chosen, and the old marked cron entry is
  // removed while the other lines stay.
  on("systemd");
  on("crontab", "MAILTO=me\n# tessary-daily\n0 6 * * * old job\n0 1 * * * backup\n");
  EXPECT_EQ(scheduler::set_schedule("07:30"), std::nullopt);
  auto cmd = runtime_paths::scheduler_command("run_daily", {"--trigger", "scheduled"});
  EXPECT_EQ(slurp(unit(scheduler::SYSTEMD_SERVICE)),
            "[Unit]\nDescription=Tessary daily run\n\n[Service]\nType=oneshot\nWorkingDirectory=" +
                project.path().string() + "\nExecStart=" + scheduler::shell_join(cmd) + "\n");
  EXPECT_NE(slurp(unit(scheduler::SYSTEMD_TIMER)).find("\nOnCalendar=*-*-* 07:30:00\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(project / "logs"));
  EXPECT_EQ(crontab(), (std::vector<std::string>{"MAILTO=me", "0 1 * * * backup"}));
  std::string log = calls();
  // daemon-reload must come before enable --now so that systemd sees the new unit files.
  EXPECT_NE(log.find("systemctl --user daemon-reload\nsystemctl --user enable --now tessary-daily.timer\n"),
            std::string::npos)
      << log;

  // The list-timers output gives the next run; get_schedule keeps its first three fields, the
  // weekday, date and time, and drops the rest.
  on("list_timers", "Wed 2026-03-11 07:30:00 UTC 9h left Tue 2026-03-10 07:30:00 UTC 14h ago tessary-daily.timer\n");
  Json status = scheduler::get_schedule();
  EXPECT_EQ(status, (Json{{"enabled", true}, {"time", "07:30"}, {"next_run", "Wed 2026-03-11 07:30:00"}}));
  fs::remove(state / "list_timers");
  // Without list-timers output, next_run falls back to next_occurrence of the stored time.
  EXPECT_EQ(scheduler::get_schedule()["next_run"], scheduler::next_occurrence("07:30", base::clock::now()));

  // remove_schedule must leave the crontab untouched when it holds nothing of ours.
  std::string before_remove = slurp(state / "crontab");
  EXPECT_EQ(scheduler::remove_schedule(), std::nullopt);
  EXPECT_FALSE(fs::exists(unit(scheduler::SYSTEMD_TIMER)));
  EXPECT_FALSE(fs::exists(unit(scheduler::SYSTEMD_SERVICE)));
  EXPECT_NE(calls().find("systemctl --user disable --now tessary-daily.timer"), std::string::npos);
  EXPECT_EQ(slurp(state / "crontab"), before_remove);
  EXPECT_EQ(scheduler::get_schedule(), scheduler::disabled_status());
}

TEST_F(LinuxSchedule, SystemctlRefusingToEnableIsReportedInItsOwnWords) {
  on("systemd");
  on("enable_fails");
  // The fake pads its stderr with spaces; the message returned is systemctl's text trimmed.
  EXPECT_EQ(scheduler::set_schedule("06:00"), "Failed to enable unit: Unit file tessary-daily.timer does not exist.");
}

TEST_F(LinuxSchedule, CronEntryKeepsOtherLinesAndReportsADaemonThatIsNotRunning) {
  // cron runs but no systemd instance does, so the schedule goes to the crontab.
  on("cron");
  on("crontab", "MAILTO=me\n# tessary-daily\n0 6 * * * old\n0 1 * * * backup\n# tessary-daily\n1 2 * * * older\n@reboot x\n");
  // A systemd unit of ours from an earlier install goes when cron takes over.
  fs::create_directories(home / ".config/systemd/user");
  std::ofstream(unit(scheduler::SYSTEMD_TIMER)) << scheduler::systemd_timer_text(6, 0);

  EXPECT_EQ(scheduler::set_schedule("07:05"), std::nullopt);
  EXPECT_FALSE(fs::exists(unit(scheduler::SYSTEMD_TIMER)));
  // Old marked entries are dropped wherever they stood, the other lines keep their order, and the
  // new marker and job line go at the end.
  EXPECT_EQ(crontab(), (std::vector<std::string>{"MAILTO=me", "0 1 * * * backup", "@reboot x", "# tessary-daily",
                                                 job_line("5 7")}));
  Json status = scheduler::get_schedule();
  EXPECT_EQ(status, (Json{{"enabled", true}, {"time", "07:05"}, {"next_run", scheduler::next_occurrence("07:05", base::clock::now())}}));

  // With the daemon gone, get_schedule still reports the time but no next run, and adds a warning.
  fs::remove(state / "cron");
  status = scheduler::get_schedule();
  EXPECT_EQ(status["time"], "07:05");
  EXPECT_TRUE(status["next_run"].is_null());
  EXPECT_EQ(status["warning"], scheduler::CRON_NOT_RUNNING_WARNING);
  // Saving still writes the entry but returns CRON_NOT_RUNNING_SAVED. The table stays at five
  // lines because the earlier marked pair is replaced, not kept.
  EXPECT_EQ(scheduler::set_schedule("22:15"), scheduler::CRON_NOT_RUNNING_SAVED);
  EXPECT_EQ(crontab().back(), job_line("15 22"));
  EXPECT_EQ(crontab().size(), 5u);

  EXPECT_EQ(scheduler::remove_schedule(), std::nullopt);
  // Removing leaves only the lines that were not ours.
  EXPECT_EQ(crontab(), (std::vector<std::string>{"MAILTO=me", "0 1 * * * backup", "@reboot x"}));
  EXPECT_EQ(scheduler::get_schedule(), scheduler::disabled_status());
}

TEST_F(LinuxSchedule, ACrontabThatCannotBeReadIsNeverWrittenOver) {
  const std::string table = "MAILTO=me\n0 1 * * * backup\n# tessary-daily\n0 6 * * * old\n";
  struct Case {
    const char* why;
    const char* fails_with;  // crontab -l's error output; null: it hangs
    std::string want;
  } cases[] = {
      {"busy spool", "crontab: Resource temporarily unavailable\n",
       "The crontab could not be read, so it was left as it is: crontab: Resource temporarily unavailable"},
      {"silent failure", "", "The crontab could not be read, so it was left as it is: crontab -l failed with status 1"},
      {"hang", nullptr, "crontab -l did not finish within 10 s"},
  };
  // Each case sets up cron with an old timer of ours, then makes crontab -l fail or hang.
  // calls.log is cleared so that only this case's calls are checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    on("cron");
    on("crontab", table);
    // A timer of ours from an earlier install must survive a refused move to cron, too.
    fs::create_directories(home / ".config/systemd/user");
    std::ofstream(unit(scheduler::SYSTEMD_TIMER)) << scheduler::systemd_timer_text(6, 0);
    if (c.fails_with) on("crontab_fails", c.fails_with);
    else on("crontab_hangs");
    fs::remove(log_path());

    // The message carries crontab's stderr, or its exit status when stderr is empty, or the
    // 10-second timeout when it hangs.
    EXPECT_EQ(scheduler::set_schedule("07:30"), c.want);
    // Removing also needs to read the crontab, so it fails the same way. get_schedule still sees
    // the old timer as enabled; once the timer is gone it reports disabled, with the crontab
    // error.
    if (c.fails_with) {
      EXPECT_EQ(scheduler::remove_schedule(), c.want);
      Json status = scheduler::get_schedule();
      EXPECT_EQ(status["enabled"], true);  // the timer still stands
      fs::remove(unit(scheduler::SYSTEMD_TIMER));
      status = scheduler::get_schedule();
      EXPECT_EQ(status["enabled"], false);
      EXPECT_EQ(status["error"], c.want);
    }
    // No "crontab -" call means the stored table was never written.
    EXPECT_EQ(calls().find("crontab -\n"), std::string::npos) << calls();
    EXPECT_EQ(slurp(state / "crontab"), table);
    // When crontab hangs, the old timer is still in place as well.
    if (!c.fails_with) {
      EXPECT_TRUE(fs::exists(unit(scheduler::SYSTEMD_TIMER)));
    }
    fs::remove(state / "crontab_fails");
    fs::remove(state / "crontab_hangs");
  }
  // Under systemd too: the old cron entry cannot be taken away, so no timer is added beside it.
  on("systemd");
  // With systemd running, a failing crontab read stops the timer install too, because the old cron
  // entry could not be removed first.
  on("crontab_fails", "crontab: Resource temporarily unavailable\n");
  fs::remove(unit(scheduler::SYSTEMD_TIMER));
  EXPECT_EQ(scheduler::set_schedule("07:30"), cases[0].want);
  EXPECT_FALSE(fs::exists(unit(scheduler::SYSTEMD_TIMER)));
  EXPECT_EQ(slurp(state / "crontab"), table);
}

TEST_F(LinuxSchedule, ASystemctlThatHangsMovesNothing) {
  on("cron");
  on("crontab", "0 1 * * * backup\n");
  fs::create_directories(home / ".config/systemd/user");
  std::ofstream(unit(scheduler::SYSTEMD_TIMER)) << scheduler::systemd_timer_text(6, 0);
  on("systemctl_hangs");
  // A systemctl that hangs during the move to cron is given 5 seconds. The old timer and the
  // crontab are both left as they were.
  EXPECT_EQ(scheduler::set_schedule("07:30"), "systemctl did not finish within 5 s, so the schedule was left as it is");
  EXPECT_TRUE(fs::exists(unit(scheduler::SYSTEMD_TIMER)));
  EXPECT_EQ(slurp(state / "crontab"), "0 1 * * * backup\n");
}

TEST_F(LinuxSchedule, RemovingWhenNothingIsInstalledWritesNothing) {
  // With no marker in the crontab, or with no crontab at all, remove_schedule succeeds without
  // writing a crontab.
  on("crontab", "0 1 * * * backup\n");
  EXPECT_EQ(scheduler::remove_schedule(), std::nullopt);
  EXPECT_EQ(calls().find("crontab -\n"), std::string::npos) << calls();
  fs::remove(state / "crontab");  // no crontab at all
  EXPECT_EQ(scheduler::remove_schedule(), std::nullopt);
  EXPECT_EQ(calls().find("crontab -\n"), std::string::npos) << calls();
  EXPECT_EQ(scheduler::get_schedule(), scheduler::disabled_status());
}


// The launchd and Task Scheduler back-ends, driven through fake launchctl (a shell script) and
// schtasks (the fake tool program, so it runs on Windows too): each fake logs its arguments as
// [a][b]… lines; switches are files in `state`.
class OtherPlatforms : public ::testing::Test {
 protected:
  TempDir home, project, bin, state;
  std::unique_ptr<ScopedEnv> env_home, env_project, env_path, env_state;
  std::string calls() const { return slurp(state / "calls.log"); }
  void on(const std::string& name, const std::string& text = "") const { state.write(name, text); }
  std::vector<std::string> command() const {
    return runtime_paths::scheduler_command("run_daily", {"--trigger", "scheduled"});
  }

  void SetUp() override {
    std::string s = state.path().string();
    // The shell prefix logs the tool's base name, then each argument in brackets on one line, so
    // an argument containing spaces stays one unit in the log.
    std::string log = "printf '%s' \"$(basename \"$0\")\" >> '" + s + "/calls.log'; for a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
                      s + "/calls.log'; done; echo >> '" + s + "/calls.log'\n";
    // The fake fails bootstrap with exit 5, load with exit 1 and padded text, or bootout with exit
    // 3, each only when its switch file exists.
    write_script(bin.path(), "launchctl",
                 log + "case \"$1\" in\n"
                       "  bootstrap) [ -e '" + s + "/bootstrap_fails' ] && { echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; }; exit 0;;\n"
                       "  load) [ -e '" + s + "/load_fails' ] && { echo '  Load failed: 5: Input/output error  ' >&2; exit 1; }; exit 0;;\n"
                       "  bootout) [ -e '" + s + "/bootout_fails' ] && exit 3; exit 0;;\n"
                       "esac\nexit 0");
    // schtasks is a compiled fake tool, so this part runs on Windows as well; FAKE_TOOL_STATE
    // tells it where the state files are.
    testing_support::install_fake_tool(bin.path(), "schtasks");
    env_home = std::make_unique<ScopedEnv>("HOME", home.path().string());
    env_project = std::make_unique<ScopedEnv>("TESSARY_PROJECT_DIR", project.path().string());
    env_path = std::make_unique<ScopedEnv>("PATH", testing_support::path_with(bin.path()));
    env_state = std::make_unique<ScopedEnv>("FAKE_TOOL_STATE", state.path().string());
  }
};

TEST_F(OtherPlatforms, LaunchdAgentInstallReadRepointAndRemove) {
  SKIP_WITHOUT_POSIX_SHELL();
  namespace ld = scheduler::launchd;
  // With nothing installed, reading gives the disabled status and removing succeeds without
  // calling launchctl.
  EXPECT_EQ(ld::get_schedule(), scheduler::disabled_status());
  EXPECT_EQ(ld::remove_schedule(), std::nullopt);
  EXPECT_EQ(calls(), "");

  EXPECT_EQ(ld::set_schedule("07:05"), std::nullopt);
  EXPECT_EQ(ld::agent_file(), home / "Library/LaunchAgents/com.tessary.daily.plist");
  auto info = scheduler::parse_launchd_plist(slurp(ld::agent_file()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hour, 7);
  EXPECT_EQ(info->minute, 5);
  EXPECT_EQ(info->program_arguments, command());
  EXPECT_NE(slurp(ld::agent_file()).find((project / "logs/launchd.log").string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(project / "logs"));
  std::string uid = base::user_id();
  // Installing loads the agent with a single bootstrap into the user's gui domain.
  EXPECT_EQ(calls(), "launchctl[bootstrap][gui/" + uid + "][" + ld::agent_file().string() + "]\n");
  EXPECT_EQ(ld::get_schedule(),
            (Json{{"enabled", true}, {"time", "07:05"}, {"next_run", scheduler::next_occurrence("07:05", base::clock::now())}}));

  // The application moved: reading points the agent at this copy and keeps the time.
  std::ofstream(ld::agent_file()) << scheduler::launchd_plist({"/Applications/Old.app/tessary", "--run-script", "run_daily"},
                                                              "/Applications/Old.app", 21, 45, "/tmp/old.log");
  // The log is cleared so that only the calls made by reading are checked.
  fs::remove(state / "calls.log");
  // Reading finds an agent that runs another program path. It rewrites the agent with this
  // executable's command, keeps the 21:45 time, and reloads it with bootout then bootstrap.
  EXPECT_EQ(ld::get_schedule()["time"], "21:45");
  info = scheduler::parse_launchd_plist(slurp(ld::agent_file()));
  EXPECT_EQ(info->program_arguments, command());
  EXPECT_EQ(info->hour, 21);
  EXPECT_EQ(calls(), "launchctl[bootout][gui/" + uid + "/com.tessary.daily]\nlaunchctl[bootstrap][gui/" + uid + "][" +
                         ld::agent_file().string() + "]\n");

  // Both ways of loading refused: launchctl's own words.
  on("bootstrap_fails");
  on("load_fails");
  // When bootstrap is refused, load is tried next, and the error returned is load's stderr
  // trimmed.
  EXPECT_EQ(ld::set_schedule("08:00"), "Load failed: 5: Input/output error");
  // "8:00" fails the time check before any launchctl call is made.
  EXPECT_EQ(ld::set_schedule("8:00"), scheduler::TIME_ERROR);

  // When bootout fails, unload is tried; removal still succeeds and deletes the agent file.
  on("bootout_fails");
  fs::remove(state / "calls.log");
  EXPECT_EQ(ld::remove_schedule(), std::nullopt);
  EXPECT_FALSE(fs::exists(ld::agent_file()));
  EXPECT_EQ(calls(), "launchctl[bootout][gui/" + uid + "/com.tessary.daily]\nlaunchctl[unload][" +
                         ld::agent_file().string() + "]\n");

  // An agent file that is not a property list reads as disabled.
  std::ofstream(ld::agent_file()) << "not a property list";
  EXPECT_EQ(ld::get_schedule(), scheduler::disabled_status());
}

TEST_F(OtherPlatforms, TaskSchedulerCreateQueryAndDelete) {
  namespace ts = scheduler::task_scheduler;
  EXPECT_EQ(ts::get_schedule(), scheduler::disabled_status());
  EXPECT_EQ(ts::remove_schedule(), std::nullopt);  // a task that is already gone counts as removed

  fs::remove(state / "calls.log");
  EXPECT_EQ(ts::set_schedule("07:30"), std::nullopt);
  // The task is created with /f, which replaces any existing task of the same name, runs daily at
  // the given time, and runs the Windows-quoted command.
  EXPECT_EQ(calls(), "schtasks[/create][/f][/tn][Tessary Daily][/sc][DAILY][/st][07:30][/tr][" +
                         scheduler::windows_join(command()) + "]\n");
  // The task file stands for what the fake schtasks prints when the task is queried.
  on("task", "TaskName: \\Tessary Daily\r\nNext Run Time: 3/11/2026 7:30:00 AM\r\nStart Time: 7:30:00 AM\r\n");
  EXPECT_EQ(ts::get_schedule(), (Json{{"enabled", true}, {"time", "07:30"}, {"next_run", "3/11/2026 7:30:00 AM"}}));
  // When no label is recognised, the task still counts as enabled, but time is null and next_run
  // is empty.
  on("task", "Nom de la tâche: \\Tessary Daily\r\n");
  EXPECT_EQ(ts::get_schedule(), (Json{{"enabled", true}, {"time", nullptr}, {"next_run", ""}}));
  EXPECT_EQ(ts::remove_schedule(), std::nullopt);

  fs::remove(state / "task");
  // The denied switch makes every schtasks call fail, and its error text is returned unchanged.
  on("denied");
  EXPECT_EQ(ts::set_schedule("07:30"), "ERROR: Access is denied.");
  EXPECT_EQ(ts::remove_schedule(), "ERROR: Access is denied.");
}

}  // namespace
