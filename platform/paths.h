#pragma once
// Per-user folders for each operating system. Every function takes the system and the
// environment facts it depends on, so that each branch runs (and is tested) anywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "platform/process.h"

namespace orvalis {

struct PathContext {
  Os os = compiled_os();
  std::filesystem::path home;
  std::optional<std::string> localappdata;  // LOCALAPPDATA
  std::optional<std::string> appdata;       // APPDATA

  // The running process: its system, HOME (USERPROFILE on Windows, the password database when
  // unset) and the two Windows folders.
  static PathContext current();
  static PathContext from_environment(Os os, const EnvMap& env);
};

std::filesystem::path home_dir();

// LOCALAPPDATA, or AppData\Local under the home folder when it is missing or empty.
std::filesystem::path local_app_data_dir(const PathContext& ctx);
// APPDATA, or AppData\Roaming under the home folder when it is missing or empty.
std::filesystem::path roaming_app_data_dir(const PathContext& ctx);

// Windows: <local data>/<name>; macOS: ~/Library/Application Support/<name>;
// others: ~/.local/share/<name>. Not created here.
std::filesystem::path runtime_data_dir_for(const PathContext& ctx, std::string_view storage_name);

// Log folder of the packaged program. Windows: <local data>/<name>/Logs; macOS:
// ~/Library/Logs/<name>; others: ~/.<name>/logs. Not created here.
std::filesystem::path packaged_log_dir_for(const PathContext& ctx, std::string_view storage_name);

}  // namespace orvalis
