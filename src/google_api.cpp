/*
 * Sends authenticated JSON requests to Google's REST APIs and turns their error answers into
 * Error. Caller::send asks the TokenSource for a token and replaces the Authorization header on
 * every attempt. It retries network failures and transient statuses with capped exponential
 * back-off through a replaceable sleep function, and gives one extra attempt to a 401 after
 * reporting the token as rejected. Caller::call builds the URL with with_query, sends the JSON
 * body and parses the answer. A thread-local flag, set by InteractiveScope, caps the retries of
 * requests sent from that thread.
 */
#include "google_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/text.h"

namespace google_api {

namespace {

// Parses without exceptions, so a non-JSON body becomes a discarded value, fails is_object and
// falls through to the trimmed body. For example, {"error":{"message":"Not Found"}} gives "Not
// Found".
std::string message_of(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const Json& e = j["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) {
      return e["message"].get<std::string>();
    }
    if (e.is_string()) return e.get<std::string>();  // OAuth-style {"error": "invalid_grant"}
  }
  return base::trim(body);
}

// Each thread has one generator, seeded once, so concurrent senders share no state and need no
// lock. The result lies in [0, 1).
double jitter() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Only the owning thread reads this flag. InteractiveScope restores the previous value on
// destruction, so leaving an inner scope keeps an outer one in force.
thread_local bool t_interactive = false;

void real_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// what_ is built once here, so what() can hand out a pointer that stays valid as long as the error
// does. The message is cut to 500 characters.
Error::Error(long status, std::string body, std::string url)
    : base::HttpError(status, body, url), message_(message_of(body)), reason_(error_reason(body)) {
  what_ = "Google API error " + std::to_string(status) + ": " +
          (message_.empty() ? std::string("(no message)") : message_.substr(0, 500));
}

std::string error_reason(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  const Json& e = j["error"];
  if (!e.contains("errors") || !e["errors"].is_array() || e["errors"].empty()) return "";
  const Json& first = e["errors"][0];
  if (first.is_object() && first.contains("reason") && first["reason"].is_string()) {
    return first["reason"].get<std::string>();
  }
  return "";
}

bool is_transient(long status, const std::string& reason) {
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) return true;
  return status == 403 && (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded");
}

std::string with_query(const std::string& base, const Params& params) {
  if (params.empty()) return base;
  // When the base already has a query, "&" is used instead of "?". For example, ".../files?a=1"
  // plus {{"b","2"}} gives ".../files?a=1&" followed by the encoded b.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + base::form_encode(params);
}

InteractiveScope::InteractiveScope() : was_(t_interactive) { t_interactive = true; }
InteractiveScope::~InteractiveScope() { t_interactive = was_; }

Caller::Caller(google_auth::TokenSource token) : token_(std::move(token)), sleep_(real_sleep) {}

base::HttpResponse Caller::send(base::HttpRequest request, int retries,
                                const std::function<void()>& before_attempt) const {
  // An interactive thread can only lower `retries`, never raise it.
  if (t_interactive) retries = std::min(retries, INTERACTIVE_RETRIES);
  // The token is asked for on every attempt: a long back-off may outlive it.
  std::string token;
  bool refreshed = false;  // a 401 gets one fresh token and one more attempt
  auto set_token = [&] {
    token = token_ ? token_() : std::string();
    // Any Authorization header, matched case-insensitively, is removed first, so each attempt
    // carries exactly one token.
    std::erase_if(request.headers, [](const auto& h) { return base::lower(h.first) == "authorization"; });
    request.headers.emplace_back("Authorization", "Bearer " + token);
  };
  for (int attempt = 0;; ++attempt) {
    // Attempts run from 0 to `retries`. With the default of 5, that is six attempts, and the sixth
    // one rethrows instead of waiting.
    bool last = attempt >= retries;
    auto wait = [&] {
      // For example, attempt 0 waits 1–2 s, attempt 3 waits 8–9 s, and attempt 5 would reach 32
      // plus jitter, which the cap cuts to MAX_BACKOFF_S.
      double seconds = std::min(std::pow(2.0, attempt) + jitter(), MAX_BACKOFF_S);
      sleep_(seconds);
    };
    set_token();
    // This runs after the token is set and before every send, including the extra 401 attempt, so
    // a streamed body is rewound each time.
    if (before_attempt) before_attempt();
    base::HttpResponse resp;
    try {
      resp = base::http_request(request);
    } catch (const base::NetworkError&) {
      if (last) throw;
      wait();
      continue;
    }
    if (resp.status < 400) return resp;
    if (resp.status == 401 && !refreshed) {
      refreshed = true;
      google_auth::token_rejected(token);
      // After the loop's ++attempt, the index is the same again, so the 401 retry neither counts
      // toward `last` nor lengthens the next back-off.
      --attempt;  // not a back-off retry
      continue;
    }
    // The reason is only read from the body here, where it can turn a 403 into a retry.
    if (!last && is_transient(resp.status, error_reason(resp.body))) {
      wait();
      continue;
    }
    throw Error(resp.status, resp.body, resp.url);
  }
}

Json Caller::call(const std::string& method, const std::string& url, const Params& params,
                  const Json* body) const {
  base::HttpRequest req;
  req.method = method;
  req.url = with_query(url, params);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    req.body = body->dump();
  }
  base::HttpResponse resp = send(std::move(req));
  // An empty or whitespace-only answer, such as that of a delete, yields a null Json instead of a
  // parse error.
  if (base::trim(resp.body).empty()) return Json();
  Json j = Json::parse(resp.body, nullptr, false);
  // A success status whose body is not JSON still fails. The HttpError carries the first 200
  // characters of the body.
  if (j.is_discarded()) {
    throw base::HttpError(resp.status, "Unreadable answer from Google: " + resp.body.substr(0, 200), resp.url);
  }
  return j;
}

}  // namespace google_api
