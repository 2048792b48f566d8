// AI transcript search: finds where a topic is discussed, whatever the wording, by sending the
// selected meetings' timestamped transcripts with the topic to Claude under the person's own
// API key, and keeps only the moments that exist: every match is grounded against the real
// line-start times of the transcript it names.
//
// Selections of any size are searched: transcripts (each cut to MAX_CHARS_PER_TRANSCRIPT code
// points, reported in `truncated`) are packed into batches of at most MAX_CHARS_PER_REQUEST code
// points, the batches run at most MAX_PARALLEL_REQUESTS at a time, and their matches are merged
// in batch order. With one batch any failure reaches the caller; with several a failed batch is
// counted and named in a warning, and only when every batch failed does the search fail.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace anthropic {
class Client;
}

namespace transcript_search {

inline constexpr size_t MAX_CHARS_PER_TRANSCRIPT = 120000;
inline constexpr size_t MAX_CHARS_PER_REQUEST = 400000;
inline constexpr int MAX_PARALLEL_REQUESTS = 3;
inline constexpr int MAX_OUTPUT_TOKENS = 8000;
inline constexpr const char* DEFAULT_MODEL = "claude-haiku-4-5";

// One meeting sent to the model: `text` is the prompt text of transcript_index::as_prompt_text.
struct MeetingText {
  std::string title;
  std::string date;  // may be empty
  std::string text;
};

struct BatchEntry {
  size_t index;  // position in the input list
  std::string title;
  std::string date_label;  // the date, or "no date"
  std::string text;        // possibly cut
};
using Batch = std::vector<BatchEntry>;

// Model asked: SEARCH_MODEL, default "claude-haiku-4-5".
std::string model();
// The required output format: {"matches": [{meeting, timestamp, speaker, quote, why, confidence}]}.
Json result_schema();
// The system prompt (twelve lines).
const std::string& system_prompt();

// Packs the meetings into batches; `truncated` gets the titles of the meetings that were cut,
// each once, in first-seen order.
std::vector<Batch> make_batches(const std::vector<MeetingText>& meetings, std::vector<std::string>& truncated);
// The Messages API request for one batch.
Json batch_request(const Batch& batch, const std::string& topic);
// Keeps the matches that name a real batch position with a time within 1 s of its transcript's
// line starts, snapped to the nearest line start (earliest on a tie); `meeting` becomes the
// global index.
Json ground(const Json& matches, const Batch& batch);
// Runs one batch's request and grounds its answer. Throws on any failure ("Claude returned no
// results" for an empty answer).
Json run_batch(const anthropic::Client& client, const Batch& batch, const std::string& topic);

// The search: {"matches", "truncated", "warnings"}. `api_key` empty: the client's own default.
// Throws the single batch's error, or "Every batch failed — check the API key and connection."
Json search(const std::string& topic, const std::vector<MeetingText>& meetings, const std::string& api_key);

}  // namespace transcript_search
