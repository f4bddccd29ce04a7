#pragma once
// Decoding of Douyin push frames into comment records, both ways: frames the live page
// intercepted (Base64 text, de-duplicated by message id) and binary frames of the direct
// connection. Frames are outside input: every inflate is capped and nothing here throws.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace orvalis::douyin {

// Largest inflated buffer accepted from one frame; a larger one is dropped.
inline constexpr size_t MAX_INFLATED_BYTES = 8u << 20;
inline constexpr size_t MAX_PROCESSED_MSG_IDS = 10000;
inline constexpr const char* LIVE_END_DEFAULT_REASON = "直播已结束";

// Page way: one intercepted frame (Base64 text) at a time, on one worker thread. The id set
// is guarded so that clearing from another thread never overlaps an insert or trim.
class PageFrameDecoder {
 public:
  // Comment records of the frame's new chat messages, in frame order.
  std::vector<json> decode(std::string_view base64_payload, std::int64_t now_ms);
  // The bytes of one frame (after Base64).
  std::vector<json> decode_bytes(std::string_view frame, std::int64_t now_ms);
  void clear();
  size_t processed_count() const;

 private:
  // False when the id was seen before; otherwise remembers it (trimming the oldest half). Ids
  // are kept as numbers: the decimal text of a non-zero id names it exactly as well.
  bool remember(std::int64_t id);

  mutable std::mutex mu_;
  std::deque<std::int64_t> order_;
  std::unordered_set<std::int64_t> ids_;
};

// Direct way: the records of one binary frame, and the live end when a control message with
// status 3 was in it (its reason).
struct DirectFrame {
  std::vector<json> records;
  std::optional<std::string> live_end_reason;
};
DirectFrame parse_direct_frame(std::string_view data, std::int64_t now_ms);

}  // namespace orvalis::douyin
