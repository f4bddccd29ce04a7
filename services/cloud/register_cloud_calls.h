#pragma once
// The account and session calls, and their exit steps (the pattern: services/common/call_registry.h).
#include <filesystem>
#include <functional>
#include <memory>

#include "services/common/call_registry.h"

namespace orvalis {

class AuthService;
class SessionService;

void register_cloud_calls(CallRegistry& r, const std::shared_ptr<AuthService>& auth,
                          const std::shared_ptr<SessionService>& session);

// The legacy database upload: `legacy_db` is the old file, `on_auth_error` the facade's reaction
// to a 401. Each call builds a migrator of its own.
void register_migration_calls(CallRegistry& r, const std::shared_ptr<AuthService>& auth,
                              const std::filesystem::path& legacy_db, const std::function<void()>& on_auth_error);

}  // namespace orvalis
