#pragma once
// InstanceLocks with flock(2) on "instance.lock" and a Unix socket "instance.sock" in the folder.
// Only a peer of the same user is answered.
#include "platform/instance_lock.h"

namespace orvalis {

inline constexpr const char* INSTANCE_LOCK_FILENAME = "instance.lock";
inline constexpr const char* INSTANCE_SOCKET_FILENAME = "instance.sock";

class PosixInstanceLocks final : public InstanceLocks {
 public:
  static PosixInstanceLocks& instance();
  std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& dir) override;
  bool request_activation(const std::filesystem::path& dir, std::chrono::milliseconds limit) override;
};

}  // namespace orvalis
