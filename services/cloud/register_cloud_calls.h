#pragma once
// The account and session calls, and their exit steps (the pattern: services/common/call_registry.h).
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class AuthService;
class SessionService;

void register_cloud_calls(CallRegistry& r, const std::shared_ptr<AuthService>& auth,
                          const std::shared_ptr<SessionService>& session);

}  // namespace orvalis
