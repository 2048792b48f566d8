/*
 * Tests the launcher in-process and as a real executable: line stamping, the entry registry and
 * its exit statuses, and runtime path and command resolution. Started processes are then checked
 * for early errors and time stamps, single-instance behaviour, browser opening through a fake
 * opener on PATH, cleanup of stale temporary files, and bind failures. Each test gets its own
 * temporary project directory through TESSARY_PROJECT_DIR.
 */
#include "launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http.h"
#include "base/text.h"
#include "runtime_paths.h"
#include "raw_tcp.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

TEST(StampedStream, StampsEachLineOnceAndSkipsBlankLines) {
  bool at_start = true;
  std::string out;
  // at_start carries across pieces: "abc" gets the prefix, "def\n" continues that line and sets
  // the flag, the lone "\n" is a blank line left unstamped, and "ghi\n" is stamped.
  for (const char* piece : {"abc", "def\n", "\n", "ghi\n"}) out += launcher::stamp_text(piece, at_start, "[T] ");
  EXPECT_EQ(out, "[T] abcdef\n\n[T] ghi\n");
  at_start = true;
  // A whitespace-only line also counts as blank, and text that ends without a newline leaves
  // at_start false.
  EXPECT_EQ(launcher::stamp_text("a\n  \nb", at_start, "> "), "> a\n  \n> b");
  EXPECT_FALSE(at_start);
}

TEST(RunEntry, StatusesOfNormalAskedAndFailingEntries) {
  launcher::register_entry("test_ok", [](const std::vector<std::string>& argv) {
    return argv == std::vector<std::string>{"test_ok", "x", "y"} ? 0 : 9;
  });
  // An EntryExit makes run_entry return the status it carries, a plain exception gives 1 with its
  // message on stderr, and an unknown name gives 2.
  launcher::register_entry("test_exit", [](const std::vector<std::string>&) -> int { throw launcher::EntryExit{1}; });
  launcher::register_entry("test_throw", [](const std::vector<std::string>&) -> int {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(launcher::run_entry("test_ok", {"x", "y"}), 0);
  EXPECT_EQ(launcher::run_entry("test_exit", {}), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(launcher::run_entry("test_throw", {}), 1);
  EXPECT_EQ(launcher::run_entry("nope", {}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom"), std::string::npos);
  EXPECT_NE(err.find("Bundled script not found: nope\n"), std::string::npos);
}

TEST(RuntimePaths, StateDirIsCreatedAndEmptyMeansUnset) {
  TempDir dir;
  ScopedEnv project("TESSARY_PROJECT_DIR", dir.path().string());
  {
    // app_dir creates a nested state directory that does not exist yet.
    ScopedEnv state("STATE_DIR", (dir / "a/b/state").string());
    EXPECT_EQ(runtime_paths::app_dir(), dir / "a/b/state");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/state"));
  }
  // An empty STATE_DIR acts like an unset one, so app_dir falls back to the project directory.
  ScopedEnv empty("STATE_DIR", "");
  EXPECT_EQ(runtime_paths::app_dir(), dir.path());
  EXPECT_EQ(runtime_paths::project_dir(), dir.path());
}

TEST(RuntimePaths, EntryCommandReinvokesThisExecutable) {
  auto cmd = runtime_paths::entry_command("run_daily", {"--trigger", "dashboard"});
  EXPECT_EQ(cmd, (std::vector<std::string>{runtime_paths::executable_path().string(), "--run-script", "run_daily",
                                           "--trigger", "dashboard"}));
  EXPECT_TRUE(fs::path(cmd[0]).is_absolute());
  // For an entry without arguments, the scheduler gets the same command as a direct reinvocation.
  EXPECT_EQ(runtime_paths::scheduler_command("main"), runtime_paths::entry_command("main"));
}

// The real executable.

TEST(Executable, RunScriptErrors) {
  TempDir dir;
  std::map<std::string, std::string> env{{"TESSARY_PROJECT_DIR", dir.path().string()}};
  // Status 2 and this exact one-line message match run_entry's unknown-name case; --run-script
  // with no name only needs a nonzero status and a usage hint.
  auto unknown = run_tessary({"--no-browser", "--run-script", "no_such_entry", "a"}, env);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "Bundled script not found: no_such_entry\n");
  auto missing = run_tessary({"--run-script"}, env);
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("usage"), std::string::npos);
}

TEST(Executable, NonNumericPortStopsWithStatusOneNamingTheKey) {
  TempDir dir;
  dir.write(".env", "LOCAL_PORT=eighty\n");
  auto r = run_tessary({"--no-browser"}, {{"TESSARY_PROJECT_DIR", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("LOCAL_PORT"), std::string::npos);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
}

// Given a .env with a broken line and a bad port: the warning and the error are both time-stamped.
TEST(Executable, EarlyWarningsAndErrorsAreTimeStamped) {
  TempDir dir;
  dir.write(".env", "this line is no setting\nLOCAL_PORT=eighty\n");
  auto r = run_tessary({"--no-browser"}, {{"TESSARY_PROJECT_DIR", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Ignoring line 1 of "), std::string::npos) << r.err;
  for (const auto& line : base::split(r.err, '\n')) {
    if (line.empty()) continue;
    // Each nonempty line must start with a bracketed stamp and a space: index 0 is '[', index 5 a
    // dash after a four-digit year, index 11 the space before the time, index 20 ']' and index 21
    // a space.
    ASSERT_GE(line.size(), 22u) << line;
    EXPECT_TRUE(line[0] == '[' && line[5] == '-' && line[11] == ' ' && line[20] == ']' && line[21] == ' ') << line;
  }
}

// A fake browser opener on PATH records every address it is asked to open.
struct FakeOpener {
  TempDir dir;
  fs::path log = dir / "opened.txt";
  std::string path_value;
  FakeOpener() {
    // The script is named xdg-open and sits in its own bin directory, and path_value is what the
    // tests pass as PATH. It appends its first argument to log as one line.
    write_script(dir / "bin", "xdg-open", "echo \"$1\" >> '" + log.string() + "'");
    path_value = testing_support::path_with(dir / "bin");
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::string text = slurp(log);
    size_t start = 0, nl;
    // Only newline-terminated lines are returned, so a half-written last line is not counted.
    while ((nl = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  bool wait_for(size_t n) const {
    // Checks every 20 ms for up to 250 rounds, about 5 s, then reports whether at least n
    // addresses arrived.
    for (int i = 0; i < 250 && opened().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return opened().size() >= n;
  }
};

TEST(Launcher, ServesPrintsItsLinesAndOpensTheBrowserOnce) {
  TempDir project;
  FakeOpener opener;
  int port = free_port();
  TessaryProcess app(project.path(), port, {{"PATH", opener.path_value}}, {});
  ASSERT_TRUE(app.wait_ready()) << app.output();
  ASSERT_TRUE(opener.wait_for(1));
  std::string landing = "http://127.0.0.1:" + std::to_string(port) + "/";
  base::HttpRequest probe;
  probe.url = landing;
  // Redirects are not followed, so the test checks the 307 to /welcome itself.
  probe.follow_redirects = false;
  auto root = base::http_request(probe);
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.header("Location"), "/welcome");  // nothing is configured yet

  // A second copy sends the browser to the first and leaves.
  auto second = run_tessary({}, {{"TESSARY_PROJECT_DIR", project.path().string()},
                                 {"LOCAL_PORT", std::to_string(port)}, {"PATH", opener.path_value}});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("Already running — opening " + landing), std::string::npos);
  ASSERT_TRUE(opener.wait_for(2));
  // With --no-browser the copy exits 0 without opening anything, which the final count of two
  // opened addresses confirms.
  auto quiet = run_tessary({"--no-browser"}, {{"TESSARY_PROJECT_DIR", project.path().string()},
                                              {"LOCAL_PORT", std::to_string(port)}, {"PATH", opener.path_value}});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_NE(quiet.out.find("Already running — nothing to do."), std::string::npos);

  EXPECT_EQ(app.stop(), 0);
  // The pause gives any late opener call time to reach the log before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{landing, landing}));
  std::string out = app.output();
  EXPECT_NE(out.find("] Tessary — " + landing), std::string::npos) << out;
  for (const char* line : {"This window is the app. Closing it shuts down the web interface,",
                           "and the page in your browser stops loading.",
                           "Scheduled daily processing runs separately and is unaffected."}) {
    EXPECT_NE(out.find(std::string("] ") + line), std::string::npos) << line;
  }
}

// Only a program that answers as Tessary counts as a running copy; anything else on the port is
// a clear failure, not a browser opened on someone else's program.
TEST(Launcher, OnlyTessaryOnThePortCountsAsARunningCopy) {
  auto other = testing_support::RawTcp::bound(/*listen=*/true);
  ASSERT_TRUE(other.connected());
  int other_port = other.port();
  TempDir project, running;
  int tessary_port = free_port();
  TessaryProcess copy(running.path(), tessary_port);
  ASSERT_TRUE(copy.wait_ready()) << copy.output();
  // Each case runs a fresh project against one port: the foreign listener must give status 1 and
  // the in-use message, and the running copy must give status 0.
  struct Case {
    int port;
    int exit_code;
    std::string says;
  } cases[] = {{other_port, 1, "Port " + std::to_string(other_port) + " is in use by another program."},
               {tessary_port, 0, "Already running — nothing to do."}};
  for (const auto& c : cases) {
    auto r = run_tessary({"--no-browser"}, {{"TESSARY_PROJECT_DIR", project.path().string()},
                                            {"LOCAL_PORT", std::to_string(c.port)}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.says;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

// Writes cut short by kill -9 leave temporary files beside the state files; a start removes
// the stale ones from the project and application directories and nothing else.
TEST(Launcher, AStartRemovesTemporaryFilesLeftByInterruptedWrites) {
  TempDir project, state;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::path left[] = {project.write("user_store.json.0123456789ab.tmp", "{"),
                     state.write("pipeline_status.json.a1b2c3d4e5f6.tmp", "{")};
  fs::path kept[] = {project.write("notes.tmp", "mine"), state.write("pipeline_status.json.ffffffffffff.tmp", "{")};
  // Both left files are back-dated an hour. kept[0] is back-dated too but lacks the
  // name.json.<hex>.tmp form, while kept[1] has that form but stays fresh, so each is kept for a
  // different reason.
  for (const auto& p : left) fs::last_write_time(p, hour_ago);
  fs::last_write_time(kept[0], hour_ago);
  int port = free_port();
  TessaryProcess app(project.path(), port, {{"STATE_DIR", state.path().string()}});
  ASSERT_TRUE(app.wait_ready()) << app.output();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // The count covers the project directory and the state directory together.
  EXPECT_NE(app.output().find("Removed 2 temporary file(s)"), std::string::npos) << app.output();
}

TEST(Launcher, PortThatCannotBeBoundIsAClearFailure) {
  TempDir project;
  // Port 1 is privileged for non-root and nothing listens there as root either: binding as
  // non-root fails; as root it works, so use an address-in-use of a non-listening bound socket.
  auto held = testing_support::RawTcp::bound(/*listen=*/false);
  ASSERT_TRUE(held.connected());
  auto r = run_tessary({"--no-browser"}, {{"TESSARY_PROJECT_DIR", project.path().string()},
                                          {"LOCAL_PORT", std::to_string(held.port())}});
  // The socket stays bound until the child has exited, so the child's bind fails with the address
  // in use.
  held.close();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Cannot start the web server"), std::string::npos) << r.err;
}

}  // namespace
