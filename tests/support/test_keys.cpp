#include "support/test_keys.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvalis::testing {
namespace {

struct Slot {
  std::promise<void> made;
  std::shared_future<void> ready = made.get_future().share();
  PrivateKey key;
  std::exception_ptr error;
};
using Pool = std::array<Slot, 3>;

// At first use every key is set going on a thread of its own, and a caller waits only for the
// key it takes: the first pair costs about one generation, the third key is ready by its turn.
Pool& pool() {
  // Never destroyed: a maker may still run while the process ends.
  static Pool* slots = new Pool();
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& slot : *slots)
      std::thread([&slot] {
        try {
          slot.key = CertAuthority::generate_private_key();
        } catch (...) {
          slot.error = std::current_exception();
        }
        slot.made.set_value();
      }).detach();
  });
  return *slots;
}

}  // namespace

PrivateKey pooled_private_key() {
  static std::atomic<size_t> next{0};
  Pool& slots = pool();
  Slot& slot = slots[next++ % slots.size()];
  // Generation takes well under a second; a minute means it is stuck.
  if (slot.ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("test key generation did not finish within 60 s");
  if (slot.error) std::rethrow_exception(slot.error);
  EVP_PKEY_up_ref(slot.key.get());
  return PrivateKey(slot.key.get());
}

void use_pooled_keys(CertAuthority& ca) { ca.set_key_source(&pooled_private_key); }

}  // namespace orvalis::testing
