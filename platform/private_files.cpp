/*
 * Creates folders for the user alone and narrows existing trees to the same rule. The two creating
 * functions report failures by throwing, while make_tree_private carries on as far as it can.
 */
#include "platform/private_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace orvalis {
namespace fs = std::filesystem;

fs::path make_private_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen characters over the six X in place, so pattern then holds the real
  // path.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return fs::path(pattern);
}

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  // Also narrows a folder that already existed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void make_tree_private(const fs::path& dir) {
  std::error_code ec;
  // symlink_status makes a link to a folder fail this test, so its target stays untouched.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  // Done before the walk, since the owner needs access to list the folder.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    else if (fs::is_regular_file(st))
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
}

// With mask 077, a file requested as 0666 is created as 0600.
void restrict_new_file_permissions() { ::umask(077); }

}  // namespace orvalis
