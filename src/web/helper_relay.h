// The helper relay: the in-memory meeting between the facilitation page and the desktop helper
// that sits in the meeting. It owns the pairing codes (email -> code), one record per paired
// helper (last contact, last reported state, the command queue, the page requests waiting for
// a result, the stage state), and the rules of the exchange:
//   - a poll waits for the next command; only the newest poll of a helper may deliver one, so a
//     poll overtaken by a newer one is answered at once without a command;
//   - a command whose page stopped waiting (its time ran out, or the page went away) is dropped
//     from the queue if the helper has not collected it yet: the page was told it failed, so it
//     must not happen later; a late result of a collected one is dropped;
//   - at most QUEUE_LIMIT commands wait per helper;
//   - a helper counts as connected while its last contact lies less than 30 seconds back.
// Nothing here waits or owns a socket: waits are callbacks that the route adapters complete
// through deferred answers, so a waiting poll or command holds no thread. Every record is
// guarded by the relay's one lock; callbacks run outside it. Times come from base/clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace web {

// The 32 characters of pairing codes: upper-case letters and digits without I, O, 0 and 1.
inline constexpr const char* PAIRING_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The pairing code of `email`: HMAC-SHA-256 keyed with `key` over the lower-cased email; the
// first six digest bytes, each modulo 32, index PAIRING_ALPHABET.
std::string pairing_code(const std::string& key, const std::string& email);

// Counts unknown pairing codes so that guessing a code (30 bits) is cut short. Failures are
// counted three ways: per client address, per code prefix (the first PREFIX_LEN characters
// presented, upper-cased) and over all callers, so that neither many addresses (127.0.0.2, .3 …)
// nor spreading guesses gets more tries. While any count of a request has reached its limit
// within the last WINDOW_S seconds, the request is refused without its code being checked —
// except a code in use: one that succeeded from the same address within IN_USE_S seconds, so the
// paired helper and the stage window keep working while someone else guesses. Thread-safe.
class CodeAttempts {
 public:
  static constexpr size_t LIMIT = 20;          // per address, and per code prefix
  static constexpr size_t GLOBAL_LIMIT = 100;  // all callers together
  static constexpr size_t PREFIX_LEN = 2;
  static constexpr double WINDOW_S = 60;
  static constexpr double IN_USE_S = 600;
  // False while a count of this request is at its limit.
  bool allowed(const std::string& address, const std::string& presented);
  // Whether `code` (as resolved) succeeded from `address` within IN_USE_S seconds.
  bool in_use(const std::string& address, const std::string& code);
  void failed(const std::string& address, const std::string& presented);
  void succeeded(const std::string& address, const std::string& code);

 private:
  static std::string prefix_key(const std::string& presented);
  void prune(double now);  // callers hold mutex_
  std::mutex mutex_;
  // "a:" address, "p:" prefix, "*" all -> failure times, oldest first; guarded by mutex_
  std::map<std::string, std::deque<double>> failures_;
  std::map<std::pair<std::string, std::string>, double> in_use_;  // (address, code) -> last success; guarded by mutex_
};

class HelperRelay {
 public:
  static constexpr double CONNECTED_S = 30;
  static constexpr size_t QUEUE_LIMIT = 32;

  // `code_key` keys pairing codes; `known_emails` lists the people whose codes a helper may
  // present after a restart (the user store's people), besides those paired since the start.
  HelperRelay(std::string code_key, std::function<std::vector<std::string>()> known_emails);
  ~HelperRelay();

  // What the page sees of a helper.
  struct View {
    std::string code;
    double seen = 0;
    bool connected = false;
  };

  // The pairing code of `email`, registered (and its record created) when it is not yet.
  std::string pair(const std::string& email);
  // The code of `email` when paired, without pairing.
  std::optional<std::string> paired_code(const std::string& email) const;
  // The record's code for a code as presented (any case): a paired code, else the code of a
  // known email, which is then paired. Absent when no one has that code. Codes are compared in
  // constant time.
  std::optional<std::string> resolve(const std::string& presented);
  std::optional<View> view(const std::string& code) const;
  // The helper's last report: an object, empty when none.
  Json state(const std::string& code) const;
  // The email a code belongs to ("" when unknown).
  std::string email_of(const std::string& code) const;

  // ---- helper side (codes as returned by resolve) ----
  using Deliver = std::function<bool(const std::optional<Json>& command)>;
  // Begins a poll: contact noted, poll counted. `deliver` is called once, outside the lock: with
  // the next command as soon as there is one while this is the newest poll, or with nothing when
  // a newer poll begins. It returns false when its client has gone; a command it could not hand
  // over goes back to the end of the queue. Returns the poll's number for end_poll.
  uint64_t begin_poll(const std::string& code, Deliver deliver);
  // The poll ended without a command (its time ran out or its client went away).
  void end_poll(const std::string& code, uint64_t poll);
  // Replaces the reported state (an object; anything else counts as empty) and notes contact.
  void report_state(const std::string& code, const Json& state);
  // Notes contact and completes the waiting page request `id` with `result`; a result nobody
  // waits for is dropped. Returns whether it was taken.
  bool report_result(const std::string& code, int64_t id, const Json& result);

  // ---- page side ----
  // Queues `body` with "id" set to the next sequence number and waits for its result through
  // `on_result` (called once, outside the lock). Returns the id for stop_waiting, or absent
  // (nothing queued, `on_result` never called) when QUEUE_LIMIT commands already wait.
  std::optional<int64_t> ask(const std::string& code, Json body, std::function<void(const Json& result)> on_result);
  // The page stopped waiting for `id`: its pending answer goes, and so does the command unless
  // the helper has collected it.
  void stop_waiting(const std::string& code, int64_t id);

  // ---- stage ----
  Json stage(const std::string& code) const;  // an object, empty when never set
  // Applies `change` to a copy of the stage state and stores it, under the lock.
  void update_stage(const std::string& code, const std::function<void(Json& stage)>& change);

  // Commands queued for a helper (for tests and the status view).
  size_t queued(const std::string& code) const;

 private:
  struct Record;  // one helper: contact, state, queue, waiting page requests, stage
  Record& record_locked(const std::string& email, const std::string& code);
  // Hands the queue's first command to the waiting poll, when both exist; runs the hand-over
  // outside the lock and puts the command back when the poll's client has gone.
  void dispatch(const std::string& code);

  std::string code_key_;
  std::function<std::vector<std::string>()> known_emails_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> codes_;  // email (lower-cased) -> code; guarded by mutex_
  std::map<std::string, std::unique_ptr<Record>> records_;  // code -> record; guarded by mutex_
};

}  // namespace web
