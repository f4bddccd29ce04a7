#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/clock.h"

namespace orvalis::log {
namespace {

// Lines below WARNING reach the sinks' files within this.
constexpr std::chrono::milliseconds FLUSH_INTERVAL{1000};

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

struct Hub {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  Hub() {
    err->set_formatter(make_formatter());
    dist->add_sink(err);
    start_flusher(dist);
  }

  // Lines below WARNING wait in the sinks' buffers for at most FLUSH_INTERVAL: one write per
  // interval instead of one per line on a busy path. The thread holds only the shared sink.
  static void start_flusher(std::shared_ptr<spdlog::sinks::dist_sink_mt> sink) {
    std::thread([sink = std::move(sink)] {
      for (;;) {
        system_clock().sleep_for(FLUSH_INTERVAL);
        sink->flush();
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
  h.dist->remove_sink(h.err);
  if (enabled) h.dist->add_sink(h.err);
}

void flush() { hub().dist->flush(); }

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
