#pragma once
// RSA-2048 keys read from fixed texts and handed out in turn, for tests that need keys but are
// not about making them (one generation costs a good part of a second under the sanitizers).
// Any three keys handed out one after another are distinct.
#include "services/bridge/cert_authority.h"

namespace orvalis::testing {

// One of the process's keys (a new reference to it).
PrivateKey pooled_private_key();
// Lets `ca` take its new keys from the pool instead of generating them.
void use_pooled_keys(CertAuthority& ca);

}  // namespace orvalis::testing
