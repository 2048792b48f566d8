// Phase 4, entry `phase4`: every segment (topic) of an analysed meeting gets a Final Name, the
// name Phase 5 files its clip under, in the "Final Name" column of the workbook's "Segments" tab.
//
// A meeting that is not split gives every segment its placeholder: the meeting title (the folder
// name without its leading date) made safe for file names. A split meeting (the split keywords,
// or the meeting's tickbox) gets a short topic name per segment from Claude; in a split meeting a
// Final Name equal to the placeholder counts as not named yet.
//
// A folder whose segments all have names is marked "named" in the processed-state ledger and not
// looked at again until its marks are cleared; writing any name also clears its "split" mark,
// so Phase 5 cuts under the new names. A folder without a workbook or with an empty Segments
// tab, and a folder whose naming failed, is not marked.
//
// Model: NAMING_MODEL from the environment, default "claude-opus-4-6".
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "anthropic_client.h"
#include "gdrive_client.h"
#include "sheets_client.h"

namespace phase4 {

inline constexpr const char* SHEET_NAME = "Meeting Analysis";
inline constexpr const char* FINAL_NAME_COL = "Final Name";
inline constexpr const char* DEFAULT_MODEL = "claude-opus-4-6";
inline constexpr int MAX_TOKENS = 512;
inline constexpr size_t NAME_LIMIT = 60;

// The folder name without its leading date: when the name has a space and the part before the
// first space is 10 characters long with "-" as its fifth, the rest of the name, trimmed;
// otherwise the whole name ("2026-03-13 0930 Board Review" gives "0930 Board Review").
std::string _meeting_title_from_folder(const std::string& folder_name);

// `name` with \ / : * ? " < > | deleted, every run of whitespace made one space, trimmed, and cut
// to its first `limit` characters.
std::string _safe_filename(const std::string& name, size_t limit = NAME_LIMIT);

// The placeholder name of a meeting: _safe_filename of its title.
std::string placeholder_for(const std::string& folder_name);

// The prompt that asks Claude for the names of `segments` (rows of "Segments").
std::string _naming_prompt(const std::vector<sheets::Row>& segments, const std::string& meeting_title);

// The names in a plain-text answer: the text trimmed, a fenced block (```json … ```) reduced to
// its content, then parsed as JSON: the "names" list of an object, or the list itself. Throws
// std::runtime_error when the text is not JSON of either shape.
std::vector<std::string> _parse_names_answer(const std::string& text);

// One safe name per segment, in order, from Claude: a request with structured output first; when
// that fails for any reason, a line on `out` and the same prompt again as plain text. Missing
// names (a short list, or an empty name) fall back to the segment's Title ("Segment N" without
// one). Throws when the second request fails or its answer is not JSON.
std::vector<std::string> _generate_exec_segment_names(const std::vector<sheets::Row>& segments,
                                                      const std::string& meeting_title,
                                                      const anthropic::Client& claude, const std::string& model,
                                                      std::ostream& out = std::cout);

struct FolderCounts {
  int named = 0;
  int skipped = 0;
};

// Names the unnamed segments of one meeting (all writes in one batch). `claude` is used only for
// a split meeting. Sheets and Claude failures reach the caller, with nothing written.
FolderCounts process_folder(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets, bool split,
                            const anthropic::Client* claude, const std::string& model, std::ostream& out = std::cout);

// The phase run over the configured root. Returns 0 when every folder went through, 1 when a
// folder failed or the configuration is incomplete.
int process_all(const std::string& name_filter = "", std::ostream& out = std::cout);

// The entry: `phase4 [name filter]`.
int main(const std::vector<std::string>& argv);

}  // namespace phase4
