#pragma once
#include <nlohmann/json.hpp>

namespace orvalis {
using json = nlohmann::json;
// For wire formats where key order matters (event envelope, recognition request).
using ordered_json = nlohmann::ordered_json;
}  // namespace orvalis
