#include "base/platform.h"

#include "base/text.h"

namespace base {
namespace fs = std::filesystem;

const char* platform_name(Platform platform) {
  switch (platform) {
    case Platform::Linux: return "Linux";
    case Platform::MacOS: return "macOS";
    case Platform::Windows: return "Windows";
  }
  return "unknown";
}

fs::path path_from_utf8(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const fs::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::string env_or(const std::string& key, const std::string& fallback) {
  auto v = get_env(key);
  return v && !v->empty() ? *v : fallback;
}

std::string with_text_line_endings(std::string_view text, Platform platform) {
  if (platform != Platform::Windows) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string windows_quote(const std::string& arg) {
  bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (wrap) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes * 2, '\\');
      backslashes = 0;
      out += "\\\"";
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
  }
  out.append(backslashes, '\\');
  if (wrap) {
    out.append(backslashes, '\\');  // doubled before the closing quote
    out += '"';
  }
  return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const auto& a : args) quoted.push_back(windows_quote(a));
  return join(quoted, " ");
}

}  // namespace base
