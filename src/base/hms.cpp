/*
 * Converts between moments in a recording and their text. from_seconds and parse both produce
 * whole milliseconds and a flag telling whether there was a fraction of a second. text prints
 * those milliseconds back, with the fraction dropped or kept as asked.
 */
#include "base/hms.h"

#include <cmath>
#include <cstdio>

namespace base {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// 2.5 s becomes 2500 ms with the fraction flag set; 3.0 s becomes 3000 ms with the flag clear.
Hms Hms::from_seconds(double seconds) {
  constexpr double LAST = 1e18;
  double ms = std::nearbyint(seconds * 1000);
  Hms out;
  // `!(ms > 0)` is true for NaN as well as for zero and negatives, so all of them become 0.
  out.millis_ = !(ms > 0) ? 0 : ms > LAST ? static_cast<int64_t>(LAST) : static_cast<int64_t>(ms);
  out.fraction_ = out.millis_ % 1000 != 0;
  return out;
}

std::optional<Hms> Hms::parse(std::string_view t) {
  size_t colon = t.find(':');
  // The colon must follow 1 to 4 hour digits, and at least the five characters "MM:SS" must come
  // after it.
  if (colon == 0 || colon > 4 || colon == std::string_view::npos || t.size() < colon + 6) return std::nullopt;
  int64_t hours = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!digit(t[i])) return std::nullopt;
    hours = hours * 10 + (t[i] - '0');
  }
  const size_t m = colon + 1, s = colon + 4;
  if (!digit(t[m]) || !digit(t[m + 1]) || t[m + 2] != ':' || !digit(t[s]) || !digit(t[s + 1])) return std::nullopt;
  int64_t minutes = (t[m] - '0') * 10 + (t[m + 1] - '0'), secs = (t[s] - '0') * 10 + (t[s + 1] - '0');
  if (minutes > 59 || secs > 59) return std::nullopt;
  Hms out;
  // For 1:02:03 this gives ((1·60+2)·60+3)·1000 = 3723000.
  out.millis_ = ((hours * 60 + minutes) * 60 + secs) * 1000;
  std::string_view rest = t.substr(s + 2);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    // Milliseconds from the first three digits of the fraction (the rest only has to be digits).
    int64_t scale = 100;
    // For ".25" the digits add 2·100 and 5·10, so 1:02:03.25 ends at 3723250 ms. Digits after the
    // third add nothing once scale reaches 0.
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!digit(rest[i])) return std::nullopt;
      if (scale > 0) out.millis_ += (rest[i] - '0') * scale;
      scale /= 10;
    }
    out.fraction_ = true;
  }
  return out;
}

// Hours are total hours, so 100 h prints as "100:...". 3725500 ms prints as 01:02:05, or
// 01:02:05.500 with millis.
std::string Hms::text(bool millis) const {
  char buf[40];
  int64_t s = millis_ / 1000;
  if (millis) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                  static_cast<long long>(millis_ % 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  }
  return buf;
}

}  // namespace base
