// The Anthropic Messages API client: plain and streamed requests (server-sent events assembled
// into the final message), structured output, prompt-cache blocks, clear errors, and retries of
// rate-limit and overload answers with back-off that honours retry-after.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace anthropic {

inline constexpr const char* MESSAGES_URL = "https://api.anthropic.com/v1/messages";
inline constexpr const char* API_VERSION = "2023-06-01";

// A failed request. `status` is the HTTP status (0 when the service could not be reached) and
// `type` the API's error type ("rate_limit_error", "overloaded_error", …) when it gave one.
class AnthropicError : public std::runtime_error {
 public:
  AnthropicError(const std::string& message, int status, std::string type)
      : std::runtime_error(message), status_(status), type_(std::move(type)) {}
  int status() const { return status_; }
  const std::string& type() const { return type_; }
  bool retryable() const { return status_ == 429 || status_ == 500 || status_ == 529 || status_ == 0; }

 private:
  int status_;
  std::string type_;
};

// Assembles a streamed answer from its server-sent events. Feed it bytes as they arrive.
class StreamAssembler {
 public:
  StreamAssembler();
  ~StreamAssembler();
  void feed(std::string_view bytes);
  // True once "message_stop" arrived.
  bool finished() const { return finished_; }
  // The message assembled so far. Throws AnthropicError when the stream carried an error event.
  Json message() const;

 private:
  void event(const std::string& name, const std::string& data);
  std::string buffer_;
  std::string message_json_;  // the message so far, as JSON text
  std::string error_type_, error_message_;
  bool finished_ = false;
};

class Client {
 public:
  // `api_key` empty: ANTHROPIC_API_KEY from the environment. Throws AnthropicError when there
  // is no key at all.
  explicit Client(std::string api_key = "");

  // Sends a Messages API request body and returns the final message (for `stream`, assembled
  // from the events). Retries 429, 500 and 529 answers (and network failures) up to
  // `max_retries` times.
  Json create(const Json& request, bool stream = false) const;

  // Asks for output matching `schema` (output_config json_schema) and returns the parsed JSON.
  // Throws AnthropicError when the answer is cut short, refused or not JSON.
  Json create_structured(Json request, const Json& schema, bool stream = false) const;

  // The text of all text blocks of a message, joined.
  static std::string text_of(const Json& message);
  // A text content block marked for prompt caching.
  static Json cached_text_block(const std::string& text);

  int max_retries = 4;
  double base_delay_s = 2.0;   // doubled after each retry
  double max_delay_s = 60.0;
  long timeout_ms = 10 * 60 * 1000;
  // How to wait between retries (tests replace it).
  std::function<void(double seconds)> sleep;

 private:
  Json create_once(const Json& request, bool stream, double& retry_after) const;
  std::string api_key_;
};

}  // namespace anthropic
