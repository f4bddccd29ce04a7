// Live comments from the intake to the event socket, 10 socket clients on loopback:
//   comment_fanout/ours: comments per second from _on_danmaku_message (normalising, the queue,
//       the fan-out's batches of up to 100 or 0.05 s, broadcast_many) until every client has
//       every danmaku_message.
//   comment_fanout/bare: a bare Beast server writing the very same bytes (the texts ours sent,
//       captured once before the run) to the same clients, one after another on one thread.
//   comment_fanout/event_server_only: the event server alone broadcasting ready events
//       (broadcast_many), to tell the service's share from the socket layer's.
//   comment_latency/ours: one comment from intake until every client has it (the fan-out's
//       0.05 s batch window included), as a distribution.
// The run ends with the ratio of ours to bare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_ratio.h"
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
// Also the number of texts one pass of fanout_bare must send: it adds BURST to its total per pass,
// so the captured set has to be exactly this long.
constexpr int BURST = 500;

// Socket clients counting the comment events they receive; the first one can keep the texts.
class CommentReaders {
 public:
  // Connects and handshakes one client after another, blocking the caller, so the server must
  // already be accepting on another thread.
  CommentReaders(uint16_t port, int n, bool keep_texts = false) {
    for (int i = 0; i < n; ++i) {
      auto r = std::make_unique<Reader>();
      r->keep = keep_texts && i == 0;
      tcp::socket sock(r->ioc);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      sock.set_option(tcp::no_delay(true));
      r->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
      r->ws->handshake("localhost", "/");
      // The Reader lives on the heap, so this pointer stays valid when its unique_ptr moves into
      // the vector and when the vector grows.
      Reader* raw = r.get();
      r->thread = std::thread([raw] { raw->run(); });
      readers_.push_back(std::move(r));
    }
  }
  ~CommentReaders() {
    for (auto& r : readers_) {
      beast::error_code ignored;
      // Makes the reader's blocked read return an error, which ends run(). Without it the join
      // below would wait for as long as the server kept the connection open.
      r->ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      r->thread.join();
    }
  }
  // Here n is the total since the clients connected, not the size of the last burst. Counts only
  // grow, so checking the readers in turn is enough, and the 20 s are shared by all of them.
  bool wait_all(uint64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& r : readers_)
      while (r->comments.load(std::memory_order_acquire) < n)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }
  std::vector<std::string> texts() const {
    // The first reader's thread may still be appending, so the copy is made under its lock. Needs
    // at least one reader.
    std::lock_guard lk(readers_.front()->mu);
    return readers_.front()->texts;
  }

 private:
  struct Reader {
    asio::io_context ioc;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::thread thread;
    std::atomic<uint64_t> comments{0};
    bool keep = false;
    std::mutex mu;
    std::vector<std::string> texts;
    void run() {
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        ws->read(buf, ec);
        if (ec) return;
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        // Only frames holding this event name count; others the server sends are read and dropped.
        // One frame counts as one comment, however many events it might hold.
        if (text.find("\"danmaku_message\"") != std::string_view::npos) {
          if (keep) {
            std::lock_guard lk(mu);
            texts.emplace_back(text);
          }
          // Raised after the text is stored, with release order, so a caller whose wait_all(n)
          // succeeded finds at least n texts in a reader that keeps them.
          comments.fetch_add(1, std::memory_order_release);
        }
        // read() appends to the buffer. Without emptying it, the next text would still begin with
        // this one and an old event name would be counted again. The view above is dead from here
        // on.
        buf.consume(buf.size());
      }
    }
  };
  std::vector<std::unique_ptr<Reader>> readers_;
};

// The pipeline as the facade builds it, without a login (storage drops its buffer).
struct Pipeline {
  // Clients connect to bound_port(), not to this 0.
  WSService ws{0};
  AuthService auth{CloudDefaults{"http://127.0.0.1:9/api"}, "bench"};
  SessionService session{ws, auth};
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  // Built from the members above, so it has to stay below them: members are initialised in the
  // order of declaration.
  DanmakuService danmaku{ws, auth, session, *host};
  Pipeline() {
    log::set_stderr_enabled(false);
    const_cast<log::Channel&>(log::main()).set_level(log::Level::Error);
    ws.start();
  }
  ~Pipeline() { ws.stop(); }
  // A client's handshake can return before the server counts that client. Sending earlier could
  // miss it, and its count would then never reach the total wait_all expects.
  bool wait_clients(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ws.client_count() < n)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }
};

// Ids and contents differ for each n, while the users repeat every 50. For n = 123 the id is
// 7000000000000000123, the user_id 1000023 and the content ends in 123.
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

// The texts our fan-out sends for one burst, as a client receives them.
const std::vector<std::string>& our_texts() {
  // Runs on the first call only; the pipeline and its reader are gone before the texts are
  // returned, so they take no time from the bare run. If the wait times out the list is short,
  // which fanout_bare checks.
  static const std::vector<std::string> texts = [] {
    Pipeline p;
    CommentReaders reader(static_cast<uint16_t>(p.ws.bound_port()), 1, true);
    p.wait_clients(1);
    for (int i = 0; i < BURST; ++i) p.danmaku._on_danmaku_message(comment(static_cast<uint64_t>(i)));
    reader.wait_all(BURST);
    return reader.texts();
  }();
  return texts;
}

// The barest broadcast: accepted WebSocket streams, each text written to each in turn.
class BareBroadcaster {
 public:
  explicit BareBroadcaster(int n) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Accepting needs its own thread because the CommentReaders constructor blocks in each
    // handshake on the caller's. The acceptor already listens by now, so port() is valid as soon
    // as the constructor returns.
    accepting_ = std::thread([this, n] {
      for (int i = 0; i < n; ++i) {
        tcp::socket sock(ioc_);
        acceptor_.accept(sock);
        sock.set_option(tcp::no_delay(true));
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
        ws->accept();
        ws->text(true);
        clients_.push_back(std::move(ws));
      }
    });
  }
  ~BareBroadcaster() {
    if (accepting_.joinable()) accepting_.join();
    for (auto& ws : clients_) {
      beast::error_code ignored;
      ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Call it once all n clients have connected and before send(). The join also hands clients_ over
  // to the calling thread, which is why no lock guards it.
  void accepted() { accepting_.join(); }
  void send(const std::string& text) {
    // A blocking write: a client that stops reading holds up those after it.
    for (auto& ws : clients_) ws->write(asio::buffer(text));
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients_;
};

void fanout_ours(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()), CLIENTS);
  if (!p.wait_clients(CLIENTS)) return state.SkipWithError("clients did not connect");
  uint64_t sent = 0;
  for (auto _ : state) {
    // sent doubles as the number of the next comment, so ids never repeat between iterations: the
    // second burst starts at 500 and then waits for a total of 1000.
    for (int i = 0; i < BURST; ++i) p.danmaku._on_danmaku_message(comment(sent + i));
    sent += BURST;
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive every comment");
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["drops"] = static_cast<double>(p.danmaku.stats().fanout_drop_count);
}

void fanout_bare(benchmark::State& state) {
  // Fetched before the server and the timed loop exist, so the capture is not part of the
  // measurement.
  const auto& texts = our_texts();
  if (texts.size() != static_cast<size_t>(BURST)) return state.SkipWithError("could not capture our texts");
  BareBroadcaster server(CLIENTS);
  CommentReaders readers(server.port(), CLIENTS);
  // Has to come after the readers: the accept thread ends only after CLIENTS connections, and
  // joining it earlier would block the very thread that makes them.
  server.accepted();
  uint64_t sent = 0;
  for (auto _ : state) {
    for (const auto& t : texts) server.send(t);
    sent += BURST;
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive every comment");
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void fanout_event_server_only(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()), CLIENTS);
  if (!p.wait_clients(CLIENTS)) return state.SkipWithError("clients did not connect");
  uint64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, json>> events;
    events.reserve(BURST);
    // The events are built inside the timed loop, as fanout_ours also builds its comments there,
    // so both carry that cost.
    for (int i = 0; i < BURST; ++i) events.emplace_back("danmaku_message", comment(sent + i));
    p.ws.broadcast_many(events);
    sent += BURST;
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive every comment");
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void latency_ours(benchmark::State& state) {
  Pipeline p;
  CommentReaders readers(static_cast<uint16_t>(p.ws.bound_port()), CLIENTS);
  if (!p.wait_clients(CLIENTS)) return state.SkipWithError("clients did not connect");
  std::vector<double> ms;
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only one comment is under way at a time. The first pass sends comment 0 and then waits for a
    // total of 1.
    p.danmaku._on_danmaku_message(comment(sent++));
    if (!readers.wait_all(sent)) return state.SkipWithError("clients did not receive the comment");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Takes the sorted sample at index q * size, rounded down and capped at the last one. With 60
  // samples p50 is index 30, p90 index 54 and p99 index 59, which is the same sample as max_ms.
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}

// The initialiser runs before main, so the cases are registered by the time run_benchmarks starts.
const bool registered = [] {
  for (auto [name, fn] : {std::pair{"comment_fanout/ours/clients:10", &fanout_ours},
                          std::pair{"comment_fanout/bare/clients:10", &fanout_bare},
                          std::pair{"comment_fanout/event_server_only/clients:10", &fanout_event_server_only}})
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("comment_latency/ours/clients:10", &latency_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(60);
  return true;
}();

}  // namespace

// Ours against bare: comments per second.
int main(int argc, char** argv) {
  return orvalis::bench::run_benchmarks(argc, argv, [](const benchmark::BenchmarkReporter::Run& r) {
    auto items = r.counters.find("items_per_second");
    // The latency case sets no items_per_second and has another prefix, so it yields 0.0 here.
    return r.benchmark_name().rfind("comment_fanout/", 0) == 0 && items != r.counters.end() ? double(items->second) : 0.0;
  });
}
