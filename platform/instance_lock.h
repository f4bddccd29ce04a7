#pragma once
// The single-instance guard off Windows: a lock on a file in the runtime data folder, held for
// the life of the process, and a local socket beside it over which a later start asks the
// running instance to bring its window forward.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace orvalis {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Answers every request of a later start by calling `on_activate` on a background thread.
  // Requests that came before this call are answered now.
  virtual void serve_activation(std::function<void()> on_activate) = 0;
  // Gives the lock up (the socket goes with it); later calls do nothing.
  virtual void release() = 0;
};

class InstanceLocks {
 public:
  virtual ~InstanceLocks() = default;
  // The lock in `dir` (created when missing), or nullptr when another process holds it.
  // Throws std::system_error or std::filesystem::filesystem_error when the folder or the lock
  // file cannot be used.
  virtual std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& dir) = 0;
  // Asks the holder of the lock in `dir` to bring its window forward; true when it confirmed
  // within `limit`.
  virtual bool request_activation(const std::filesystem::path& dir, std::chrono::milliseconds limit) = 0;
};

}  // namespace orvalis
