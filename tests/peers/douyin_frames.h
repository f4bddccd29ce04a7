#pragma once
// Douyin push frames as the push service and the live page produce them, built with the
// generated classes: chat, gift, member, like and control messages, wrapped in a Response and
// a PushFrame, with the payload and frame encodings the decoders meet.
#include <cstdint>
#include <string>
#include <vector>

namespace orvalis::testing {

struct ChatFields {
  std::int64_t msg_id = 0;
  std::uint64_t common_msg_id = 0;
  bool with_user = true;
  std::uint64_t user_id = 0;
  std::uint64_t short_id = 0;
  std::string nickname;
  std::string sec_uid;
  std::vector<std::string> avatars;
  std::string content;
  std::uint64_t create_time = 0;  // seconds
};

// One Message of a Response (method and payload bytes).
struct PushMessage {
  std::string method;
  std::string payload;
  std::int64_t msg_id = 0;
};

PushMessage chat_message(const ChatFields& fields);
PushMessage gift_message(std::int64_t msg_id, const std::string& nickname, const std::string& describe);
PushMessage member_message(std::int64_t msg_id, const std::string& nickname);
PushMessage like_message(std::int64_t msg_id, const std::string& nickname, std::uint64_t count);
PushMessage control_message(std::int64_t msg_id, std::int32_t status, const std::string& tips);

enum class PayloadEncoding {
  Gzip,      // gzip, marked "gzip"
  Plain,     // uncompressed, unmarked
  FakeGzip,  // uncompressed, marked "gzip"
  Empty,     // no payload
  Garbage,   // marked "gzip", bytes that are neither gzip nor a Response
};

std::string response_bytes(const std::vector<PushMessage>& messages);
std::string push_frame(const std::vector<PushMessage>& messages, PayloadEncoding encoding = PayloadEncoding::Gzip,
                       std::uint64_t seq_id = 1);
// The whole PushFrame gzip-compressed (as some pages hand it over).
std::string gzip_whole(const std::string& frame);

}  // namespace orvalis::testing
