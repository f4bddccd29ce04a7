// Live comments from the intake to the event socket: comments per second from
// _on_danmaku_message to danmaku_message on 10 socket clients, beside the event server alone
// broadcasting the same events (broadcast_many of ready payloads). The latency case times one
// comment from intake until every client has it (the fan-out's 0.05 s batch window included)
// and reports its distribution.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "services/danmaku/danmaku_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace orvalis;

constexpr int CLIENTS = 10;
constexpr int BURST = 500;

// Socket clients counting the comment events they receive.
class CommentReaders {
 public:
  explicit CommentReaders(uint16_t port) {
    for (int i = 0; i < CLIENTS; ++i) {
      auto r = std::make_unique<Reader>();
      tcp::socket sock(r->ioc);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      r->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
      r->ws->handshake("localhost", "/");
      Reader* raw = r.get();
      r->thread = std::thread([raw] { raw->run(); });
      readers_.push_back(std::move(r));
    }
  }
  ~CommentReaders() {
    for (auto& r : readers_) {
      beast::error_code ignored;
      r->ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      r->thread.join();
    }
  }
  bool wait_all(uint64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& r : readers_)
      while (r->comments.load(std::memory_order_acquire) < n)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

 private:
  struct Reader {
    asio::io_context ioc;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::thread thread;
    std::atomic<uint64_t> comments{0};
    void run() {
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        ws->read(buf, ec);
        if (ec) return;
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        if (text.find("\"danmaku_message\"") != std::string_view::npos) comments.fetch_add(1, std::memory_order_release);
        buf.consume(buf.size());
      }
    }
  };
  std::vector<std::unique_ptr<Reader>> readers_;
};

// The pipeline as the facade builds it, without a login (storage drops its buffer).
struct Pipeline {
  WSService ws{0};
  AuthService auth{CloudDefaults{"http://127.0.0.1:9/api"}, "bench"};
  SessionService session{ws, auth};
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  DanmakuService danmaku{ws, auth, session, *host};
  Pipeline() {
    log::set_stderr_enabled(false);
    const_cast<log::Channel&>(log::main()).set_level(log::Level::Error);
    ws.start();
  }
  ~Pipeline() { ws.stop(); }
};

json comment(uint64_t n) {
  return {{"id", std::to_string(7000000000000000000ULL + n)},
          {"user_id", std::to_string(1000000 + n % 50)},
          {"user_short_id", std::to_string(2000000 + n % 50)},
          {"username", "直播间的观众" + std::to_string(n % 50)},
          {"secUid", "MS4wLjABAAAA" + std::to_string(n % 50)},
          {"avatarThumb", {"https://p3.example/aweme/100x100/a.jpeg"}},
          {"content", "主播这个怎么卖，有优惠吗？" + std::to_string(n)},
          {"timestamp", 1700000000000LL + static_cast<long long>(n)},
          {"platform", "douyin"}};
}

void BM_comment_fanout_ours(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()));
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < BURST; ++i) p.danmaku._on_danmaku_message(comment(sent + i));
    sent += BURST;
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive every comment");
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["drops"] = static_cast<double>(p.danmaku.stats().fanout_drop_count);
}
BENCHMARK(BM_comment_fanout_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_comment_fanout_bare(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()));
  uint64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, json>> events;
    events.reserve(BURST);
    for (int i = 0; i < BURST; ++i) events.emplace_back("danmaku_message", comment(sent + i));
    p.ws.broadcast_many(events);
    sent += BURST;
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive every comment");
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_comment_fanout_bare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_comment_latency_ours(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()));
  std::vector<double> ms;
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.danmaku._on_danmaku_message(comment(sent++));
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive the comment");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_comment_latency_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace
