// Event broadcast cost: WSService (envelope, hand-off to its loop, per-client queues) against a
// bare Beast server that, like ours, gets each frame posted to its I/O thread and writes it to
// every client from a per-client queue, in the same run. broadcast_latency: one event, timed
// until every client has it. broadcast_burst: 200 events back to back, timed until every client
// has them all (events per second). The run ends with the ratio of ours to bare for each case
// (of the medians of five runs each).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/bench_ratio.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/simulated_windows_api.h"
#include "services/bridge/cert_authority.h"
#include "services/bridge/ws_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace orvalis;

constexpr int BURST = 200;

const json& sample_data() {
  static const json data = {{"id", "3f2c9a1e-5b7d-4e2a-9c1f-8d6e5a4b3c2d"},
                            {"timestamp", "2025-01-01 20:15:30"},
                            {"speaker", "host"},
                            {"text", "大家好，欢迎来到直播间，今天我们来聊一聊新品的使用方法和大家关心的问题。"}};
  return data;
}

std::string bare_frame() {
  return std::string("{\"type\":\"transcript_update\",\"data\":") + sample_data().dump() + "}";
}

// A certificate folder with a leaf pair, shared by every TLS case.
struct Certs {
  fs::path cwd;
  CertDirContext dirs;
  SimulatedWindowsApi win{std::make_shared<SimulatedWindowsSystem>()};
  CertAuthority ca{"Orvalis", Os::Linux, win, system_clock()};
  Certs() {
    cwd = fs::temp_directory_path() / ("orvalis-bench-" + std::to_string(::getpid()));
    dirs.paths.os = Os::Linux;
    dirs.cwd = cwd;
    dirs.app_storage_name = "Orvalis";
    auto root_key = CertAuthority::generate_private_key();
    auto root = ca._build_root_certificate(root_key.get());
    auto leaf_key = CertAuthority::generate_private_key();
    auto leaf = ca._build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
    fs::path dir = get_wss_cert_dir(dirs, false);
    CertAuthority::_write_private_key(leaf_key.get(), dir / WSS_LEAF_KEY_FILENAME);
    CertAuthority::_write_certificate(leaf.get(), dir / WSS_LEAF_CERT_FILENAME);
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(cwd, ec);
  }
  fs::path cert() const { return cwd / "certs" / WSS_LEAF_CERT_FILENAME; }
  fs::path key() const { return cwd / "certs" / WSS_LEAF_KEY_FILENAME; }
  static Certs& get() {
    static Certs c;
    return c;
  }
};

// Clients reading on their own threads and counting what arrives.
class Clients {
 public:
  Clients(uint16_t port, bool tls, int n) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>();
      tcp::socket sock(c->ioc);
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      sock.set_option(tcp::no_delay(true));
      if (tls) {
        c->tls = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(std::move(sock), ssl_);
        c->tls->next_layer().handshake(asio::ssl::stream_base::client);
        c->tls->handshake("localhost", "/");
      } else {
        c->plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
        c->plain->handshake("localhost", "/");
      }
      Client* raw = c.get();
      c->reader = std::thread([raw] { raw->read_all(); });
      clients_.push_back(std::move(c));
    }
  }
  ~Clients() {
    for (auto& c : clients_) {
      beast::error_code ignored;
      if (c->plain) c->plain->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      if (c->tls) c->tls->next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      c->reader.join();
    }
  }
  // Spins until every client has at least `count` messages (false after 10 s). Each turn yields:
  // on a busy machine a spinner that keeps its core delays the very threads it waits for.
  bool wait_all(uint64_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& c : clients_)
      while (c->received.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    return true;
  }

 private:
  struct Client {
    asio::io_context ioc;
    std::unique_ptr<websocket::stream<tcp::socket>> plain;
    std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> tls;
    std::thread reader;
    std::atomic<uint64_t> received{0};
    void read_all() {
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        if (plain) plain->read(buf, ec);
        else tls->read(buf, ec);
        if (ec) return;
        buf.consume(buf.size());
        received.fetch_add(1, std::memory_order_release);
      }
    }
  };
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  std::vector<std::unique_ptr<Client>> clients_;
};

// The baseline: accept and handshake, then an I/O thread that takes each posted frame and
// writes it to every client in order, one write at a time per client.
class BareServer {
 public:
  BareServer(bool tls, int n) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      ssl_.use_certificate_chain_file(Certs::get().cert().string());
      ssl_.use_private_key_file(Certs::get().key().string(), asio::ssl::context::pem);
    }
    accepting_ = std::thread([this, tls, n] {
      for (int i = 0; i < n; ++i) {
        tcp::socket s = acceptor_.accept();
        s.set_option(tcp::no_delay(true));
        if (tls) {
          auto c = std::make_unique<Conn<TlsWs>>(std::move(s), ssl_);
          c->ws.next_layer().handshake(asio::ssl::stream_base::server);
          c->ws.accept();
          c->ws.text(true);
          tls_.push_back(std::move(c));
        } else {
          auto c = std::make_unique<Conn<PlainWs>>(std::move(s));
          c->ws.accept();
          c->ws.text(true);
          plain_.push_back(std::move(c));
        }
      }
    });
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void accepted() {
    accepting_.join();
    io_ = std::thread([this] { ioc_.run(); });
  }
  void send(const std::string& frame) {
    asio::post(ioc_, [this, f = std::make_shared<const std::string>(frame)] {
      for (auto& c : plain_) c->push(f);
      for (auto& c : tls_) c->push(f);
    });
  }
  ~BareServer() {
    if (accepting_.joinable()) accepting_.join();
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      for (auto& c : plain_) c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      for (auto& c : tls_) c->ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      guard_.reset();
    });
    if (io_.joinable()) io_.join();
  }

 private:
  using PlainWs = websocket::stream<tcp::socket>;
  using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;
  template <class WS>
  struct Conn {
    template <class... A>
    explicit Conn(A&&... a) : ws(std::forward<A>(a)...) {}
    WS ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    void push(std::shared_ptr<const std::string> f) {
      queue.push_back(std::move(f));
      if (queue.size() == 1) write();
    }
    void write() {
      ws.async_write(asio::buffer(*queue.front()), [this](beast::error_code ec, size_t) {
        if (ec) return;
        queue.pop_front();
        if (!queue.empty()) write();
      });
    }
  };
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  std::thread accepting_;
  std::thread io_;
  std::vector<std::unique_ptr<Conn<PlainWs>>> plain_;
  std::vector<std::unique_ptr<Conn<TlsWs>>> tls_;
};

void run_loop(benchmark::State& state, Clients& clients, const std::function<void()>& send_one, bool burst) {
  uint64_t sent = 0;
  for (auto _ : state) {
    int n = burst ? BURST : 1;
    for (int i = 0; i < n; ++i) send_one();
    sent += n;
    if (!clients.wait_all(sent)) {
      state.SkipWithError("clients did not receive every event");
      return;
    }
  }
  // Time per iteration is the latency of one event (latency) or of a burst; items/s is events/s.
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void bench_ours(benchmark::State& state, bool tls, int n, bool burst) {
  log::set_stderr_enabled(false);
  WSService svc(0);
  svc.set_scheme_resolver([tls](const std::string&) { return std::string(tls ? "wss" : "ws"); });
  svc.set_certificates(Os::Linux, Certs::get().dirs, &Certs::get().ca);
  if (!svc.start()) {
    state.SkipWithError("WSService did not start");
    return;
  }
  {
    Clients clients(static_cast<uint16_t>(svc.bound_port()), tls, n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (svc.client_count() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    const json& data = sample_data();
    run_loop(state, clients, [&] { svc.broadcast("transcript_update", data); }, burst);
  }
  svc.stop(std::chrono::seconds(1));
}

void bench_bare(benchmark::State& state, bool tls, int n, bool burst) {
  BareServer server(tls, n);
  Clients clients(server.port(), tls, n);
  server.accepted();
  const std::string frame = bare_frame();
  run_loop(state, clients, [&] { server.send(frame); }, burst);
}

const bool registered = [] {
  for (bool burst : {false, true})
    for (bool tls : {false, true})
      for (int n : {1, 10}) {
        std::string suffix = std::string(tls ? "wss" : "ws") + "/clients:" + std::to_string(n);
        std::string kind = burst ? "broadcast_burst/" : "broadcast_latency/";
        benchmark::RegisterBenchmark((kind + "ours/" + suffix).c_str(),
                                     [=](benchmark::State& s) { bench_ours(s, tls, n, burst); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((kind + "bare/" + suffix).c_str(),
                                     [=](benchmark::State& s) { bench_bare(s, tls, n, burst); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
  return true;
}();

}  // namespace

// Ours against bare: events per second (burst), one over the time per event (latency).
// A single run of a wake-up chain says little on a shared machine: by default each case runs five
// times, the two sides in turns, and the medians count (flags given after these override them).
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return orvalis::bench::run_benchmarks(count, args.data(), [](const benchmark::BenchmarkReporter::Run& r) {
    auto items = r.counters.find("items_per_second");
    return r.benchmark_name().rfind("broadcast_burst/", 0) == 0 && items != r.counters.end()
               ? double(items->second)
               : 1.0 / r.GetAdjustedRealTime();
  });
}
