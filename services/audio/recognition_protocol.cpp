/*
 * Turns configuration requests and PCM audio into frames for the speech recognizer, and server
 * frames into ParsedResponse values. Both request builders end in build_frame, which compresses
 * the payload and puts header, sequence number and length in front of it. Decoding runs the other
 * way: _parse_response moves one cursor through the message, so the order of its reads is the wire
 * order. The caller supplies the sequence numbers. The remaining functions prepare what a
 * connection needs around the frames: authentication headers, a user id, and a test for errors
 * that only mean the connection is closing.
 */
#include "services/audio/recognition_protocol.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/encoding.h"
#include "core/json.h"
#include "core/strings.h"
#include "services/cloud/device_id.h"
#include "net/ws_error.h"
#include "platform/system.h"

namespace orvalis {
namespace {

void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Reads at pos and moves it past the four bytes. Each byte goes through uint8_t first, because a
// signed char of 0x80 or more would otherwise sign-extend and overwrite the higher bytes.
uint32_t get_be32(std::string_view data, size_t& pos) {
  if (data.size() < pos + 4) throw ProtocolError("recognition frame too short");
  uint32_t v = (uint32_t(uint8_t(data[pos])) << 24) | (uint32_t(uint8_t(data[pos + 1])) << 16) |
               (uint32_t(uint8_t(data[pos + 2])) << 8) | uint32_t(uint8_t(data[pos + 3]));
  pos += 4;
  return v;
}

std::string build_frame(uint8_t type, uint8_t flags, int32_t sequence, std::string_view payload) {
  auto header = _build_header(type, flags);
  std::string compressed = gzip_compress(payload);
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  put_be32(out, static_cast<uint32_t>(sequence));
  // The length counts the compressed bytes, not the payload handed in, so compression has to come
  // first.
  put_be32(out, static_cast<uint32_t>(compressed.size()));
  out += compressed;
  return out;
}

}  // namespace

// The low half of the first byte is the header length in 4-byte words, here 1. Audio with type 2
// and flags 3, for example, gives the bytes 0x11 0x23 0x11 0x00.
std::array<uint8_t, 4> _build_header(uint8_t message_type, uint8_t flags) {
  return {static_cast<uint8_t>((ProtocolVersion::V1 << 4) | 1),
          static_cast<uint8_t>(((message_type & 0x0F) << 4) | (flags & 0x0F)),
          static_cast<uint8_t>((SerializationType::JSON << 4) | CompressionType::GZIP), 0};
}

ordered_json build_full_request_payload(const std::string& user_uid) {
  ordered_json j;
  j["user"] = ordered_json{{"uid", user_uid}};
  ordered_json audio;
  audio["format"] = "pcm";
  audio["codec"] = "raw";
  audio["rate"] = 16000;
  audio["bits"] = 16;
  audio["channel"] = 1;
  j["audio"] = audio;
  ordered_json request;
  request["model_name"] = "bigmodel";
  request["enable_itn"] = true;
  request["enable_punc"] = true;
  request["enable_ddc"] = true;
  request["show_utterances"] = true;
  request["enable_nonstream"] = true;
  j["request"] = request;
  return j;
}

std::string _build_full_request(int32_t sequence, const std::string& user_uid) {
  return build_frame(MessageType::CLIENT_FULL_REQUEST, MessageTypeSpecificFlags::POS_SEQUENCE, sequence,
                     build_full_request_payload(user_uid).dump());
}

// The last frame carries its sequence number negated: 7 goes out as -7, the bytes FF FF FF F9. Its
// flags change with it, so sign and flags must stay in step.
std::string _build_audio_request(int32_t sequence, std::string_view pcm, bool last) {
  if (last) {
    return build_frame(MessageType::CLIENT_AUDIO_ONLY_REQUEST, MessageTypeSpecificFlags::NEG_WITH_SEQUENCE,
                       -sequence, pcm);
  }
  return build_frame(MessageType::CLIENT_AUDIO_ONLY_REQUEST, MessageTypeSpecificFlags::POS_SEQUENCE, sequence, pcm);
}

HeaderList _build_auth_headers(const std::string& api_key) {
  return {{"X-Api-Resource-Id", RECOGNITION_RESOURCE_ID}, {"X-Api-Request-Id", uuid4()}, {"X-Api-Key", api_key}};
}

ParsedResponse _parse_response(std::string_view message) {
  ParsedResponse r;
  if (message.size() < 4) throw ProtocolError("recognition frame too short");
  const uint8_t b0 = uint8_t(message[0]), b1 = uint8_t(message[1]), b2 = uint8_t(message[2]);
  const size_t header_size = b0 & 0x0F;
  const uint8_t type = b1 >> 4, flags = b1 & 0x0F;
  const uint8_t serialization = b2 >> 4, compression = b2 & 0x0F;
  size_t pos = header_size * 4;
  if (pos > message.size()) throw ProtocolError("recognition frame too short");
  // The flag bits are tested separately because they combine: flags 3 means a sequence number is
  // present and the frame is the last. The second bit adds no field, so it does not move pos.
  if (flags & 0x01) r.sequence = static_cast<int32_t>(get_be32(message, pos));
  if (flags & 0x02) r.is_last = true;
  if (flags & 0x04) r.event = static_cast<int32_t>(get_be32(message, pos));
  if (type == MessageType::SERVER_FULL_RESPONSE) {
    // The payload size is read only to step over it; the body is whatever remains of the message.
    get_be32(message, pos);
  } else if (type == MessageType::SERVER_ERROR_RESPONSE) {
    r.code = static_cast<int32_t>(get_be32(message, pos));
    get_be32(message, pos);
  }
  if (pos >= message.size()) return r;
  std::string body(message.substr(pos));
  if (compression == CompressionType::GZIP) {
    try {
      body = gzip_decompress(body);
    } catch (const GzipError&) {
      // A body that does not decompress costs only the payload; the sequence, last-frame mark and
      // error code already read still reach the caller.
      return r;
    }
  }
  if (serialization == SerializationType::JSON) {
    if (auto parsed = parse_outside_json(body)) r.payload = std::move(*parsed);
  }
  return r;
}

bool _is_connection_closing_exception(const std::exception& error) {
  if (auto* ws = dynamic_cast<const WsError*>(&error); ws && ws->kind() == WsErrorKind::ConnectionReset) return true;
  const std::string text = to_lower(error.what());
  for (auto marker : CONNECTION_CLOSING_MARKERS) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The same address as X-Device-ID, so the service sees one machine under one name.
std::string hardware_address_hex() {
  std::string hex;
  for (char c : compute_device_id())
    if (c != ':') hex.push_back(c);
  return hex;
}

std::string build_user_uid(std::optional<int> device_index) {
  std::string u = uuid4();
  std::string hex;
  // The dashes go first because a UUID has one after its eighth digit, which would otherwise fall
  // within the 12 characters taken below.
  for (char c : u) if (c != '-') hex.push_back(c);
  return hardware_address_hex() + "-" + std::to_string(current_process_id()) + "-" +
         (device_index ? std::to_string(*device_index) : std::string("default")) + "-" + hex.substr(0, 12);
}

}  // namespace orvalis
