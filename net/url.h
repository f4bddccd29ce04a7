#pragma once
// The origin of a web address, as a browser writes it in location.origin.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::net {

// "scheme://host[:port]" of an http or https address: scheme and host lower-cased, the port
// only when it is not the scheme's default. Nothing for other schemes and unparsable text.
std::optional<std::string> url_origin(std::string_view url);

// Whether the address's origin is one of `origins` (each as url_origin writes it).
bool origin_in(std::string_view url, const std::vector<std::string>& origins);

}  // namespace orvalis::net
