/*
 * Turns asynchronous signals into ordinary calls by way of a pipe. The handler writes one byte,
 * the background thread blocks reading it, then looks up the current callback and runs it outside
 * signal context, where locks and allocation are allowed.
 */
#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/threads.h"

namespace orvalis {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_write_fd = -1;  // written by the handler only

struct Watch {
  std::mutex mu;
  std::shared_ptr<std::function<void(int)>> callback;
  int read_fd = -1;
};

Watch& watch() {
  static Watch* w = new Watch();  // read by the watcher thread until the process ends
  return *w;
}

// May interrupt any code, so it keeps to the async-signal-safe write and restores errno for
// whatever it interrupted.
void on_signal_raised(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &b, 1);  // a full pipe drops the repeat
  errno = saved;
}

void read_signals(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Holding a copy lets the callback run without the lock, so it can itself call
    // watch_termination_signals, and a replacement cannot destroy it midway.
    std::shared_ptr<std::function<void(int)>> cb;
    {
      std::lock_guard lk(watch().mu);
      cb = watch().callback;
    }
    try {
      if (cb && *cb) (*cb)(b);
    } catch (const std::exception& e) {
      log::error("处理信号 {} 失败: {}", signal_name(b), e.what());
    }
  }
}

}  // namespace

void watch_termination_signals(std::function<void(int signo)> on_signal) {
  auto& w = watch();
  std::lock_guard lk(w.mu);
  w.callback = std::make_shared<std::function<void(int)>>(std::move(on_signal));
  // The pipe, handlers and thread already exist, so swapping the callback was enough.
  if (w.read_fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Set before any handler is installed, since a signal may arrive right after sigaction.
  g_write_fd = fds[1];
  w.read_fd = fds[0];
  struct sigaction sa {};
  sa.sa_handler = on_signal_raised;
  sigemptyset(&sa.sa_mask);
  // Lets many interrupted system calls elsewhere in the program resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  // Set whatever was inherited: a job started in the background by a script ignores SIGINT.
  for (int s : kSignals)
    if (::sigaction(s, &sa, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
  // Signals raised before this thread starts reading wait in the pipe.
  spawn_background("SignalWatch", [fd = fds[0]] { read_signals(fd); });
}

std::string signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signo);
  }
}

}  // namespace orvalis
