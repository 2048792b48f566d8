// Names of a split meeting's segment folders and clips on Drive, and the one lookup that finds a
// segment folder again, so that a folder cut by Phase 5 is found by the meeting pages.
//
// Layout under a meeting folder:
//   "Segments"/
//     "NN <meeting folder name> - <Final Name>"/   (earlier builds: "NN <Final Name>")
//       "<clip stem>.mp4", "<clip stem>.vtt"        (earlier builds: "<Final Name>.mp4"/".vtt")
// NN is the segment's position, zero-padded to at least two digits. Every stored name passes the
// Drive name rule: the characters \ / : * ? " < > | removed, surrounding whitespace trimmed, at
// most 80 characters.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace segment_folders {

inline constexpr const char* SEGMENTS_FOLDER = "Segments";
inline constexpr size_t NAME_LIMIT = 80;

// Finds the folder named `name` (in its stored form) directly inside `parent_id`; its id or
// nothing. Never creates. The Drive client's find_folder fits this.
using FindFolder =
    std::function<std::optional<std::string>(const std::string& parent_id, const std::string& name)>;

// The Drive client's name rule (gdrive::_safe_name), as segment names use it.
std::string _safe_name(const std::string& name, size_t limit = NAME_LIMIT);

// `position` with at least two digits ("01", "100").
std::string _position_text(int position);

// The segment folder's stored name: "NN <meeting folder name> - <Final Name>", at most 80
// characters (for example "03 2026-08-07 0930 Exec meeting - Budget Review").
std::string segment_folder_name(const std::string& meeting_folder_name, int position,
                                const std::string& final_name);
// The earlier builds' folder name "NN <Final Name>" (recognised, never created).
std::string earlier_segment_folder_name(int position, const std::string& final_name);

// "<meeting folder name> - <Final Name>" cut to 76 characters, so the clip's stored name keeps
// its 4-character extension within 80.
std::string clip_stem(const std::string& meeting_folder_name, const std::string& final_name);
// The clip "<stem>.mp4" and segment transcript "<stem>.vtt".
std::string clip_name(const std::string& meeting_folder_name, const std::string& final_name);
std::string transcript_name(const std::string& meeting_folder_name, const std::string& final_name);
// The earlier builds' names "<Final Name>.mp4" and "<Final Name>.vtt" (recognised, never created).
std::string earlier_clip_name(const std::string& final_name);
std::string earlier_transcript_name(const std::string& final_name);

// The position each row of a "Segments" tab (header text -> cell text, in sheet order) is cut
// and filed under: rows with a trimmed "Final Name" other than `placeholder` (the meeting's
// not-yet-named marker) and both times are numbered 1, 2, … in sheet order; every other row
// gets 0 (no clip is cut for it). The numbering is over the whole tab, whoever looks at it.
std::vector<int> clip_positions(const std::vector<std::map<std::string, std::string>>& rows,
                                const std::string& placeholder);

// The id of the segment folder of `position` inside the segments folder: the current name
// first, then the earlier one; nothing when neither exists. Never creates.
std::optional<std::string> find_segment_folder(const FindFolder& find_folder,
                                               const std::string& segments_folder_id,
                                               const std::string& meeting_folder_name,
                                               int position, const std::string& final_name);

}  // namespace segment_folders
