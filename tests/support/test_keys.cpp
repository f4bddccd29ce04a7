#include "support/test_keys.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace orvalis::testing {
namespace {

constexpr size_t kPoolSize = 3;

// Made at first use by the real generator, the keys side by side: one generation's time in all.
const std::array<PrivateKey, kPoolSize>& pool() {
  static std::array<PrivateKey, kPoolSize> keys;
  static std::array<std::exception_ptr, kPoolSize> errors;
  static std::once_flag once;
  std::call_once(once, [] {
    std::array<std::thread, kPoolSize> makers;
    for (size_t i = 0; i < kPoolSize; ++i)
      makers[i] = std::thread([i] {
        try {
          keys[i] = CertAuthority::generate_private_key();
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    for (auto& t : makers) t.join();
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return keys;
}

}  // namespace

PrivateKey pooled_private_key() {
  static std::atomic<size_t> next{0};
  const PrivateKey& key = pool()[next++ % kPoolSize];
  EVP_PKEY_up_ref(key.get());
  return PrivateKey(key.get());
}

void use_pooled_keys(CertAuthority& ca) { ca.set_key_source(&pooled_private_key); }

}  // namespace orvalis::testing
