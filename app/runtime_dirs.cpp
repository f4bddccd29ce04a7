#include "app/runtime_dirs.h"

#include "app/settings.h"
#include "platform/private_files.h"

namespace orvalis {

std::filesystem::path get_runtime_data_dir(const PathContext& ctx, std::string_view storage_name) {
  auto dir = runtime_data_dir_for(ctx, storage_name);
  make_private_dir(dir);  // it holds logins, tokens and the browser's data
  return dir;
}

std::filesystem::path get_runtime_data_dir() {
  return get_runtime_data_dir(PathContext::current(), settings().identity().app_storage_name);
}

}  // namespace orvalis
