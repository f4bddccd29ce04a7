// A workflow's server-sent event stream over loopback: our client (line reader with its caps,
// outside-JSON parse of every data line, event dispatch, chunk callbacks, the finish with its
// usage record) against a bare loop that only splits the same bytes on newlines. Both read the
// same stream from the local workflow stand-in; events per second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/log.h"
#include "net/http_client.h"
#include "peers/workflow_peer.h"
#include "services/ai/dify_client.h"

namespace {

using namespace orvalis;
using testing::WorkflowKind;
using testing::WorkflowPeer;
using testing::WorkflowReply;

constexpr int CHUNKS = 20000;
const std::string TOKEN = "bench-token";

WorkflowPeer& peer() {
  static WorkflowPeer* p = [] {
    auto* w = new WorkflowPeer({{TOKEN, WorkflowKind::Answer}});
    WorkflowReply reply;
    std::string all;
    for (int i = 0; i < CHUNKS; ++i) all += WorkflowReply::chunk_line("流式文本片段" + std::to_string(i % 100));
    reply.pieces.push_back({all});
    reply.pieces.push_back({WorkflowReply::finished_line("succeeded", "")});
    w->set_script([reply](const testing::WorkflowRequest&) { return reply; });
    w->start();
    return w;
  }();
  return *p;
}

void quiet() {
  log::set_stderr_enabled(false);
  const_cast<log::Channel&>(log::main()).set_level(log::Level::Warning);
}

void BM_sse_ours(benchmark::State& state) {
  quiet();
  const std::string base = peer().base_url();
  DifyClient client({[base](const std::string& key) { return key == "dify_url" ? base : TOKEN; }, [] { return false; }});
  size_t chunks = 0;
  for (auto _ : state) {
    WorkflowCall call;
    call.token_key = "dify_answer_workflow_token";
    call.inputs = {{"input", "bench"}};
    call.on_chunk = [&](const std::string&) { ++chunks; };
    auto r = client.stream_workflow(std::move(call));
    benchmark::DoNotOptimize(r.text.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(chunks));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_sse_ours)->Unit(benchmark::kMillisecond);

void BM_sse_bare_newlines(benchmark::State& state) {
  quiet();
  net::HttpClient http;
  size_t lines = 0;
  for (auto _ : state) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = peer().base_url() + "/workflows/run";
    req.set_header("Authorization", "Bearer " + TOKEN);
    req.set_json({{"inputs", {{"input", "bench"}}}, {"response_mode", "streaming"}, {"user", "bench"}});
    req.timeout = seconds_d(60);
    req.on_body = [&](std::string_view bytes) {
      for (char c : bytes) lines += c == '\n';
      return true;
    };
    http.send(req);
  }
  // Each event is a line and its blank line.
  state.SetItemsProcessed(static_cast<int64_t>(lines / 2));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(lines / 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_sse_bare_newlines)->Unit(benchmark::kMillisecond);

}  // namespace
