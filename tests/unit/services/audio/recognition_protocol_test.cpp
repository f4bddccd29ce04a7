/*
 * Checks the binary frames exchanged with the speech recognition service, byte by byte. A request
 * is a 4-byte header, a big-endian sequence number, a big-endian payload size and a gzip payload,
 * so the tests read the size at offset 8 and the payload from 12. Server frames are put together
 * by hand and must parse into code, event, sequence, last flag and payload. The authentication
 * headers and the recognition of a closing connection are checked as well.
 */
#include "services/audio/recognition_protocol.h"
#include "services/cloud/device_id.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/encoding.h"
#include "net/ws_error.h"

namespace orvalis {
namespace {

// Takes ints so that values such as 0xFF need no cast at the call, and appends one at a time so
// that zero bytes are kept.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string be32(uint32_t v) { return bytes({int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF}); }

// The uint8_t casts stop sign extension, since char may be signed. Four bytes must exist at pos;
// nothing here checks it.
uint32_t read_be32(const std::string& s, size_t pos) {
  return (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
         (uint32_t(uint8_t(s[pos + 2])) << 8) | uint32_t(uint8_t(s[pos + 3]));
}

TEST(RecognitionProtocol, HeaderBytes) {
  // The second byte holds two 4-bit fields: in 0x23 the message type is 2 and the flags are 3.
  auto h = _build_header(MessageType::CLIENT_AUDIO_ONLY_REQUEST, MessageTypeSpecificFlags::NEG_WITH_SEQUENCE);
  EXPECT_EQ(h[0], 0x11);
  EXPECT_EQ(h[1], 0x23);
  EXPECT_EQ(h[2], 0x11);
  EXPECT_EQ(h[3], 0x00);
}

TEST(RecognitionProtocol, FullRequestOfDeviceThree) {
  const std::string uid = build_user_uid(3);
  const std::string frame = _build_full_request(1, uid);
  EXPECT_EQ(frame.substr(0, 8), bytes({0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01}));
  const uint32_t size = read_be32(frame, 8);
  ASSERT_EQ(size, frame.size() - 12);
  const auto payload = json::parse(gzip_decompress(frame.substr(12)));
  const std::string got_uid = payload["user"]["uid"];
  EXPECT_TRUE(std::regex_match(got_uid, std::regex("[0-9a-f]{12}-[0-9]+-3-[0-9a-f]{12}"))) << got_uid;
  // Key order is part of the wire format.
  const std::string text = gzip_decompress(frame.substr(12));
  EXPECT_EQ(text.find("{\"user\":"), 0u);
  EXPECT_LT(text.find("\"audio\""), text.find("\"request\""));
  EXPECT_EQ(payload["audio"], json::parse(R"({"format":"pcm","codec":"raw","rate":16000,"bits":16,"channel":1})"));
  EXPECT_EQ(payload["request"], json::parse(R"({"model_name":"bigmodel","enable_itn":true,"enable_punc":true,
      "enable_ddc":true,"show_utterances":true,"enable_nonstream":true})"));
  EXPECT_TRUE(std::regex_match(build_user_uid(std::nullopt), std::regex("[0-9a-f]{12}-[0-9]+-default-[0-9a-f]{12}")));
  EXPECT_NE(build_user_uid(3), build_user_uid(3));
  // One machine, one address: the user id starts with the X-Device-ID address.
  std::string device_hex = compute_device_id();
  // The device id writes the same address with colons.
  std::erase(device_hex, ':');
  EXPECT_EQ(hardware_address_hex(), device_hex);
  EXPECT_EQ(got_uid.substr(0, 12), device_hex);
}

TEST(RecognitionProtocol, AudioFrames) {
  // The last frame changes its flags from 1 to 3 and sends its sequence negated: 7 becomes -7,
  // 0xFFFFFFF9 in two's complement, and 42 becomes 0xFFFFFFD6.
  struct Case {
    int32_t seq;
    bool last;
    std::string pcm;
    std::string prefix;
  } cases[] = {
      {2, false, std::string(2132, '\x05'), bytes({0x11, 0x21, 0x11, 0x00, 0x00, 0x00, 0x00, 0x02})},
      {7, true, std::string(LAST_FRAME_SILENCE_BYTES, '\0'), bytes({0x11, 0x23, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xF9})},
      {42, true, std::string(LAST_FRAME_SILENCE_BYTES, '\0'), bytes({0x11, 0x23, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xD6})},
  };
  for (auto& c : cases) {
    const std::string frame = _build_audio_request(c.seq, c.pcm, c.last);
    EXPECT_EQ(frame.substr(0, 8), c.prefix) << c.seq;
    EXPECT_EQ(read_be32(frame, 8), frame.size() - 12);
    EXPECT_EQ(gzip_decompress(frame.substr(12)), c.pcm);
  }
}

TEST(RecognitionProtocol, AuthHeaders) {
  auto h = _build_auth_headers("k-123");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-Api-Resource-Id", "volc.bigasr.sauc.duration"}));
  EXPECT_EQ(h[1].first, "X-Api-Request-Id");
  EXPECT_TRUE(std::regex_match(h[1].second, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"X-Api-Key", "k-123"}));
  EXPECT_NE(_build_auth_headers("k")[1].second, _build_auth_headers("k")[1].second);
}

TEST(RecognitionProtocol, ParsesServerFrames) {
  const json result = {{"result", {{"utterances", json::array({{{"text", "你好"}, {"definite", true}}})}}}};
  const std::string gz = gzip_compress(result.dump());
  const std::string error_json = gzip_compress(R"({"error":"bad"})");
  // In the second byte the high half is the type and the low half the flags: 1 means a sequence
  // number follows, 2 marks the last frame, 4 adds an event after the sequence. So 0x93 is a last
  // result and 0x95 one with an event. Type 0xF carries a code in place of the sequence. A low
  // half of 2 in the first byte means a header of 2 × 4 = 8 bytes, whose extra bytes are skipped.
  struct Case {
    const char* name;
    std::string frame;
    int32_t code, event, sequence;
    bool is_last;
    std::optional<json> payload;
  } cases[] = {
      {"final result", bytes({0x11, 0x93, 0x11, 0x00}) + be32(uint32_t(-5)) + be32(gz.size()) + gz, 0, 0, -5, true, result},
      {"positive result", bytes({0x11, 0x91, 0x11, 0x00}) + be32(3) + be32(gz.size()) + gz, 0, 0, 3, false, result},
      {"error frame", bytes({0x11, 0xF0, 0x11, 0x00}) + be32(45000001) + be32(error_json.size()) + error_json,
       45000001, 0, 0, false, json{{"error", "bad"}}},
      {"error not json", bytes({0x11, 0xF0, 0x10, 0x00}) + be32(7) + be32(4) + "oops", 7, 0, 0, false, std::nullopt},
      {"header size 2", bytes({0x12, 0x91, 0x11, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}) + be32(9) + be32(gz.size()) + gz,
       0, 0, 9, false, result},
      {"event flag", bytes({0x11, 0x95, 0x11, 0x00}) + be32(4) + be32(150) + be32(gz.size()) + gz, 0, 150, 4, false, result},
      {"bad gzip", bytes({0x11, 0x93, 0x11, 0x00}) + be32(uint32_t(-2)) + be32(5) + "notgz", 0, 0, -2, true, std::nullopt},
      {"bad json", bytes({0x11, 0x91, 0x11, 0x00}) + be32(2) + be32(3) + gzip_compress("{x"), 0, 0, 2, false, std::nullopt},
      {"no payload", bytes({0x11, 0x93, 0x11, 0x00}) + be32(uint32_t(-1)) + be32(0), 0, 0, -1, true, std::nullopt},
      {"other type, raw rest", bytes({0x11, 0xB0, 0x10, 0x00}) + R"({"a":1})", 0, 0, 0, false, json{{"a", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedResponse r = _parse_response(c.frame);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.event, c.event);
    EXPECT_EQ(r.sequence, c.sequence);
    EXPECT_EQ(r.is_last, c.is_last);
    // A payload that is missing, not gzip or not JSON comes out as nullopt; the other fields are
    // still reported and nothing is thrown.
    EXPECT_EQ(r.payload, c.payload);
  }
}

TEST(RecognitionProtocol, ShortFramesAreParseFailures) {
  // The frames end inside the header, inside the sequence and before the payload size; the last
  // one claims a header of 3 × 4 = 12 bytes but has 4. Unlike a bad payload, such a frame throws.
  for (const std::string& f : {bytes({0x11}), bytes({0x11, 0x91, 0x11, 0x00, 0x00}),
                               bytes({0x11, 0xF0, 0x11, 0x00, 0, 0, 0, 1}), bytes({0x13, 0x90, 0x11, 0x00})}) {
    EXPECT_THROW(_parse_response(f), ProtocolError);
  }
}

TEST(RecognitionProtocol, ClosingErrors) {
  // The wording is matched without regard to case, and an empty message does not count as closing.
  struct Case {
    std::string message;
    bool closing;
  } cases[] = {
      {"Cannot write to CLOSING TRANSPORT", true}, {"Closing Transport", true},
      {"WebSocket connection is closed: 1000", true}, {"read: Connection reset by peer", true},
      {"cannot write to closing", true}, {"operation timed out", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(_is_connection_closing_exception(std::runtime_error(c.message)), c.closing) << c.message;
  // The text "eof" is none of the phrases above, so here the error kind decides.
  EXPECT_TRUE(_is_connection_closing_exception(WsError(WsErrorKind::ConnectionReset, "eof")));
  EXPECT_FALSE(_is_connection_closing_exception(WsError(WsErrorKind::Timeout, "timed out")));
}

}  // namespace
}  // namespace orvalis
