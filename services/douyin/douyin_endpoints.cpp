#include "services/douyin/douyin_endpoints.h"

#include <cctype>

#include "core/strings.h"

namespace orvalis::douyin {

std::string DouyinEndpoints::live_host() const {
  const auto sep = live_origin.find("://");
  return sep == std::string::npos ? live_origin : live_origin.substr(sep + 3);
}

std::optional<std::string> parse_origin(std::string_view text, const std::vector<std::string_view>& schemes) {
  const std::string s = trim(text);
  const auto sep = s.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = to_lower(s.substr(0, sep));
  bool known = false;
  for (auto allowed : schemes) known = known || scheme == allowed;
  if (!known) return std::nullopt;
  std::string authority = s.substr(sep + 3);
  if (authority.empty()) return std::nullopt;
  std::string host = authority, port;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // Five digits at most, checked before the conversion, keep std::stoi within int range.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-')) return std::nullopt;
  }
  return scheme + "://" + to_lower(host) + (port.empty() ? "" : ":" + port);
}

}  // namespace orvalis::douyin
