#include "progress.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "runtime_paths.h"

namespace progress {
namespace {
std::filesystem::path path() { return runtime_paths::app_dir() / "progress.json"; }
}  // namespace

Writer::Writer() : state_("{}") {}
Writer::~Writer() = default;

void Writer::item(int number, int total, const std::string& meeting) {
  Json s{{"item", number}, {"total", total}, {"meeting", meeting}, {"stage", "preparing"}, {"percent", 0}};
  state_ = s.dump();
  percent_ = 0;
  write();
}

void Writer::stage(const std::string& name) {
  Json s = Json::parse(state_);
  s["stage"] = name;
  s["percent"] = 0;
  state_ = s.dump();
  percent_ = 0;
  write();
}

void Writer::percent(double value) {
  int p = static_cast<int>(value);
  if (p == percent_) return;
  percent_ = p;
  Json s = Json::parse(state_);
  s["percent"] = p;
  state_ = s.dump();
  write();
}

void Writer::clear() {
  state_ = "{}";
  percent_ = -1;
  std::error_code ec;
  std::filesystem::remove(path(), ec);
}

void Writer::write() {
  Json s = Json::parse(state_);
  s["at"] = base::clock::now();
  try {
    base::write_json_atomically(path(), s, -1);
    ++writes_;
  } catch (const std::exception&) {
    // Progress is advisory.
  }
}

std::optional<Json> read(double max_age_s) {
  Json s = base::read_json_tolerant(path());
  if (!s.is_object()) return std::nullopt;
  double at = s.contains("at") && s["at"].is_number() ? s["at"].get<double>() : 0;
  if (base::clock::now() - at > max_age_s) return std::nullopt;
  return s;
}

}  // namespace progress
