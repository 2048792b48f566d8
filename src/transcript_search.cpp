/*
 * Finds where a topic is discussed across meeting transcripts by asking Claude for the passages a
 * literal keyword search misses. search splits the meetings into batches by code-point size
 * (make_batches), sends each batch as one streamed request with a fixed system prompt and a
 * JSON-schema answer format (batch_request, run_batch), then checks every reported match against
 * the timestamps really present in that batch's text (ground). Within a request, meetings are
 * labelled 0, 1, … by their position in the batch, and ground maps each label back to the
 * meeting's index in the caller's list. With several batches, up to MAX_PARALLEL_REQUESTS threads
 * share the work, and a failed batch becomes a warning unless every batch fails.
 */
#include "transcript_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "anthropic_client.h"
#include "base/files.h"
#include "base/hms.h"
#include "base/text.h"
#include "config.h"

namespace transcript_search {

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "é" counts
// once.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// An empty field is not digits, so "1::3" and "1:2:" are rejected.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Seconds of "H:M:S" with whole hours and minutes and decimal seconds; absent otherwise.
std::optional<double> match_seconds(std::string_view ts) {
  // Exactly two colons. Hours and minutes take any number of digits and are not range-checked;
  // seconds may carry a fraction, which must itself hold digits. "1:2:3.5" gives 3723.5, while
  // "1:2:3." is absent.
  size_t a = ts.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = ts.find(':', a + 1);
  if (b == std::string_view::npos || ts.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  std::string_view h = ts.substr(0, a), m = ts.substr(a + 1, b - a - 1), s = ts.substr(b + 1);
  if (!all_digits(h) || !all_digits(m)) return std::nullopt;
  size_t dot = s.find('.');
  if (!all_digits(s.substr(0, dot)) || (dot != std::string_view::npos && !all_digits(s.substr(dot + 1)))) {
    return std::nullopt;
  }
  return std::stod(std::string(h)) * 3600 + std::stod(std::string(m)) * 60 + std::stod(std::string(s));
}

// Start times (seconds) of the lines of `text` that begin with "[HH:MM:SS]", in order.
std::vector<long> line_starts(std::string_view text) {
  std::vector<long> out;
  size_t pos = 0;
  // The `<=` lets a text ending in "\n" still visit its empty last line; the break below ends the
  // loop after the final line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view l = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto d = [&](size_t i) { return l[i] >= '0' && l[i] <= '9'; };
    // Needs exactly two digits per field and "]" at index 9. "[01:02:03] Ana: hi" gives 3723.
    // Lines without this prefix add nothing, so entries do not line up with line numbers.
    if (l.size() >= 10 && l[0] == '[' && d(1) && d(2) && l[3] == ':' && d(4) && d(5) && l[6] == ':' && d(7) && d(8) &&
        l[9] == ']') {
      out.push_back((l[1] - '0') * 36000L + (l[2] - '0') * 3600L + (l[4] - '0') * 600L + (l[5] - '0') * 60L +
                    (l[7] - '0') * 10L + (l[8] - '0'));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string hms(long s) { return base::Hms::from_seconds(static_cast<double>(s)).text(); }

}  // namespace

// An empty SEARCH_MODEL setting falls back to DEFAULT_MODEL; the setting is read on every call.
std::string model() { return config::settings().SEARCH_MODEL.empty() ? DEFAULT_MODEL : config::settings().SEARCH_MODEL; }

// Each match must carry all six fields and no others, and confidence is one of three words; the
// top object allows only "matches".
Json result_schema() {
  Json item = {{"type", "object"},
               {"properties",
                {{"meeting", {{"type", "integer"}}},
                 {"timestamp", {{"type", "string"}}},
                 {"speaker", {{"type", "string"}}},
                 {"quote", {{"type", "string"}}},
                 {"why", {{"type", "string"}}},
                 {"confidence", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}}}},
               {"required", {"meeting", "timestamp", "speaker", "quote", "why", "confidence"}},
               {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties", {{"matches", {{"type", "array"}, {"items", item}}}}},
              {"required", {"matches"}},
              {"additionalProperties", false}};
}

// Built once, on the first call, as a function-local static.
const std::string& system_prompt() {
  static const std::string prompt =
      "You search meeting transcripts for where a topic is discussed.\n"
      "\n"
      "The user has already run a literal keyword search. Your job is the part that misses: passages that are "
      "about the topic even though they never use the user's words \u2014 synonyms, paraphrases, project code "
      "names, indirect references, and discussion of the underlying subject.\n"
      "\n"
      "Rules:\n"
      "- Report a passage only if it genuinely concerns the topic. An empty matches array is the right answer "
      "when the topic is not discussed. Never pad the results, and never stretch a loose association into a "
      "match.\n"
      "- `meeting` is the integer index of the transcript, exactly as labelled.\n"
      "- `timestamp` must be a HH:MM:SS timestamp copied verbatim from the start of a line in that transcript. "
      "Do not invent, round, or interpolate timestamps \u2014 the user clicks these to jump to that moment in the "
      "recording, so a made-up one sends them to the wrong place.\n"
      "- `quote` is a short verbatim excerpt from the transcript at that point.\n"
      "- `why` is one sentence on how the passage relates to the topic, written for someone who has not read "
      "the transcript.\n"
      "- `confidence` is how sure you are the passage is really about the topic.\n"
      "- Report the distinct moments the topic comes up rather than every line of a long discussion; give one "
      "match per stretch of conversation.";
  return prompt;
}

// Each meeting is first cut to MAX_CHARS_PER_TRANSCRIPT code points. A batch is closed only when
// it is non-empty, so a meeting longer than MAX_CHARS_PER_REQUEST still goes out, alone in its
// batch.
std::vector<Batch> make_batches(const std::vector<MeetingText>& meetings, std::vector<std::string>& truncated) {
  std::vector<Batch> batches;
  Batch current;
  size_t total = 0;
  std::vector<std::string> cut;
  for (size_t i = 0; i < meetings.size(); ++i) {
    const MeetingText& m = meetings[i];
    std::string text = m.text;
    size_t length = code_points(text);
    if (length > MAX_CHARS_PER_TRANSCRIPT) {
      text = base::utf8_first_chars(text, MAX_CHARS_PER_TRANSCRIPT);
      length = MAX_CHARS_PER_TRANSCRIPT;
      cut.push_back(m.title);
    }
    // With a request limit of 100, meetings of 60, 50 and 30 code points give the batches [60] and
    // [50, 30]; order is kept.
    if (!current.empty() && total + length > MAX_CHARS_PER_REQUEST) {
      batches.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    // `i` is the meeting's position in `meetings`, which ground writes back in place of the
    // in-batch label.
    current.push_back(BatchEntry{i, m.title, m.date.empty() ? "no date" : m.date, std::move(text)});
    total += length;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  // Cut titles are appended after the caller's entries, each at most once, even when titles
  // repeat.
  for (const auto& title : cut) {
    if (std::find(truncated.begin(), truncated.end(), title) == truncated.end()) truncated.push_back(title);
  }
  return batches;
}

Json batch_request(const Batch& batch, const std::string& topic) {
  std::string block = "Transcripts (" + std::to_string(batch.size()) + "):\n\n";
  for (size_t i = 0; i < batch.size(); ++i) {
    // Meetings are numbered by position within this batch, which is the label the prompt tells the
    // model to return.
    if (i > 0) block += "\n\n";
    block += "=== MEETING " + std::to_string(i) + " \u2014 " + batch[i].title + " (" + batch[i].date_label + ") ===\n" +
             batch[i].text;
  }
  // The transcripts block carries the cache marker and comes before the topic, which is sent as
  // its own block.
  Json transcripts = {{"type", "text"}, {"text", block}, {"cache_control", {{"type", "ephemeral"}}}};
  Json question = {{"type", "text"}, {"text", "Topic to search for: " + topic}};
  return Json{{"model", model()},
              {"max_tokens", MAX_OUTPUT_TOKENS},
              {"system", system_prompt()},
              {"messages", Json::array({{{"role", "user"}, {"content", Json::array({transcripts, question})}}})},
              {"output_config", {{"format", {{"type", "json_schema"}, {"schema", result_schema()}}}}}};
}

Json ground(const Json& matches, const Batch& batch) {
  // One list of line-start seconds per batch entry, indexed by the model's meeting label.
  std::vector<std::vector<long>> starts;
  for (const auto& e : batch) starts.push_back(line_starts(e.text));
  Json out = Json::array();
  if (!matches.is_array()) return out;
  for (const Json& m : matches) {
    if (!m.is_object()) continue;
    long position = -1;
    auto mi = m.find("meeting");
    if (mi != m.end() && mi->is_number_integer()) position = mi->get<long>();
    // A label outside this batch cannot be mapped to a meeting, so the match is dropped.
    if (position < 0 || position >= static_cast<long>(batch.size())) continue;
    const auto& times = starts[static_cast<size_t>(position)];
    if (times.empty()) continue;
    auto ti = m.find("timestamp");
    if (ti == m.end() || !ti->is_string()) continue;
    auto t = match_seconds(ti->get<std::string>());
    if (!t) continue;
    // A timestamp more than one second before the first line start or after the last one is
    // dropped.
    if (*t < static_cast<double>(times.front()) - 1 || *t > static_cast<double>(times.back()) + 1) continue;
    long best = times.front();
    double best_distance = -1;
    // Snaps to the nearest line start; the strict `<` keeps the earlier one on a tie. With starts
    // 10, 75 and 80 and a reported 77, the distances are 67, 2 and 3, so 75 is kept.
    for (long s : times) {
      double d = std::abs(static_cast<double>(s) - *t);
      if (best_distance < 0 || d < best_distance) {
        best = s;
        best_distance = d;
      }
    }
    Json kept = m;
    kept["timestamp"] = hms(best);
    // The in-batch label is replaced by the meeting's index in the caller's list.
    kept["meeting"] = batch[static_cast<size_t>(position)].index;
    out.push_back(std::move(kept));
  }
  return out;
}

// Only the first text block of the reply is read. Having none, or an empty one, throws; invalid
// JSON throws from parse; a reply without "matches" yields no matches.
Json run_batch(const anthropic::Client& client, const Batch& batch, const std::string& topic) {
  Json message = client.create(batch_request(batch, topic), /*stream=*/true);
  std::string text;
  bool found = false;
  if (message.is_object() && message.contains("content") && message["content"].is_array()) {
    for (const Json& block : message["content"]) {
      if (block.is_object() && block.value("type", "") == "text") {
        text = block.value("text", "");
        found = true;
        break;
      }
    }
  }
  if (!found || text.empty()) throw std::runtime_error("Claude returned no results");
  Json parsed = Json::parse(text);  // a parse failure fails the batch
  Json matches = parsed.is_object() && parsed.contains("matches") ? parsed["matches"] : Json::array();
  return ground(matches, batch);
}

Json search(const std::string& topic, const std::vector<MeetingText>& meetings, const std::string& api_key) {
  Json outcome = {{"matches", Json::array()}, {"truncated", Json::array()}, {"warnings", Json::array()}};
  if (meetings.empty()) return outcome;
  std::vector<std::string> truncated;
  std::vector<Batch> batches = make_batches(meetings, truncated);
  outcome["truncated"] = truncated;
  anthropic::Client client(api_key);
  // With one batch, any error reaches the caller directly and no warning is ever added.
  if (batches.size() == 1) {
    outcome["matches"] = run_batch(client, batches[0], topic);
    return outcome;
  }
  std::vector<std::optional<Json>> results(batches.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each thread claims the next unclaimed index from the atomic counter, so each `results` slot
    // is written by one thread only and is read only after every join.
    for (size_t i = next++; i < batches.size(); i = next++) {
      try {
        results[i] = run_batch(client, batches[i], topic);
      } catch (const std::exception&) {
        // Counted below; the warning says how much was searched.
      }
    }
  };
  std::vector<std::thread> pool;
  size_t threads = std::min<size_t>(MAX_PARALLEL_REQUESTS, batches.size());
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  size_t failed = 0;
  for (const auto& r : results) {
    if (!r) {
      ++failed;
      continue;
    }
    // Matches are merged in batch order, whatever order the threads finished in.
    for (const Json& m : *r) outcome["matches"].push_back(m);
  }
  if (failed == batches.size()) throw std::runtime_error("Every batch failed \u2014 check the API key and connection.");
  if (failed > 0) {
    // Integer percent of the batches that succeeded: 1 failure out of 3 gives 66.
    size_t percent = (batches.size() - failed) * 100 / batches.size();
    outcome["warnings"].push_back(std::to_string(failed) + " of " + std::to_string(batches.size()) +
                                  " batches failed, so only about " + std::to_string(percent) +
                                  "% of the selected meetings were searched. Try again for full coverage.");
  }
  return outcome;
}

}  // namespace transcript_search
