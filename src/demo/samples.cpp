// The demo's sample meetings and the model stand-in that answers for them.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "demo/demo.h"

namespace fs = std::filesystem;

namespace demo {

namespace {

// Returns the file's whole text; a missing or unreadable file becomes a std::runtime_error naming
// the path, which load_samples lets reach demo::main.
std::string read_or_throw(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) throw std::runtime_error("The demo's sample file " + file.string() + " is missing.");
  return *text;
}

Json parse_or_throw(const fs::path& file) {
  Json j;
  // Valid JSON that is not an object (an array or a bare string, say) is refused here too, so
  // callers can use .at() and .value() on its fields.
  if (!base::parse_json_checked(read_or_throw(file), j) || !j.is_object()) {
    throw std::runtime_error("The demo's sample file " + file.string() + " is not a JSON object.");
  }
  return j;
}

// Letters and digits only, lower-cased: names compare alike however punctuation was changed
// on the way (folder names, prompts).
std::string squeeze(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Two passes: an exact match on squeezed text first, then any sample topic contained in the key.
// Example: sample topics "Standup" and "Design Standup" with key "designstandup" give the second
// through the exact pass, where the loose pass would have returned the first. A folder name
// "2026-03-10 0930 Budget Review" squeezes to "202603100930budgetreview" and finds "Budget Review"
// in the second pass.
const Sample* find_sample(const SampleSet& samples, std::string_view topic) {
  std::string key = squeeze(topic);
  // A key with no letters or digits matches nothing rather than the first sample.
  if (key.empty()) return nullptr;
  for (const auto& s : samples.meetings) {
    if (squeeze(s.topic) == key) return &s;
  }
  // A folder name or a title that carries the topic with more around it ("2026-03-10 0930 …").
  for (const auto& s : samples.meetings) {
    if (key.find(squeeze(s.topic)) != std::string::npos) return &s;
  }
  return nullptr;
}

std::string add_days(const std::string& date, int days) {
  std::tm tm{};
  // Only an exact "YYYY-MM-DD" of ten characters is read; anything else, including an empty date,
  // gives "Not specified" and no date arithmetic.
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) {
    return "Not specified";
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_hour = 12;
  // Adds whole days in UTC and formats the day back. Example: "2026-03-10" with 3 gives
  // "2026-03-13"; negative days go backwards across month ends the same way.
  std::time_t t = base::clock::utc_seconds(tm) + static_cast<std::time_t>(days) * 86400;
  std::tm out{};
  gmtime_r(&t, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

// Every text of a request: the system prompt and each message's content, in order.
std::string request_text(const Json& request) {
  std::string out;
  // Content may be a plain string or an array of blocks; only "text" blocks are kept. Each piece
  // ends with a newline so line_after stops at its end.
  auto add = [&out](const Json& content) {
    if (content.is_string()) {
      out += content.get<std::string>() + "\n";
    } else if (content.is_array()) {
      for (const Json& block : content) {
        if (block.is_object() && block.value("type", "") == "text") out += block.value("text", "") + "\n";
      }
    }
  };
  if (request.is_object()) {
    if (request.contains("system")) add(request["system"]);
    if (request.contains("messages") && request["messages"].is_array()) {
      for (const Json& m : request["messages"]) {
        if (m.is_object() && m.contains("content")) add(m["content"]);
      }
    }
  }
  return out;
}

// The rest of the line after the first `label` in `text`, trimmed ("" when absent).
std::string line_after(const std::string& text, const std::string& label) {
  // Only the first occurrence counts. Example: label "Date:" in "Date: Tuesday 2026-03-10\n" gives
  // "Tuesday 2026-03-10".
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  size_t end = text.find('\n', at);
  return base::trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// One transcript line as the app sends it to the model: "[HH:MM:SS] Speaker: text".
struct Line {
  std::string time, speaker, text;
  // The time in seconds, used to place a line inside a segment's start and end.
  long seconds = 0;
};

std::vector<Line> transcript_lines(std::string_view text) {
  std::vector<Line> out;
  for (const auto& raw : base::split(text, '\n')) {
    std::string l = base::trim(raw);
    // Keeps only lines shaped "[HH:MM:SS] …". The shape and digit checks come before std::stol so
    // it never throws on other lines.
    if (l.size() < 11 || l[0] != '[' || l[9] != ']' || l[3] != ':' || l[6] != ':') continue;
    bool digits = true;
    for (int i : {1, 2, 4, 5, 7, 8}) digits = digits && std::isdigit(static_cast<unsigned char>(l[i]));
    if (!digits) continue;
    Line line;
    line.time = l.substr(1, 8);
    // Example: "[01:02:05] Ana: Hi" gives 3600 + 120 + 5 = 3725 seconds.
    line.seconds = std::stol(l.substr(1, 2)) * 3600 + std::stol(l.substr(4, 2)) * 60 + std::stol(l.substr(7, 2));
    std::string rest = base::trim(l.substr(10));
    size_t colon = rest.find(": ");
    // A colon within the first 60 characters is taken as ending the speaker's name; a later one,
    // or none, leaves the whole rest as text with no speaker.
    if (colon != std::string::npos && colon < 60) {
      line.speaker = rest.substr(0, colon);
      line.text = rest.substr(colon + 2);
    } else {
      line.text = rest;
    }
    out.push_back(std::move(line));
  }
  return out;
}

long hms_seconds(const std::string& t) {
  int h = 0, m = 0, s = 0;
  // -1 when the time cannot be read. In search_answer a segment with such a start or end then
  // finds no line and is skipped.
  if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600L + m * 60L + s;
}

// The words of a search topic worth matching: lower-cased, three letters or more, common words
// left out, a plural or -ing ending cut so "budgets" finds "budget".
std::vector<std::string> topic_words(const std::string& topic) {
  static const std::set<std::string> common = {"the", "and", "for", "with", "about", "what", "when", "where", "who",
                                               "did", "does", "was", "were", "are", "how", "that", "this", "from",
                                               "into", "our", "any", "all", "discussed", "discussion", "talk"};
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 3 && !common.count(word)) {
      // "-ing" is cut before "-s" and needs a word longer than five letters, so "planning" becomes
      // "plann" while "thing" stays. "budgets" becomes "budget". Matching is by substring, so a
      // cut stem still finds the full word.
      if (word.size() > 5 && word.compare(word.size() - 3, 3, "ing") == 0) word.resize(word.size() - 3);
      else if (word.size() > 4 && word.back() == 's') word.pop_back();
      words.push_back(word);
    }
    word.clear();
  };
  for (unsigned char c : topic) {
    if (std::isalnum(c)) word += static_cast<char>(std::tolower(c));
    else flush();
  }
  flush();
  return words;
}

// Counts how many distinct topic words appear anywhere in the text, not how often they appear. The
// topic words are already lower-case, so only the haystack is lowered.
int score(const std::vector<std::string>& words, const std::string& haystack) {
  std::string h = base::lower(haystack);
  int n = 0;
  for (const auto& w : words) {
    if (h.find(w) != std::string::npos) ++n;
  }
  return n;
}

std::string first_sentence(const std::string& text) {
  size_t dot = text.find(". ");
  // Keeps the first sentence with its period; text without ". " is returned whole.
  return dot == std::string::npos ? text : text.substr(0, dot + 1);
}

Json match(size_t meeting, const Line& line, const std::string& why, const char* confidence) {
  // "meeting" is the number read from the block's header, so the app can tie the match back to its
  // meeting.
  return Json{{"meeting", meeting},
              {"timestamp", line.time},
              {"speaker", line.speaker},
              {"quote", base::utf8_first_chars(line.text, 160)},
              {"why", why},
              {"confidence", confidence}};
}

// The search answer: for a sample, the segments whose title, summary or keywords concern the
// topic, each reported at its first line that uses one of the topic's words (else its first
// line); for any other transcript, the lines that use them.
std::string search_answer(const SampleSet& samples, const std::string& text) {
  // No topic words means no blocks are read and the answer is an empty match list.
  std::vector<std::string> words = topic_words(line_after(text, "Topic to search for:"));
  Json matches = Json::array();
  const std::string marker = "=== MEETING ";
  size_t at = text.find(marker);
  // Each block runs from "=== MEETING " up to the next such header at the start of a line. The
  // header line gives the number and the title; the rest is the transcript.
  while (!words.empty() && at != std::string::npos) {
    size_t head_end = text.find('\n', at);
    size_t next = text.find("\n" + marker, at + 1);
    std::string head = text.substr(at + marker.size(), head_end == std::string::npos ? 0 : head_end - at - marker.size());
    std::string body = head_end == std::string::npos
                           ? ""
                           : text.substr(head_end + 1, next == std::string::npos ? std::string::npos : next - head_end - 1);
    // Moves past the newline so the next round starts on the marker itself.
    at = next == std::string::npos ? next : next + 1;
    // A header without a leading number gives meeting 0.
    size_t index = std::strtoul(head.c_str(), nullptr, 10);
    // "N — Title (date) ===": the title lies between the dash and the last parenthesis.
    size_t dash = head.find("\u2014");
    size_t paren = head.rfind(" (");
    std::string title;
    if (dash != std::string::npos) {
      size_t from = dash + std::string("\u2014").size();
      title = base::trim(head.substr(from, paren == std::string::npos || paren < from ? std::string::npos : paren - from));
    }
    std::vector<Line> lines = transcript_lines(body);
    if (lines.empty()) continue;
    const Sample* sample = find_sample(samples, title);
    // A meeting that is not a sample matches line by line: every line using a topic word, each at
    // low confidence.
    if (!sample) {
      for (const auto& l : lines) {
        if (score(words, l.text) > 0) matches.push_back(match(index, l, "The passage uses the words of the topic.", "low"));
      }
      continue;
    }
    Json analysis = Json::parse(sample->analysis);
    for (const Json& seg : analysis["segments"]) {
      std::string keywords;
      for (const Json& k : seg.value("keywords", Json::array())) keywords += k.get<std::string>() + " ";
      int in_title = score(words, seg.value("title", ""));
      int total = score(words, seg.value("title", "") + " " + seg.value("summary", "") + " " + keywords);
      if (total == 0) continue;
      // The reported line is the first one in [start, end) that uses a topic word, else the
      // segment's first line. A segment with no line in its range adds no match.
      long from = hms_seconds(seg.value("start_time", "")), to = hms_seconds(seg.value("end_time", ""));
      const Line* chosen = nullptr;
      for (const auto& l : lines) {
        if (l.seconds < from || l.seconds >= to) continue;
        if (!chosen) chosen = &l;
        if (score(words, l.text) > 0) {
          chosen = &l;
          break;
        }
      }
      if (!chosen) continue;
      std::string why = "The discussion of \"" + seg.value("title", "") + "\" concerns it: " +
                        first_sentence(seg.value("summary", ""));
      // High when a topic word is in the title or more than one word matched; medium when a single
      // word matched only in the summary or keywords.
      matches.push_back(match(index, *chosen, why, in_title > 0 || total > 1 ? "high" : "medium"));
    }
  }
  return Json{{"matches", matches}}.dump();
}

// The answer echoes the numbered titles unchanged unless the named meeting is a sample whose
// shipped "folder_names" has exactly as many entries.
std::string naming_answer(const SampleSet& samples, const std::string& text) {
  std::string title;
  const std::string open = "meeting called \"";
  size_t at = text.find(open);
  if (at != std::string::npos) {
    size_t end = text.find("\" for use", at + open.size());
    if (end != std::string::npos) title = text.substr(at + open.size(), end - at - open.size());
  }
  std::vector<std::string> titles;
  for (const auto& raw : base::split(text, '\n')) {
    std::string l = base::trim(raw);
    size_t dot = l.find(". Title: ");
    // Only "N. Title: …" lines with a number before the dot count; the title is what follows the
    // nine-character label.
    if (dot != std::string::npos && dot > 0 && std::all_of(l.begin(), l.begin() + static_cast<long>(dot), ::isdigit)) {
      titles.push_back(l.substr(dot + 9));
    }
  }
  Json names = titles;
  if (const Sample* s = find_sample(samples, title)) {
    Json shipped = Json::parse(s->analysis).value("folder_names", Json::array());
    if (shipped.size() == titles.size()) names = shipped;
  }
  return Json{{"names", names}}.dump();
}

// A recording without a shipped analysis (an import, say): one segment over its transcript.
Json plain_record(const std::string& text) {
  size_t open = text.find("<transcript>"), close = text.find("</transcript>");
  // The cut starts at the "<transcript>" tag itself, whose line fails the timestamp shape and is
  // skipped.
  std::vector<Line> lines =
      transcript_lines(open == std::string::npos ? "" : text.substr(open, close == std::string::npos ? std::string::npos : close - open));
  Json segments = Json::array();
  if (!lines.empty()) {
    Json speakers = Json::array();
    std::set<std::string> seen;
    for (const auto& l : lines) {
      // Speakers are kept in order of first appearance, each once; lines without a speaker add
      // none.
      if (!l.speaker.empty() && seen.insert(l.speaker).second) speakers.push_back(l.speaker);
    }
    segments.push_back(
        {{"title", "Recording"},
         {"start_time", lines.front().time},
         {"end_time", lines.back().time},
         {"summary", "The demo's model stand-in only knows the sample meetings, so this recording is one topic."},
         {"key_attendees", speakers}});
  }
  return Json{{"segments", segments}, {"actions", Json::array()}, {"decisions", Json::array()}};
}

}  // namespace

SampleSet load_samples(const fs::path& dir) {
  // Reads in two steps. Field errors in samples.json become one std::runtime_error naming that
  // file; after that, each sample's transcript and analysis are read by its name.
  Json manifest = parse_or_throw(dir / "samples.json");
  SampleSet set;
  try {
    set.person_name = manifest.at("person").at("name").get<std::string>();
    set.person_email = manifest.at("person").at("email").get<std::string>();
    set.split_keywords = manifest.value("split_keywords", "");
    for (const Json& m : manifest.at("meetings")) {
      Sample s;
      s.name = m.at("name").get<std::string>();
      s.topic = m.at("topic").get<std::string>();
      s.days_ago = m.value("days_ago", 0);
      s.time = m.value("time", "");
      // Missing optional fields default: day 0, an empty time (two hours before start), not new.
      s.is_new = m.value("new", false);
      set.meetings.push_back(std::move(s));
    }
  } catch (const Json::exception& e) {
    throw std::runtime_error("The demo's sample list " + (dir / "samples.json").string() + " is malformed: " + e.what());
  }
  for (auto& s : set.meetings) {
    // Names with "/" or ".." are refused, so every file read comes from `dir` itself.
    if (s.name.find('/') != std::string::npos || s.name.find("..") != std::string::npos) {
      throw std::runtime_error("The demo's sample list names a bad file: " + s.name);
    }
    s.vtt = read_or_throw(dir / (s.name + ".vtt"));
    // The analysis is kept as text and parsed again at each use, so no caller can change the
    // shared copy.
    s.analysis = parse_or_throw(dir / (s.name + ".json")).dump();
  }
  return set;
}

Json analysis_record(const Sample& sample, const std::string& meeting_date) {
  Json a = Json::parse(sample.analysis);
  a.erase("folder_names");
  for (Json& seg : a["segments"]) seg.erase("keywords");
  for (Json& action : a["actions"]) {
    if (action.contains("due_in_days") && action["due_in_days"].is_number_integer()) {
      // Example: "due_in_days" 3 with meeting date "2026-03-10" gives "2026-03-13". A missing or
      // non-integer count, or a meeting date that is not "YYYY-MM-DD", gives "Not specified".
      action["due_date"] = add_days(meeting_date, action["due_in_days"].get<int>());
    } else {
      action["due_date"] = "Not specified";
    }
    action.erase("due_in_days");
  }
  return a;
}

std::string model_answer(const SampleSet& samples, const Json& request) {
  std::string text = request_text(request);
  // The checks run in this order and the first that matches answers; only a request that is
  // neither search nor naming but holds "<transcript>" is treated as analysis.
  if (text.find("You search meeting transcripts") != std::string::npos) return search_answer(samples, text);
  if (text.find("You are naming segments") != std::string::npos) return naming_answer(samples, text);
  if (text.find("<transcript>") != std::string::npos) {
    std::string topic = line_after(text, "Meeting:");
    std::string date = line_after(text, "Date:");
    // Keeps the last ten characters. A shorter value passes through unchanged, and add_days turns
    // it into "Not specified".
    if (date.size() > 10) date = date.substr(date.size() - 10);  // "Tuesday 2026-03-10"
    if (const Sample* s = find_sample(samples, topic)) return analysis_record(*s, date).dump();
    return plain_record(text).dump();
  }
  return "The demo's model stand-in answers only meeting analysis, topic naming and transcript search.";
}

}  // namespace demo
