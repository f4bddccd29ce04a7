/*
 * Thin wrappers over POSIX and glibc calls that keep no state of their own. Failures come back as
 * values: an error text, an empty string or an empty list.
 */
#include "platform/system.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvalis {

long current_process_id() { return static_cast<long>(::getpid()); }

std::string kill_current_process() {
  if (::kill(::getpid(), SIGKILL) == 0) return {};
  return std::strerror(errno);
}

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// Works on the by-value copy because timegm normalises the fields it is given.
std::time_t utc_time(std::tm calendar) { return ::timegm(&calendar); }

std::tm local_calendar(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::vector<std::string> current_stack_frames(int max_frames, int skip) {
  if (max_frames <= 0) return {};
  // One extra slot for this function's own frame. With max_frames 2 and skip 1, four are captured,
  // indexes 0 and 1 are dropped, and 2 and 3 are returned.
  std::vector<void*> frames(static_cast<size_t>(max_frames + skip + 1));
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // The strings live inside the one block that backtrace_symbols allocates, so only the outer
  // pointer is freed.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), n), std::free);
  std::vector<std::string> out;
  if (!symbols) return out;
  for (int i = 1 + skip; i < n && static_cast<int>(out.size()) < max_frames; ++i) out.emplace_back(symbols.get()[i]);
  return out;
}

std::string machine_architecture() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.machine;
}

}  // namespace orvalis
