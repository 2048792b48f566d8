/*
 * Sends requests to the Anthropic Messages API and turns every failure into an AnthropicError with
 * a readable message. create_once sends one request: it either reads a plain JSON answer or feeds
 * the streamed bytes to a StreamAssembler. create wraps create_once in a retry loop with doubling
 * back-off. create_structured adds a JSON-schema output format on top of create and rejects
 * answers that were cut short, refused or not JSON. StreamAssembler cuts server-sent events at
 * blank lines and rebuilds the final message from them, keeping it between events as JSON text.
 */
#include "anthropic_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/platform.h"
#include "base/text.h"

namespace anthropic {

namespace {

// Builds the message from a fixed phrase per status, with the API's type and message in brackets.
// For example, 429 with "rate_limit_error" and "slow down" gives "The Anthropic API rate limit was
// reached (rate_limit_error: slow down)".
std::string describe(int status, const std::string& type, const std::string& message) {
  std::string what;
  switch (status) {
    case 401: what = "The Anthropic API key was rejected"; break;
    case 403: what = "The Anthropic API key may not use this model or feature"; break;
    case 429: what = "The Anthropic API rate limit was reached"; break;
    case 529: what = "The Anthropic API is overloaded"; break;
    default: what = "The Anthropic API answered " + std::to_string(status);
  }
  if (!type.empty() || !message.empty()) what += " (" + type + (message.empty() ? "" : ": " + message) + ")";
  return what;
}

// Reads the API's {"error": {"type", "message"}} body. Any other non-empty body becomes the
// message, cut to at most 200 bytes.
AnthropicError error_from_body(int status, const std::string& body) {
  Json j = base::parse_json_tolerant(body);
  std::string type, message;
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    type = j["error"].value("type", "");
    message = j["error"].value("message", "");
  } else if (!body.empty()) {
    // The length comes from utf8_prefix_len, so the cut lands on a UTF-8 character boundary.
    message = body.substr(0, base::utf8_prefix_len(body, 200));
  }
  return AnthropicError(describe(status, type, message), status, type);
}

}  // namespace

// ---- StreamAssembler ----

StreamAssembler::StreamAssembler() = default;
StreamAssembler::~StreamAssembler() = default;

// Bytes may arrive split anywhere, so any incomplete event stays in buffer_ until a later call
// completes it.
void StreamAssembler::feed(std::string_view bytes) {
  buffer_.append(bytes);
  // Events end with a blank line; lines may end with \n or \r\n.
  for (;;) {
    size_t end = buffer_.find("\n\n");
    size_t crlf = buffer_.find("\r\n\r\n");
    size_t cut, skip;
    // Whichever separator comes first wins, so a stream that mixes \n and \r\n line endings still
    // splits at the earliest event end.
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
      cut = crlf;
      skip = 4;
    } else if (end != std::string::npos) {
      cut = end;
      skip = 2;
    } else {
      return;
    }
    std::string block = buffer_.substr(0, cut);
    buffer_.erase(0, cut + skip);
    std::string name, data;
    for (auto line : base::split(block, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event:", 0) == 0) name = base::trim(line.substr(6));
      else if (line.rfind("data:", 0) == 0) {
        // Several data: lines of one event are joined with newlines, as server-sent events
        // require.
        if (!data.empty()) data += '\n';
        data += base::trim(line.substr(5));
      }
    }
    if (!data.empty()) event(name, data);
  }
}

void StreamAssembler::event(const std::string& name, const std::string& data) {
  Json ev = base::parse_json_tolerant(data);
  if (!ev.is_object()) return;
  std::string type = ev.value("type", name);
  // The message is parsed anew from message_json_ on each event and written back at the end. Until
  // message_start arrives it is null, so content and delta events before it are dropped.
  Json msg = message_json_.empty() ? Json() : Json::parse(message_json_);
  if (type == "message_start") {
    msg = ev.value("message", Json::object());
    if (!msg.contains("content") || !msg["content"].is_array()) msg["content"] = Json::array();
  } else if (type == "content_block_start" && msg.is_object()) {
    // A block index beyond the current content list is filled with empty objects first. For
    // example, index 2 on an empty list adds three objects and fills in the last one.
    size_t index = ev.value("index", 0);
    Json& content = msg["content"];
    while (content.size() <= index) content.push_back(Json::object());
    content[index] = ev.value("content_block", Json::object());
  } else if (type == "content_block_delta" && msg.is_object()) {
    size_t index = ev.value("index", 0);
    Json& content = msg["content"];
    while (content.size() <= index) content.push_back(Json::object());
    Json& block = content[index];
    const Json delta = ev.value("delta", Json::object());
    std::string dtype = delta.value("type", "");
    if (dtype == "text_delta") {
      block["text"] = block.value("text", "") + delta.value("text", "");
    } else if (dtype == "input_json_delta") {
      block["partial_json"] = block.value("partial_json", "") + delta.value("partial_json", "");
    } else if (dtype == "thinking_delta") {
      block["thinking"] = block.value("thinking", "") + delta.value("thinking", "");
    }
  } else if (type == "content_block_stop" && msg.is_object()) {
    size_t index = ev.value("index", 0);
    Json& content = msg["content"];
    // Tool input arrives as JSON fragments in partial_json. At the block's stop the fragments are
    // parsed into "input"; empty or unreadable text gives {}.
    if (index < content.size() && content[index].contains("partial_json")) {
      Json input = base::parse_json_tolerant(content[index]["partial_json"].get<std::string>());
      content[index]["input"] = input.is_null() ? Json::object() : input;
      content[index].erase("partial_json");
    }
  } else if (type == "message_delta" && msg.is_object()) {
    const Json delta = ev.value("delta", Json::object());
    // Fields of the delta, such as stop_reason, overwrite those of the message. Usage is merged
    // key by key, so counts from message_start that the delta does not name are kept.
    for (auto it = delta.begin(); it != delta.end(); ++it) msg[it.key()] = it.value();
    if (ev.contains("usage") && ev["usage"].is_object()) {
      for (auto it = ev["usage"].begin(); it != ev["usage"].end(); ++it) msg["usage"][it.key()] = it.value();
    }
  } else if (type == "message_stop") {
    finished_ = true;
  } else if (type == "error") {
    const Json err = ev.value("error", Json::object());
    error_type_ = err.value("type", "api_error");
    error_message_ = err.value("message", "");
    finished_ = true;
  }
  // Unknown event types and pings are ignored.
  if (msg.is_object()) message_json_ = msg.dump();
}

Json StreamAssembler::message() const {
  if (!error_type_.empty()) {
    // Maps the stream's error type to the matching HTTP status: overloaded_error gives 529,
    // rate_limit_error gives 429, anything else 500. All three count as retryable, so create
    // retries a stream that failed mid-way.
    int status = error_type_ == "overloaded_error" ? 529 : error_type_ == "rate_limit_error" ? 429 : 500;
    throw AnthropicError(describe(status, error_type_, error_message_), status, error_type_);
  }
  return message_json_.empty() ? Json() : Json::parse(message_json_);
}

// ---- Client ----

Client::Client(std::string api_key) : api_key_(std::move(api_key)) {
  if (api_key_.empty()) api_key_ = base::env_or("ANTHROPIC_API_KEY");
  if (api_key_.empty()) throw AnthropicError("No Anthropic API key: set ANTHROPIC_API_KEY", 401, "");
  // Real sleeping by default; create calls this between attempts.
  sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

Json Client::create_once(const Json& request, bool stream, double& retry_after) const {
  Json body = request;
  // The stream flag is set or removed here, so the caller's request decides nothing about
  // streaming.
  if (stream) body["stream"] = true;
  else body.erase("stream");
  base::HttpRequest r;
  r.method = "POST";
  r.url = MESSAGES_URL;
  r.headers = {{"x-api-key", api_key_}, {"anthropic-version", API_VERSION}, {"content-type", "application/json"}};
  r.body = body.dump();
  r.timeout_ms = timeout_ms;
  StreamAssembler assembler;
  if (stream) {
    r.on_data = [&](const char* d, size_t n) {
      assembler.feed(std::string_view(d, n));
      return true;
    };
  }
  base::HttpResponse resp;
  try {
    resp = base::http_request(r);
  } catch (const base::NetworkError& e) {
    // Status 0 marks an unreachable service, which retryable() accepts, so network failures are
    // retried too.
    throw AnthropicError(std::string("Cannot reach the Anthropic API: ") + e.what(), 0, "");
  }
  if (resp.status >= 400) {
    std::string ra = resp.header("retry-after");
    // Retry-after is read as seconds. A value atof cannot read as a number gives 0, and create
    // then falls back to its own back-off delay.
    retry_after = ra.empty() ? 0 : std::atof(ra.c_str());
    throw error_from_body(static_cast<int>(resp.status), resp.body);
  }
  if (!stream) {
    Json msg = base::parse_json_tolerant(resp.body);
    if (!msg.is_object()) throw AnthropicError("The Anthropic API answered with something that is not JSON", 500, "");
    return msg;
  }
  Json msg = assembler.message();  // throws on an error event
  // A stream that stopped without message_stop gets status 0, so create retries it like a network
  // failure.
  if (!assembler.finished() || !msg.is_object()) {
    throw AnthropicError("The Anthropic API stream ended early", 0, "");
  }
  return msg;
}

Json Client::create(const Json& request, bool stream) const {
  // With the defaults (2 s base, 4 retries) a request that keeps failing is sent five times, with
  // waits of 2, 4, 8 and 16 s. Each wait is capped at max_delay_s, and a server retry-after takes
  // the place of the back-off delay.
  double delay = base_delay_s;
  for (int attempt = 0;; ++attempt) {
    // Reset on each attempt, so a retry-after from an earlier answer is never reused.
    double retry_after = 0;
    try {
      return create_once(request, stream, retry_after);
    } catch (const AnthropicError& e) {
      if (!e.retryable() || attempt >= max_retries) throw;
      double wait = retry_after > 0 ? std::min(retry_after, max_delay_s) : std::min(delay, max_delay_s);
      sleep(wait);
      delay *= 2;
    }
  }
}

Json Client::create_structured(Json request, const Json& schema, bool stream) const {
  request["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", schema}}}};
  Json msg = create(request, stream);
  std::string stop = msg.value("stop_reason", "");
  // These errors carry status 200, which retryable() rejects. They are raised after create
  // returns, so they are never retried.
  if (stop == "max_tokens") throw AnthropicError("Claude's answer was cut short (max_tokens)", 200, "max_tokens");
  if (stop == "refusal") throw AnthropicError("Claude declined to answer", 200, "refusal");
  Json parsed = base::parse_json_tolerant(text_of(msg));
  if (parsed.is_null()) throw AnthropicError("Claude's answer was not the JSON that was asked for", 200, "bad_output");
  return parsed;
}

std::string Client::text_of(const Json& message) {
  std::string out;
  if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) return out;
  for (const auto& block : message["content"]) {
    // Only text blocks count; thinking and tool-use blocks add nothing.
    if (block.is_object() && block.value("type", "") == "text") out += block.value("text", "");
  }
  return out;
}

Json Client::cached_text_block(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}, {"cache_control", {{"type", "ephemeral"}}}};
}

}  // namespace anthropic
