#pragma once
// Client side of the streaming recognition protocol: binary frames over a WebSocket, each a
// 4-byte header, a sequence number, a payload size and a gzip payload (big-endian integers).
// Stateless encoders and decoders; VolcengineTranscriptionClient drives the exchange.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace orvalis {

struct ProtocolVersion {
  static constexpr uint8_t V1 = 1;
};
struct MessageType {
  static constexpr uint8_t CLIENT_FULL_REQUEST = 1;
  static constexpr uint8_t CLIENT_AUDIO_ONLY_REQUEST = 2;
  static constexpr uint8_t SERVER_FULL_RESPONSE = 9;
  static constexpr uint8_t SERVER_ERROR_RESPONSE = 15;
};
struct MessageTypeSpecificFlags {
  static constexpr uint8_t POS_SEQUENCE = 1;
  static constexpr uint8_t NEG_WITH_SEQUENCE = 3;
};
struct SerializationType {
  static constexpr uint8_t JSON = 1;
};
struct CompressionType {
  static constexpr uint8_t GZIP = 1;
};

inline constexpr const char* DEFAULT_RECOGNITION_URL = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel";
inline constexpr const char* RECOGNITION_RESOURCE_ID = "volc.bigasr.sauc.duration";
// 200 ms of 16 kHz 16-bit mono silence that closes the audio of a connection.
inline constexpr size_t LAST_FRAME_SILENCE_BYTES = 6400;

inline const std::array<std::string_view, 5> CONNECTION_CLOSING_MARKERS = {
    "cannot write to closing transport", "closing transport", "websocket connection is closed",
    "connection reset by peer", "cannot write to closing"};

// One server frame as read by the client.
struct ParsedResponse {
  int32_t code = 0;
  int32_t event = 0;
  bool is_last = false;
  int32_t sequence = 0;
  std::optional<json> payload;
};

// A frame shorter than the fields its header announces.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::array<uint8_t, 4> _build_header(uint8_t message_type, uint8_t flags);
std::string _build_full_request(int32_t sequence, const std::string& user_uid);
std::string _build_audio_request(int32_t sequence, std::string_view pcm, bool last = false);
// X-Api-Resource-Id, X-Api-Request-Id (a fresh UUID) and X-Api-Key, in that order.
HeaderList _build_auth_headers(const std::string& api_key);
// Throws ProtocolError when the frame is too short for its announced fields.
ParsedResponse _parse_response(std::string_view message);
bool _is_connection_closing_exception(const std::exception& error);

// The JSON configuration request (before compression), keys in wire order.
ordered_json build_full_request_payload(const std::string& user_uid);
// "{mac}-{pid}-{device index|default}-{12 hex of a fresh uuid}".
std::string build_user_uid(std::optional<int> device_index);
// The X-Device-ID address (compute_device_id) as 12 lower-case hex digits.
std::string hardware_address_hex();

}  // namespace orvalis
