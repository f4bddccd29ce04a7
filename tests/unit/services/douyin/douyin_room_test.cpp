/*
 * Checks how addresses, page text and response headers become a room id and cookies, and what a
 * direct client builds from them. The first half is tables of input and exact expected answer,
 * where nullopt marks input that must be refused instead of repaired. The second half creates
 * clients from options and compares the push address, the signature stub and the handshake
 * headers. Fixed ids and a fixed time are passed in, so those strings can be compared to the
 * character.
 */
#include "services/douyin/douyin_room.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/strings.h"
#include "services/douyin/douyin_danmaku_client.h"

namespace orvalis::testing {
namespace {

using namespace orvalis::douyin;

TEST(DouyinRoom, ParseRoomUrl) {
  // The digits right after the host are the room. A missing scheme, outer spaces, a query or a
  // further segment do no harm, while letters, an empty path or the www host give nullopt.
  const struct {
    const char* url;
    std::optional<std::string> webrid;
  } cases[] = {
      {"https://live.douyin.com/123456", "123456"},
      {"live.douyin.com/987?from=search", "987"},
      {"  https://live.douyin.com/55/extra  ", "55"},
      {"https://live.douyin.com/abc", std::nullopt},
      {"https://live.douyin.com/", std::nullopt},
      {"https://www.douyin.com/123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_room_url(c.url), c.webrid) << c.url;
  DouyinEndpoints local{"http://127.0.0.1:4567", "ws://127.0.0.1:4568"};
  EXPECT_EQ(parse_room_url("http://127.0.0.1:4567/42", local), "42");
  EXPECT_EQ(parse_room_url("https://live.douyin.com/42", local), std::nullopt);
}

TEST(DouyinRoom, FindRoomIdInPageText) {
  const std::string id = "7312345678901234567";
  // Two shapes count: an id_str directly inside room, and a roomId, both plain or with
  // backslash-escaped quotes. Short numbers are passed over, so the row with id_str 123 goes on to
  // the 19-digit roomId behind it.
  const struct {
    std::string page;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"room":{"id_str":")" + id + R"("}})", id},
      {R"(\"room\":{\"id_str\":\")" + id + R"(\")", id},
      {"room  {'id_str':'" + id + "'", id},
      {R"({"roomId":")" + id + R"("})", id},
      {R"(\"roomId\":\")" + id + R"(\")", id},
      {R"({"roomId":"73123456789012"})", std::nullopt},  // 14 digits
      {R"({"room":{"id_str":"123"},"roomId":")" + id + R"("})", id},
      {R"({"room":{"title":"x","id_str":")" + id + R"("}})", std::nullopt},  // something between
      {"<html>no id here</html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_room_id(c.page), c.id) << c.page;
  // The first pattern wins over an earlier match of the second.
  EXPECT_EQ(find_room_id(R"("roomId":"111111111111111111" "room":{"id_str":"222222222222222222")"),
            "222222222222222222");
  // Megabytes of near misses stay linear.
  std::string big;
  // About 2.6 million characters (200000 times 13) that name both keys but hold no id; the only
  // real one is at the very end. No time limit is asserted, so a slow search shows only as a long
  // run.
  for (int i = 0; i < 200000; ++i) big += "room roomId: ";
  EXPECT_EQ(find_room_id(big + R"("roomId":")" + id + "\""), id);
}

TEST(DouyinRoom, CookiesFromEverySetCookieLine) {
  // Attributes after the first semicolon are dropped, a line without an equals sign is skipped,
  // and the second ttwid replaces the value of the first instead of adding an entry.
  net::Headers headers = {{"set-cookie", "ttwid=1%7Cabc; Path=/; HttpOnly"},
                          {"content-type", "text/html"},
                          {"set-cookie", "__ac_nonce=0ff; Path=/"},
                          {"set-cookie", "ttwid=second; Path=/"},
                          {"set-cookie", "broken"}};
  EXPECT_EQ(cookies_from_headers(headers), (Cookies{{"ttwid", "second"}, {"__ac_nonce", "0ff"}}));
}

TEST(DouyinEndpoints, OnlyBareOrigins) {
  const std::vector<std::string_view> web = {"http", "https"};
  // The result is lowercased. Anything after the host and port is refused, even a single slash,
  // and so are user names and the ports 0 and 70000, which lie outside 1 to 65535.
  const struct {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://Live.Example.COM", "https://live.example.com"},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://127.0.0.1:8080/path", std::nullopt},
      {"http://user@host", std::nullopt},
      {"http://host:0", std::nullopt},
      {"http://host:70000", std::nullopt},
      {"http://host?x=1", std::nullopt},
      {"ftp://host", std::nullopt},
      {"http://", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.text, web), c.origin) << c.text;
  // The caller's list decides the schemes, so the same parser serves push addresses.
  EXPECT_EQ(parse_origin("wss://push.example:9443", {"ws", "wss"}), "wss://push.example:9443");
}

TEST(DirectClient, PushAddressParametersInOrder) {
  DirectClientOptions o;
  o.room_id = "7312345678901234567";
  o.user_unique_id = "7517000000001234567";
  auto client = DouyinDanmakuClient::create(o);
  const std::string url = client->_build_ws_url("", 1700000000123);
  const std::string prefix = std::string(DEFAULT_PUSH_ORIGIN) + "/webcast/im/push/v2/?";
  // This must stop the test on failure, because the parameters below are cut off by the prefix's
  // length.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::vector<std::string> keys;
  for (const auto& part : split(url.substr(prefix.size()), '&')) keys.push_back(part.substr(0, part.find('=')));
  const std::vector<std::string> expected = {
      "app_name", "version_code", "webcast_sdk_version", "update_version_code", "compress", "device_platform",
      "cookie_enabled", "screen_width", "screen_height", "browser_language", "browser_platform", "browser_name",
      "browser_version", "browser_online", "tz_name", "cursor", "internal_ext", "host", "aid", "live_id", "did_rule",
      "endpoint", "support_wrds", "user_unique_id", "im_path", "identity", "need_persist_msg_count",
      "insert_task_id", "live_reason", "room_id", "heartbeatDuration", "signature"};
  // Comparing the whole list pins the order as well as the names; a moved parameter fails here.
  EXPECT_EQ(keys, expected);
  EXPECT_NE(url.find("&signature="), std::string::npos);
  // The marker is 11 characters long, so this proves that an empty signature is still sent as a
  // key and comes last.
  EXPECT_EQ(url.substr(url.size() - 11), "&signature=");
  // Decoded, the value is a list of name:value pairs joined by bars. The time passed in appears
  // three times: as first_req_ms, as fetch_time and inside wss_info.
  EXPECT_NE(url.find("internal_ext=internal_src%3Adim%7Cwss_push_room_id%3A7312345678901234567%7Cwss_push_did%3A"
                     "7517000000001234567%7Cfirst_req_ms%3A1700000000123%7Cfetch_time%3A1700000000123%7Cseq%3A1%7C"
                     "wss_info%3A0-1700000000123-0-0&"),
            std::string::npos);
  EXPECT_NE(url.find("&host=https%3A%2F%2Flive.douyin.com&"), std::string::npos);
  // Spaces become plus signs here, not %20.
  EXPECT_NE(url.find("browser_version=5.0+%28Macintosh%3B+Intel+Mac+OS+X+10_15_7%29"), std::string::npos);
  EXPECT_EQ(client->_get_x_ms_stub(), md5_hex(signature_stub_text(o.room_id, o.user_unique_id)));
}

TEST(DirectClient, GeneratedDeviceIdAndHeaders) {
  // The id is 75, then the ten digits of the Unix seconds, then seven more digits: 1700000000
  // gives 751700000000 as the first twelve. The last seven are checked only by length.
  const auto id = generate_user_unique_id(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_EQ(id.size(), 2u + 10u + 7u);
  EXPECT_EQ(id.substr(0, 12), "751700000000");
  DirectClientOptions o;
  o.room_id = "7312345678901234567";
  o.cookies = {{"ttwid", "a"}, {"__ac_nonce", "b"}};
  auto headers = DouyinDanmakuClient::create(o)->_handshake_headers();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Origin", "https://live.douyin.com"}));
  EXPECT_EQ(headers[2].second, "https://live.douyin.com/7312345678901234567");
  EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"Cookie", "ttwid=a; __ac_nonce=b"}));
  o.cookies.clear();
  // Without cookies the Cookie header is left out altogether, not sent empty.
  EXPECT_EQ(DouyinDanmakuClient::create(o)->_handshake_headers().size(), 3u);
}

}  // namespace
}  // namespace orvalis::testing
