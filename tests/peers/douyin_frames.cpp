/*
 * Builds the binary messages that tests feed to the Douyin decoders, in three layers. The message
 * builders serialize one protobuf each into a PushMessage, response_bytes packs a list of those
 * into a Response, and push_frame wraps that in a PushFrame with the chosen payload encoding.
 * gzip_whole can then compress the finished frame once more. The functions share no state, so the
 * same input gives the same message fields.
 */
#include "peers/douyin_frames.h"

#include "core/encoding.h"
#include "services/douyin/douyin.pb.h"

namespace orvalis::testing {

namespace {
void fill_user(::douyin::User* user, std::uint64_t id, const std::string& nickname) {
  user->set_id(id);
  user->set_nickname(nickname);
}
}  // namespace

PushMessage chat_message(const ChatFields& s) {
  ::douyin::ChatMessage chat;
  chat.mutable_common()->set_method("WebcastChatMessage");
  // The id inside the payload is separate from the envelope's s.msg_id, so a test can make the two
  // differ.
  chat.mutable_common()->set_msgid(s.common_msg_id);
  chat.mutable_common()->set_createtime(s.create_time);
  // mutable_user() would create the submessage, so it is called only when a user is wanted;
  // otherwise the field stays absent.
  if (s.with_user) {
    auto* user = chat.mutable_user();
    fill_user(user, s.user_id, s.nickname);
    user->set_shortid(s.short_id);
    user->set_secuid(s.sec_uid);
    for (const auto& url : s.avatars) user->mutable_avatarthumb()->add_urllist(url);
  }
  chat.set_content(s.content);
  return {"WebcastChatMessage", chat.SerializeAsString(), s.msg_id};
}

PushMessage gift_message(std::int64_t msg_id, const std::string& nickname, const std::string& describe) {
  ::douyin::GiftMessage gift;
  // Fixed user ids tell the kinds apart: 7 for gifts, 8 for members, 9 for likes.
  fill_user(gift.mutable_user(), 7, nickname);
  gift.set_describe(describe);
  gift.set_giftid(1);
  return {"WebcastGiftMessage", gift.SerializeAsString(), msg_id};
}

PushMessage member_message(std::int64_t msg_id, const std::string& nickname) {
  ::douyin::MemberMessage member;
  fill_user(member.mutable_user(), 8, nickname);
  member.set_membercount(10);
  return {"WebcastMemberMessage", member.SerializeAsString(), msg_id};
}

PushMessage like_message(std::int64_t msg_id, const std::string& nickname, std::uint64_t count) {
  ::douyin::LikeMessage like;
  fill_user(like.mutable_user(), 9, nickname);
  like.set_count(count);
  return {"WebcastLikeMessage", like.SerializeAsString(), msg_id};
}

PushMessage control_message(std::int64_t msg_id, std::int32_t status, const std::string& tips) {
  ::douyin::ControlMessage control;
  control.set_status(status);
  control.set_tips(tips);
  return {"WebcastControlMessage", control.SerializeAsString(), msg_id};
}

std::string response_bytes(const std::vector<PushMessage>& messages) {
  ::douyin::Response response;
  for (const auto& m : messages) {
    auto* item = response.add_messageslist();
    item->set_method(m.method);
    item->set_payload(m.payload);
    item->set_msgid(m.msg_id);
  }
  response.set_needack(true);
  return response.SerializeAsString();
}

std::string push_frame(const std::vector<PushMessage>& messages, PayloadEncoding encoding, std::uint64_t seq_id) {
  ::douyin::PushFrame frame;
  frame.set_seqid(seq_id);
  // Derived so that the two ids differ: seq_id 3 gives logid 30.
  frame.set_logid(seq_id * 10);
  frame.set_payloadtype("msg");
  const std::string body = response_bytes(messages);
  switch (encoding) {
    case PayloadEncoding::Gzip:
      frame.set_payloadencoding("gzip");
      frame.set_payload(gzip_compress(body));
      break;
    case PayloadEncoding::Plain:
      // The encoding field stays unset here, which is what marks the payload as uncompressed.
      frame.set_payload(body);
      break;
    case PayloadEncoding::FakeGzip:
      frame.set_payloadencoding("gzip");
      frame.set_payload(body);
      break;
    case PayloadEncoding::Empty:
      // The messages passed in are dropped; only the gzip mark remains.
      frame.set_payloadencoding("gzip");
      break;
    case PayloadEncoding::Garbage:
      frame.set_payloadencoding("gzip");
      // Begins with the gzip magic bytes 1f 8b, so a check of the prefix alone accepts it. The
      // explicit length takes the 15 written bytes plus the literal's terminating NUL.
      frame.set_payload(std::string("\x1f\x8b\xff\xff garbage \x07\x08", 16));
      break;
  }
  return frame.SerializeAsString();
}

// With a Gzip payload this gives two layers: the frame has to be unpacked before its payload can
// be.
std::string gzip_whole(const std::string& frame) { return gzip_compress(frame); }

}  // namespace orvalis::testing
