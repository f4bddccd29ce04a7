#include "core/log.h"
#include "core/log_flush.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/signal.h"

namespace orvalis::log {
namespace {

// Standard error. On a terminal it is written once per flush rather than once per line: each
// write to a terminal is costly, and a person reads it. A pipe or a file stays written per line,
// since whoever reads it (a supervisor, a test) may rely on our lines falling in time order among
// what others write to the same descriptor (the loader's trace, libraries, child processes).
// Which it is, is looked at again at every flush. What is held past the cap goes out at once, so a
// burst between flushes stays bounded.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t HELD_BYTES_CAP = 64 * 1024;

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    formatter_->format(msg, held_);
    if (!terminal_ || held_.size() >= HELD_BYTES_CAP) write_out();
  }
  void flush_() override {
    write_out();
    terminal_ = ::isatty(STDERR_FILENO) == 1;
  }
  void write_out() {
    if (held_.size() == 0) return;
    std::fwrite(held_.data(), 1, held_.size(), stderr);
    std::fflush(stderr);
    held_.clear();
  }
  spdlog::memory_buf_t held_;
  bool terminal_ = ::isatty(STDERR_FILENO) == 1;
};

class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The clock of the background flush, and the signal that tells it the clock changed.
struct FlushClock {
  std::mutex mu;
  std::shared_ptr<Clock> clock;  // nullptr: the system's
  Signal changed;
};

struct Hub {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<StderrSink> err = std::make_shared<StderrSink>();
  std::shared_ptr<FlushClock> flush_clock = std::make_shared<FlushClock>();
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  Hub() {
    err->set_formatter(make_formatter());
    dist->add_sink(err);
    start_flusher(dist, flush_clock);
  }

  // Lines below WARNING wait in the sinks' buffers for at most FLUSH_INTERVAL: one write per
  // interval instead of one per line on a busy path. The thread holds only what it shares; it
  // keeps its clock alive while it sleeps on it.
  static void start_flusher(std::shared_ptr<spdlog::sinks::dist_sink_mt> sink, std::shared_ptr<FlushClock> fc) {
    std::thread([sink = std::move(sink), fc = std::move(fc)] {
      for (;;) {
        // Cleared before the clock is read: a change after the read cuts this sleep short.
        fc->changed.reset();
        std::shared_ptr<Clock> clock;
        {
          std::lock_guard lk(fc->mu);
          clock = fc->clock;
        }
        Clock& c = clock ? *clock : system_clock();
        if (!c.sleep_for(FLUSH_INTERVAL, &fc->changed)) sink->flush();
      }
    }).detach();
  }
};

Hub& hub() {
  // Never destroyed: detached threads may log while the process ends.
  static Hub* h = new Hub();
  return *h;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %v");
  return f;
}

Channel::Channel(const std::string& name) {
  auto& h = hub();
  logger_ = std::make_shared<spdlog::logger>(name, h.dist);
  logger_->set_level(spdlog::level::debug);
  logger_->flush_on(spdlog::level::warn);
  std::lock_guard lk(h.mu);
  h.loggers.push_back(logger_);
}

void Channel::set_level(Level level) { logger_->set_level(to_spd(level)); }
bool Channel::enabled(Level level) const { return logger_->should_log(to_spd(level)); }
void Channel::write(Level level, std::string_view message) const { logger_->log(to_spd(level), message); }

const Channel& main() {
  static const Channel* c = new Channel("orvalis");
  return *c;
}

Channel& channel(const std::string& name) {
  static std::mutex* mu = new std::mutex();
  static auto* channels = new std::map<std::string, Channel*>();
  std::lock_guard lk(*mu);
  auto& c = (*channels)[name];
  if (!c) c = new Channel(name);
  return *c;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  hub().dist->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { hub().dist->remove_sink(sink); }

void set_stderr_enabled(bool enabled) {
  auto& h = hub();
  h.err->flush();  // what it holds goes out before it is switched off
  h.dist->remove_sink(h.err);
  if (enabled) h.dist->add_sink(h.err);
}

void flush() { hub().dist->flush(); }

void set_flush_clock(std::shared_ptr<Clock> clock) {
  auto& fc = *hub().flush_clock;
  {
    std::lock_guard lk(fc.mu);
    fc.clock = std::move(clock);
  }
  fc.changed.set();
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  mutable std::mutex read_mu;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lk(read_mu);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }
Capture::~Capture() { remove_sink(sink_); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lk(sink_->read_mu);
  return sink_->lines;
}

std::string Capture::text() const {
  std::string out;
  for (auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

size_t Capture::count(std::string_view needle) const {
  auto ls = lines();
  return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lk(sink_->read_mu);
  sink_->lines.clear();
}

}  // namespace orvalis::log
