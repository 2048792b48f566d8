#include "base/files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/platform.h"

namespace base {
namespace fs = std::filesystem;

void write_json_atomically(const fs::path& path, const Json& value, int indent, unsigned mode) {
  std::string text = value.dump(indent);
  text += '\n';
  write_file_atomically(path, text, mode);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool json_nesting_exceeds(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool parse_json_checked(std::string_view text, Json& out, int max_depth) {
  if (json_nesting_exceeds(text, max_depth)) return false;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  out = std::move(j);
  return true;
}

Json parse_json_tolerant(std::string_view text) {
  Json j;
  if (!parse_json_checked(text, j)) return Json();
  return j;
}

Json read_json_tolerant(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json();
  return parse_json_tolerant(*text);
}

namespace {
constexpr std::string_view DAMAGED = ".damaged-";
}

bool is_json_object(const Json& value) { return value.is_object(); }

Json read_json_state(const fs::path& path, bool (*fits)(const Json&)) {
  auto text = read_file(path);
  if (!text) return Json();
  Json j;
  bool parsed = parse_json_checked(*text, j);
  if (parsed && (!fits || fits(j))) return j;
  const char* what = parsed ? "is not in the expected form" : "is not valid JSON";
  const std::string name = path_to_utf8(path);
  std::string stem = name + std::string(DAMAGED) + clock::format_local(clock::now(), "%Y%m%d-%H%M%S");
  fs::path aside = path_from_utf8(stem);
  std::error_code ec;
  for (int k = 2; fs::exists(aside, ec); ++k) aside = path_from_utf8(stem + "-" + std::to_string(k));
  fs::rename(path, aside, ec);
  if (!ec) {
    std::cerr << "State file " << name << " " << what << "; it was moved aside to "
              << path_to_utf8(aside.filename()) << " and will be started afresh" << std::endl;
  } else if (ec != std::errc::no_such_file_or_directory) {  // another reader moved it first
    std::cerr << "State file " << name << " " << what << " and could not be moved aside: " << ec.message()
              << std::endl;
  }
  return Json();
}

namespace {
constexpr size_t TEMP_RANDOM_BYTES = 6;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// True for the names temp_path_beside gives.
bool is_temp_name(std::string_view name) {
  const size_t hex = 2 * TEMP_RANDOM_BYTES;
  if (!name.ends_with(TEMP_SUFFIX)) return false;
  name.remove_suffix(TEMP_SUFFIX.size());
  if (name.size() < hex + 2 || name[name.size() - hex - 1] != '.') return false;
  for (char c : name.substr(name.size() - hex)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

fs::path temp_path_beside(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / path_from_utf8(path_to_utf8(path.filename()) + "." + hex_encode(random_bytes(TEMP_RANDOM_BYTES)) +
                              std::string(TEMP_SUFFIX));
}

size_t remove_stale_temp_files(const fs::path& dir, double min_age_s) {
  size_t removed = 0;
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(min_age_s));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!is_temp_name(path_to_utf8(it->path().filename())) || !it->is_regular_file(e)) continue;
    auto written = fs::last_write_time(it->path(), e);
    if (e || written > cutoff) continue;
    if (fs::remove(it->path(), e)) ++removed;
  }
  return removed;
}

Json damaged_state_files(const fs::path& dir) {
  Json out = Json::array();
  std::error_code ec;
  std::vector<std::pair<double, Json>> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_to_utf8(it->path().filename());
    size_t at = name.find(DAMAGED);
    if (at == std::string::npos || at == 0) continue;
    double when = status_changed_at(it->path()).value_or(0);
    found.emplace_back(when, Json{{"file", name.substr(0, at)}, {"moved_to", name}, {"at", when}});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = parent / path_from_utf8(prefix + hex_encode(random_bytes(6)));
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir;
    }
    if (ec) break;  // not a name clash: the parent is missing or not writable
  }
  throw std::runtime_error("Cannot make a directory under " + path_to_utf8(parent) +
                           (ec ? ": " + ec.message() : std::string()));
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) {
    throw std::runtime_error("Cannot create directory " + dir.string() + ": " + ec.message());
  }
}

}  // namespace base
