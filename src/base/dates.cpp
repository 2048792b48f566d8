#include "base/dates.h"

#include <chrono>
#include <cstdio>

namespace base::dates {
namespace {
using std::chrono::sys_days;
using std::chrono::year_month_day;
}  // namespace

std::optional<long> day_number(const std::string& date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  }
  year_month_day ymd{std::chrono::year{std::stoi(date.substr(0, 4))},
                     std::chrono::month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                     std::chrono::day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

std::string date_of_day(long day) {
  year_month_day ymd{sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

long add_months(long day, int months) {
  year_month_day later = year_month_day{sys_days{std::chrono::days{day}}} + std::chrono::months{months};
  if (!later.ok()) later = year_month_day{later.year() / later.month() / std::chrono::last};
  return sys_days{later}.time_since_epoch().count();
}

}  // namespace base::dates
