// The hand-off of a page call to its own thread: the cached pool the dispatcher uses against a
// new detached thread per call (what spawn_background does), at a steady 1 000 calls per second
// and back to back. Each call's time is from the hand-off until its body runs; the paced case
// reports p50/p99 in microseconds and how many calls started a thread. The run ends with the
// ratio of bare (new thread) to ours for each case: above 1 means the pool is faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/thread_pool.h"
#include "core/threads.h"

namespace {

using namespace orvalis;
using Steady = std::chrono::steady_clock;

constexpr int PACED_CALLS = 1000;
constexpr auto PACE = std::chrono::microseconds(1000);  // 1 000 calls per second

struct Latencies {
  std::vector<double> us;
  std::atomic<int> done{0};
  Signal all_done;
  int expected = 0;
};

template <class Submit>
void paced(benchmark::State& state, Submit submit, const std::function<uint64_t()>& started_threads) {
  std::vector<double> all;
  uint64_t threads_before = started_threads();
  int calls = 0;
  for (auto _ : state) {
    auto lat = std::make_shared<Latencies>();
    lat->us.assign(PACED_CALLS, 0);
    lat->expected = PACED_CALLS;
    auto next = Steady::now();
    for (int i = 0; i < PACED_CALLS; ++i) {
      std::this_thread::sleep_until(next);
      next += PACE;
      const auto sent = Steady::now();
      submit([lat, i, sent] {
        lat->us[i] = std::chrono::duration<double, std::micro>(Steady::now() - sent).count();
        if (lat->done.fetch_add(1) + 1 == lat->expected) lat->all_done.set();
      });
    }
    if (!lat->all_done.wait_for(std::chrono::seconds(10))) {
      state.SkipWithError("calls did not finish");
      return;
    }
    all.insert(all.end(), lat->us.begin(), lat->us.end());
    calls += PACED_CALLS;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["threads_per_call"] =
      calls ? double(started_threads() - threads_before) / calls : 0.0;
  state.SetItemsProcessed(calls);
}

template <class Submit>
void burst(benchmark::State& state, Submit submit) {
  constexpr int N = 200;
  int64_t calls = 0;
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(N);
    auto done = std::make_shared<Signal>();
    for (int i = 0; i < N; ++i)
      submit([left, done] {
        if (left->fetch_sub(1) == 1) done->set();
      });
    if (!done->wait_for(std::chrono::seconds(10))) {
      state.SkipWithError("calls did not finish");
      return;
    }
    calls += N;
  }
  state.SetItemsProcessed(calls);
}

std::atomic<uint64_t> spawned{0};
void spawn_each(std::function<void()> fn) {
  spawned.fetch_add(1);
  spawn_background("PageCall", std::move(fn));
}

CachedThreadPool& pool() {
  static CachedThreadPool* p = new CachedThreadPool("PageCall");
  return *p;
}

void ours_paced(benchmark::State& s) {
  paced(s, [](std::function<void()> f) { pool().submit(std::move(f)); }, [] { return pool().threads_started(); });
}
void bare_paced(benchmark::State& s) {
  paced(s, spawn_each, [] { return spawned.load(); });
}
void ours_burst(benchmark::State& s) {
  burst(s, [](std::function<void()> f) { pool().submit(std::move(f)); });
}
void bare_burst(benchmark::State& s) { burst(s, spawn_each); }

BENCHMARK(ours_paced)->Name("page_calls_1000_per_s/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bare_paced)->Name("page_calls_1000_per_s/bare")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_burst)->Name("page_calls_burst/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_burst)->Name("page_calls_burst/bare")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Ours against bare: one over the p99 hand-off time (paced), one over the time per burst.
int main(int argc, char** argv) {
  orvalis::log::set_stderr_enabled(false);
  return orvalis::bench::run_benchmarks(argc, argv, [](const benchmark::BenchmarkReporter::Run& r) {
    auto p99 = r.counters.find("p99_us");
    return 1.0 / (p99 != r.counters.end() ? double(p99->second) : r.GetAdjustedRealTime());
  });
}
