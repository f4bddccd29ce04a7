/*
 * Adds a log file to the process-wide log at start-up. The setup without arguments fills the
 * options from the settings and identity, then hands them to the other one, which opens the file,
 * swaps it in and writes the header lines. The current sink and its path sit in one shared record,
 * and its mutex is held wherever they are read or changed.
 */
#include "app/logging.h"

#include <ctime>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>

#include "app/settings.h"
#include "core/log.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

struct FileLog {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;
  fs::path path;
};

FileLog& file_log() {
  static FileLog* f = new FileLog();  // never destroyed: threads log until the process ends
  return *f;
}

std::string runtime_version() {
  std::string v = "Orvalis " ORVALIS_VERSION " (C++ " + std::to_string(__cplusplus);
#if defined(__clang__)
  v += ", Clang " __clang_version__;
#elif defined(__GNUC__)
  v += ", GCC " __VERSION__;
#endif
  v += ", spdlog " + std::to_string(SPDLOG_VER_MAJOR) + "." + std::to_string(SPDLOG_VER_MINOR) + "." +
       std::to_string(SPDLOG_VER_PATCH) + ")";
  return v;
}

}  // namespace

std::string log_file_name(WallTime t) { return format_local_time(t, "app_%Y%m%d_%H%M%S.log"); }

fs::path log_dir_for(const PathContext& ctx, std::string_view storage_name, bool packaged, const fs::path& working_dir) {
  if (packaged) return packaged_log_dir_for(ctx, storage_name);
  return working_dir / "logs";
}

fs::path setup_logging(const LoggingOptions& o) {
  fs::create_directories(o.dir);
  fs::path path = o.dir / log_file_name(o.start);
  // Opened before the old sink is touched, so a throw here leaves the previous file in use. False
  // means append: two starts within the same second share a name, and the later one adds to the
  // file.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  {
    auto& f = file_log();
    std::lock_guard lk(f.mu);
    // Without this, a second call would leave lines going to both files.
    if (f.sink) log::remove_sink(f.sink);
    log::add_sink(sink);
    f.sink = sink;
    f.path = path;
  }
  for (const char* name : {log::WEBSOCKET_LOG_CHANNEL, log::HTTP_CLIENT_LOG_CHANNEL, log::EVENT_LOOP_LOG_CHANNEL})
    log::channel(name).set_level(log::Level::Warning);

  log::info("========== {} 启动 ==========", o.display_name);
  log::info("日志文件: {}", path.string());
  log::info("运行时版本: {}", runtime_version());
  log::info("环境: {}", o.environment);
  log::info("运行形态: {}", o.packaged ? "打包环境" : "源码运行");
  return path;
}

fs::path setup_logging() {
  const Settings& s = settings();
  const AppIdentity id = s.identity();
  LoggingOptions o;
  o.dir = log_dir_for(PathContext::current(), id.app_storage_name, s.packaged, current_working_directory());
  o.display_name = id.display_name;
  o.environment = s.environment();
  o.packaged = s.packaged;
  return setup_logging(o);
}

fs::path log_file_path() {
  auto& f = file_log();
  std::lock_guard lk(f.mu);
  return f.path;
}

void close_log_file() {
  auto& f = file_log();
  std::lock_guard lk(f.mu);
  if (f.sink) {
    f.sink->flush();
    log::remove_sink(f.sink);
  }
  f.sink.reset();
  // Cleared together with the sink under one lock, so log_file_path never returns the path of a
  // closed file.
  f.path.clear();
}

}  // namespace orvalis
