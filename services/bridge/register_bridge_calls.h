#pragma once
// The facade's own calls: runtime start, event socket, shutdown flag and the user's logout
// (the pattern: services/common/call_registry.h).
#include <functional>
#include <memory>

#include "core/json.h"
#include "core/lifecycle.h"
#include "services/common/call_registry.h"

namespace orvalis {

class WSService;

// `logout` is the facade's composite logout (holding the services weakly).
void register_bridge_calls(CallRegistry& r, const std::shared_ptr<WSService>& ws,
                           const std::shared_ptr<Lifecycle>& lifecycle, std::function<json()> logout);

}  // namespace orvalis
