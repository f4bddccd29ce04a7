/*
 * Lets one process per folder hold an exclusive file lock, and lets later starts ask that holder
 * to show itself. try_acquire takes the lock first and only then creates the socket, so the socket
 * path belongs to the lock's holder. serve_activation hands the socket to a background thread that
 * answers requests, while request_activation is the client's side of the same exchange. Lock
 * object and thread share a ServeState, through which release tells the thread to stop.
 */
#include "platform/posix_instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/threads.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

// The newline ends the message. Sends use sizeof - 1 to leave out the final NUL: 9 of these 10
// bytes go out.
constexpr char kRequest[] = "activate\n";
constexpr char kAnswer[] = "ok\n";
// Upper bound on how long an idle serving thread takes to notice stop.
constexpr auto kPollSlice = std::chrono::milliseconds(200);
// Applies to each receive or send, so that a silent peer does not block the serving thread for
// good.
constexpr auto kPeerLimit = std::chrono::milliseconds(1000);

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// False when the path does not fit a socket address.
bool socket_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // Equality is refused too, since the terminating NUL needs the last byte.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of 0
// means no timeout to the socket.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads at most `cap` bytes up to a newline; false on a timeout, an error or an overlong line.
bool read_line(int fd, std::string& line, size_t cap) {
  line.clear();
  char c = 0;
  while (line.size() < cap) {
    // One byte at a time, so nothing after the newline is consumed.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before finishing its line.
    if (n <= 0) return false;
    line.push_back(c);
    if (c == '\n') return true;
  }
  return false;
}

// Asks the kernel who connected instead of trusting anything the peer sends. A failed query counts
// as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Shared with the serving thread, which outlives nothing it points to.
struct ServeState {
  // -1 when listen_on could not make a socket; the lock then works without activation.
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  // Set once by serve_activation; from then on closing listen_fd is the thread's job.
  std::atomic<bool> serving{false};
};

// Handles one connection; serve_loop closes the client afterwards on every return path here.
void answer(int client, const std::function<void()>& on_activate) {
  set_timeouts(client, kPeerLimit);
  std::string line;
  if (!same_user(client)) {
    log::warning("⚠️ 拒绝其他用户的窗口激活请求");
    return;
  }
  // The cap is one byte more than the request, so a longer line cannot compare equal.
  if (!read_line(client, line, sizeof kRequest) || line != kRequest) return;
  try {
    on_activate();
  } catch (const std::exception& e) {
    log::warning("⚠️ 激活窗口失败: {}", e.what());
  }
  // Sent even when on_activate threw a std::exception, so it confirms the request, not its
  // success. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end
  // the process.
  [[maybe_unused]] ssize_t n = ::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
}

// Holds its own reference to the state, so the lock object may be destroyed while this runs.
// Clients are served one after another; the rest wait in the listen queue.
void serve_loop(std::shared_ptr<ServeState> st, std::function<void()> on_activate) {
  while (!st->stop) {
    pollfd p{st->listen_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (r < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll only leads back to the stop check.
    if (r <= 0 || st->stop) continue;
    int client = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client, on_activate);
    ::close(client);
  }
  ::close(st->listen_fd);
}

class PosixInstanceLock final : public InstanceLock {
 public:
  PosixInstanceLock(int lock_fd, fs::path socket_path, int listen_fd)
      : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), state_(std::make_shared<ServeState>()) {
    state_->listen_fd = listen_fd;
  }
  ~PosixInstanceLock() override { release(); }

  void serve_activation(std::function<void()> on_activate) override {
    // The exchange lets a single thread start, however often this is called.
    if (released_ || state_->listen_fd < 0 || state_->serving.exchange(true)) return;
    // The thread gets copies of the state and the callback. release does not wait for it, so
    // on_activate may still be running after release has returned.
    spawn_background("InstanceServe", [st = state_, fn = std::move(on_activate)] { serve_loop(st, fn); });
  }

  void release() override {
    // Makes an explicit release followed by the destructor close the descriptors once.
    if (released_.exchange(true)) return;
    if (state_->listen_fd >= 0) {
      std::error_code ec;
      // Removed while the lock is still held: after lock_fd_ is closed, another process may bind
      // its own socket here, and a late removal would delete that one.
      fs::remove(socket_path_, ec);
      state_->stop = true;
      if (!state_->serving) ::close(state_->listen_fd);  // else the serving thread closes it
    }
    ::close(lock_fd_);
  }

 private:
  // The lock lasts as long as this descriptor stays open; closing it, or the end of the process,
  // frees it.
  int lock_fd_;
  fs::path socket_path_;
  std::shared_ptr<ServeState> state_;
  std::atomic<bool> released_{false};
};

// The listening socket of the lock's holder, or -1 when it cannot be made (the lock still holds;
// a later start then exits without being answered).
int listen_on(const fs::path& path) {
  // Call only while holding the lock, since whatever lies at the path is deleted.
  sockaddr_un addr;
  if (!socket_address(path, addr)) {
    log::warning("⚠️ 单例套接字路径过长: {}", path.string());
    return -1;
  }
  std::error_code ec;
  fs::remove(path, ec);  // left by an instance that ended without releasing; the lock is ours now
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The mode is set before listen, so no connection can be made while the socket still has wider
  // permissions.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    log::warning("⚠️ 单例套接字不可用: {}", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PosixInstanceLocks& PosixInstanceLocks::instance() {
  // Deliberately not destroyed, so it stays usable while other static objects are torn down at
  // exit.
  static PosixInstanceLocks* locks = new PosixInstanceLocks();
  return *locks;
}

// Null means that another holder has the lock; other failures throw. The lock file stays after
// release, because deleting it would let two processes lock different files under the same name.
std::unique_ptr<InstanceLock> PosixInstanceLocks::try_acquire(const fs::path& dir) {
  fs::create_directories(dir);
  auto lock_path = dir / INSTANCE_LOCK_FILENAME;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open " + lock_path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may overwrite errno before it is examined.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    errno = err;
    throw_errno("flock " + lock_path.string());
  }
  // The holder's process id, for whoever looks at the file.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated first, or a shorter id would leave old digits behind: "99\n" over "12345\n" would
  // read "99\n45\n". A failure is only logged, as the lock does not depend on the content.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
    log::debug("单例锁文件写入进程号失败: {}", std::strerror(errno));
  return std::make_unique<PosixInstanceLock>(fd, dir / INSTANCE_SOCKET_FILENAME, listen_on(dir / INSTANCE_SOCKET_FILENAME));
}

// True only after the exact answer arrives. The limit holds for each blocking call, so the whole
// exchange can take longer.
bool PosixInstanceLocks::request_activation(const fs::path& dir, std::chrono::milliseconds limit) {
  sockaddr_un addr;
  if (!socket_address(dir / INSTANCE_SOCKET_FILENAME, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set before connect, which can also block while the holder's queue is full.
  set_timeouts(fd, limit);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  std::string line;
  ok = ok && read_line(fd, line, sizeof kAnswer) && line == kAnswer;
  ::close(fd);
  return ok;
}

}  // namespace orvalis
