/*
 * Feeds hand-built push frames to the two readers of the capture and compares what comes out. The
 * page way is a PageFrameDecoder, which takes base64 or raw bytes and remembers message ids
 * between calls, so most tests use a fresh one. The direct way is parse_direct_frame(), which
 * returns the records together with an optional reason for the live end. Both must give the same
 * records for a normal frame, but the page way accepts more payload forms and only the direct way
 * reports the end.
 */
#include "services/douyin/push_decoder.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/log.h"
#include "peers/douyin_frames.h"
#include "services/douyin/douyin.pb.h"

namespace orvalis::testing {
namespace {

using douyin::PageFrameDecoder;
using douyin::parse_direct_frame;

// In milliseconds, with an ending of 123 on purpose: times taken from a message are whole seconds
// and end in 000, so a fallback to the current time is easy to tell apart.
constexpr std::int64_t kNow = 1700000000123;

// The user fields derive from the user number, so a mix-up shows: user 42 gets short id 420, name
// 观众42 and sec_uid MS4w42.
ChatFields chat(std::int64_t id, const std::string& content, std::uint64_t user = 42, std::uint64_t created = 1700000000) {
  ChatFields s;
  s.msg_id = id;
  s.user_id = user;
  s.short_id = user * 10;
  s.nickname = "观众" + std::to_string(user);
  s.sec_uid = "MS4w" + std::to_string(user);
  s.avatars = {"https://p3.example/a.jpeg", "https://p3.example/b.jpeg"};
  s.content = content;
  s.create_time = created;
  return s;
}

struct FrameCase {
  const char* name;
  std::string frame;
  bool whole_gzip;           // page way only: the whole buffer compressed
  size_t page_records;       // records the page way yields
  size_t direct_records;     // records the direct way yields
};

// The direct way reads only a payload that really is gzip, while the page way also takes plain
// data, a payload wrongly marked as gzip, and a frame compressed as a whole. Messages other than
// chats, and chats without text, give no record either way.
std::vector<FrameCase> frame_cases() {
  const std::vector<PushMessage> two = {chat_message(chat(11, "你好")), chat_message(chat(12, "第二条"))};
  return {
      {"gzip payload", push_frame(two), false, 2, 2},
      {"whole frame gzip", push_frame(two), true, 2, 0},
      {"plain payload", push_frame(two, PayloadEncoding::Plain), false, 2, 0},
      {"fake gzip payload", push_frame(two, PayloadEncoding::FakeGzip), false, 2, 0},
      {"empty payload", push_frame(two, PayloadEncoding::Empty), false, 0, 0},
      {"garbage payload", push_frame(two, PayloadEncoding::Garbage), false, 0, 0},
      {"not a frame", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), false, 0, 0},
      {"gift member like only",
       push_frame({gift_message(21, "甲", "送出 小心心"), member_message(22, "乙"), like_message(23, "丙", 5)}), false, 0, 0},
      {"empty content", push_frame({chat_message(chat(31, ""))}), false, 0, 0},
  };
}

TEST(PushDecoder, FrameVariantsBothWays) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, because ids 11 and 12 return in several cases and would be
    // skipped as already seen.
    PageFrameDecoder page;
    const std::string bytes = c.whole_gzip ? gzip_whole(c.frame) : c.frame;
    EXPECT_EQ(page.decode(base64_encode(bytes), kNow).size(), c.page_records);
    EXPECT_EQ(parse_direct_frame(bytes, kNow).records.size(), c.direct_records);
  }
}

TEST(PushDecoder, RecordFieldsAreTheSameBothWays) {
  const std::string frame = push_frame({chat_message(chat(11, "你好", 42, 1700000001))});
  PageFrameDecoder page;
  auto from_page = page.decode(base64_encode(frame), kNow);
  auto from_direct = parse_direct_frame(frame, kNow).records;
  ASSERT_EQ(from_page.size(), 1u);
  ASSERT_EQ(from_direct.size(), 1u);
  // The whole object is compared, so an extra or missing field fails too. Ids are strings, and the
  // time of 1700000001 seconds becomes 1700000001000 milliseconds.
  const json expected = {{"id", "11"},
                         {"user_id", "42"},
                         {"user_short_id", "420"},
                         {"username", "观众42"},
                         {"secUid", "MS4w42"},
                         {"avatarThumb", {"https://p3.example/a.jpeg", "https://p3.example/b.jpeg"}},
                         {"content", "你好"},
                         {"timestamp", 1700000001000LL},
                         {"platform", "douyin"}};
  EXPECT_EQ(from_page[0], expected);
  // One timestamp rule: the direct way's seconds become milliseconds too.
  EXPECT_EQ(from_direct[0], expected);
}

TEST(PushDecoder, MissingUserAndTimeAndIdFallBacks) {
  // Message id 0 and time 0 count as missing: the id then comes from the common part, 777, and the
  // time from kNow.
  ChatFields anonymous = chat(0, "没有用户", 0, 0);
  anonymous.with_user = false;
  anonymous.common_msg_id = 777;
  const std::string frame = push_frame({chat_message(anonymous)});
  // The braces copy both records into a list, so they outlive the temporary results they are taken
  // from.
  for (const auto& record : {PageFrameDecoder().decode(base64_encode(frame), kNow)[0],
                             parse_direct_frame(frame, kNow).records[0]}) {
    // A missing user id stays empty: never a "0" shared by every anonymous viewer.
    EXPECT_EQ(record["user_id"], "");
    EXPECT_EQ(record["user_short_id"], "");
    EXPECT_EQ(record["username"], "匿名");
    EXPECT_EQ(record["timestamp"], kNow);
    EXPECT_EQ(record["id"], "777");
    EXPECT_EQ(record["avatarThumb"], json::array());
  }
}

TEST(PushDecoder, PageWayDeduplicatesByMessageId) {
  PageFrameDecoder page;
  const std::string a = base64_encode(push_frame({chat_message(chat(5, "一")), chat_message(chat(0, "零"))}));
  EXPECT_EQ(page.decode(a, kNow).size(), 2u);
  // The same id again is skipped; id 0 is never remembered.
  auto again = page.decode(a, kNow);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["content"], "零");
  // Ids of other methods count too.
  page.decode(base64_encode(push_frame({gift_message(6, "甲", "礼物")})), kNow);
  EXPECT_TRUE(page.decode(base64_encode(push_frame({chat_message(chat(6, "同号"))})), kNow).empty());
  page.clear();
  EXPECT_EQ(page.decode(a, kNow).size(), 2u);
}

TEST(PushDecoder, PageWayTrimsTheOldestHalf) {
  PageFrameDecoder page;
  std::vector<PushMessage> batch;
  for (std::int64_t id = 1; id <= 10001; ++id) {
    batch.push_back(member_message(id, "x"));
    // Ten frames of 1000 messages are followed by a frame with message 10001 alone, which takes
    // the memory past its limit.
    if (batch.size() == 1000 || id == 10001) {
      page.decode_bytes(push_frame(batch), kNow);
      batch.clear();
    }
  }
  // Ids 1 to 5000 were forgotten and 5001 to 10001 stay, which makes 5001. So chat 1 passes again
  // below, while chat 5001, the oldest one kept, is still refused.
  EXPECT_EQ(page.processed_count(), 5001u);
  EXPECT_EQ(page.decode_bytes(push_frame({chat_message(chat(1, "又来了"))}), kNow).size(), 1u);
  EXPECT_TRUE(page.decode_bytes(push_frame({chat_message(chat(5001, "还在"))}), kNow).empty());
}

TEST(PushDecoder, ControlMessageEndsOnlyTheDirectWay) {
  // Status 3 is the one that ends the live, with a default text when the tips are empty. Status 4
  // does not end it even though it carries tips.
  struct Case {
    std::int32_t status;
    std::string tips;
    std::optional<std::string> reason;
  } cases[] = {{3, "", "直播已结束"}, {3, "主播已下播", "主播已下播"}, {1, "", std::nullopt}, {4, "x", std::nullopt}};
  for (const auto& c : cases) {
    const std::string frame = push_frame({chat_message(chat(1, "前")), control_message(2, c.status, c.tips)});
    auto direct = parse_direct_frame(frame, kNow);
    EXPECT_EQ(direct.live_end_reason, c.reason);
    // The chat in the same frame is delivered even when the frame also ends the live.
    EXPECT_EQ(direct.records.size(), 1u);
    EXPECT_EQ(PageFrameDecoder().decode_bytes(frame, kNow).size(), 1u);
  }
}

// Chat payloads a parser must refuse, written on the wire by hand: a protobuf text field
// holding bytes that are not UTF-8, and a message cut short.
std::vector<std::pair<const char*, std::string>> broken_chat_payloads() {
  const std::string bad_utf8 = "\xC3\x28\xFF";
  // ChatMessage.content (field 3, length-delimited).
  std::string bad_content = std::string("\x1A\x03", 2) + bad_utf8;
  // ChatMessage.user (field 2) holding User.nickName (field 3), then a good content.
  std::string user = std::string("\x1A\x03", 2) + bad_utf8;
  // The length is written as one byte, which is valid on the wire below 128; the nested user here
  // has 5 bytes.
  std::string bad_nickname = std::string("\x12", 1) + static_cast<char>(user.size()) + user + "\x1A\x02ok";
  std::string cut = chat_message(chat(0, "被截断的一条弹幕")).payload;
  cut.resize(cut.size() - 5);
  return {{"content not UTF-8", bad_content}, {"nickname not UTF-8", bad_nickname}, {"payload cut short", cut}};
}

TEST(PushDecoder, ABrokenMessageCostsOnlyItselfBothWays) {
  for (const auto& [name, payload] : broken_chat_payloads()) {
    SCOPED_TRACE(name);
    ::douyin::ChatMessage probe;
    // Checks the test data itself: if the parser accepted the payload, the rest would prove
    // nothing about broken messages.
    ASSERT_FALSE(probe.ParseFromString(payload));
    const std::vector<PushMessage> messages = {chat_message(chat(1, "前一条")),
                                               PushMessage{"WebcastChatMessage", payload, 2},
                                               chat_message(chat(3, "后一条")), control_message(4, 3, "主播已下播")};
    const std::string frame = push_frame(messages);
    log::Capture capture;
    auto direct = parse_direct_frame(frame, kNow);
    auto page = PageFrameDecoder().decode_bytes(frame, kNow);
    for (const auto* records : {&direct.records, &page}) {
      ASSERT_EQ(records->size(), 2u);
      EXPECT_EQ((*records)[0]["content"], "前一条");
      EXPECT_EQ((*records)[1]["content"], "后一条");
    }
    // What follows the broken message in the frame is still read: the live end too.
    EXPECT_EQ(direct.live_end_reason, "主播已下播");
    // One line in all, although both ways met the broken message while the capture was on.
    EXPECT_EQ(capture.count("ChatMessage parse error"), 1u);
  }
}

TEST(PushDecoder, OversizedInflateIsDroppedWithALogLine) {
  // A payload that inflates past the cap: 9 MiB of one chat's content.
  const std::string big = response_bytes({chat_message(chat(1, std::string(9u << 20, 'a')))});
  ::douyin::PushFrame frame;
  frame.set_payloadencoding("gzip");
  frame.set_payload(gzip_compress(big, 9));
  const std::string bytes = frame.SerializeAsString();
  log::Capture capture;
  EXPECT_TRUE(parse_direct_frame(bytes, kNow).records.empty());
  EXPECT_TRUE(PageFrameDecoder().decode_bytes(bytes, kNow).empty());
  EXPECT_TRUE(PageFrameDecoder().decode_bytes(gzip_compress(bytes, 9), kNow).empty());
  // One line from each of the three decodes. In the third, the outer layer opens to a small frame,
  // and the cap is met at the payload inside it.
  EXPECT_EQ(capture.count("上限，已丢弃"), 3u);
}

TEST(PushDecoder, BadBase64YieldsNothing) {
  EXPECT_TRUE(PageFrameDecoder().decode("not base64 !!", kNow).empty());
  EXPECT_TRUE(PageFrameDecoder().decode("", kNow).empty());
}

}  // namespace
}  // namespace orvalis::testing
