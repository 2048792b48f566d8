// Short-lived server-side entries keyed by an OAuth `state` value (the sign-ins and Zoom
// connections waiting for their callback). Every entry lives the same time, so insertion order
// is expiry order: a queue beside the map makes purging cost only the entries that expired, and
// the count is capped by dropping the oldest, so a flood of starts keeps bounded memory.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace web {

template <typename Entry>
class PendingMap {
 public:
  PendingMap(double ttl_s, size_t max_entries) : ttl_s_(ttl_s), max_entries_(max_entries) {}

  // Drops expired entries, and the oldest while the map is full, then keeps `entry` under
  // `state` until now + ttl.
  void remember(const std::string& state, Entry entry) {
    double now = base::clock::now();
    std::lock_guard lock(mutex_);
    purge(now);
    while (entries_.size() >= max_entries_ && !order_.empty()) drop_front();
    auto& slot = entries_[state];
    slot = Slot{std::move(entry), now + ttl_s_, ++serial_};
    order_.emplace_back(state, slot.serial);
    // Taken entries leave their queue element behind until it reaches the front; when those
    // outnumber the live ones, rebuild the queue from the live ones (amortised constant time).
    if (order_.size() > 2 * max_entries_) compact();
  }

  // Removes the entry for `state` and returns it; absent when missing or expired.
  std::optional<Entry> take(const std::string& state) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(state);
    if (it == entries_.end()) return std::nullopt;
    Slot slot = std::move(it->second);
    entries_.erase(it);  // its queue element is skipped when it reaches the front
    if (slot.expires < base::clock::now()) return std::nullopt;
    return std::move(slot.entry);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool contains(const std::string& state) const {
    std::lock_guard lock(mutex_);
    return entries_.count(state) > 0;
  }

 private:
  struct Slot {
    Entry entry;
    double expires = 0;
    unsigned long serial = 0;  // tells a re-used state's new entry from its old queue element
  };

  // Pops the oldest queue element and its entry, unless the entry was taken or replaced since.
  void drop_front() {
    auto [state, serial] = order_.front();
    order_.pop_front();
    auto it = entries_.find(state);
    if (it != entries_.end() && it->second.serial == serial) entries_.erase(it);
  }
  void compact() {
    std::deque<std::pair<std::string, unsigned long>> kept;
    for (auto& element : order_) {
      auto it = entries_.find(element.first);
      if (it != entries_.end() && it->second.serial == element.second) kept.push_back(std::move(element));
    }
    order_.swap(kept);
  }
  void purge(double now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front().first);
      bool live = it != entries_.end() && it->second.serial == order_.front().second;
      if (live && it->second.expires >= now) break;
      drop_front();
    }
  }

  const double ttl_s_;
  const size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> entries_;                // guarded by mutex_
  std::deque<std::pair<std::string, unsigned long>> order_;      // guarded by mutex_
  unsigned long serial_ = 0;                                     // guarded by mutex_
};

}  // namespace web
