// Cost of remembering pending sign-ins under a flood of starts (GET /auth/google with a long
// `next`), against the baseline of a std::map purged by a full scan on every insert and never
// capped. Counters: entries and payload bytes still held after the flood.
//   pending_map_bench [--benchmark_filter=…]
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/clock.h"
#include "web/auth.h"

namespace {

constexpr int FLOOD = 40000;

std::string state_of(int i) { return "state-" + std::to_string(i) + "-0123456789abcdef0123456789"; }

// The baseline: one map, every expired entry looked for on every insert, no cap.
struct ScanningMap {
  std::map<std::string, std::pair<web::PendingSignIn, double>> entries;
  void remember(const std::string& state, web::PendingSignIn entry, double now) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = it->second.second < now ? entries.erase(it) : std::next(it);
    }
    entries[state] = {std::move(entry), now + web::PENDING_TTL_S};
  }
};

void BM_PendingMapFlood(benchmark::State& st) {
  const std::string next = "/" + std::string(7 * 1024, 'a');
  size_t held = 0;
  for (auto _ : st) {
    web::PendingSignIns map;
    for (int i = 0; i < FLOOD; ++i) map.remember(state_of(i), {{"openid"}, web::_safe_next(next), "verifier"});
    held = map.size();
  }
  st.counters["entries_held"] = static_cast<double>(held);
  st.counters["next_bytes_held"] = static_cast<double>(held * web::_safe_next(next).size());
  st.SetItemsProcessed(st.iterations() * FLOOD);
}
BENCHMARK(BM_PendingMapFlood)->Unit(benchmark::kMillisecond);

void BM_BaselineScanningMapFlood(benchmark::State& st) {
  const std::string next = "/" + std::string(7 * 1024, 'a');
  size_t held = 0;
  double now = base::clock::now();
  for (auto _ : st) {
    ScanningMap map;
    for (int i = 0; i < FLOOD; ++i) map.remember(state_of(i), {{"openid"}, next, "verifier"}, now);
    held = map.entries.size();
  }
  st.counters["entries_held"] = static_cast<double>(held);
  st.counters["next_bytes_held"] = static_cast<double>(held * next.size());
  st.SetItemsProcessed(st.iterations() * FLOOD);
}
BENCHMARK(BM_BaselineScanningMapFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
