#pragma once
// The per-user writable runtime data folder (named after app_storage_name).
#include <filesystem>
#include <string_view>

#include "platform/paths.h"

namespace orvalis {

// Creates the folder when missing and keeps it private (0700); a failure throws
// std::filesystem::filesystem_error.
std::filesystem::path get_runtime_data_dir(const PathContext& ctx, std::string_view storage_name);
// For the running program (process-wide settings and identity), packaged or not.
std::filesystem::path get_runtime_data_dir();

}  // namespace orvalis
