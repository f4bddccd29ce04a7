#include "services/douyin/push_decoder.h"

#include <limits>
#include <map>

#include "core/encoding.h"
#include "core/log.h"
#include "services/douyin/douyin.pb.h"

namespace orvalis::douyin {

using ::douyin::ChatMessage;
using ::douyin::ControlMessage;
using ::douyin::GiftMessage;
using ::douyin::LikeMessage;
using ::douyin::MemberMessage;
using ::douyin::Message;
using ::douyin::PushFrame;
using ::douyin::Response;
using ::douyin::User;

namespace {

enum class Inflate { Ok, Failed, TooLarge };

bool has_gzip_magic(std::string_view b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1F && static_cast<unsigned char>(b[1]) == 0x8B;
}

Inflate inflate_capped(std::string_view in, std::string& out, std::string& error) {
  try {
    out = gzip_decompress(in, MAX_INFLATED_BYTES);
    return Inflate::Ok;
  } catch (const GzipError& e) {
    error = e.what();
    return error.find("exceeds limit") != std::string::npos ? Inflate::TooLarge : Inflate::Failed;
  }
}

void log_oversized(std::string_view way, size_t in_size) {
  log::warning("[抖音弹幕] 帧解压后超过 {} 字节上限，已丢弃 ({}, 压缩大小={} bytes)", MAX_INFLATED_BYTES, way, in_size);
}

std::string decimal_or_empty(std::uint64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// One rule for both ways: creation time in seconds becomes milliseconds; the receive time
// stands in when the page gave none (or one that cannot be a time).
std::int64_t timestamp_ms(std::uint64_t create_time_s, std::int64_t now_ms) {
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (create_time_s == 0 || create_time_s > kMaxSeconds) return now_ms;
  return static_cast<std::int64_t>(create_time_s) * 1000;
}

// The comment record of a chat message. A missing user id stays empty (never a shared "0").
// Filled in place: the initializer-list form builds a two-element array per key first, which
// made up most of the cost of decoding a frame.
json chat_record(const Message& message, const ChatMessage& chat, std::int64_t now_ms) {
  const User& user = chat.user();
  json record(json::value_t::object);
  auto& fields = record.get_ref<json::object_t&>();
  json avatars(json::value_t::array);
  auto& urls = avatars.get_ref<json::array_t&>();
  urls.reserve(static_cast<size_t>(user.avatarthumb().urllist_size()));
  for (const auto& url : user.avatarthumb().urllist()) urls.emplace_back(url);
  fields.emplace("id", message.msgid() != 0 ? std::to_string(message.msgid()) : decimal_or_empty(chat.common().msgid()));
  fields.emplace("user_id", decimal_or_empty(user.id()));
  fields.emplace("user_short_id", decimal_or_empty(user.shortid()));
  fields.emplace("username", user.nickname().empty() ? std::string("匿名") : user.nickname());
  fields.emplace("secUid", user.secuid());
  fields.emplace("avatarThumb", std::move(avatars));
  fields.emplace("content", chat.content());
  fields.emplace("timestamp", timestamp_ms(chat.common().createtime(), now_ms));
  fields.emplace("platform", "douyin");
  return record;
}

void decode_side_message(const Message& message) {
  const std::string& method = message.method();
  if (method == "WebcastGiftMessage") {
    GiftMessage gift;
    if (gift.ParseFromString(message.payload()))
      log::debug("[抖音弹幕] [礼物] {}: {}", gift.user().nickname(), gift.describe());
  } else if (method == "WebcastMemberMessage") {
    MemberMessage member;
    if (member.ParseFromString(message.payload())) log::debug("[抖音弹幕] [进入] {} 来了", member.user().nickname());
  } else if (method == "WebcastLikeMessage") {
    LikeMessage like;
    if (like.ParseFromString(message.payload()))
      log::debug("[抖音弹幕] [点赞] {} x{}", like.user().nickname(), like.count());
  }
}

}  // namespace

std::vector<json> PageFrameDecoder::decode(std::string_view base64_payload, std::int64_t now_ms) {
  auto bytes = base64_decode(base64_payload);
  if (!bytes) {
    log::debug("[抖音弹幕] 解码失败: {}", "invalid base64");
    return {};
  }
  return decode_bytes(*bytes, now_ms);
}

std::vector<json> PageFrameDecoder::decode_bytes(std::string_view frame_bytes, std::int64_t now_ms) {
  std::vector<json> out;
  if (frame_bytes.empty()) return out;
  std::string buffer(frame_bytes);
  std::string inflated, error;
  if (has_gzip_magic(buffer)) {
    switch (inflate_capped(buffer, inflated, error)) {
      case Inflate::Ok:
        buffer = std::move(inflated);
        break;
      case Inflate::TooLarge:
        log_oversized("page", frame_bytes.size());
        return out;
      case Inflate::Failed:
        break;  // parsed as it came
    }
  }
  PushFrame frame;
  if (!frame.ParseFromString(buffer)) {
    log::debug("[抖音弹幕] 解码失败: {}", "PushFrame parse error");
    return out;
  }
  std::string payload = std::move(*frame.mutable_payload());
  if (payload.empty()) return out;
  if (frame.payloadencoding() == "gzip" || has_gzip_magic(payload)) {
    switch (inflate_capped(payload, inflated, error)) {
      case Inflate::Ok:
        payload = std::move(inflated);
        break;
      case Inflate::TooLarge:
        log_oversized("page", payload.size());
        return out;
      case Inflate::Failed:
        break;
    }
  }
  Response response;
  if (!response.ParseFromString(payload)) {
    log::debug("[抖音弹幕] 解码失败: {}", "Response parse error");
    return out;
  }
  for (const Message& message : response.messageslist()) {
    if (message.msgid() != 0 && !remember(message.msgid())) continue;
    if (message.method() == "WebcastChatMessage") {
      ChatMessage chat;
      if (!chat.ParseFromString(message.payload())) {
        log::debug("[抖音弹幕] ChatMessage 解码失败: {}", "parse error");
        continue;
      }
      if (chat.content().empty()) continue;
      out.push_back(chat_record(message, chat, now_ms));
    } else {
      decode_side_message(message);
    }
  }
  return out;
}

bool PageFrameDecoder::remember(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > MAX_PROCESSED_MSG_IDS) {
    for (size_t i = 0; i < MAX_PROCESSED_MSG_IDS / 2; ++i) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

void PageFrameDecoder::clear() {
  std::lock_guard lk(mu_);
  ids_.clear();
  order_.clear();
}

size_t PageFrameDecoder::processed_count() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

DirectFrame parse_direct_frame(std::string_view data, std::int64_t now_ms) {
  DirectFrame result;
  PushFrame frame;
  if (!frame.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    log::warning("[抖音直连] 解析消息失败 (dataSize={}): {}", data.size(), "PushFrame parse error");
    return result;
  }
  log::debug("[抖音直连] PushFrame: seqId={}, logId={}, payloadSize={} bytes", frame.seqid(), frame.logid(),
             frame.payload().size());
  if (frame.payload().empty()) {
    log::debug("[抖音直连] PushFrame payload 为空");
    return result;
  }
  std::string payload, error;
  switch (inflate_capped(frame.payload(), payload, error)) {
    case Inflate::Ok:
      break;
    case Inflate::TooLarge:
      log_oversized("direct", frame.payload().size());
      return result;
    case Inflate::Failed:
      log::warning("[抖音直连] gzip 解压失败 (payloadSize={}): {}", frame.payload().size(), error);
      return result;
  }
  Response response;
  if (!response.ParseFromString(payload)) {
    log::warning("[抖音直连] 解析消息失败 (dataSize={}): {}", data.size(), "Response parse error");
    return result;
  }
  if (response.messageslist().empty()) {
    log::debug("[抖音直连] Response 消息列表为空（可能是心跳响应）");
    return result;
  }
  if (log::main().enabled(log::Level::Debug)) {
    std::map<std::string, int> counts;
    for (const Message& m : response.messageslist()) ++counts[m.method()];
    log::debug("[抖音直连] Response 包含 {} 条消息: {}", response.messageslist_size(), json(counts).dump());
  }
  for (const Message& message : response.messageslist()) {
    if (message.method() == "WebcastChatMessage") {
      ChatMessage chat;
      if (!chat.ParseFromString(message.payload())) {
        // One broken message (a bad UTF-8 text, a cut payload) costs only itself, not the
        // comments after it in the same frame.
        log::warning("[抖音直连] 解析消息失败 (dataSize={}): {}", data.size(), "ChatMessage parse error");
        continue;
      }
      if (chat.content().empty()) continue;
      json record = chat_record(message, chat, now_ms);
      log::info("[抖音弹幕] {} - {} - {}: {}", record["id"].get_ref<const std::string&>(),
                record["user_id"].get_ref<const std::string&>(), record["username"].get_ref<const std::string&>(),
                chat.content());
      result.records.push_back(std::move(record));
    } else if (message.method() == "WebcastControlMessage") {
      ControlMessage control;
      if (!control.ParseFromString(message.payload())) {
        log::warning("[抖音直连] 解析 ControlMessage 失败: {}", "parse error");
        continue;
      }
      log::info("[抖音直连] 收到控制消息: status={}, tips='{}'", control.status(), control.tips());
      if (control.status() == 3 && !result.live_end_reason) {
        result.live_end_reason = control.tips().empty() ? std::string(LIVE_END_DEFAULT_REASON) : control.tips();
        log::info("[抖音直连] 🔴 检测到直播结束: {}", *result.live_end_reason);
      }
    }
  }
  return result;
}

}  // namespace orvalis::douyin
