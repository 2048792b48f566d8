/*
 * Provides the process's wall and monotonic clocks plus strftime formatting. Tests can freeze the
 * wall clock or shift both clocks through shared state guarded by one mutex. utc_seconds turns a
 * UTC calendar time into epoch seconds by arithmetic alone.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace base::clock {
namespace {
std::mutex g_mutex;
// When set, now() returns this value instead of the system time.
std::optional<double> g_frozen;
// Accumulated by advance() and added to both clocks.
double g_offset = 0;
}  // namespace

double now() {
  std::lock_guard lock(g_mutex);
  if (g_frozen) return *g_frozen;
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(t).count() + g_offset;
}

double monotonic() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  std::lock_guard lock(g_mutex);
  return std::chrono::duration<double>(t).count() + g_offset;
}

void set_now(std::optional<double> t) {
  std::lock_guard lock(g_mutex);
  g_frozen = t;
}

void advance(double seconds) {
  std::lock_guard lock(g_mutex);
  g_offset += seconds;
  // A frozen wall clock moves too, so now() and monotonic() both advance by the same amount.
  if (g_frozen) *g_frozen += seconds;
}

static std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, so an over-long format yields
  // "".
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string format_local(double t, const char* format) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm, format);
}

std::string format_utc(double t, const char* format) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_tm(tm, format);
}

long long utc_seconds(const std::tm& tm) {
  // Days from the civil date (Howard Hinnant's algorithm), the month first brought into range.
  long long year = tm.tm_year + 1900LL + tm.tm_mon / 12;
  // Worked examples: tm_mon 13 gives year+1 and month 2 (February); tm_mon -1 gives month 12
  // (December) of the year before.
  long long month = tm.tm_mon % 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  ++month;  // 1..12
  year -= month <= 2;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long yoe = year - era * 400;
  long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives year 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0.
  long long days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace base::clock
