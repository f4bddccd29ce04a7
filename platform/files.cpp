/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, and
 * tests whether a file is closed to group and others. Each failing system call throws with its
 * errno, and the cleanup object then removes the temporary file.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/encoding.h"

namespace orvalis {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// Same folder as the target, because rename cannot cross file systems.
fs::path temporary_beside(const fs::path& path) {
  // Appended: GCC 12 at -O3 takes `literal + string` for an out-of-bounds copy.
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-";
  name += std::to_string(random_u64() & 0xffffffffffULL);
  return path.parent_path() / name;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  fs::path tmp = temporary_beside(path);
  // O_EXCL makes a clash of random names fail instead of writing into an existing file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("open", tmp);
  struct Cleanup {
    int fd;
    const fs::path& tmp;
    bool done = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};
  // The umask may have narrowed a shared file; a private one is owner-only whatever it says.
  if (::fchmod(fd, mode) != 0) fail("chmod", tmp);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", tmp);
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the target's name does not come to stand for data still
  // unwritten.
  if (::fsync(fd) != 0) fail("fsync", tmp);
  if (::close(cleanup.fd) != 0) {
    // Cleared even on failure: a second close could hit a descriptor another thread has since been
    // given.
    cleanup.fd = -1;
    fail("close", tmp);
  }
  cleanup.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", path);
  cleanup.done = true;
}

bool is_private_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Mode 0640 leaves 0040 under the mask, so it is not private; 0600 leaves 0.
  return (st.st_mode & 0077) == 0;
}

}  // namespace orvalis
