/*
 * Runs the meeting-analysis phase. It finds meeting folders in Drive that have a transcript but no
 * analysis workbook and cuts each transcript into parts that fit a character budget. For each part
 * it asks Claude for a schema-bound record of segments, actions and decisions, checks and
 * normalises that answer (with one corrective retry), and merges the parts into one record.
 * survey_meetings feeds main; analyse_meeting chains split_transcript, Analyser::analyse_part,
 * check_analysis and merge_parts; file_results then writes the master log, the meeting's workbook
 * and the folder's listing properties, in that order. The master log id is set up once and shared
 * across meetings through file_results' master argument, and earlier meetings without listing
 * properties are filled in from their workbooks before any new analysis.
 */
#include "analysis_phase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "anthropic_client.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/hms.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "gdrive_client.h"
#include "google_auth.h"
#include "phase_failure.h"
#include "sheets_client.h"

namespace analysis_phase {

namespace {

// Banner of 50 '=' characters framing the phase's opening and closing report.
const std::string RULE(50, '=');

// The variable's value trimmed; an unset, empty or all-blank variable gives the fallback, so
// ANALYSIS_MODEL set to "  " still uses DEFAULT_MODEL.
std::string env_or(const char* key, const std::string& fallback) {
  std::string s = base::trim(base::env_or(key));
  return s.empty() ? fallback : s;
}

// Whole seconds, the fraction cut off.
std::string hms(double seconds) { return base::Hms::from_seconds(std::floor(seconds)).text(); }

// True only for a non-empty run of ASCII digits: "" and "12a" both fail, and signs or spaces are
// not accepted.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Seconds of an "HH:MM:SS" time (two digits each, minutes and seconds below 60); nothing otherwise.
std::optional<double> parse_hms(const std::string& t) {
  // Both must hold: base::Hms::parse succeeds and the text is exactly eight characters, which
  // rules out spellings such as "1:02:03".
  auto at = base::Hms::parse(t);
  if (!at || t.size() != 8) return std::nullopt;
  return at->seconds();
}

// Checks the shape and that the day exists. February gets 29 days in years divisible by 4, except
// centuries not divisible by 400, so 2024-02-29 and 2000-02-29 pass while 1900-02-29 and
// 2026-04-31 fail.
bool is_calendar_date(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  std::string y = d.substr(0, 4), m = d.substr(5, 2), dd = d.substr(8, 2);
  if (!is_digits(y) || !is_digits(m) || !is_digits(dd)) return false;
  int year = std::stoi(y), month = std::stoi(m), day = std::stoi(dd);
  if (month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[month - 1];
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) max = 29;
  return day <= max;
}

// Case and surrounding spaces are ignored, so " NOT SPECIFIED " counts.
bool is_not_specified(const std::string& s) { return base::lower(base::trim(s)) == "not specified"; }

// A non-object item, a missing key or a non-string value (number, null, array) all give "", which
// callers treat as absent.
std::string text_field(const Json& item, const char* key) {
  if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return "";
  return base::trim(item[key].get<std::string>());
}

// Titles match ignoring case and surrounding spaces, so "Budget Review " and "budget review" share
// a key; inner spacing still matters.
std::string same_title_key(const std::string& title) { return base::lower(base::trim(title)); }

}  // namespace

// ---- transcript parts ----

std::vector<TranscriptPart> split_transcript(const std::vector<vtt_parser::VTTEntry>& turns, size_t budget) {
  // A budget under 200 is raised to 200.
  if (budget < 200) budget = 200;
  // Lines first: a turn too long for one part becomes several lines cut between words.
  struct Line {
    std::string text, start, end;
  };
  std::vector<Line> lines;
  for (const auto& t : turns) {
    std::string head = "[" + t.start + "] " + t.speaker + ": ";
    // Room left for text after the "[start] speaker: " head, less one. With budget 200 and the
    // 16-character head "[00:01:02] Host: ", room is 183. When the head leaves under two
    // characters, room falls to 1 so the loop still makes progress.
    size_t room = budget > head.size() + 2 ? budget - head.size() - 1 : 1;
    std::string rest = t.text;
    while (rest.size() > room) {
      // Cuts at the last space within room. With no usable space it cuts on a UTF-8 character
      // boundary at most room bytes in, and only if that gives zero does it take room bytes
      // outright, so rest always shrinks.
      size_t cut = rest.rfind(' ', room);
      if (cut == std::string::npos || cut == 0) cut = base::utf8_prefix_len(rest, room);
      if (cut == 0) cut = room;
      // Every piece repeats the turn's head and times, so each line reads as "[start] speaker:
      // text" on its own.
      lines.push_back({head + base::trim(rest.substr(0, cut)), t.start, t.end});
      rest = base::trim(rest.substr(cut));
    }
    if (!rest.empty()) lines.push_back({head + rest, t.start, t.end});
  }
  std::vector<TranscriptPart> parts;
  TranscriptPart current;
  // Lines are packed greedily and joined with '\n', counted as one in added. With budget 200, a
  // part of 150 and a 60-character line: 150 + 61 > 200, so the part is closed and the line opens
  // a new one. Sizes are byte counts, and a line longer than the budget still goes alone into a
  // part.
  for (const auto& l : lines) {
    size_t added = l.text.size() + (current.text.empty() ? 0 : 1);
    if (!current.text.empty() && current.text.size() + added > budget) {
      parts.push_back(std::move(current));
      current = TranscriptPart{};
      added = l.text.size();
    }
    if (current.text.empty()) {
      // A part starts where its first line starts.
      current.start = l.start;
    } else {
      current.text += '\n';
    }
    current.text += l.text;
    // Cue ends can run backwards (overlapping cues); a part ends at its latest end.
    if (current.end.empty() || l.end > current.end) current.end = l.end;
  }
  // The last, partly filled part is kept; an empty turn list gives no parts at all.
  if (!current.text.empty()) parts.push_back(std::move(current));
  return parts;
}

// ---- the record asked of Claude ----

Json analysis_schema() {
  // Every property is required and additionalProperties is false at each level, so an answer has
  // exactly these fields. Formats such as HH:MM:SS and YYYY-MM-DD are only described here;
  // check_analysis enforces them afterwards.
  auto str = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
  Json segment{{"type", "object"},
               {"properties",
                {{"title", str("Concise, specific title of the topic (2 to 8 words)")},
                 {"start_time", str("HH:MM:SS position in the recording where the topic starts")},
                 {"end_time", str("HH:MM:SS position in the recording where the topic ends")},
                 {"summary", str("What was discussed and concluded, 2 to 4 sentences")},
                 {"key_attendees",
                  {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description", "Speakers who took a real part in this topic, named exactly as in the transcript"}}}}},
               {"required", {"title", "start_time", "end_time", "summary", "key_attendees"}},
               {"additionalProperties", false}};
  // Actions and decisions point at their segment by its exact title; check_segment_title and
  // merge_parts resolve that link by title key.
  Json action{{"type", "object"},
              {"properties",
               {{"timestamp", str("HH:MM:SS where the action came up")},
                {"action", str("What is to be done, as a short self-contained instruction")},
                {"assigned_to", str("Owner's name as in the transcript (several joined with \", \"), or \"Not specified\"")},
                {"due_date", str("YYYY-MM-DD when a date or deadline was said, otherwise \"Not specified\"")},
                {"context", str("Why, from the discussion, in one sentence")},
                {"segment_title", str("Exact title of the segment it belongs to")}}},
              {"required", {"timestamp", "action", "assigned_to", "due_date", "context", "segment_title"}},
              {"additionalProperties", false}};
  Json decision{{"type", "object"},
                {"properties",
                 {{"timestamp", str("HH:MM:SS where the decision was made")},
                  {"decision", str("What was decided")},
                  {"context", str("Why, or what it settles, in one sentence")},
                  {"segment_title", str("Exact title of the segment it belongs to")}}},
                {"required", {"timestamp", "decision", "context", "segment_title"}},
                {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties",
               {{"segments", {{"type", "array"}, {"items", segment}}},
                {"actions", {{"type", "array"}, {"items", action}}},
                {"decisions", {{"type", "array"}, {"items", decision}}}}},
              {"required", {"segments", "actions", "decisions"}},
              {"additionalProperties", false}};
}

// ---- checking an answer ----

std::vector<std::string> check_analysis(Json& record, const CheckContext& ctx) {
  // Collects every problem rather than stopping at the first, so one corrective request can list
  // them all. While checking, it rewrites the record in place: text fields trimmed, segment times
  // clamped to the window, titles and speaker names given their canonical spelling.
  std::vector<std::string> problems;
  if (!record.is_object()) return {"the answer is not an object"};
  for (const char* list : {"segments", "actions", "decisions"}) {
    if (!record.contains(list) || !record[list].is_array()) problems.push_back(std::string("\"") + list + "\" is missing");
  }
  // Without all three arrays the per-item checks cannot run, so only the missing lists are
  // reported.
  if (!problems.empty()) return problems;
  const std::string window = hms(ctx.from_s) + "-" + hms(ctx.to_s);
  // A time passes when it lies within TIME_SLACK_S of the part's window. For example, with a
  // window of 600 to 1200 seconds, any start between 600 minus the slack and 600 is accepted.
  auto outside = [&](double t) { return t < ctx.from_s - TIME_SLACK_S || t > ctx.to_s + TIME_SLACK_S; };

  std::map<std::string, std::string> speaker_by_key;
  // Keys are lower-cased so a model's "host" maps back to the transcript's "Host"; when two
  // speakers differ only in case, the first listed keeps the key.
  for (const auto& s : ctx.speakers) speaker_by_key.emplace(base::lower(s), s);

  // Segments.
  Json& segments = record["segments"];
  // An empty list is reported, but the loops still run (over nothing).
  if (segments.empty()) problems.push_back("there are no segments");
  // emplace keeps the first spelling when titles repeat under one key; an untitled segment is
  // registered too, under the empty key.
  std::map<std::string, std::string> title_by_key;
  // -1 lies below every valid time, so the first accepted segment is never out of order.
  double previous_start = -1;
  for (size_t i = 0; i < segments.size(); ++i) {
    Json& seg = segments[i];
    const std::string label = "segment " + std::to_string(i + 1);
    if (!seg.is_object()) {
      problems.push_back(label + " is not an object");
      continue;
    }
    std::string title = text_field(seg, "title");
    if (title.empty()) problems.push_back(label + " has no title");
    // The trimmed title is written back even when empty, so later readers always find a string.
    seg["title"] = title;
    title_by_key.emplace(same_title_key(title), title);
    seg["summary"] = text_field(seg, "summary");
    std::string start = text_field(seg, "start_time"), end = text_field(seg, "end_time");
    auto s = parse_hms(start), e = parse_hms(end);
    if (!s) problems.push_back(label + " start time \"" + start + "\" is not HH:MM:SS");
    if (!e) problems.push_back(label + " end time \"" + end + "\" is not HH:MM:SS");
    // Only a segment whose two times both parse reaches these checks, and only the first failing
    // one (window, reversed, out of order) is reported. A failing segment keeps its times as given
    // and does not move previous_start.
    if (s && e) {
      if (outside(*s) || outside(*e)) {
        problems.push_back(label + " (" + start + "-" + end + ") lies outside the transcript (" + window + ")");
      } else if (*e < *s) {
        problems.push_back(label + " ends (" + end + ") before it starts (" + start + ")");
      } else if (*s < previous_start) {
        problems.push_back(label + " starts at " + start + ", before segment " + std::to_string(i) + " (" +
                           hms(previous_start) + "): segments must be in order");
      } else {
        // Clamped into the window: with a window from 00:10:00 to 00:20:00, a start of 00:09:58
        // that lies within the slack is stored as 00:10:00.
        double cs = std::clamp(*s, ctx.from_s, ctx.to_s), ce = std::clamp(*e, ctx.from_s, ctx.to_s);
        seg["start_time"] = hms(cs);
        seg["end_time"] = hms(ce);
        previous_start = cs;
        // A segment that runs into the next one ends where the next begins.
        if (i > 0 && segments[i - 1].is_object()) {
          auto pe = parse_hms(text_field(segments[i - 1], "end_time"));
          if (pe && *pe > cs) segments[i - 1]["end_time"] = hms(cs);
        }
      }
    }
    // Attendees are rebuilt: non-strings and empty names are dropped, names matching a speaker
    // take the transcript's spelling, the placeholder for unlabelled speakers is removed, and
    // repeats after that are kept once. Names matching no speaker are kept as written, not
    // reported. A missing or non-array field becomes an empty list.
    Json names = Json::array();
    std::set<std::string> seen;
    if (seg.contains("key_attendees") && seg["key_attendees"].is_array()) {
      for (const Json& n : seg["key_attendees"]) {
        if (!n.is_string()) continue;
        std::string name = base::trim(n.get<std::string>());
        auto known = speaker_by_key.find(base::lower(name));
        if (known != speaker_by_key.end()) name = known->second;
        if (name == vtt_parser::UNKNOWN_SPEAKER) continue;
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
      }
    }
    seg["key_attendees"] = names;
  }

  // An empty timestamp, or "not specified" in any case, becomes NOT_SPECIFIED and passes.
  // Otherwise the trimmed text is stored even when wrong, with the problem reported; unlike
  // segment times it is not clamped.
  auto check_timestamp = [&](Json& item, const std::string& label) {
    std::string ts = text_field(item, "timestamp");
    if (is_not_specified(ts) || ts.empty()) {
      item["timestamp"] = NOT_SPECIFIED;
      return;
    }
    auto t = parse_hms(ts);
    if (!t) problems.push_back(label + " timestamp \"" + ts + "\" is not HH:MM:SS");
    else if (outside(*t)) problems.push_back(label + " timestamp " + ts + " lies outside the transcript (" + window + ")");
    item["timestamp"] = ts;
  };
  // Items find their segment by title key and take the segment's spelling. A title matching no
  // segment is a problem, and the item keeps the title it gave.
  auto check_segment_title = [&](Json& item, const std::string& label) {
    std::string title = text_field(item, "segment_title");
    auto it = title_by_key.find(same_title_key(title));
    if (it == title_by_key.end()) {
      problems.push_back(label + " names the segment \"" + title + "\", which is not one of the segments");
    } else {
      item["segment_title"] = it->second;
    }
  };

  Json& actions = record["actions"];
  for (size_t i = 0; i < actions.size(); ++i) {
    Json& a = actions[i];
    const std::string label = "action " + std::to_string(i + 1);
    if (!a.is_object()) {
      problems.push_back(label + " is not an object");
      continue;
    }
    std::string what = text_field(a, "action");
    if (what.empty()) problems.push_back(label + " has no text");
    a["action"] = what;
    std::string owner = text_field(a, "assigned_to");
    // The owner is not matched against the speakers; an empty or "Not specified" owner becomes
    // NOT_SPECIFIED.
    a["assigned_to"] = owner.empty() || is_not_specified(owner) ? NOT_SPECIFIED : owner;
    std::string due = text_field(a, "due_date");
    // A given due date must be a real day: "2026-02-30" is reported, and a rejected value is left
    // in the record untouched.
    if (due.empty() || is_not_specified(due)) {
      a["due_date"] = NOT_SPECIFIED;
    } else if (!is_calendar_date(due)) {
      problems.push_back(label + " due date \"" + due + "\" is neither YYYY-MM-DD nor \"Not specified\"");
    } else {
      a["due_date"] = due;
    }
    a["context"] = text_field(a, "context");
    check_timestamp(a, label);
    check_segment_title(a, label);
  }

  Json& decisions = record["decisions"];
  for (size_t i = 0; i < decisions.size(); ++i) {
    Json& d = decisions[i];
    const std::string label = "decision " + std::to_string(i + 1);
    if (!d.is_object()) {
      problems.push_back(label + " is not an object");
      continue;
    }
    std::string what = text_field(d, "decision");
    if (what.empty()) problems.push_back(label + " has no text");
    d["decision"] = what;
    d["context"] = text_field(d, "context");
    check_timestamp(d, label);
    check_segment_title(d, label);
  }
  // An empty list means the record, now normalised in place, can be used as it stands.
  return problems;
}

// ---- merging parts ----

Json merge_parts(const std::vector<Json>& parts) {
  // Concatenates the checked answers of consecutive parts, in order. Fields are read with
  // get<std::string>, so each part must already have passed check_analysis.
  Json out{{"segments", Json::array()}, {"actions", Json::array()}, {"decisions", Json::array()}};
  for (const Json& part : parts) {
    bool first = true;
    for (const Json& seg : part["segments"]) {
      Json& merged = out["segments"];
      // Only a part's first segment can join the merged list's last one, when their title keys
      // match; this is the continuation analyse_part asks for. If part 1 ends with "Budget review"
      // from 00:40:00 to 00:52:10 and part 2 opens with "budget review" from 00:52:10 to 00:58:00,
      // the result is one "Budget review" segment from 00:40:00 to 00:58:00.
      if (first && !merged.empty() &&
          same_title_key(merged.back()["title"].get<std::string>()) == same_title_key(seg["title"].get<std::string>())) {
        Json& last = merged.back();
        last["end_time"] = seg["end_time"];
        std::string a = last["summary"].get<std::string>(), b = seg["summary"].get<std::string>();
        // Summaries are joined with one space, skipping whichever is empty.
        last["summary"] = a.empty() ? b : b.empty() ? a : a + " " + b;
        for (const Json& n : seg["key_attendees"]) {
          // Attendees of the continuation are appended in order unless an equal JSON value is
          // already listed.
          if (std::find(last["key_attendees"].begin(), last["key_attendees"].end(), n) == last["key_attendees"].end()) {
            last["key_attendees"].push_back(n);
          }
        }
      } else {
        merged.push_back(seg);
      }
      first = false;
    }
    // Items of a continued segment keep the title under which it was filed first.
    for (const char* list : {"actions", "decisions"}) {
      // The item is copied so its segment_title can be rewritten. The first merged segment with
      // the same key wins, so an item of a continued segment takes the spelling used in the
      // earlier part; with no match the title is left unchanged.
      for (Json item : part[list]) {
        for (const Json& seg : out["segments"]) {
          if (same_title_key(seg["title"].get<std::string>()) == same_title_key(item["segment_title"].get<std::string>())) {
            item["segment_title"] = seg["title"];
            break;
          }
        }
        out[list].push_back(item);
      }
    }
  }
  return out;
}

gdrive::AppProperties listing_properties(const Json& record, std::optional<double> duration_s) {
  // A key mapped to nullopt is to be deleted and a key mapped to a string is to be set.
  gdrive::AppProperties out;
  // Unknown values are deleted, so that a meeting analysed again keeps nothing of the last time.
  out[gdrive::DURATION_KEY] = std::nullopt;
  // Whole seconds, fraction dropped and negatives raised to 0: 3725.9 becomes "3725".
  if (duration_s) out[gdrive::DURATION_KEY] = std::to_string(static_cast<long long>(std::max(0.0, *duration_s)));
  // Counts are list sizes; a missing list counts as 0.
  out[gdrive::ACTIONS_KEY] = std::to_string(record.value("actions", Json::array()).size());
  out[gdrive::DECISIONS_KEY] = std::to_string(record.value("decisions", Json::array()).size());
  std::string summary;
  const Json& segments = record.value("segments", Json::array());
  const Json& decisions = record.value("decisions", Json::array());
  // The summary is the first segment's title, or, when there are no segments, the first decision's
  // text; with neither, the summary key is deleted.
  if (!segments.empty()) {
    summary = segments[0].value("title", "");
  } else if (!decisions.empty()) {
    summary = decisions[0].value("decision", "");
  }
  // One line: the line breaks a model or a spreadsheet cell may carry become single spaces.
  std::string line;
  // Each run of spaces, tabs, CR or LF becomes one space and leading ones are dropped: "Q3\n\n
  // hiring plan" becomes "Q3 hiring plan".
  for (char c : summary) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!space) line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  // The value is cut to MAX_PROPERTY_BYTES less the key's length in bytes, at a UTF-8 character
  // boundary, then trimmed again in case the cut leaves a trailing space.
  const size_t room = gdrive::MAX_PROPERTY_BYTES - std::string(gdrive::SUMMARY_KEY).size();
  line = base::trim(line);
  summary = base::trim(std::string_view(line).substr(0, base::utf8_prefix_len(line, room)));
  out[gdrive::SUMMARY_KEY] = std::nullopt;
  if (!summary.empty()) out[gdrive::SUMMARY_KEY] = summary;
  return out;
}

std::string file_view_url(const std::string& file_id) {
  // These view links are the keys survey_meetings files workbooks under and the ones file_results
  // writes to the master log.
  return "https://drive.google.com/file/d/" + base::percent_encode(file_id) + "/view";
}

// ---- the run ----

namespace {

// Its rules match what check_analysis enforces: ordered segments, HH:MM:SS times, YYYY-MM-DD or
// "Not specified" due dates and exact segment titles. An answer that follows them passes without
// the corrective round.
const char* SYSTEM_PROMPT =
    "You analyse the transcript of a recorded work meeting for the people who took part in it. Your analysis "
    "becomes a spreadsheet they read and act on, so write plainly, precisely and in the language the meeting "
    "was held in. Use only what the transcript says; never invent names, dates or commitments.\n"
    "\n"
    "Transcript lines have the form \"[HH:MM:SS] Speaker: text\"; the time is where the line starts in the "
    "recording.\n"
    "\n"
    "SEGMENTS: divide the meeting into its topics.\n"
    "- Together the segments cover the whole transcript you are given, in order, without gaps or overlaps: "
    "the first starts at the first line, each later one starts where the previous one ends, the last ends at "
    "the last line.\n"
    "- start_time and end_time are HH:MM:SS times taken from the transcript's line times.\n"
    "- A segment is one topic, usually several minutes long. Fold greetings, small talk and logistics into "
    "the neighbouring topic unless they take real time.\n"
    "- title: concise and specific, 2 to 8 words, naming the topic (\"Q3 hiring plan\", not \"Discussion\"). "
    "Titles are unique within the meeting.\n"
    "- summary: 2 to 4 sentences on what was discussed, what was concluded and what is still open, naming "
    "people where it matters.\n"
    "- key_attendees: the speakers who contributed to this topic, spelled exactly as the transcript labels "
    "them. Leave out people who only listened.\n"
    "\n"
    "ACTIONS: things someone is to do after the meeting, which they took on or were asked to do.\n"
    "- action: a short instruction that makes sense on its own (\"Send the revised budget to finance\").\n"
    "- assigned_to: the owner, spelled as the transcript labels them (several joined with \", \"); "
    "\"Not specified\" when nobody took it on.\n"
    "- due_date: YYYY-MM-DD only when a date or deadline was actually said; work out relative dates "
    "(\"by Friday\", \"end of next week\") from the meeting date. Otherwise \"Not specified\". Never guess.\n"
    "- timestamp: the HH:MM:SS time where it came up. context: why, in one sentence. segment_title: the "
    "exact title of the segment it belongs to.\n"
    "- Leave out vague intentions (\"we should think about\") that nobody owns.\n"
    "\n"
    "DECISIONS: what the meeting agreed or settled, not proposals still under discussion.\n"
    "- decision: what was decided. context: why, or what it settles. timestamp and segment_title as for "
    "actions.\n"
    "\n"
    "Return empty lists when there are no actions or no decisions.";

bool ends_with_ci(const std::string& name, const std::string& suffix) {
  // Only the name is lower-cased, so the suffix must be given in lower case, as ".vtt", ".mp4" and
  // ".m4a" are.
  std::string n = base::lower(name);
  return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "Tuesday" for "2026-03-10" (a calendar date), so that Claude can place "by Friday".
std::string weekday_of(const std::string& date) {
  // Expects a date already accepted by is_calendar_date; std::stoi throws on other text. January
  // and February count as part of the previous year. For 2026-03-10: 2026 + 506 - 20 + 5 + 2 + 10
  // = 2529, and 2529 % 7 = 2, "Tuesday".
  static const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};  // Sakamoto's method
  if (m < 3) y -= 1;
  return names[(y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7];
}

std::string meeting_date(const std::string& folder_name) {
  // Takes the name's first ten characters when they form a real date; otherwise it uses today in
  // local time, so a folder without a date prefix is dated by the run.
  if (folder_name.size() >= 10 && is_calendar_date(folder_name.substr(0, 10))) return folder_name.substr(0, 10);
  return base::clock::format_local(base::clock::now(), "%Y-%m-%d");
}

// The topic part of "YYYY-MM-DD HHMM Topic" (or "YYYY-MM-DD Topic").
std::string meeting_topic(const std::string& folder_name) {
  // "2026-03-10 0930 Weekly sync" and "2026-03-10 Weekly sync" both give "Weekly sync". Four
  // digits are removed only when followed by a space or the end, so "2026-03-10 2026plan" keeps
  // "2026plan". A name that is only a date, or a date and a time, comes back whole.
  std::string rest = folder_name;
  if (rest.size() >= 10 && is_calendar_date(rest.substr(0, 10))) rest = base::trim(rest.substr(10));
  if (rest.size() >= 4 && is_digits(rest.substr(0, 4)) && (rest.size() == 4 || rest[4] == ' ')) {
    rest = base::trim(rest.substr(4));
  }
  return rest.empty() ? folder_name : rest;
}

// The text of a Drive file, fetched through a temporary file that is removed however it ends.
std::string download_text(gdrive::GoogleDriveClient& drive, const std::string& file_id) {
  namespace fs = std::filesystem;
  // Each call gets its own directory under the system temporary directory, named with twelve hex
  // characters from six random bytes.
  fs::path dir = fs::temp_directory_path() / ("tessary-analysis-" + base::hex_encode(base::random_bytes(6)));
  fs::create_directories(dir);
  // The destructor runs on every exit, return or exception, and removes the directory; any error
  // is left in ec and ignored.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{dir};
  fs::path file = dir / "transcript.vtt";
  drive.download_file_by_id(file_id, file.string());
  auto bytes = base::read_file(file);
  // An unreadable download becomes an exception, which main counts as an error for this meeting.
  if (!bytes) throw std::runtime_error("Cannot read the downloaded transcript");
  return base::repair_utf8(*bytes);
}

// Removes the master-log rows of an earlier analysis of this meeting. The log knows a meeting's
// rows by their date only: when no other meeting of that date is in the log, all rows of the
// date go (remove_meetings_from_master_log). Otherwise the other meetings' rows stay, with the
// status the person gave their actions: this meeting's "Meeting Details" rows are those with its
// links, and its "Action Log" and "Decision Log" rows are the rows of the date that the other
// meetings' workbooks do not account for.
void remove_earlier_rows(sheets::SheetsClient& sheets, const std::string& master, const std::string& date,
                         const std::string& recording_link, const std::string& transcript_link,
                         const std::map<std::string, std::string>& workbook_by_link) {
  // This meeting's "Meeting Details" rows are those of the date with its recording or transcript
  // link; an empty link never matches.
  std::vector<int> details_rows;
  std::set<std::string> other_workbooks;
  bool others = false;
  auto details = sheets.read_tab(master, "Meeting Details");
  for (size_t i = 0; i < details.size(); ++i) {
    auto& row = details[i];
    if (base::trim(row["Date"]) != date) continue;
    bool mine = (!recording_link.empty() && row["Recording"] == recording_link) ||
                (!transcript_link.empty() && row["Transcript"] == transcript_link);
    if (mine) {
      // Numbers handed to delete_rows are i + 2, so the first row read_tab returns is numbered 2.
      details_rows.push_back(static_cast<int>(i) + 2);
      continue;
    }
    others = true;
    // For each other meeting of the date, its links are looked up in workbook_by_link to find the
    // workbook whose rows protect that meeting's log rows.
    for (const char* col : {"Recording", "Transcript"}) {
      auto it = workbook_by_link.find(row[col]);
      if (it != workbook_by_link.end()) other_workbooks.insert(it->second);
    }
  }
  // With no other meeting on the date, the whole date is removed in one call.
  if (!others) {
    sheets.remove_meetings_from_master_log(master, {date});
    return;
  }
  // Multisets let each workbook row claim exactly one log row: two identical actions in other
  // workbooks protect two matching log rows, and a third identical log row is deleted.
  std::multiset<std::pair<std::string, std::string>> other_actions, other_decisions;
  for (const auto& wb : other_workbooks) {
    for (auto& row : sheets.read_tab(wb, "Actions")) {
      if (!base::trim(row["Action"]).empty()) other_actions.insert({base::trim(row["Assigned To"]), base::trim(row["Action"])});
    }
    for (auto& row : sheets.read_tab(wb, "Decisions")) {
      other_decisions.insert({base::trim(row["Meeting Segment"]), base::trim(row["Decision"])});
    }
  }
  // For rows of the date, a pair found in theirs consumes one entry and keeps the row; unmatched
  // rows are returned. Action Log's "Action Owner" and "Description" are compared with the
  // workbooks' "Assigned To" and "Action", and Decision Log's "Segment" and "Decision" with
  // "Meeting Segment" and "Decision".
  auto unclaimed = [&](const std::string& tab, const char* a, const char* b,
                       std::multiset<std::pair<std::string, std::string>>& theirs) {
    std::vector<int> rows;
    auto log_rows = sheets.read_tab(master, tab);
    for (size_t i = 0; i < log_rows.size(); ++i) {
      auto& row = log_rows[i];
      if (base::trim(row["Date"]) != date) continue;
      auto it = theirs.find({base::trim(row[a]), base::trim(row[b])});
      if (it != theirs.end()) theirs.erase(it);
      else rows.push_back(static_cast<int>(i) + 2);
    }
    return rows;
  };
  std::vector<int> action_rows = unclaimed("Action Log", "Action Owner", "Description", other_actions);
  std::vector<int> decision_rows = unclaimed("Decision Log", "Segment", "Decision", other_decisions);
  // All row numbers come from reads made before any deletion, and each call deletes rows of one
  // tab only.
  sheets.delete_rows(master, "Meeting Details", details_rows);
  sheets.delete_rows(master, "Action Log", action_rows);
  sheets.delete_rows(master, "Decision Log", decision_rows);
}

class Analyser {
 public:
  // Keeps a reference to the client, which must outlive the Analyser, and the model name sent with
  // every request.
  Analyser(const anthropic::Client& client, std::string model) : client_(client), model_(std::move(model)) {}

  // The checked analysis of one transcript part.
  Json analyse_part(const TranscriptPart& part, size_t index, size_t count, const std::string& meeting_info,
                    const CheckContext& ctx, const Json& previous_segment) {
    // The transcript travels as its own content block, wrapped in <transcript> tags, ahead of the
    // task text.
    Json transcript_block{{"type", "text"}, {"text", "<transcript>\n" + part.text + "\n</transcript>"}};
    // A meeting in several parts sends one long block per request; a corrective request resends it,
    // then read from the cache.
    if (count > 1) transcript_block = anthropic::Client::cached_text_block(transcript_block["text"]);
    std::string task = meeting_info;
    if (count > 1) {
      task += "\nThe transcript is too long for one request and is analysed in " + std::to_string(count) +
              " parts. Above is part " + std::to_string(index + 1) + " of " + std::to_string(count) + ", from " +
              part.start + " to " + part.end + ". Analyse only this part: its segments, actions and decisions "
              "lie between " + part.start + " and " + part.end + ".";
      // A null previous segment (first part, or a previous part without segments) sends no
      // continuation hint. merge_parts joins segments only when the repeated title matches.
      if (previous_segment.is_object()) {
        task += "\nThe previous part ended with the segment \"" + previous_segment["title"].get<std::string>() + "\" (" +
                previous_segment["start_time"].get<std::string>() + " to " +
                previous_segment["end_time"].get<std::string>() + "): " +
                previous_segment["summary"].get<std::string>() +
                "\nIf this part opens by continuing that topic, give its first segment exactly the same title.";
      }
    }
    task += "\n\nAnalyse the meeting as the instructions say.";
    Json messages = Json::array();
    messages.push_back({{"role", "user"}, {"content", Json::array({transcript_block, {{"type", "text"}, {"text", task}}})}});
    Json request{{"model", model_}, {"max_tokens", MAX_TOKENS}, {"system", SYSTEM_PROMPT}, {"messages", messages}};

    Json answer = client_.create_structured(request, analysis_schema(), true);
    // A copy is kept because check_analysis rewrites the answer in place; the corrective turn
    // shows the model what it actually returned.
    const Json as_given = answer;
    std::vector<std::string> problems = check_analysis(answer, ctx);
    if (problems.empty()) return answer;
    // One corrective request: the same conversation, the answer and what is wrong with it.
    request["messages"].push_back({{"role", "assistant"}, {"content", as_given.dump()}});
    request["messages"].push_back(
        {{"role", "user"},
         {"content", "This analysis cannot be used as it stands:\n- " + base::join(problems, "\n- ") +
                         "\nReturn the complete corrected analysis."}});
    // Only one correction per part: the second answer is checked against the same context, and any
    // remaining problems become an exception that main counts as an error for the meeting.
    answer = client_.create_structured(request, analysis_schema(), true);
    problems = check_analysis(answer, ctx);
    if (!problems.empty()) {
      throw std::runtime_error("Claude's analysis does not fit: " + base::join(problems, "; "));
    }
    return answer;
  }

 private:
  const anthropic::Client& client_;
  std::string model_;
};

// Meetings analysed before their folders carried the meetings list's facts get them from their
// workbook: its three tabs give the counts and the summary (rows a person emptied are not
// counted), and the end of its last topic stands in for the length of the recording. Newest
// first and LISTING_FILL_IN_PER_RUN a run, as three reads a meeting would soon meet Sheets' read
// quota; later runs go on with the rest. A workbook that cannot be read is left for the next run;
// the analysis itself goes on.
void summarise_earlier_workbooks(gdrive::GoogleDriveClient& drive, sheets::SheetsClient& sheets,
                                 const std::vector<gdrive::MeetingFolder>& folders,
                                 const std::map<std::string, MeetingFiles>& by_id) {
  // The trimmed cell under a header, or "" when the row lacks that header.
  auto cell = [](const sheets::Row& row, const char* header) {
    auto it = row.find(header);
    return it == row.end() ? std::string() : base::trim(it->second);
  };
  std::vector<const MeetingFiles*> waiting;
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {  // names start with the date
    const MeetingFiles& m = by_id.at(f->id);
    // A meeting waits when it has a workbook but no ACTIONS_KEY property; listing_properties
    // always sets that key, so once written a meeting is not picked again.
    if (!m.workbook_id.empty() && !m.folder.properties.count(gdrive::ACTIONS_KEY)) waiting.push_back(&m);
  }
  if (waiting.size() > LISTING_FILL_IN_PER_RUN) {
    std::cout << "Meetings list summaries: " << LISTING_FILL_IN_PER_RUN << " of " << waiting.size()
              << " earlier meetings this run, the rest in the next runs" << std::endl;
    waiting.resize(LISTING_FILL_IN_PER_RUN);
  }
  for (const MeetingFiles* mp : waiting) {
    const MeetingFiles& m = *mp;
    const std::string& id = m.folder.id;
    try {
      // The rebuilt record holds only the fields listing_properties reads.
      Json record = {{"segments", Json::array()}, {"actions", Json::array()}, {"decisions", Json::array()}};
      for (const auto& row : sheets.read_tab(m.workbook_id, "Actions")) {
        if (!cell(row, "Action").empty()) record["actions"].push_back({{"action", cell(row, "Action")}});
      }
      for (const auto& row : sheets.read_tab(m.workbook_id, "Decisions")) {
        if (!cell(row, "Decision").empty()) record["decisions"].push_back({{"decision", cell(row, "Decision")}});
      }
      std::optional<double> end_s;
      for (const auto& row : sheets.read_tab(m.workbook_id, "Segments")) {
        // Every segment row is added, even an untitled one, so the summary comes from the first
        // row's title.
        record["segments"].push_back({{"title", cell(row, "Title")}});
        try {
          // The length is the latest readable End Time: ends of 00:12:00, 00:47:30 and a blank
          // give 2850 seconds; with none readable, end_s stays empty and the duration key is
          // deleted.
          double end = vtt_parser::_ts_to_seconds(cell(row, "End Time"));
          end_s = std::max(end_s.value_or(0.0), end);
        } catch (const std::invalid_argument&) {
          // A topic without a readable end says nothing of the length.
        }
      }
      drive.set_app_properties(id, listing_properties(record, end_s));
      std::cout << "Meetings list summary added for " << m.folder.name << std::endl;
    } catch (const std::exception& e) {
      std::cout << "Warning: no meetings list summary for " << m.folder.name << ": " << e.what() << std::endl;
    }
  }
}

}  // namespace

Survey survey_meetings(gdrive::GoogleDriveClient& drive, const std::string& root) {
  Survey s;
  s.folders = drive.list_meeting_folders(root);
  std::vector<std::string> ids;
  for (const auto& f : s.folders) {
    ids.push_back(f.id);
    s.by_id[f.id].folder = f;
  }
  // Contents of all folders are listed in one call and filed by parent; items under no known
  // folder, and subfolders, are skipped.
  for (const auto& item : drive.list_folder_contents(ids)) {
    auto it = s.by_id.find(item.parent);
    if (it == s.by_id.end() || item.mimeType == gdrive::MIME_FOLDER) continue;
    MeetingFiles& m = it->second;
    // Within a folder, the first workbook named ANALYSIS_NAME and the first .vtt in listing order
    // are kept.
    if (item.mimeType == gdrive::MIME_SPREADSHEET && item.name == sheets::ANALYSIS_NAME) {
      if (m.workbook_id.empty()) m.workbook_id = item.id;
    } else if (ends_with_ci(item.name, ".vtt")) {
      if (m.transcript_id.empty()) m.transcript_id = item.id;
    } else if (ends_with_ci(item.name, ".mp4")) {
      // The video is the recording; an audio file stands in only when there is no video.
      if (!m.recording_is_video) m.recording_id = item.id;
      m.recording_is_video = true;
    } else if (m.recording_id.empty() && ends_with_ci(item.name, ".m4a")) {
      m.recording_id = item.id;
    }
  }
  // To do, in folder listing order: meetings with a transcript but no workbook.
  for (const auto& f : s.folders) {
    const MeetingFiles& m = s.by_id[f.id];
    if (!m.transcript_id.empty() && m.workbook_id.empty()) s.todo.push_back(m);
  }
  // Maps the view links of analysed meetings to their workbooks, for remove_earlier_rows to tell
  // other meetings' rows apart.
  for (const auto& [id, m] : s.by_id) {
    if (m.workbook_id.empty()) continue;
    if (!m.transcript_id.empty()) s.workbook_by_link[file_view_url(m.transcript_id)] = m.workbook_id;
    if (!m.recording_id.empty()) s.workbook_by_link[file_view_url(m.recording_id)] = m.workbook_id;
  }
  return s;
}

Json analyse_meeting(gdrive::GoogleDriveClient& drive, const anthropic::Client& claude, const std::string& model,
                     const MeetingFiles& m, size_t budget, double& length_s) {
  // Returns a null Json when the transcript yields no cues; length_s is set only when a record
  // comes back.
  std::string text = download_text(drive, m.transcript_id);
  auto entries = vtt_parser::parse_vtt(text);
  if (entries.empty()) return nullptr;
  auto turns = vtt_parser::merge_consecutive(entries);
  // Speakers come from the raw cues, and parts are cut from the merged turns.
  auto speakers = vtt_parser::get_attendees(entries);
  std::string duration = vtt_parser::get_duration(entries);
  auto parts = split_transcript(turns, budget);
  std::cout << "  Transcript: " << entries.size() << " cues, " << speakers.size() << " speaker(s), " << duration
            << (parts.size() > 1 ? ", analysed in " + std::to_string(parts.size()) + " parts" : "") << std::endl;

  const std::string date = meeting_date(m.folder.name);
  std::string info = "Meeting: " + meeting_topic(m.folder.name) + "\nDate: " + weekday_of(date) + " " + date +
                     "\nLength of the transcript: " + duration +
                     "\nSpeakers: " + (speakers.empty() ? "not labelled" : base::join(speakers, ", "));
  Analyser analyser(claude, model);
  std::vector<Json> answers;
  Json previous;
  for (size_t k = 0; k < parts.size(); ++k) {
    // Each part is checked against its own window, from its first line's start to its latest cue
    // end, in seconds.
    CheckContext ctx{vtt_parser::_ts_to_seconds(parts[k].start), vtt_parser::_ts_to_seconds(parts[k].end), speakers};
    answers.push_back(analyser.analyse_part(parts[k], k, parts.size(), info, ctx, previous));
    // The last normalised segment of this part becomes the continuation hint for the next part.
    previous = answers.back()["segments"].empty() ? Json() : answers.back()["segments"].back();
  }
  Json record = merge_parts(answers);
  // The length is the end of the last cue.
  length_s = vtt_parser::_ts_to_seconds(entries.back().end);
  std::cout << "  Segments: " << record["segments"].size() << "  |  Actions: " << record["actions"].size()
            << "  |  Decisions: " << record["decisions"].size() << std::endl;
  return record;
}

void file_results(gdrive::GoogleDriveClient& drive, sheets::SheetsClient& sheets, const std::string& root,
                  std::string& master, const MeetingFiles& m, const Json& record, double length_s,
                  const std::map<std::string, std::string>& workbook_by_link) {
  const std::string date = meeting_date(m.folder.name);
  // The master log first: a meeting whose workbook is missing is analysed again next run, and
  // its earlier rows are removed then.
  if (master.empty()) {
    const config::Settings& settings = config::settings();
    // A configured sheet id wins when non-blank; otherwise the log is found or created under the
    // root folder.
    std::string configured = settings.MASTER_SHEET_ID ? base::trim(*settings.MASTER_SHEET_ID) : "";
    std::string log = configured.empty() ? sheets.get_or_create_master_sheet(root) : configured;
    sheets.ensure_master_sheet_tabs(log);
    master = log;  // set up once per run, and tried again by the next meeting when it failed
  }
  const std::string recording_link = m.recording_id.empty() ? "" : file_view_url(m.recording_id);
  const std::string transcript_link = file_view_url(m.transcript_id);
  // A meeting analysed before is recognised by its links, and its old rows are removed before the
  // new ones are appended, so a second analysis does not duplicate rows.
  if (sheets.is_meeting_processed(master, recording_link, transcript_link)) {
    remove_earlier_rows(sheets, master, date, recording_link, transcript_link, workbook_by_link);
    std::cout << "  Earlier master log rows of this meeting removed" << std::endl;
  }
  sheets.append_to_master_log(master, date, record, recording_link, transcript_link);

  std::string workbook;
  try {
    // If creating the workbook throws, workbook is empty and nothing is trashed; if populate
    // throws, the new workbook is trashed. A failure to trash is ignored so that the original
    // exception is rethrown.
    workbook = sheets.create_spreadsheet_in_folder(sheets::ANALYSIS_NAME, m.folder.id);
    sheets.populate(workbook, record);
  } catch (const std::exception&) {
    // A half-made workbook would hide the meeting from the next run: move it to the bin.
    if (!workbook.empty()) {
      try {
        drive.trash_file(workbook);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  std::cout << "  Workbook and master log written" << std::endl;
  // The meetings list reads these from its folder listing; failing to write them keeps the
  // workbook (the analysis itself is done).
  try {
    // Written last, after the workbook exists.
    drive.set_app_properties(m.folder.id, listing_properties(record, length_s));
  } catch (const std::exception& e) {
    std::cout << "  Warning: the meetings list summary was not saved: " << e.what() << std::endl;
  }
}

int main(const std::vector<std::string>& argv) {
  (void)argv;
  try {
    // A configuration error prints through phase_failure and ends with 1 before any client is
    // built.
    config::validate_config(2);
  } catch (const config::ConfigError& e) {
    phase_failure::print(e.what());
    return 1;
  }
  const std::string root = *config::settings().GOOGLE_DRIVE_FOLDER_ID;
  const std::string model = env_or("ANALYSIS_MODEL", DEFAULT_MODEL);
  // The default budget can be replaced by ANALYSIS_PART_CHARS, which must be all digits; values
  // under 200 are raised by split_transcript.
  size_t budget = DEFAULT_PART_CHARS;
  {
    std::string b = env_or("ANALYSIS_PART_CHARS", "");
    if (!b.empty()) {
      if (!is_digits(b)) {
        std::cerr << "ANALYSIS_PART_CHARS must be a whole number of characters" << std::endl;
        return 1;
      }
      budget = std::stoul(b);
    }
  }

  std::cout << "\n" << RULE << "\n  Phase 2: Meeting Analysis\n  Model: " << model << "\n" << RULE << "\n" << std::endl;

  anthropic::Client claude;  // the key was checked above
  gdrive::GoogleDriveClient drive(google_auth::token_source());
  sheets::SheetsClient sheets(google_auth::token_source());

  Survey survey = survey_meetings(drive, root);
  std::cout << "Found " << survey.folders.size() << " meeting folder(s), " << survey.todo.size() << " to analyse\n"
            << std::endl;
  // Runs before any analysis, and even when there is nothing to analyse.
  summarise_earlier_workbooks(drive, sheets, survey.folders, survey.by_id);
  if (survey.todo.empty()) {
    std::cout << "Nothing to process." << std::endl;
    return 0;
  }

  std::string master;
  int analysed = 0, skipped = 0, errors = 0;
  const std::vector<MeetingFiles>& todo = survey.todo;
  // Each meeting is handled on its own: an error is counted and the loop moves on, except when
  // Anthropic rejects the key.
  for (size_t i = 0; i < todo.size(); ++i) {
    const MeetingFiles& m = todo[i];
    std::cout << "[" << (i + 1) << "/" << todo.size() << "] " << m.folder.name << std::endl;
    try {
      double length_s = 0;
      Json record = analyse_meeting(drive, claude, model, m, budget, length_s);
      // A null record means a transcript without cues; it is skipped, not counted as an error.
      if (record.is_null()) {
        std::cout << "  Transcript holds no speech -- skipping\n" << std::endl;
        ++skipped;
        continue;
      }
      file_results(drive, sheets, root, master, m, record, length_s, survey.workbook_by_link);
      std::cout << std::endl;
      ++analysed;
    } catch (const std::exception& e) {
      std::cout << "  ERROR: " << e.what() << "\n" << std::endl;
      ++errors;
      // A key Anthropic refuses fails every meeting alike: stop instead of asking again.
      auto* refused = dynamic_cast<const anthropic::AnthropicError*>(&e);
      // HTTP 401 or 403 from Anthropic ends the loop; the remaining meetings stay unanalysed and
      // are picked up by a later run because they still lack a workbook.
      if (refused && (refused->status() == 401 || refused->status() == 403)) {
        std::cout << "  Stopping: the remaining " << (todo.size() - i - 1)
                  << " meeting(s) wait for a usable Anthropic API key\n" << std::endl;
        break;
      }
    }
  }
  std::cout << RULE << "\n  Complete: " << analysed << " analysed, " << skipped << " skipped, " << errors
            << " error(s)\n"
            << RULE << "\n"
            << std::endl;
  // Exit status 1 when any meeting failed; skipped meetings do not count as failures.
  return errors ? 1 : 0;
}

}  // namespace analysis_phase
