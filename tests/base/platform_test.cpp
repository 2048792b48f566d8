#include "base/platform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Given a meeting folder whose name is not ASCII, then a file written in it through the UTF-8
// path is listed and read back under the same UTF-8 name (on Windows: through UTF-16 and back).
TEST(Platform, Utf8PathsSurviveTheRoundTripThroughTheFileSystem) {
  TempDir dir;
  const std::string folder = "Réunion – 会议";
  const std::string file = "Transcript – 会议 ✓.vtt";
  fs::path meeting = dir.path() / base::path_from_utf8(folder);
  base::ensure_dir(meeting);
  base::write_file_atomically(meeting / base::path_from_utf8(file), "WEBVTT\n", 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(base::path_to_utf8(e.path().filename()));
  ASSERT_EQ(names, std::vector<std::string>{folder});
  names.clear();
  for (const auto& e : fs::directory_iterator(meeting)) names.push_back(base::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{file});
  EXPECT_EQ(base::read_file(base::path_from_utf8(base::path_to_utf8(meeting) + "/" + file)), "WEBVTT\n");
}

// Given variables set empty, set to non-ASCII text and unset, then each reads back as set (an
// empty value too: Windows' C runtime would drop it) and children see the same.
TEST(Platform, EnvironmentValuesKeepEmptinessAndUnicode) {
  const std::string unicode = "C:/Réunion – 会议";
  {
    testing_support::ScopedEnv empty("TESSARY_TEST_EMPTY", "");
    testing_support::ScopedEnv text("TESSARY_TEST_TEXT", unicode);
    testing_support::ScopedEnv gone("TESSARY_TEST_GONE", std::nullopt);
    EXPECT_EQ(base::get_env("TESSARY_TEST_EMPTY"), "");
    EXPECT_EQ(base::env_or("TESSARY_TEST_EMPTY", "fallback"), "fallback");
    EXPECT_EQ(base::get_env("TESSARY_TEST_TEXT"), unicode);
    EXPECT_EQ(base::get_env("TESSARY_TEST_GONE"), std::nullopt);
    auto env = base::current_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "TESSARY_TEST_EMPTY="), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "TESSARY_TEST_TEXT=" + unicode), env.end());
  }
  EXPECT_EQ(base::get_env("TESSARY_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(base::get_env("TESSARY_TEST_TEXT"), std::nullopt);
}

// Given UTC calendar times, including a leap day, the epoch's eve and fields out of range (which
// carry over as timegm's do), then the seconds since the epoch are those of the calendar.
TEST(Platform, UtcSecondsAreComputedAlikeEverywhere) {
  auto tm_of = [](int y, int mon, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
  };
  struct Case {
    std::tm tm;
    long long seconds;
  } cases[] = {
      {tm_of(1970, 1, 1, 0, 0, 0), 0},
      {tm_of(2000, 2, 29, 12, 0, 0), 951825600},
      {tm_of(1969, 12, 31, 0, 0, 0), -86400},
      {tm_of(2024, 1, 31, 23, 59, 59), 1706745599},
      {tm_of(2024, 2, 30, 0, 0, 0), 1709251200},  // February 30th is March 1st
      {tm_of(2023, 13, 31, 23, 59, 59), 1706745599},  // month 13 is next January
  };
  for (const auto& c : cases) EXPECT_EQ(base::clock::utc_seconds(c.tm), c.seconds) << c.seconds;
}

// Given text with LF line endings, then a text file for Windows gets CRLF and one for the other
// systems keeps LF.
TEST(Platform, TextFilesEndTheirLinesAsTheSystemDoes) {
  using base::Platform;
  EXPECT_EQ(base::with_text_line_endings("WEBVTT\n\n1\nA: b\n", Platform::Windows), "WEBVTT\r\n\r\n1\r\nA: b\r\n");
  EXPECT_EQ(base::with_text_line_endings("no end", Platform::Windows), "no end");
  for (Platform p : {Platform::Linux, Platform::MacOS}) {
    EXPECT_EQ(base::with_text_line_endings("WEBVTT\n\n", p), "WEBVTT\n\n");
  }
}

// Given arguments with spaces, quotes, empty ones and backslashes before a quote or the end, then
// the command line is what the Microsoft C runtime splits back into the same arguments.
TEST(Platform, WindowsCommandLinesSplitBackIntoTheirArguments) {
  struct Case {
    std::vector<std::string> argv;
    const char* line;
  } cases[] = {
      {{R"(C:\Temp\tsy-update-1\setup.exe)", "/SILENT"}, R"(C:\Temp\tsy-update-1\setup.exe /SILENT)"},
      {{R"(C:\Users\Ann Lee\AppData\Local\Temp\tsy-update-2\Tessary Setup.exe)", "/NORESTART"},
       R"("C:\Users\Ann Lee\AppData\Local\Temp\tsy-update-2\Tessary Setup.exe" /NORESTART)"},
      {{"a", ""}, R"(a "")"},
      {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
      {{"a", R"(dir with space\)"}, R"(a "dir with space\\")"},
      {{"a", R"(x\"y z)"}, R"(a "x\\\"y z")"},
      {{R"(a"b)"}, R"(a\"b)"},  // a quote needs no surrounding quotes
  };
  for (const auto& c : cases) EXPECT_EQ(base::windows_command_line(c.argv), c.line);
}

}  // namespace
