// Douyin push frames, both ways: any bytes give records that are whole comment records (never
// an exception), and a frame built to the wire format gives back its chat messages' fields,
// each message id once on the page way; a chat that does not parse (a text that is not UTF-8)
// is skipped alone, the others around it still come through.
#include <algorithm>
#include <limits>

#include <google/protobuf/stubs/logging.h>

#include "core/log.h"
#include "fuzz_support.h"
#include "peers/douyin_frames.h"
#include "services/douyin/push_decoder.h"

using namespace orvalis;
using orvalis::testing::ChatFields;
using orvalis::testing::PayloadEncoding;
using orvalis::testing::PushMessage;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

void check_record_shape(const json& r) {
  FUZZ_CHECK(r.is_object());
  for (const char* key : {"id", "user_id", "user_short_id", "username", "secUid", "content"})
    FUZZ_CHECK(r.contains(key) && r[key].is_string());
  FUZZ_CHECK(!r["content"].get_ref<const std::string&>().empty());
  FUZZ_CHECK(!r["username"].get_ref<const std::string&>().empty());
  FUZZ_CHECK(r["timestamp"].is_number_integer());
  FUZZ_CHECK(r["avatarThumb"].is_array());
  FUZZ_CHECK(r["platform"] == "douyin");
}

std::string decimal_or_empty(std::uint64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// Texts as a server sends them: valid UTF-8 (a protobuf string field refuses anything else).
std::string utf8_text(std::string raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += (c & 1) ? "弹" : "é";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // One line per chat record, and protobuf's own complaints about hostile strings, would
    // drown the fuzzer's output.
    log::set_stderr_enabled(false);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();

  if (mode & 1) {
    // Raw bytes, as a page or the direct connection would hand them over.
    const std::string bytes = in.rest();
    douyin::PageFrameDecoder page;
    for (const auto& r : page.decode_bytes(bytes, kNow)) check_record_shape(r);
    FUZZ_CHECK(page.processed_count() <= douyin::MAX_PROCESSED_MSG_IDS);
    for (const auto& r : page.decode(bytes, kNow)) check_record_shape(r);
    auto direct = douyin::parse_direct_frame(bytes, kNow);
    for (const auto& r : direct.records) check_record_shape(r);
    return 0;
  }

  // Chat messages built from the input, in a frame the way the server sends it.
  const size_t count = in.byte() % 6;
  std::vector<ChatFields> chats;
  std::vector<bool> broken;
  std::vector<PushMessage> messages;
  for (size_t i = 0; i < count; ++i) {
    ChatFields c;
    c.msg_id = static_cast<std::int64_t>(in.u32() % 4);  // small ids repeat: the page way drops repeats
    c.common_msg_id = in.byte();
    c.user_id = in.u32();
    c.short_id = in.byte();
    c.nickname = utf8_text(in.piece(24));
    c.sec_uid = utf8_text(in.piece(16));
    c.content = utf8_text(in.piece(48));
    c.create_time = (in.byte() & 1) ? std::numeric_limits<std::uint64_t>::max() - in.byte() : in.u32();
    broken.push_back(in.byte() % 5 == 0);
    if (broken.back()) c.content += "\xFF";  // never UTF-8: the parser refuses the message
    chats.push_back(c);
    messages.push_back(orvalis::testing::chat_message(c));
  }
  const bool gzip = mode & 2;
  const std::string frame = orvalis::testing::push_frame(messages, gzip ? PayloadEncoding::Gzip : PayloadEncoding::Plain);

  // What each way should give: chats with content, in order; the page way keeps the first of an id.
  std::vector<const ChatFields*> direct_expected, page_expected, again_expected;
  std::vector<std::int64_t> seen;
  for (size_t i = 0; i < chats.size(); ++i) {
    const ChatFields& c = chats[i];
    bool repeat = c.msg_id != 0 && std::find(seen.begin(), seen.end(), c.msg_id) != seen.end();
    // The page way remembers an id before it decodes the message, broken or not.
    if (c.msg_id != 0) seen.push_back(c.msg_id);
    if (broken[i] || c.content.empty()) continue;
    direct_expected.push_back(&c);
    if (!repeat) page_expected.push_back(&c);
    if (c.msg_id == 0) again_expected.push_back(&c);
  }
  auto matches = [](const json& r, const ChatFields& c) {
    check_record_shape(r);
    FUZZ_CHECK(r["content"] == c.content);
    FUZZ_CHECK(r["username"] == (c.nickname.empty() ? std::string("匿名") : c.nickname));
    FUZZ_CHECK(r["user_id"] == decimal_or_empty(c.user_id));
    FUZZ_CHECK(r["user_short_id"] == decimal_or_empty(c.short_id));
    FUZZ_CHECK(r["secUid"] == c.sec_uid);
    FUZZ_CHECK(r["id"] == (c.msg_id != 0 ? std::to_string(c.msg_id) : decimal_or_empty(c.common_msg_id)));
    const bool usable = c.create_time != 0 && c.create_time <= std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1000);
    FUZZ_CHECK(r["timestamp"] == (usable ? std::int64_t(c.create_time) * 1000 : kNow));
  };

  douyin::PageFrameDecoder page;
  auto records = page.decode_bytes(frame, kNow);
  FUZZ_CHECK(records.size() == page_expected.size());
  for (size_t i = 0; i < records.size(); ++i) matches(records[i], *page_expected[i]);
  // The same frame again: only the messages without an id come through.
  auto again = page.decode_bytes(frame, kNow);
  FUZZ_CHECK(again.size() == again_expected.size());
  for (size_t i = 0; i < again.size(); ++i) matches(again[i], *again_expected[i]);

  if (gzip) {  // the direct connection always compresses
    auto direct = douyin::parse_direct_frame(frame, kNow);
    FUZZ_CHECK(direct.records.size() == direct_expected.size());
    for (size_t i = 0; i < direct.records.size(); ++i) matches(direct.records[i], *direct_expected[i]);
    FUZZ_CHECK(!direct.live_end_reason);
  }
  return 0;
}
