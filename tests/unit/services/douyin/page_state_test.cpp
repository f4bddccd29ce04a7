// Page-state snapshots from a third-party page: normalisation of hostile values, the change
// signature, and the room checks on HTML and addresses.
#include <gtest/gtest.h>

#include <limits>

#include "services/douyin/douyin_page_state.h"

namespace orvalis::douyin {
namespace {

TEST(PageStateNormalise, FillsDefaultsAndCoercesTypes) {
  // Input that is no object still yields a full snapshot of defaults, stamped with the time passed
  // as the second argument.
  auto s = normalize_page_state(json("not an object"), 1234);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["need_login"], false);
  EXPECT_EQ((*s)["ts_ms"], 1234);
  EXPECT_EQ((*s)["page"]["ready_state"], "unknown");
  // The same page data is expected under both keys, so code reading either one sees equal values.
  EXPECT_EQ((*s)["page"], (*s)["page_health"]);
  EXPECT_EQ((*s)["keepalive_status"]["lastPulseMode"], "");

  // Each value has the wrong type or untidy text on purpose: 1 and "yes" must become true, null
  // and 0 false, the number 7 the text "7", and 1700000000123.9 must lose its fraction. Runs of
  // blanks, tabs and line breaks inside a text shrink to one space.
  json raw = {{"need_login", 1},
              {"live_ended", "yes"},
              {"end_reason", "  直播已结束，感谢观看这一场非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常非常长的直播  "},
              {"ws_hooked", nullptr},
              {"last_ws_message_at_ms", 1700000000123.9},
              {"keepalive_status", {{"running", true}, {"pulseCount", 3}, {"lastPulseMode", 7}}},
              {"page", {{"url", "https://live.douyin.com/1"}, {"loading_text", " 正在\n\t启动   中 "},
                        {"body_child_count", 4}, {"loading_visible", 0}}},
              {"reason", "push"}};
  s = normalize_page_state(raw, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["need_login"], true);
  EXPECT_EQ((*s)["live_ended"], true);
  EXPECT_EQ((*s)["ws_hooked"], false);
  EXPECT_EQ((*s)["last_ws_message_at_ms"], 1700000000123);
  EXPECT_EQ((*s)["keepalive_status"]["lastPulseMode"], "7");
  EXPECT_EQ((*s)["page"]["loading_text"], "正在 启动 中");
  EXPECT_EQ((*s)["page"]["loading_visible"], false);
  // cut_chars drops broken bytes, so an unchanged result under a generous limit means the stored
  // text is valid UTF-8. The next check does the same with 80, which shows that the text holds at
  // most 80 characters.
  EXPECT_EQ(cut_chars((*s)["end_reason"].get<std::string>(), 1000), (*s)["end_reason"].get<std::string>());
  EXPECT_EQ(cut_chars((*s)["end_reason"].get<std::string>(), 80).size(), (*s)["end_reason"].get<std::string>().size());
  EXPECT_EQ((*s)["end_reason"].get<std::string>().rfind("直播已结束", 0), 0u);
}

TEST(PageStateNormalise, DropsSnapshotsWhoseNumbersAreNotNumbersInRange) {
  // Doubles beyond 64 bits, both integer extremes and values that are no number at all. Converting
  // such a double to an integer is undefined behaviour in C++, so the range has to be checked
  // first.
  const json hostile[] = {
      1e300, -1e300, std::numeric_limits<double>::max(), "12", json::array({1}), json::object(),
      json(std::numeric_limits<std::uint64_t>::max()), json(std::numeric_limits<std::int64_t>::min()),
  };
  // One bad number, at the top level or in either nested object, discards the whole snapshot; it
  // is not replaced by a default.
  for (const auto& v : hostile) {
    EXPECT_FALSE(normalize_page_state({{"last_ws_message_at_ms", v}}, 0)) << v.dump();
    EXPECT_FALSE(normalize_page_state({{"page", {{"body_child_count", v}}}}, 0)) << v.dump();
    EXPECT_FALSE(normalize_page_state({{"keepalive_status", {{"nextDelayMs", v}}}}, 0)) << v.dump();
  }
  // A NaN from the page arrives as null: missing, so 0.
  auto s = normalize_page_state({{"ts_ms", nullptr}, {"last_ws_message_at_ms", -5}}, 77);
  ASSERT_TRUE(s);
  // A null time falls back to the 77 passed in, whereas -5 below is kept: negative numbers are in
  // range.
  EXPECT_EQ((*s)["ts_ms"], 77);
  EXPECT_EQ((*s)["last_ws_message_at_ms"], -5);
}

TEST(PageStateNormalise, CutsByCharactersNeverInsideOne) {
  // The limit counts characters, not bytes: two of these take six bytes in UTF-8.
  EXPECT_EQ(cut_chars("直播已结束", 2), "直播");
  // The literal is split because c is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(cut_chars("ab\xff\xfe" "c", 10), "abc");
  // The first two bytes of a three-byte character are dropped, not passed on as a fragment.
  EXPECT_EQ(cut_chars("\xe7\x9b", 5), "");
}

TEST(PageStateSignature, IgnoresReasonAndTimeOnly) {
  // a and b differ only in reason and time, b and c only in the page title, so each comparison
  // below tests a single cause.
  auto a = *normalize_page_state({{"reason", "a"}, {"ts_ms", 1}, {"ws_hooked", true}}, 0);
  auto b = *normalize_page_state({{"reason", "b"}, {"ts_ms", 2}, {"ws_hooked", true}}, 0);
  auto c = *normalize_page_state({{"reason", "b"}, {"ts_ms", 2}, {"ws_hooked", true}, {"page", {{"title", "x"}}}}, 0);
  EXPECT_EQ(page_state_signature(a), page_state_signature(b));
  EXPECT_NE(page_state_signature(b), page_state_signature(c));
}

TEST(RoomChecks, HtmlRoomErrorNeedsTheTextAndTheClasses) {
  const std::string text = ROOM_ERROR_TEXT;
  // The text and both whole class names must occur, with the classes in one attribute. Other
  // classes may stand between them, but live-room-errorX or classes spread over two elements do
  // not count.
  struct Case {
    std::string html;
    bool not_found;
  } cases[] = {
      {"", false},
      {"<div class=\"live-room-error serverError\"></div>", false},
      {"<p>" + text + "</p>", false},
      {"<div class=\"live-room-error serverError\">" + text + "</div>", true},
      {"<div class='x live-room-error big serverError'>" + text + "</div>", true},
      {"<div class = \"serverError live-room-error\">" + text + "</div>", false},
      {"<div class=\"live-room-errorX serverError\">" + text + "</div>", false},
      {"<div class=\"live-room-error\"></div><div class=\"serverError\">" + text + "</div>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(html_indicates_room_not_found(c.html), c.not_found) << c.html;
}

TEST(RoomChecks, RoomNumberIsComparedExactly) {
  DouyinEndpoints ep;
  EXPECT_EQ(room_number_of("https://live.douyin.com/123456", ep), "123456");
  EXPECT_EQ(room_number_of("https://live.douyin.com/123456?from=x", ep), "123456");
  EXPECT_EQ(room_number_of("https://live.douyin.com/123456/", ep), "123456");
  // Trailing letters make the number invalid; it is not shortened to 123456. The next line shows
  // that the host must match too, not merely appear in the path.
  EXPECT_FALSE(room_number_of("https://live.douyin.com/123456abc", ep));
  EXPECT_FALSE(room_number_of("https://evil.example/live.douyin.com/123456", ep));
  EXPECT_TRUE(url_is_room("https://live.douyin.com/123456?a=1", "123456", ep));
  // 1234567 begins with the wanted number and 9123456 ends with it, so a substring search would
  // accept both.
  EXPECT_FALSE(url_is_room("https://live.douyin.com/1234567", "123456", ep));
  EXPECT_FALSE(url_is_room("https://live.douyin.com/9123456", "123456", ep));
  EXPECT_EQ(last_path_segment("https://live.douyin.com/123/"), "123");
  EXPECT_EQ(last_path_segment("https://live.douyin.com/123?x=1"), "123");
}

TEST(RoomChecks, StartupTexts) {
  EXPECT_TRUE(is_startup_stuck_text("抖音正在启动"));
  EXPECT_TRUE(is_startup_stuck_text("加载中..."));
  EXPECT_FALSE(is_startup_stuck_text("直播中"));
}

TEST(PageScripts, ReasonIsALiteral) {
  // The reason is put into the script as a quoted literal, so its quote and backslash must be
  // escaped or they would end the string early. The closing tag goes through unchanged.
  auto s = build_collect_script("a\"b\\c</script>");
  EXPECT_NE(s.find(R"(var reason="a\"b\\c</script>")"), std::string::npos);
}

}  // namespace
}  // namespace orvalis::douyin
