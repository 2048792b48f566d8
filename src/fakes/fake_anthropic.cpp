#include "fakes/fake_anthropic.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace fakes {

namespace {
Json error_body(const std::string& type, const std::string& message) {
  return Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", "req_fake"}};
}

std::string sse(const std::string& name, const Json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}
}  // namespace

FakeAnthropic::FakeAnthropic(FakeCloud& cloud) {
  responder_ = [](const Json&) { return std::string("ok"); };
  cloud.on("POST", HOST, "/v1/messages", [this](web::Request& req, web::Response& res) { handle(req, res); });
}

void FakeAnthropic::set_responder(std::function<std::string(const Json&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeAnthropic::set_script(std::function<Reply(const Json&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeAnthropic::fail_next(int status, const std::string& type, double retry_after, bool in_stream) {
  std::lock_guard lock(mutex_);
  failures_.push_back({status, type, retry_after, in_stream});
}

void FakeAnthropic::set_stop_reason(const std::string& reason) {
  std::lock_guard lock(mutex_);
  stop_reason_ = reason;
}

std::vector<Json> FakeAnthropic::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& r : requests_) out.push_back(Json::parse(r));
  return out;
}

int FakeAnthropic::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void FakeAnthropic::handle(web::Request& req, web::Response& res) {
  {
    std::lock_guard lock(mutex_);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  struct Leave {
    FakeAnthropic* self;
    ~Leave() {
      std::lock_guard lock(self->mutex_);
      --self->in_flight_;
    }
  } leave{this};
  res.set_header("request-id", "req_fake");
  if (req.header("x-api-key") != KEY) {
    return res.json(error_body("authentication_error", "invalid x-api-key"), 401);
  }
  if (req.header("anthropic-version").empty()) {
    return res.json(error_body("invalid_request_error", "anthropic-version: header is required"), 400);
  }
  Json body = base::parse_json_tolerant(req.body);
  if (!body.is_object()) return res.json(error_body("invalid_request_error", "Request body is not valid JSON"), 400);
  for (const char* field : {"model", "max_tokens", "messages"}) {
    if (!body.contains(field)) {
      return res.json(error_body("invalid_request_error", std::string(field) + ": Field required"), 400);
    }
  }
  if (!body["messages"].is_array() || body["messages"].empty()) {
    return res.json(error_body("invalid_request_error", "messages: at least one message is required"), 400);
  }
  bool stream = body.value("stream", false);

  std::function<std::string(const Json&)> responder;
  std::function<Reply(const Json&)> script;
  std::optional<Failure> failure;
  std::string stop;
  int id;
  {
    std::lock_guard lock(mutex_);
    if (!failures_.empty()) {
      failure = failures_.front();
      failures_.pop_front();
    }
    if (!failure || failure->in_stream) requests_.push_back(req.body);
    responder = responder_;
    script = script_;
    stop = stop_reason_;
    id = next_id_++;
  }
  if (failure && !(failure->in_stream && stream)) {
    if (failure->retry_after >= 0) res.set_header("retry-after", std::to_string(static_cast<int>(failure->retry_after)));
    return res.json(error_body(failure->type, "Scripted failure"), failure->status);
  }

  std::optional<std::string> text;
  if (script) {
    Reply reply = script(body);
    if (reply.status >= 400) return res.json(error_body(reply.error_type, "Scripted failure"), reply.status);
    text = reply.text;
  } else {
    text = responder(body);
  }
  Json content = Json::array();
  if (text) content.push_back({{"type", "text"}, {"text", *text}});
  Json usage{{"input_tokens", 100}, {"output_tokens", 20}, {"cache_creation_input_tokens", 0},
             {"cache_read_input_tokens", 0}};
  Json message{{"id", "msg_fake" + std::to_string(id)}, {"type", "message"}, {"role", "assistant"},
               {"model", body["model"]}, {"content", content},
               {"stop_reason", stop}, {"stop_sequence", nullptr}, {"usage", usage}};
  if (!stream) return res.json(message);

  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"]["output_tokens"] = 1;
  std::string out = sse("message_start", {{"type", "message_start"}, {"message", start}});
  out += sse("ping", {{"type", "ping"}});
  if (text) {
    out += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}});
    // Deltas of up to 7 bytes, never splitting a UTF-8 sequence (the API sends whole characters).
    for (size_t i = 0, n; i < text->size(); i += n) {
      n = std::max<size_t>(1, base::utf8_prefix_len(std::string_view(*text).substr(i), 7));
      out += sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", text->substr(i, n)}}}});
    }
  }
  if (failure) {
    out += sse("error", error_body(failure->type, "Scripted failure"));
    return res.text(out, 200, "text/event-stream");
  }
  if (text) out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  out += sse("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 20}}}});
  out += sse("message_stop", {{"type", "message_stop"}});
  res.text(out, 200, "text/event-stream");
}

}  // namespace fakes
