#include "web/helper_relay.h"

#include <deque>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

namespace web {

std::string pairing_code(const std::string& key, const std::string& email) {
  std::string digest = base::hmac_sha256(key, base::lower(email));
  std::string code;
  for (size_t i = 0; i < 6; ++i) code += PAIRING_ALPHABET[static_cast<unsigned char>(digest[i]) % 32];
  return code;
}

// ---- CodeAttempts ----

std::string CodeAttempts::prefix_key(const std::string& presented) {
  std::string p = presented.substr(0, PREFIX_LEN);
  for (char& c : p) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "p:" + p;
}

void CodeAttempts::prune(double now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - WINDOW_S) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
  std::erase_if(in_use_, [&](const auto& entry) { return entry.second <= now - IN_USE_S; });
}

bool CodeAttempts::allowed(const std::string& address, const std::string& presented) {
  std::lock_guard lock(mutex_);
  prune(base::clock::now());
  auto count = [&](const std::string& key) {
    auto it = failures_.find(key);
    return it == failures_.end() ? 0 : it->second.size();
  };
  return count("a:" + address) < LIMIT && count(prefix_key(presented)) < LIMIT && count("*") < GLOBAL_LIMIT;
}

bool CodeAttempts::in_use(const std::string& address, const std::string& code) {
  std::lock_guard lock(mutex_);
  prune(base::clock::now());
  return in_use_.count({address, code}) > 0;
}

void CodeAttempts::failed(const std::string& address, const std::string& presented) {
  std::lock_guard lock(mutex_);
  double now = base::clock::now();
  prune(now);
  for (const std::string& key : {"a:" + address, prefix_key(presented), std::string("*")}) failures_[key].push_back(now);
}

void CodeAttempts::succeeded(const std::string& address, const std::string& code) {
  std::lock_guard lock(mutex_);
  in_use_[{address, code}] = base::clock::now();
}

// ---- HelperRelay ----

struct HelperRelay::Record {
  std::string email;
  std::string code;
  double seen = 0;  // last contact, seconds since the epoch
  Json state = Json::object();
  std::deque<Json> queue;
  std::map<int64_t, std::function<void(const Json&)>> waiting;  // command id -> page request
  int64_t seq = 0;       // the last command id handed out
  uint64_t polls = 0;    // polls begun
  Deliver poller;        // the waiting poll, when there is one
  uint64_t poller_id = 0;
  std::optional<Json> stage;
};

HelperRelay::HelperRelay(std::string code_key, std::function<std::vector<std::string>()> known_emails)
    : code_key_(std::move(code_key)), known_emails_(std::move(known_emails)) {}

HelperRelay::~HelperRelay() = default;

HelperRelay::Record& HelperRelay::record_locked(const std::string& email, const std::string& code) {
  codes_[email] = code;
  auto& slot = records_[code];
  if (!slot) {
    slot = std::make_unique<Record>();
    slot->email = email;
    slot->code = code;
  }
  return *slot;
}

std::string HelperRelay::pair(const std::string& email) {
  std::string key = base::lower(email);
  std::lock_guard lock(mutex_);
  auto it = codes_.find(key);
  std::string code = it != codes_.end() ? it->second : pairing_code(code_key_, key);
  record_locked(key, code);
  return code;
}

std::optional<std::string> HelperRelay::paired_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(base::lower(email));
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HelperRelay::resolve(const std::string& presented) {
  std::string wanted = presented;
  for (char& c : wanted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  {
    std::lock_guard lock(mutex_);
    std::optional<std::string> found;
    for (const auto& [code, record] : records_) {
      if (base::constant_time_equal(code, wanted)) found = code;
    }
    if (found) return found;
  }
  // Not paired since the start: the code of someone known (a helper that kept its code across a
  // restart). Computed outside the lock: the list may come from the user store on disk.
  std::vector<std::string> emails;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [email, code] : codes_) emails.push_back(email);
  }
  if (known_emails_) {
    for (const auto& e : known_emails_()) emails.push_back(base::lower(e));
  }
  for (const auto& email : emails) {
    std::string code = pairing_code(code_key_, email);
    if (base::constant_time_equal(code, wanted)) {
      std::lock_guard lock(mutex_);
      record_locked(email, code);
      return code;
    }
  }
  return std::nullopt;
}

std::optional<HelperRelay::View> HelperRelay::view(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it == records_.end()) return std::nullopt;
  const Record& r = *it->second;
  return View{r.code, r.seen, r.seen > 0 && base::clock::now() - r.seen < CONNECTED_S};
}

Json HelperRelay::state(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  return it == records_.end() ? Json::object() : it->second->state;
}

std::string HelperRelay::email_of(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  return it == records_.end() ? "" : it->second->email;
}

uint64_t HelperRelay::begin_poll(const std::string& code, Deliver deliver) {
  Deliver overtaken;
  uint64_t number;
  {
    std::lock_guard lock(mutex_);
    Record& r = *records_.at(code);
    r.seen = base::clock::now();
    number = ++r.polls;
    overtaken = std::move(r.poller);
    r.poller = std::move(deliver);
    r.poller_id = number;
  }
  if (overtaken) overtaken(std::nullopt);  // only the newest poll may deliver
  dispatch(code);
  return number;
}

void HelperRelay::end_poll(const std::string& code, uint64_t poll) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it != records_.end() && it->second->poller_id == poll) {
    it->second->poller = nullptr;
    it->second->poller_id = 0;
  }
}

void HelperRelay::dispatch(const std::string& code) {
  for (;;) {
    Deliver poller;
    Json command;
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(code);
      if (it == records_.end()) return;
      Record& r = *it->second;
      if (!r.poller || r.queue.empty()) return;
      poller = std::move(r.poller);
      r.poller = nullptr;
      r.poller_id = 0;
      command = std::move(r.queue.front());
      r.queue.pop_front();
    }
    bool delivered = poller(command);
    std::lock_guard lock(mutex_);
    Record& r = *records_.at(code);
    if (delivered) {
      r.seen = base::clock::now();
      return;
    }
    // Its client went away: delivered to a later poll, while the page still waits for it.
    if (r.waiting.count(command.value("id", int64_t{0}))) r.queue.push_back(std::move(command));
  }
}

void HelperRelay::report_state(const std::string& code, const Json& state) {
  std::lock_guard lock(mutex_);
  Record& r = *records_.at(code);
  r.state = state.is_object() ? state : Json::object();
  r.seen = base::clock::now();
}

bool HelperRelay::report_result(const std::string& code, int64_t id, const Json& result) {
  std::function<void(const Json&)> waiter;
  {
    std::lock_guard lock(mutex_);
    Record& r = *records_.at(code);
    r.seen = base::clock::now();
    auto it = r.waiting.find(id);
    if (it == r.waiting.end()) return false;
    waiter = std::move(it->second);
    r.waiting.erase(it);
  }
  waiter(result);
  return true;
}

std::optional<int64_t> HelperRelay::ask(const std::string& code, Json body, std::function<void(const Json&)> on_result) {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    Record& r = *records_.at(code);
    if (r.queue.size() >= QUEUE_LIMIT) return std::nullopt;
    id = ++r.seq;
    if (!body.is_object()) body = Json::object();
    body["id"] = id;
    r.waiting[id] = std::move(on_result);
    r.queue.push_back(std::move(body));
  }
  dispatch(code);
  return id;
}

void HelperRelay::stop_waiting(const std::string& code, int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it == records_.end()) return;
  it->second->waiting.erase(id);
  // Not collected yet: the page was told it failed, so the helper never carries it out.
  std::erase_if(it->second->queue, [id](const Json& command) { return command.value("id", int64_t{0}) == id; });
}

Json HelperRelay::stage(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it == records_.end() || !it->second->stage) return Json::object();
  return *it->second->stage;
}

void HelperRelay::update_stage(const std::string& code, const std::function<void(Json&)>& change) {
  std::lock_guard lock(mutex_);
  Record& r = *records_.at(code);
  Json s = r.stage ? *r.stage : Json::object();
  change(s);
  r.stage = std::move(s);
}

size_t HelperRelay::queued(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  return it == records_.end() ? 0 : it->second->queue.size();
}

}  // namespace web
