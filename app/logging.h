#pragma once
// The per-start log file: opened once at start-up beside the standard-error output of core/log.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/paths.h"

namespace orvalis {

// "app_YYYYMMDD_HHMMSS.log" for the local time t.
std::string log_file_name(WallTime t);

// Packaged: the per-user log folder of the system; otherwise "logs" in the working directory.
std::filesystem::path log_dir_for(const PathContext& ctx, std::string_view storage_name, bool packaged,
                                  const std::filesystem::path& working_dir);

struct LoggingOptions {
  std::filesystem::path dir;  // created when missing; a failure throws
  std::string display_name;
  std::string environment;
  bool packaged = false;
  WallTime start = std::chrono::system_clock::now();
};

// Opens a new log file in options.dir, writes the header and limits the network libraries'
// channels to WARNING. Returns the file's path. A second call replaces the file sink.
std::filesystem::path setup_logging(const LoggingOptions& options);
// For the running program, from the process-wide settings and identity.
std::filesystem::path setup_logging();

// The path of the open log file (empty before setup_logging).
std::filesystem::path log_file_path();
// Stops writing to the file (tests; the program keeps it to the end).
void close_log_file();

}  // namespace orvalis
