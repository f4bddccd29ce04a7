// Transcript throughput: batches per second through TranscriptProcessor::process_segments
// (conversion to simplified Chinese, dedup keys, entry, broadcast) beside OpenCC's bare
// conversion of the same texts, and the cost a line's broadcast adds through the event socket.
#include <benchmark/benchmark.h>

#include <opencc/opencc.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/log.h"
#include "services/common/event_sink.h"
#include "services/bridge/ws_service.h"
#include "services/transcript/transcript_processor.h"

namespace {

using namespace orvalis;

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "大家好，歡迎來到直播間，今天我們來聊一聊新產品的使用方法。",
      "這款軟體的介面設計非常簡潔，操作起來也很方便。",
      "有觀眾問到價格的問題，我們稍後會在彈幕裡統一回覆。",
      "請大家記得點讚關注，下一場直播我們會準備更多的禮物。",
  };
  return t;
}

// Counts events and keeps nothing, so the processor's own cost is what is measured.
class CountingSink final : public EventSink {
 public:
  void broadcast(const std::string&, const json&) override { ++n; }
  void broadcast_many(const std::vector<std::pair<std::string, json>>& e) override { n += e.size(); }
  std::atomic<size_t> n{0};
};

// One batch per iteration: a new completed line and the interim text after it.
void run_batches(benchmark::State& state, EventSink& sink) {
  TranscriptProcessor tp(sink);
  const auto& t = texts();
  double at = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& a = t[i % t.size()];
    const std::string& b = t[(i + 1) % t.size()];
    tp.process_segments("mic", "主播", {{a, at, at + 2.0, true}, {b, at + 2.0, at + 3.0, false}});
    at += 2.0;
    if (++i % 1000 == 0) {
      tp.clear();  // keeps the transcript from growing without bound over long runs
      at = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("batches");
}

void BM_ProcessSegments(benchmark::State& state) {
  CountingSink sink;
  run_batches(state, sink);
}
BENCHMARK(BM_ProcessSegments);

// The same two texts per iteration through OpenCC alone.
void BM_BareOpenCC(benchmark::State& state) {
  opencc::SimpleConverter conv("t2s.json");
  const auto& t = texts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(conv.Convert(t[i % t.size()]));
    benchmark::DoNotOptimize(conv.Convert(t[(i + 1) % t.size()]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("batches");
}
BENCHMARK(BM_BareOpenCC);

// Lines broadcast through a running event socket (envelope, queue, hop to its loop) instead of
// a counting sink: the difference to BM_ProcessSegments is the broadcast cost per line.
void BM_ProcessSegmentsThroughEventSocket(benchmark::State& state) {
  WSService ws(0);
  ws.start();
  run_batches(state, ws);
  ws.stop();
}
BENCHMARK(BM_ProcessSegmentsThroughEventSocket);

}  // namespace
