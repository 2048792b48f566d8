#include "segment_folders.h"

#include <string_view>

#include "base/text.h"
#include "gdrive_client.h"

namespace segment_folders {

namespace {

// The name as Drive finally stores it: the rule applied, then trimmed again, because a cut at
// the limit can leave a trailing space that the next pass through the rule would remove.
std::string stored(const std::string& name) { return base::trim(_safe_name(name)); }

}  // namespace

std::string _safe_name(const std::string& name, size_t limit) { return gdrive::_safe_name(name, limit); }

std::string _position_text(int position) {
  std::string digits = std::to_string(position);
  return digits.size() < 2 ? "0" + digits : digits;
}

std::string segment_folder_name(const std::string& meeting_folder_name, int position,
                                const std::string& final_name) {
  return stored(_position_text(position) + " " + meeting_folder_name + " - " + final_name);
}

std::string earlier_segment_folder_name(int position, const std::string& final_name) {
  return stored(_position_text(position) + " " + final_name);
}

std::string clip_stem(const std::string& meeting_folder_name, const std::string& final_name) {
  return _safe_name(meeting_folder_name + " - " + final_name, NAME_LIMIT - 4);
}

std::string clip_name(const std::string& meeting_folder_name, const std::string& final_name) {
  return clip_stem(meeting_folder_name, final_name) + ".mp4";
}

std::string transcript_name(const std::string& meeting_folder_name, const std::string& final_name) {
  return clip_stem(meeting_folder_name, final_name) + ".vtt";
}

std::string earlier_clip_name(const std::string& final_name) { return stored(final_name + ".mp4"); }

std::string earlier_transcript_name(const std::string& final_name) {
  return stored(final_name + ".vtt");
}

std::vector<int> clip_positions(const std::vector<std::map<std::string, std::string>>& rows,
                                const std::string& placeholder) {
  auto cell = [](const std::map<std::string, std::string>& row, const char* header) {
    auto it = row.find(header);
    return it == row.end() ? std::string() : base::trim(it->second);
  };
  std::vector<int> out;
  int next = 0;
  for (const auto& row : rows) {
    std::string name = cell(row, "Final Name");
    bool cut = !name.empty() && name != placeholder && !cell(row, "Start Time").empty() &&
               !cell(row, "End Time").empty();
    out.push_back(cut ? ++next : 0);
  }
  return out;
}

std::optional<std::string> find_segment_folder(const FindFolder& find_folder,
                                               const std::string& segments_folder_id,
                                               const std::string& meeting_folder_name,
                                               int position, const std::string& final_name) {
  if (auto id = find_folder(segments_folder_id,
                            segment_folder_name(meeting_folder_name, position, final_name))) {
    return id;
  }
  return find_folder(segments_folder_id, earlier_segment_folder_name(position, final_name));
}

}  // namespace segment_folders
