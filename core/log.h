#pragma once
// Process-wide log. Every line: "2025-01-01 09:30:00,123 [INFO] message", to standard error
// and, once the file is opened (app/logging), to the per-start log file.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orvalis::log {

enum class Level { Debug, Info, Warning, Error };

// The line format shared by every sink: "%Y-%m-%d %H:%M:%S,%e [LEVEL] message".
std::unique_ptr<spdlog::formatter> make_formatter();

// A named channel. All channels write to the same sinks; each has its own level so that
// a noisy component (the recognition client, library loggers) can be limited alone.
class Channel {
 public:
  explicit Channel(const std::string& name);
  void set_level(Level level);
  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void warning(fmt::format_string<A...> f, A&&... a) const { emit(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::Error, f, std::forward<A>(a)...); }

 private:
  template <class... A> void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level)) return;
    write(level, fmt::format(f, std::forward<A>(a)...));
  }
  std::shared_ptr<spdlog::logger> logger_;
};

// The main channel.
const Channel& main();

// A process-wide channel by name, created at first use and shared by every caller of the name.
Channel& channel(const std::string& name);
// Channels for the diagnostics of the network libraries (WebSocket, asynchronous HTTP client,
// event loop); the log limits them to WARNING and above.
inline constexpr const char* WEBSOCKET_LOG_CHANNEL = "websockets";
inline constexpr const char* HTTP_CLIENT_LOG_CHANNEL = "http_client";
inline constexpr const char* EVENT_LOOP_LOG_CHANNEL = "event_loop";

template <class... A> void debug(fmt::format_string<A...> f, A&&... a) { main().debug(f, std::forward<A>(a)...); }
template <class... A> void info(fmt::format_string<A...> f, A&&... a) { main().info(f, std::forward<A>(a)...); }
template <class... A> void warning(fmt::format_string<A...> f, A&&... a) { main().warning(f, std::forward<A>(a)...); }
template <class... A> void error(fmt::format_string<A...> f, A&&... a) { main().error(f, std::forward<A>(a)...); }

// Sinks shared by every channel.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Standard error is on by default; tests that capture lines may switch it off.
void set_stderr_enabled(bool enabled);
void flush();

// Collects formatted lines while alive (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;  // formatted, without the trailing newline
  std::string text() const;                // all lines joined by '\n'
  bool contains(std::string_view needle) const;
  size_t count(std::string_view needle) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvalis::log
