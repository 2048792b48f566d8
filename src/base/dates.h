// Calendar dates as "YYYY-MM-DD" and as whole days since 1970-01-01, for date ranges that are
// counted in days and months (the Zoom recordings windows).
#pragma once

#include <optional>
#include <string>

namespace base::dates {

// The day number of a real calendar date written exactly "YYYY-MM-DD"; absent for anything else
// ("2026-02-30", "2026-3-1").
std::optional<long> day_number(const std::string& date);
// "YYYY-MM-DD" of a day number.
std::string date_of_day(long day);
// The same day of the month `months` calendar months later, or that month's last day when it is
// shorter ("2026-01-31" plus one month is "2026-02-28").
long add_months(long day, int months);

}  // namespace base::dates
