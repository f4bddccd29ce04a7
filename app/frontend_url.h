#pragma once
// Address handling for the main window's page: runtime parameters merged into the query,
// and relative references resolved against a base address.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvalis {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form decoding and encoding of a query (blank values kept, '+' for a blank).
QueryParams parse_query(const std::string& query);
std::string encode_query(const QueryParams& params);

// Merges params into url's query: existing keys keep their position and take the new value,
// new keys are appended in the given order, other parameters (blank values too) stay, and the
// fragment is kept. The query is re-encoded in form encoding.
std::string merge_query_params(const std::string& url, const QueryParams& params);

// Standard relative reference resolution; nothing when either part cannot be parsed.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

}  // namespace orvalis
