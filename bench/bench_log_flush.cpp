// Writing log lines to the log file: the system's log (shared sinks, INFO lines flushed by the
// background flusher, WARNING and above at once) against a bare spdlog logger on the same kind of
// file sink with the same line format, flushing as spdlog does by default (never) for INFO and at
// once for WARNING. `log_info_flushed_per_line` is what every INFO line cost while each was
// flushed as written. Standard error is off on both sides, except in `log_info_with_stderr`: there
// it is on and a terminal (a pseudo-terminal drained by a thread, not the one the benchmark prints
// to), ours held until the flush, bare written and flushed per line as spdlog's standard-error
// sink does. Ratio: ours over bare, per line.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "bench/bench_ratio.h"
#include "core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;

const std::string& folder() {
  static const std::string dir = [] {
    auto d = fs::temp_directory_path() / ("orvalis-bench-log-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d.string();
  }();
  return dir;
}

std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_sink(const std::string& name) {
  return std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder() + "/" + name + ".log", true);
}

// The system's log writing to a file of its own for the benchmark's life.
void ensure_ours() {
  static const bool added = [] {
    log::set_stderr_enabled(false);
    log::add_sink(file_sink("ours"));
    return true;
  }();
  (void)added;
}

// Standard error becomes a terminal of its own from the first case that writes to it, drained
// (and dropped) by a thread so that no write waits for a reader.
void redirect_stderr() {
  static const bool done = [] {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::thread([master] {
      char buf[65536];
      for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(master, buf, sizeof buf) < 0) return;
      }
    }).detach();
    ::dup2(slave, STDERR_FILENO);
    ::close(slave);
    log::flush();  // the log sees the terminal from its next flush
    return true;
  }();
  (void)done;
}

std::shared_ptr<spdlog::logger> bare_logger(const std::string& name, spdlog::level::level_enum flush_level) {
  auto logger = std::make_shared<spdlog::logger>(name, file_sink(name));
  logger->set_formatter(log::make_formatter());
  logger->flush_on(flush_level);
  return logger;
}

void ours_info(benchmark::State& state) {
  ensure_ours();
  int64_t i = 0;
  for (auto _ : state) log::info("📝 弹幕已转发 count={} room={}", ++i, "7412345678901234567");
  state.SetItemsProcessed(i);
}
void bare_info(benchmark::State& state) {
  static auto logger = bare_logger("bare_info", spdlog::level::off);
  int64_t i = 0;
  for (auto _ : state) logger->info("📝 弹幕已转发 count={} room={}", ++i, "7412345678901234567");
  state.SetItemsProcessed(i);
}
void flushed_info(benchmark::State& state) {
  static auto logger = bare_logger("flushed_info", spdlog::level::info);
  int64_t i = 0;
  for (auto _ : state) logger->info("📝 弹幕已转发 count={} room={}", ++i, "7412345678901234567");
  state.SetItemsProcessed(i);
}
void ours_info_stderr(benchmark::State& state) {
  ensure_ours();
  redirect_stderr();
  log::set_stderr_enabled(true);
  int64_t i = 0;
  for (auto _ : state) log::info("📝 弹幕已转发 count={} room={}", ++i, "7412345678901234567");
  log::set_stderr_enabled(false);
  state.SetItemsProcessed(i);
}
void bare_info_stderr(benchmark::State& state) {
  redirect_stderr();
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>(
        "bare_info_stderr",
        spdlog::sinks_init_list{file_sink("bare_info_stderr"), std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    l->set_formatter(log::make_formatter());
    l->flush_on(spdlog::level::off);
    return l;
  }();
  int64_t i = 0;
  for (auto _ : state) logger->info("📝 弹幕已转发 count={} room={}", ++i, "7412345678901234567");
  state.SetItemsProcessed(i);
}
void ours_warning(benchmark::State& state) {
  ensure_ours();
  int64_t i = 0;
  for (auto _ : state) log::warning("⚠️ WebSocket 发送失败: {}", ++i);
  state.SetItemsProcessed(i);
}
void bare_warning(benchmark::State& state) {
  static auto logger = bare_logger("bare_warning", spdlog::level::warn);
  int64_t i = 0;
  for (auto _ : state) logger->warn("⚠️ WebSocket 发送失败: {}", ++i);
  state.SetItemsProcessed(i);
}

BENCHMARK(ours_info)->Name("log_info/ours")->UseRealTime();
BENCHMARK(bare_info)->Name("log_info/bare")->UseRealTime();
BENCHMARK(ours_info)->Name("log_info_4_threads/ours")->Threads(4)->UseRealTime();
BENCHMARK(bare_info)->Name("log_info_4_threads/bare")->Threads(4)->UseRealTime();
BENCHMARK(flushed_info)->Name("log_info_flushed_per_line")->UseRealTime();
BENCHMARK(ours_info_stderr)->Name("log_info_with_stderr/ours")->UseRealTime();
BENCHMARK(bare_info_stderr)->Name("log_info_with_stderr/bare")->UseRealTime();
BENCHMARK(ours_warning)->Name("log_warning/ours")->UseRealTime();
BENCHMARK(bare_warning)->Name("log_warning/bare")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = orvalis::bench::run_benchmarks(argc, argv, [](const benchmark::BenchmarkReporter::Run& r) {
    return 1.0 / r.GetAdjustedRealTime();
  });
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return rc;
}
