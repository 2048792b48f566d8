#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/platform.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "support.h"

using testing_support::slurp;

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

TEST(Files, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporaries) {
  TempDir dir;
  fs::path p = dir / "state.json";
  base::write_file_atomically(p, "old", 0600);
  base::write_json_atomically(p, Json{{"b", 1}, {"a", 2}}, 2, 0600);
  EXPECT_EQ(*base::read_file(p), "{\n  \"b\": 1,\n  \"a\": 2\n}\n");  // order kept
  EXPECT_OWNER_ONLY(p);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, FailedWriteKeepsThePreviousFile) {
  TempDir dir;
  fs::path p = dir / "keep.json";
  base::write_file_atomically(p, "precious");
  fs::path missing_dir = dir / "nope" / "x.json";
  EXPECT_THROW(base::write_file_atomically(missing_dir, "x"), std::runtime_error);
  EXPECT_EQ(*base::read_file(p), "precious");
}

TEST(Files, TolerantReadGivesNullForMissingOrDamagedFiles) {
  TempDir dir;
  EXPECT_TRUE(base::read_json_tolerant(dir / "missing.json").is_null());
  EXPECT_TRUE(base::read_json_tolerant(dir.write("bad.json", "{\"a\": ")).is_null());
  EXPECT_EQ(base::read_json_tolerant(dir.write("ok.json", "[1]"))[0], 1);
}

TEST(Files, AStateFileThatIsNotJsonOrNotItsShapeIsSetAsideNeverWrittenOver) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    bool (*fits)(const Json&);
    Json want;
    bool set_aside;
  } cases[] = {{"missing.json", std::nullopt, base::is_json_object, Json(), false},
               {"ok.json", "{\"a\": 1}", base::is_json_object, Json{{"a", 1}}, false},
               {"any.json", "[1]", nullptr, Json::array({1}), false},
               {"cut.json", "{\"users\": {\"ann\": {}, \"bob\"", nullptr, Json(), true},
               {"empty.json", "", nullptr, Json(), true},
               {"list.json", "[{\"ann\": {}}]", base::is_json_object, Json(), true},
               {"null.json", "null", base::is_json_object, Json(), true},
               {"deep.json", std::string(100, '[') + std::string(100, ']'), nullptr, Json(), true}};
  for (const auto& c : cases) {
    if (c.text) dir.write(c.name, *c.text);
    EXPECT_EQ(base::read_json_state(dir / c.name, c.fits), c.want) << c.name;
    EXPECT_EQ(fs::exists(dir / c.name), c.text && !c.set_aside) << c.name;
  }
  Json aside = base::damaged_state_files(dir.path());
  ASSERT_EQ(aside.size(), 5u);
  for (const auto& f : aside) {
    std::string moved = f["moved_to"];
    EXPECT_EQ(moved.rfind(f["file"].get<std::string>() + ".damaged-", 0), 0u) << moved;
  }
  auto aside_of = [&](const std::string& file) {
    for (const auto& f : base::damaged_state_files(dir.path())) {
      if (f["file"] == file) return f["moved_to"].get<std::string>();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(slurp(dir / aside_of("cut.json")), "{\"users\": {\"ann\": {}, \"bob\"");  // the damaged content kept byte for byte
  // Damaged again within the same second: a second copy beside the first, nothing lost.
  dir.write("cut.json", "{");
  EXPECT_TRUE(base::read_json_state(dir / "cut.json").is_null());
  EXPECT_EQ(base::damaged_state_files(dir.path()).size(), 6u);
  EXPECT_EQ(slurp(dir / aside_of("list.json")), "[{\"ann\": {}}]");
}

TEST(Files, OnlyStaleTemporaryFilesOfStateWritesAreRemoved) {
  TempDir dir;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old, removed;
  } cases[] = {
      {"user_store.json.0123456789ab.tmp", true, true},
      {"pipeline_status.json.a1b2c3d4e5f6.tmp", true, true},
      {"pipeline_status.json.ffffffffffff.tmp", false, false},  // another process's write in flight
      {"notes.tmp", true, false},
      {"x.0123456789AB.tmp", true, false},
      {"x.0123456789a.tmp", true, false},
      {"pipeline_status.json", true, false},
      {"sub/y.0123456789ab.tmp", true, false},  // only the directory itself
  };
  for (const auto& c : cases) {
    fs::path p = dir.write(c.name, "x");
    if (c.old) fs::last_write_time(p, hour_ago);
  }
  fs::create_directory(dir / "d.0123456789ab.tmp");
  fs::last_write_time(dir / "d.0123456789ab.tmp", hour_ago);
  EXPECT_EQ(base::remove_stale_temp_files(dir.path(), 300), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "d.0123456789ab.tmp"));
  EXPECT_EQ(base::remove_stale_temp_files(dir / "missing", 300), 0u);
}

TEST(Files, TheLockExcludesOthersAndTravelsWithAChildThatWasHandedIt) {
  TempDir dir;
  fs::path path = dir / "run.lock";
  auto first = base::FileLock::try_acquire(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(base::FileLock::try_acquire(path));  // held, even within this process
  // Handed to a child as descriptor 3, the lock outlives our own descriptor.
  base::SpawnOptions o;
  o.argv = testing_support::sleep_command(30);
  o.pass_fd = first->fd();
  pid_t child = base::spawn(o);
  first.reset();
  EXPECT_FALSE(base::FileLock::try_acquire(path));
  base::kill_process(child);
  base::wait_exit(child);
  EXPECT_TRUE(base::FileLock::try_acquire(path));  // a dead holder releases it
  EXPECT_FALSE(base::FileLock::adopt(-1));
}

TEST(Process, AProcessIsKnownByItsPidAndItsStartTime) {
  auto own = base::process_start_time(base::own_pid());
  ASSERT_TRUE(own);
  EXPECT_EQ(base::process_start_time(base::own_pid()), own);  // stable
  pid_t child = base::spawn_detached(testing_support::sleep_command(30));
  auto started = base::process_start_time(child);
  ASSERT_TRUE(started);
  EXPECT_TRUE(base::process_alive_since(child, *started));
  EXPECT_TRUE(base::process_alive_since(child, ""));          // no start time recorded: the pid alone
  EXPECT_FALSE(base::process_alive_since(child, *started + "0"));  // the pid now holds another process
  base::kill_process(child);
  base::wait_exit(child);
  EXPECT_FALSE(base::process_alive_since(child, *started));
  EXPECT_FALSE(base::process_start_time(0));
}

TEST(Process, ADetachedStartIsCollectedWithoutAnyoneWaiting) {
  SKIP_ON_WINDOWS("looks for the zombie in /proc; Windows keeps no zombies");
  base::SpawnOptions o;
  o.argv = testing_support::sleep_command(0);
  pid_t pid = base::start_detached(o);
  bool gone = false;  // neither running nor a zombie: /proc has no entry left
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, CaptureCollectsOutputStatusAndOverlay) {
  SKIP_WITHOUT_POSIX_SHELL();
  auto r = base::capture({"sh", "-c", "echo out; echo err >&2; echo $TESSARY_T; cat; exit 3"}, 10,
                         {{"TESSARY_T", "overlay"}}, "from stdin");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\noverlay\nfrom stdin");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, CaptureKillsTheWholeGroupAtTheTimeLimit) {
  SKIP_WITHOUT_POSIX_SHELL();
  double t0 = base::clock::monotonic();
  auto r = base::capture({"sh", "-c", "sleep 30 & sleep 30"}, 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(base::clock::monotonic() - t0, 10.0);
}

TEST(Process, MissingProgramIsAClearError) {
  try {
    base::capture({"tessary-no-such-program"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tessary-no-such-program"), std::string::npos);
  }
}

TEST(Process, DetachedChildRunsInItsOwnSessionAndIsReaped) {
  SKIP_WITHOUT_POSIX_SHELL();
  TempDir dir;
  fs::path out = dir / "out.txt";
  pid_t pid = base::spawn_detached({"sh", "-c", "ps -o sid= -p $$; echo $X"}, {{"X", "seen"}}, out.string());
  EXPECT_EQ(base::wait_exit(pid), 0);
  std::string text = testing_support::slurp(out);
  EXPECT_EQ(std::stoi(text), pid);  // session id = its own pid
  EXPECT_NE(text.find("seen"), std::string::npos);
  EXPECT_FALSE(base::is_alive(pid));
}

TEST(Process, LivenessSeesRunningChildAndReapsZombie) {
  pid_t pid = base::spawn_detached(testing_support::sleep_command(30));
  EXPECT_TRUE(base::is_alive(pid));
  EXPECT_TRUE(base::signal_group(pid, SIGTERM));
  // Ended: collected, not a zombie left alive. A loaded machine may take a moment to end it.
  bool alive = true;
  for (int i = 0; i < 200 && alive; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    alive = base::is_alive(pid);
  }
  EXPECT_FALSE(alive);
}

TEST(Clock, FrozenClockAdvances) {
  base::clock::set_now(1000.0);
  base::clock::advance(61);
  EXPECT_DOUBLE_EQ(base::clock::now(), 1061.0);
  base::clock::set_now(std::nullopt);
  base::clock::advance(-61);
  EXPECT_EQ(base::clock::format_utc(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
}

}  // namespace
