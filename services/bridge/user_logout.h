#pragma once
// The user's logout: the platform clean-up steps the families registered, each on its own so a
// failure never stops the next, then the account's logout, with what the clean-up did added.
//
// Threading: runs on the calling frontend-call thread; the steps bring their own locking.
#include <functional>
#include <vector>

#include "core/json.h"
#include "services/common/call_registry.h"

namespace orvalis {

// `steps` in order; `account_logout` answers the account's result object.
json logout_with_cleanup(const std::vector<LogoutStep>& steps, const std::function<json()>& account_logout);

}  // namespace orvalis
