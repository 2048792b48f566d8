// The live transfer progress of a fetch run: "progress.json" in the application directory,
// rewritten whole (at most once per whole percent during transfers) and shown by the dashboard.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace progress {

inline constexpr double DEFAULT_MAX_AGE_S = 300;

// One run's writer. Writes are advisory: file-system failures are ignored.
class Writer {
 public:
  Writer();
  ~Writer();
  // A new meeting: stage "preparing", percent 0.
  void item(int number, int total, const std::string& meeting);
  // A new stage of the current meeting, percent 0.
  void stage(const std::string& name);
  // Truncated to a whole number; written only when it changed.
  void percent(double value);
  // Forgets everything and deletes the file.
  void clear();
  int writes() const { return writes_; }  // how many times the file was written

 private:
  void write();
  std::string state_;  // the object without "at", as JSON text
  int percent_ = -1;
  int writes_ = 0;
};

// The progress object, or absent when there is none, it is damaged, or its `at` is more than
// `max_age_s` seconds old.
std::optional<Json> read(double max_age_s = DEFAULT_MAX_AGE_S);

}  // namespace progress
