#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace base::clock {
namespace {
std::mutex g_mutex;
std::optional<double> g_frozen;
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
  if (g_frozen) *g_frozen += seconds;
}

static std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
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

}  // namespace base::clock
