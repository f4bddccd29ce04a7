#pragma once
// Writing files so that a reader never sees half of one: the bytes go to a temporary file
// beside the target, reach the disk, and replace the target in one rename. Private files are
// owner-only from their first byte (keys, tokens, transcripts).
#include <filesystem>
#include <string_view>

namespace orvalis {

enum class FileAccess { Shared, Private };

// Replaces `path` with `bytes` atomically. Private: mode 0600 from creation, and the
// replaced file's mode does not leak into the new one. The target must not be a symbolic
// link's destination: the link itself is replaced. Throws std::system_error on failure (the
// target is then unchanged and no temporary file is left).
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access = FileAccess::Shared);

// Same as write_file_atomically(path, bytes, FileAccess::Private).
inline void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  write_file_atomically(path, bytes, FileAccess::Private);
}

// Whether only the owner may read or write the file (always true where modes do not exist).
bool is_private_file(const std::filesystem::path& path);

}  // namespace orvalis
