// TLRU Set/Get throughput beside a plain hash map under a mutex, the
// cheapest thread-safe map one could use instead.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/tlru/tlru.hpp"

namespace {

using norvane::utils::tlru::Config;
using norvane::utils::tlru::EvictionPolicy;
using norvane::utils::tlru::TLRU;
using namespace std::chrono_literals;

// The key count; the loops wrap their index with it, so they cycle through the keys in order.
constexpr std::size_t kKeys = 4096;

// Built once on first use, which the language makes thread-safe, and read-only afterwards, so the
// benchmark threads share it without a lock. In the threaded benchmarks thread 0 triggers the
// build while filling its map, ahead of the timed loop.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < kKeys; ++i) k.push_back("0123456789abc" + std::to_string(i));
    return k;
  }();
  return keys;
}

// The one-hour TTL keeps entries from expiring during a run, so expiry does not disturb the
// figures.
std::shared_ptr<TLRU<std::string>> Filled(EvictionPolicy p, std::size_t max_size) {
  auto cache = TLRU<std::string>::New(
      Config<std::string>{}.WithMaxSize(max_size).WithTTL(1h).WithEvictionPolicy(p));
  for (const auto& k : Keys()) (void)cache->Set(k, "value");
  return cache;
}

// Set of a present key under LRI (replace and move to the front).
void BM_TLRU_Set_Replace(benchmark::State& state) {
  // Static so that all threads of a run use one cache. Thread 0 fills it before the loop and drops
  // it after; the library holds the threads at the start and end of the loop, so none touches it
  // outside that span.
  static std::shared_ptr<TLRU<std::string>> cache;
  if (state.thread_index() == 0) cache = Filled(EvictionPolicy::LRI, 0);
  // Spreads the threads over the keys: thread 0 starts at key 0, thread 1 at key 997.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto r = cache->Set(Keys()[i++ % kKeys], "value");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) cache.reset();
}
BENCHMARK(BM_TLRU_Set_Replace)->Threads(1)->Threads(2);

// Set of new keys at capacity: each one drops the least recent.
void BM_TLRU_Set_Evicting(benchmark::State& state) {
  // Half the keys fit. After filling, keys 2048 to 4095 remain; setting key 0 drops key 2048, and
  // so on, so each key is gone again by its next turn.
  auto cache = Filled(EvictionPolicy::LRA, kKeys / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& k = Keys()[i++ % kKeys];
    auto r = cache->Set(k, "value");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TLRU_Set_Evicting);

void BM_TLRU_Get(benchmark::State& state) {
  static std::shared_ptr<TLRU<std::string>> cache;
  // Arg(0) selects LRA and Arg(1) LRI. The cache holds the same keys that are looked up.
  auto policy = state.range(0) == 0 ? EvictionPolicy::LRA : EvictionPolicy::LRI;
  if (state.thread_index() == 0) cache = Filled(policy, 0);
  state.SetLabel(policy == EvictionPolicy::LRA ? "LRA (refreshes)" : "LRI (shared lock)");
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto e = cache->Get(Keys()[i++ % kKeys]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) cache.reset();
}
BENCHMARK(BM_TLRU_Get)->Arg(0)->Arg(1)->Threads(1)->Threads(2);

// Baseline: std::unordered_map under a std::mutex, no recency, no expiry.
struct LockedMap {
  std::mutex mu;
  std::unordered_map<std::string, std::string> map;
};

void BM_Baseline_MapMutex_Set(benchmark::State& state) {
  // Only thread 0 allocates and deletes the map, outside the timed loop, so the fill needs no
  // lock. The function runs again for each thread count and starts with a new map.
  static LockedMap* m;
  if (state.thread_index() == 0) {
    m = new LockedMap;
    for (const auto& k : Keys()) m->map[k] = "value";
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    std::lock_guard lk(m->mu);
    m->map[Keys()[i++ % kKeys]] = "value";
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete m;
    m = nullptr;
  }
}
BENCHMARK(BM_Baseline_MapMutex_Set)->Threads(1)->Threads(2);

void BM_Baseline_MapMutex_Get(benchmark::State& state) {
  static LockedMap* m;
  if (state.thread_index() == 0) {
    m = new LockedMap;
    for (const auto& k : Keys()) m->map[k] = "value";
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    // Declared outside the locked block, so the value is copied under the lock but used and
    // destroyed after its release.
    std::optional<std::string> v;
    {
      std::lock_guard lk(m->mu);
      auto it = m->map.find(Keys()[i++ % kKeys]);
      if (it != m->map.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete m;
    m = nullptr;
  }
}
BENCHMARK(BM_Baseline_MapMutex_Get)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
