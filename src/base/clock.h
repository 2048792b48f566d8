// The process clock: wall time and monotonic time, both settable in tests so that every
// expiry and cache age can be exercised without sleeping.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace base::clock {

// Seconds since the Unix epoch (fractional). Returns the frozen value when one is set.
double now();
// Seconds on a monotonic clock (fractional), plus any offset added by advance().
double monotonic();

// Tests: freeze the wall clock at `t` (absent unfreezes it).
void set_now(std::optional<double> t);
// Tests: move both clocks forward by `seconds`.
void advance(double seconds);

// Local time of `t` formatted with strftime's `format`.
std::string format_local(double t, const char* format);
// UTC time of `t` formatted with strftime's `format`.
std::string format_utc(double t, const char* format);

// Seconds since the Unix epoch of the UTC calendar time `tm` (year, month, day, hour, minute,
// second; out-of-range fields carry over as timegm does). Computed, so the same on every system.
long long utc_seconds(const std::tm& tm);

}  // namespace base::clock
