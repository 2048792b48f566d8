#include "web/setting_values.h"

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/text.h"
#include "user_store.h"

namespace web::setting_values {

namespace {

// A whole number from `lo` to `hi` (digits only).
bool whole_in(const std::string& v, long lo, long hi) {
  if (v.empty() || v.size() > 9) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  long n = std::stol(v);
  return n >= lo && n <= hi;
}

bool one_line(const std::string& v, size_t max_bytes) {
  if (v.size() > max_bytes) return false;
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A Drive id, or an address that saving reduces to one (user_store::reduce_link).
bool drive_id_or_link(const std::string& v) {
  static const std::regex id("[A-Za-z0-9_-]{10,200}");
  return std::regex_match(user_store::reduce_link(v), id);
}

struct Rule {
  const char* key;
  bool (*ok)(const std::string&);
  const char* message;
};

const Rule RULES[] = {
    {"drive_folder_id", drive_id_or_link,
     "Drive folder: paste the folder's address from Drive (…/drive/folders/…) or its id."},
    {"master_sheet_id", drive_id_or_link,
     "Master log spreadsheet: paste the spreadsheet's address (…/spreadsheets/d/…) or its id."},
    {"my_name", [](const std::string& v) { return one_line(v, 200); },
     "Your name must be one line of at most 200 characters."},
    {"anthropic_api_key",
     [](const std::string& v) {
       static const std::regex key("sk-ant-[A-Za-z0-9_-]{8,300}");
       return std::regex_match(v, key);
     },
     "Anthropic API key: that does not look like a key. Keys start with sk-ant- (copy it whole from the "
     "Anthropic console)."},
    {"min_duration_minutes", [](const std::string& v) { return whole_in(v, 0, 1440); },
     "Shortest meeting to file must be a whole number of minutes from 0 to 1440."},
    {"days_to_look_back", [](const std::string& v) { return whole_in(v, 1, 3650); },
     "Days to look back must be a whole number from 1 to 3650."},
    {"media_cache_gb",
     [](const std::string& v) {
       static const std::regex number("[0-9]{1,6}(\\.[0-9]{1,3})?");
       return std::regex_match(v, number);
     },
     "Local recording cache must be a number of GB, like 5 or 2.5."},
    {"meeting_types", [](const std::string& v) { return one_line(v, 2000); },
     "Meeting types must be one line of comma-separated words."},
    {"split_keywords", [](const std::string& v) { return one_line(v, 2000); },
     "Split keywords must be one line of comma-separated words."},
};

}  // namespace

std::optional<Problem> check(const Json& values) {
  if (!values.is_object()) return std::nullopt;
  for (const auto& [key, value] : values.items()) {
    for (const auto& rule : RULES) {
      if (key != rule.key) continue;
      std::string text;
      if (value.is_string()) {
        text = base::trim(value.get<std::string>());
      } else if (value.is_number()) {
        text = value.dump();
      } else if (!value.is_null()) {
        return Problem{key, rule.message};
      }
      if (!text.empty() && !rule.ok(text)) return Problem{key, rule.message};
    }
  }
  return std::nullopt;
}

std::string scope_words(const std::string& scope) {
  static const std::map<std::string, std::string> words{
      // granular and classic scopes
      {"user:read:user", "see your Zoom name and e-mail address"},
      {"user:read", "see your Zoom name and e-mail address"},
      {"cloud_recording:read:list_user_recordings", "list and download your cloud recordings"},
      {"cloud_recording:read:recording", "read your cloud recordings"},
      {"recording:read", "list and download your cloud recordings"},
      {"meeting:read:list_meetings", "see the list of your meetings"},
      {"meeting:read", "see your meetings"},
      {"user:read:token", "join your live meetings as you, from the facilitation view"},
      {"user:read:zak", "join your live meetings as you, from the facilitation view"},
  };
  auto it = words.find(scope);
  return it == words.end() ? scope : it->second;
}

Json scope_list(const std::string& scopes) {
  Json out = Json::array();
  for (const auto& s : base::split_list(scopes, ' ')) out.push_back(Json{{"scope", s}, {"words", scope_words(s)}});
  return out;
}

}  // namespace web::setting_values
