#include "services/douyin/douyin_room.h"

#include "core/log.h"
#include "core/strings.h"

namespace orvalis::douyin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote_sep(char c) { return c == '\\' || c == '"' || c == '\'' || c == ':'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_lead_sep(char c) { return is_quote_sep(c) || c == '{' || is_space(c); }

constexpr size_t kMinRoomIdDigits = 15;

// A run of at least 15 digits at i, whole.
std::optional<std::string> digits_at(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (j - i < kMinRoomIdDigits) return std::nullopt;
  return std::string(s.substr(i, j - i));
}

// room [\\"':{\s]* id_str [\\"':]+ (\d{15,})
std::optional<std::string> match_room_id_str(std::string_view s, size_t at) {
  size_t i = at + 4;
  while (i < s.size() && is_lead_sep(s[i])) ++i;
  if (s.substr(i, 6) != "id_str") return std::nullopt;
  i += 6;
  const size_t sep_start = i;
  while (i < s.size() && is_quote_sep(s[i])) ++i;
  if (i == sep_start) return std::nullopt;
  return digits_at(s, i);
}

// roomId [\\"':]+ (\d{15,})
std::optional<std::string> match_room_id_camel(std::string_view s, size_t at) {
  size_t i = at + 6;
  const size_t sep_start = i;
  while (i < s.size() && is_quote_sep(s[i])) ++i;
  if (i == sep_start) return std::nullopt;
  return digits_at(s, i);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<std::string> parse_room_url(std::string_view url, const DouyinEndpoints& endpoints) {
  const std::string needle = endpoints.live_host() + "/";
  for (size_t at = url.find(needle); at != std::string_view::npos; at = url.find(needle, at + 1)) {
    size_t i = at + needle.size(), j = i;
    while (j < url.size() && is_digit(url[j])) ++j;
    if (j > i) return std::string(url.substr(i, j - i));
  }
  return std::nullopt;
}

std::optional<std::string> find_room_id(std::string_view page) {
  for (size_t at = page.find("room"); at != std::string_view::npos; at = page.find("room", at + 1))
    if (auto id = match_room_id_str(page, at)) return id;
  for (size_t at = page.find("roomId"); at != std::string_view::npos; at = page.find("roomId", at + 1))
    if (auto id = match_room_id_camel(page, at)) return id;
  return std::nullopt;
}

Cookies cookies_from_headers(const net::Headers& headers) {
  Cookies out;
  for (const auto& [name, value] : headers) {
    if (to_lower(name) != "set-cookie") continue;
    const std::string pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(pair.substr(0, eq));
    std::string val = trim(pair.substr(eq + 1));
    if (key.empty()) continue;
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == key) {
        v = val;
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

net::HttpResponse fetch_room_page(const std::string& url, net::HttpClient& http) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = seconds_d(10);
  req.follow_redirects = true;
  req.max_body = MAX_ROOM_PAGE_BYTES;
  req.set_header("User-Agent", BROWSER_USER_AGENT);
  req.set_header("Accept",
                 "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
                 "application/signed-exchange;v=b3;q=0.7");
  req.set_header("Accept-Language", "zh-CN,zh;q=0.9");
  req.set_header("Cache-Control", "max-age=0");
  return http.send(req);
}

std::optional<RoomInfo> fetch_room_info(const std::string& url, const DouyinEndpoints& endpoints,
                                        net::HttpClient& http) {
  auto webrid = parse_room_url(url, endpoints);
  if (!webrid) return std::nullopt;
  try {
    log::info("[抖音直连] 正在获取直播间页面: {}", url);
    auto res = fetch_room_page(url, http);
    log::info("[抖音直连] 页面响应: status={}, length={}", res.status, utf8_length(res.body));
    RoomInfo info;
    info.webrid = *webrid;
    info.cookies = cookies_from_headers(res.headers);
    log::info("[抖音直连] 获取到 {} 个 cookies", info.cookies.size());
    auto room_id = find_room_id(res.body);
    if (!room_id) {
      log::error("未匹配到 roomId，webrid: {}", *webrid);
      return std::nullopt;
    }
    info.room_id = *room_id;
    log::info("获取直播间信息成功: webrid={}, room_id={}", info.webrid, info.room_id);
    return info;
  } catch (const std::exception& e) {
    log::error("请求直播间页面失败: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace orvalis::douyin
