// A moment in a recording, written "H:MM:SS" with an optional decimal fraction of a second
// ("0:12:34", "01:02:03.250", "100:00:00"). One reading and one writing for every place that
// takes such a time from a person, a sheet or the model: segment editing, search, the player,
// the splitters and the analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Hms {
 public:
  Hms() = default;
  // `seconds` rounded to whole milliseconds; negative and NaN read as zero, and anything past
  // 10^15 seconds as 10^15 (the most whole milliseconds held without overflow, with room).
  static Hms from_seconds(double seconds);

  // 1 to 4 digits of hours, ':', two digits of minutes below 60, ':', two digits of seconds below
  // 60, and optionally '.' and one or more digits; nothing else, not even spaces. "0:99:99"
  // is no time: minutes and seconds that overflow are a typo, not a longer moment.
  static std::optional<Hms> parse(std::string_view text);

  int64_t millis() const { return millis_; }
  double seconds() const { return static_cast<double>(millis_) / 1000.0; }
  int64_t whole_seconds() const { return millis_ / 1000; }
  // Whether the text it was read from had a fraction of a second (or, made from seconds, whether
  // it has one).
  bool has_fraction() const { return fraction_; }

  // "HH:MM:SS" (hours run past two digits when they must), the fraction cut off; with
  // `millis`, "HH:MM:SS.mmm".
  std::string text(bool millis = false) const;

 private:
  int64_t millis_ = 0;
  bool fraction_ = false;
};

}  // namespace base
