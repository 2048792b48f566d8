#include "web/summary.h"

#include <nlohmann/json.hpp>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "phase4.h"

namespace web {

namespace {

const char* const EM = "\u2014";      // —
const char* const EN = "\u2013";      // –
const char* const BULLET = "\u2022";  // •

bool has(const Json& row, const char* key) { return row.is_object() && row.contains(key); }

std::string cell(const Json& row, const char* key) {
  if (!has(row, key)) return "";
  const Json& v = row[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

const Json& list(const Json& meeting, const char* key) {
  static const Json empty = Json::array();
  return has(meeting, key) && meeting[key].is_array() ? meeting[key] : empty;
}

std::string joined(const std::vector<std::string>& lines) { return base::join(lines, "\n"); }

// Concatenation by appending (GCC 12 warns falsely on chains of literal + std::string).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string topic_name(const Json& segment, const std::string& folder_name) {
  std::string name = base::trim(cell(segment, "Final Name"));
  std::string title = base::trim(cell(segment, "Title"));
  if (name.empty() || (!title.empty() && name == phase4::placeholder_for(folder_name))) return title;
  return name;
}

std::string SummaryFormatter::format_meeting_summary(const Json& meeting) const {
  std::vector<std::string> lines;
  lines.push_back(cat({"*", cell(meeting, "title"), "* ", EM, " ", cell(meeting, "date")}));
  lines.push_back("");

  const std::string folder_name = cell(meeting, "folder_name");
  for (const Json& seg : list(meeting, "segments")) {
    std::string title = topic_name(seg, folder_name);
    std::string summary = base::trim(cell(seg, "Summary"));
    if (title.empty() && summary.empty()) continue;
    std::string start = cell(seg, "Start Time"), end = cell(seg, "End Time");
    std::string note = !start.empty() && !end.empty() ? cat({"  _", start, " ", EN, " ", end, "_"}) : "";
    if (!title.empty()) lines.push_back(cat({"*", title, "*", note}));
    if (!summary.empty()) lines.push_back(summary);
    lines.push_back("");
  }

  const Json& decisions = list(meeting, "decisions");
  if (!decisions.empty()) {
    lines.push_back("*Decisions:*");
    for (const Json& d : decisions) {
      std::string text = base::trim(cell(d, "Decision"));
      if (!text.empty()) lines.push_back(cat({BULLET, " ", text}));
    }
    lines.push_back("");
  }

  const Json& actions = list(meeting, "actions");
  if (!actions.empty()) {
    lines.push_back("*Actions:*");
    for (const Json& a : actions) {
      std::string action = base::trim(cell(a, "Action"));
      if (action.empty()) continue;
      std::string line = cat({BULLET, " ", action});
      std::string owner = base::trim(cell(a, "Assigned To"));
      if (!owner.empty()) line += cat({" ", EM, " ", owner});
      std::string due = base::trim(cell(a, "Due Date"));
      if (!due.empty() && base::lower(due) != "not specified") line += cat({" _(due ", due, ")_"});
      lines.push_back(line);
    }
  }
  return joined(lines);
}

std::string SummaryFormatter::format_segment_message(const Json& meeting, size_t index) const {
  const Json& segment = list(meeting, "segments").at(index);
  std::string name = topic_name(segment, cell(meeting, "folder_name"));
  if (name.empty()) name = "Topic " + std::to_string(index + 1);
  std::string start = cell(segment, "Start Time"), end = cell(segment, "End Time");
  std::string summary = cell(segment, "Summary"), attendees = cell(segment, "Key Attendees");
  std::vector<std::string> lines;
  lines.push_back(cat({"*", cell(meeting, "title"), "* ", EM, " ", cell(meeting, "date")}));
  lines.push_back(cat({"*Topic: ", name, "*  (", start, " ", EN, " ", end, ")"}));
  if (!attendees.empty()) lines.push_back(cat({"_Attendees: ", attendees, "_"}));
  if (!summary.empty()) {
    lines.push_back("");
    lines.push_back(summary);
  }
  return joined(lines);
}

}  // namespace web
