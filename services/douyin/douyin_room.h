#pragma once
// The room page of a Douyin live room: its short number in the address, and one fetch of the
// page for the numeric room id and the site cookies the direct connection needs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "services/douyin/douyin_endpoints.h"

namespace orvalis::douyin {

// Insertion-ordered cookie name -> value.
using Cookies = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36";
inline constexpr size_t MAX_ROOM_PAGE_BYTES = 16u << 20;

struct RoomInfo {
  std::string webrid;
  std::string room_id;
  Cookies cookies;
};

// The digits after "{live host}/" anywhere in the address, or nothing.
std::optional<std::string> parse_room_url(std::string_view url, const DouyinEndpoints& endpoints = {});
// The room id (15 or more digits) in a room page's text, by its two patterns, or nothing.
// Scanned in one pass per pattern: pages run to megabytes.
std::optional<std::string> find_room_id(std::string_view page);
// Name and value of each Set-Cookie header, in order (a later one of the same name wins).
Cookies cookies_from_headers(const net::Headers& headers);
// One GET of a room page with the browser's headers (10 s, redirects followed, size capped);
// throws on a failed request.
net::HttpResponse fetch_room_page(const std::string& url, net::HttpClient& http);
// One GET of the page (10 s, redirects followed); nothing on any failure (logged).
std::optional<RoomInfo> fetch_room_info(const std::string& url, const DouyinEndpoints& endpoints,
                                        net::HttpClient& http);

}  // namespace orvalis::douyin
