#pragma once
// Where the Douyin live site and its push service are. The real addresses by default; a
// development stack or a test points both at local stand-ins (ORVALIS_DOUYIN_LIVE_ORIGIN,
// ORVALIS_DOUYIN_PUSH_ORIGIN). Everything derived from them (the room rule, the headers of the
// page request and of the upgrade, the push address) follows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::douyin {

inline constexpr const char* DEFAULT_LIVE_ORIGIN = "https://live.douyin.com";
inline constexpr const char* DEFAULT_PUSH_ORIGIN = "wss://webcast5-ws-web-lf.douyin.com";
inline constexpr const char* LIVE_ORIGIN_ENV = "ORVALIS_DOUYIN_LIVE_ORIGIN";
inline constexpr const char* PUSH_ORIGIN_ENV = "ORVALIS_DOUYIN_PUSH_ORIGIN";

struct DouyinEndpoints {
  std::string live_origin = DEFAULT_LIVE_ORIGIN;  // http(s)://host[:port]
  std::string push_origin = DEFAULT_PUSH_ORIGIN;  // ws(s)://host[:port]

  // host[:port] of the live site, as it appears in a room address.
  std::string live_host() const;
};

// The origin in canonical form (lower-case scheme and host) when the text is exactly
// scheme://host[:port] with one of the schemes; nothing otherwise (paths, queries, user
// information, empty hosts and bad ports are refused).
std::optional<std::string> parse_origin(std::string_view text, const std::vector<std::string_view>& schemes);

}  // namespace orvalis::douyin
