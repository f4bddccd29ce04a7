// Cost of the window machinery beside bare baselines: one queue run of three requests against a
// mutex-guarded deque with callbacks, and a waited form-thread action against a bare post + wait.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <mutex>

#include "core/signal.h"
#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_forms.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/windows/window_control.h"

namespace orvalis {
namespace {

// Queues three requests, then drains them with a single process_window_queue call, so the time
// covers both halves. Items count requests, not runs: 1000 iterations report 3000, the same scale
// as BM_BareDequeOfThree.
void BM_QueueRunOfThree(benchmark::State& state) {
  auto host = host::FakeWebviewHost::create();
  DanmakuWindowService svc(*host, Os::Linux);
  int created = 0;
  svc.set_window_creator("overlay", [&](const json&) { ++created; });
  int answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i)
      svc.queue_window_creation("overlay", json::object(), [&](bool ok, const std::string&) { answered += ok; });
    svc.process_window_queue();
  }
  benchmark::DoNotOptimize(created);
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_QueueRunOfThree);

// The baseline takes the lock once per push and once per look at the front, with a std::function
// for each entry.
void BM_BareDequeOfThree(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::pair<int, std::function<void(bool)>>> q;
  int answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      std::lock_guard lk(mu);
      q.emplace_back(i, [&](bool ok) { answered += ok; });
    }
    // Locks four times for three entries: three pops, then a last look that finds the deque empty
    // and leaves the loop.
    for (;;) {
      std::function<void(bool)> cb;
      {
        std::lock_guard lk(mu);
        if (q.empty()) break;
        // Moved out first because pop_front destroys the element; the call comes after the lock is
        // released, so a callback never runs under the mutex.
        cb = std::move(q.front().second);
        q.pop_front();
      }
      cb(true);
    }
  }
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_BareDequeOfThree);

void BM_WaitedFormAction(benchmark::State& state) {
  auto host = host::FakeWebviewHost::create();
  SimulatedWindowsForms forms;
  windows::WindowControl control(windows::WindowControlProfile::comment_windows(), Os::Windows, *host,
                                 system_clock());
  control.set_windows_layer(nullptr, &forms);
  forms.add_form("w1");
  int runs = 0;
  // Built once outside the loop, so constructing the action is not part of the measured time.
  windows::FormAction action{"noop", [&](WindowsForm&) { ++runs; }};
  for (auto _ : state) control.invoke_on_form_thread(action, std::string("w1"), 5.0, true);
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_WaitedFormAction);

// Runs the same increment straight through the simulated forms, without WindowControl or a named
// form, so the gap to BM_WaitedFormAction is what the control layer adds.
void BM_BarePostAndWait(benchmark::State& state) {
  SimulatedWindowsForms forms;
  int runs = 0;
  for (auto _ : state) forms.run_on_form_thread([&] { ++runs; }, std::chrono::seconds(5));
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_BarePostAndWait);

}  // namespace
}  // namespace orvalis
