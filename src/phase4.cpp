#include "phase4.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "google_auth.h"
#include "phase_common.h"
#include "phase_failure.h"
#include "processed_state.h"

namespace phase4 {

namespace {

constexpr const char* SEGMENTS_TAB = "Segments";

std::string cell(const sheets::Row& row, const char* header) {
  auto it = row.find(header);
  return it == row.end() ? std::string() : it->second;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text of the first text block of a message.
std::string first_text(const Json& message) {
  if (message.is_object() && message.contains("content") && message["content"].is_array()) {
    for (const Json& block : message["content"]) {
      if (block.is_object() && block.value("type", "") == "text") return block.value("text", "");
    }
  }
  return "";
}

Json names_schema() {
  return Json{{"type", "object"},
              {"properties", {{"names", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
              {"required", {"names"}},
              {"additionalProperties", false}};
}

}  // namespace

std::string _meeting_title_from_folder(const std::string& folder_name) {
  size_t space = folder_name.find(' ');
  if (space == 10 && folder_name[4] == '-') return base::trim(folder_name.substr(space + 1));
  return folder_name;
}

std::string _safe_filename(const std::string& name, size_t limit) {
  std::string out;
  out.reserve(name.size());
  bool in_space = false;
  for (char c : name) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) continue;
    if (is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  // Leading and trailing whitespace never got in: `out` is already trimmed.
  return base::utf8_first_chars(out, limit);
}

std::string placeholder_for(const std::string& folder_name) {
  return _safe_filename(_meeting_title_from_folder(folder_name));
}

std::string _naming_prompt(const std::vector<sheets::Row>& segments, const std::string& meeting_title) {
  std::vector<std::string> descriptions;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    descriptions.push_back(std::to_string(i + 1) + ". Title: " + cell(s, "Title") + "\n   Time: " +
                           cell(s, "Start Time") + " – " + cell(s, "End Time") + "\n   Summary: " + cell(s, "Summary") +
                           "\n   Key attendees: " + cell(s, "Key Attendees"));
  }
  std::vector<std::string> lines{
      "You are naming segments of an executive meeting called \"" + meeting_title + "\" for use as folder names.",
      "",
      "Each name must be:",
      "- Concise (3–6 words)",
      "- Descriptive of the topic or group involved",
      "- Suitable as a folder/file name (no slashes, colons, or special characters)",
      "- Unique within this meeting",
      "",
      "Segments:",
      base::join(descriptions, "\n"),
      "",
      "Return ONLY a JSON object of the form {\"names\": [...]} with one name per",
      "segment, in the same order.",
      "Example: {\"names\": [\"Budget Review\", \"HR Policy Update\", \"Q2 Planning\"]}"};
  return base::join(lines, "\n");
}

std::vector<std::string> _parse_names_answer(const std::string& answer) {
  std::string text = base::trim(answer);
  if (text.rfind("```", 0) == 0) {
    size_t open = 3, close = text.find("```", open);
    text = text.substr(open, close == std::string::npos ? std::string::npos : close - open);
    text = base::trim(text);
    if (text.rfind("json", 0) == 0) text = base::trim(text.substr(4));
  }
  Json parsed = base::parse_json_tolerant(text);
  const Json* list = nullptr;
  if (parsed.is_object() && parsed.contains("names") && parsed["names"].is_array()) list = &parsed["names"];
  if (parsed.is_array()) list = &parsed;
  if (!list) {
    throw std::runtime_error("Claude's naming answer is not a JSON list of names: " +
                             base::utf8_first_chars(base::trim(answer), 200));
  }
  std::vector<std::string> names;
  for (const Json& n : *list) names.push_back(n.is_string() ? n.get<std::string>() : std::string());
  return names;
}

std::vector<std::string> _generate_exec_segment_names(const std::vector<sheets::Row>& segments,
                                                      const std::string& meeting_title,
                                                      const anthropic::Client& claude, const std::string& model,
                                                      std::ostream& out) {
  Json request{{"model", model},
               {"max_tokens", MAX_TOKENS},
               {"messages", Json::array({{{"role", "user"}, {"content", _naming_prompt(segments, meeting_title)}}})}};
  std::vector<std::string> names;
  try {
    Json structured = request;
    structured["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", names_schema()}}}};
    names = _parse_names_answer(first_text(claude.create(structured)));
  } catch (const std::exception& e) {
    out << "    Structured output unavailable (" << base::utf8_first_chars(e.what(), 120)
        << ") — falling back to plain parsing" << std::endl;
    names = _parse_names_answer(first_text(claude.create(request)));
  }
  std::vector<std::string> result;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string name = i < names.size() ? _safe_filename(names[i]) : "";
    if (name.empty()) {
      auto title = segments[i].find("Title");
      name = _safe_filename(title == segments[i].end() ? "Segment " + std::to_string(i + 1) : title->second);
    }
    result.push_back(name);
  }
  return result;
}

FolderCounts process_folder(const gdrive::MeetingFolder& folder, sheets::SheetsClient& sheets, bool split,
                            const anthropic::Client* claude, const std::string& model, std::ostream& out) {
  FolderCounts counts;
  const std::string title = _meeting_title_from_folder(folder.name);
  const std::string placeholder = _safe_filename(title);
  auto workbook = sheets.spreadsheet_exists(SHEET_NAME, folder.id);
  if (!workbook) {
    out << "  No analysis sheet found — skipping" << std::endl;
    return counts;
  }
  const int col = sheets.ensure_column(*workbook, SEGMENTS_TAB, FINAL_NAME_COL);
  auto rows = sheets.read_tab(*workbook, SEGMENTS_TAB);
  if (rows.empty()) {
    out << "  Segments tab is empty — skipping" << std::endl;
    return counts;
  }
  std::vector<size_t> to_name;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string final_name = base::trim(cell(rows[i], FINAL_NAME_COL));
    if (final_name.empty() || (split && final_name == placeholder)) to_name.push_back(i);
  }
  if (to_name.empty()) {
    out << "  All " << rows.size() << " segment(s) already named — skipping" << std::endl;
    counts.skipped = static_cast<int>(rows.size());
    return counts;
  }
  std::vector<sheets::CellUpdate> writes;
  if (split) {
    if (!claude) throw std::logic_error("naming a split meeting needs the Anthropic client");
    out << "  Exec meeting — generating names for " << to_name.size() << " segment(s) via Claude..." << std::endl;
    std::vector<sheets::Row> selected;
    for (size_t i : to_name) selected.push_back(rows[i]);
    auto names = _generate_exec_segment_names(selected, title, *claude, model, out);
    for (size_t k = 0; k < to_name.size(); ++k) {
      writes.push_back({static_cast<int>(to_name[k]) + 2, col, names[k]});
      out << "    Segment " << (to_name[k] + 1) << ": " << names[k] << std::endl;
    }
    sheets.update_cells(*workbook, SEGMENTS_TAB, writes);
  } else {
    for (size_t i : to_name) writes.push_back({static_cast<int>(i) + 2, col, placeholder});
    sheets.update_cells(*workbook, SEGMENTS_TAB, writes);
    out << "  Regular meeting — set " << to_name.size() << " segment(s) to \"" << placeholder << "\"" << std::endl;
  }
  counts.named = static_cast<int>(writes.size());
  return counts;
}

namespace {

std::string naming_model() {
  std::string m = base::trim(base::env_or("NAMING_MODEL"));
  return m.empty() ? DEFAULT_MODEL : m;
}

// One run of the phase, step by step.
class Run {
 public:
  Run(std::string filter, std::ostream& out) : filter_(std::move(filter)), out_(out) {}

  int operator()() {
    try {
      config::validate_config(2);
    } catch (const config::ConfigError& e) {
      phase_failure::print(e.what());
      return 1;
    }
    prefix_ = phase_common::_filter_prefix(filter_);
    std::vector<std::string> banner{"  Phase 4: Segment Naming"};
    if (!prefix_.empty()) banner.push_back("  Filter: '" + filter_ + "'");
    phase_common::print_banner(out_, banner);
    if (!survey()) return 0;
    leave_out_named();
    name_all();
    phase_common::print_summary(out_, "  Complete: " + std::to_string(named_) + " segment(s) named, " +
                                          std::to_string(skipped_) + " already done, " + std::to_string(errors_) +
                                          " error(s)");
    return errors_ ? 1 : 0;
  }

 private:
  bool survey() {
    drive_.emplace(google_auth::token_source());
    folders_ = phase_common::filter_folders(drive_->list_meeting_folders(*config::settings().GOOGLE_DRIVE_FOLDER_ID),
                                            prefix_);
    out_ << "Found " << folders_.size() << " meeting folder(s)\n" << std::endl;
    if (folders_.empty()) {
      out_ << "Nothing to process." << std::endl;
      return false;
    }
    return true;
  }

  void leave_out_named() {
    skipped_ += phase_common::leave_out_done(
        folders_, processed_state::NAMED, " folder(s) already named on an earlier run — skipped without lookups", out_);
  }

  void name_all() {
    if (folders_.empty()) return;
    sheets::SheetsClient sheets(google_auth::token_source());
    anthropic::Client claude;  // the key was checked with the configuration
    const std::string model = naming_model();
    const auto& keywords = config::settings().SPLIT_KEYWORDS;
    auto split = [&](const gdrive::MeetingFolder& f) { return config::is_split_meeting(f.name, keywords, f.id); };
    errors_ += phase_common::for_each_folder(
        folders_, out_,
        [&](const gdrive::MeetingFolder& f) {
          FolderCounts c = process_folder(f, sheets, split(f), &claude, model, out_);
          named_ += c.named;
          skipped_ += c.skipped;
          if (c.named + c.skipped > 0) processed_state::mark_done(f.id, processed_state::NAMED);
          if (c.named > 0) processed_state::clear_phase(f.id, processed_state::SPLIT);
        },
        [&](const gdrive::MeetingFolder& f) { return std::string(split(f) ? "[EXEC] " : "[regular] ") + f.name; });
  }

  std::string filter_, prefix_;
  std::ostream& out_;
  std::optional<gdrive::GoogleDriveClient> drive_;
  std::vector<gdrive::MeetingFolder> folders_;
  int named_ = 0, skipped_ = 0, errors_ = 0;
};

}  // namespace

int process_all(const std::string& name_filter, std::ostream& out) {
  return phase_common::guarded(out, [&] { return Run(name_filter, out)(); });
}

int main(const std::vector<std::string>& argv) { return phase_common::entry(argv, process_all); }

}  // namespace phase4
