#pragma once
// Folders and files that hold logins, tokens and browser data are the user's alone.
#include <filesystem>
#include <string>

namespace orvalis {

// Creates `dir` (and missing parents) and makes `dir` itself 0700; parents are left as they are.
// Throws std::filesystem::filesystem_error when it cannot be created.
void make_private_dir(const std::filesystem::path& dir);

// A new folder below `parent`, named `prefix` and six random characters, made 0700 in one step
// (mkdtemp) so that nobody else can place or swap files in it. Throws std::system_error.
std::filesystem::path make_private_temp_dir(const std::filesystem::path& parent, const std::string& prefix);
// Below `dir`: every folder 0700, every regular file 0600. Symbolic links are not followed.
// Errors are ignored (a file may vanish meanwhile).
void make_tree_private(const std::filesystem::path& dir);

// Files this process (and the engine processes it starts) creates from now on get no group
// or other permissions.
void restrict_new_file_permissions();

}  // namespace orvalis
