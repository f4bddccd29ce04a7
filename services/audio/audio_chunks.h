#pragma once
// Audio chunk helpers shared by the recognition client, the device test and the benchmark:
// the bounded drop-oldest queue, conversion to 16 kHz mono and buffer levels.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// Interleaved signed 16-bit chunk → 16 kHz mono 16-bit little-endian bytes: channels averaged
// (truncated toward zero), then linear interpolation at floor(n × 16000 / rate) positions spread
// evenly from the first to the last sample. No low-pass filter: speech recognition tolerates it.
std::string convert_to_16k_mono(std::string_view chunk, int rate, int channels);

// Linear resampling of interleaved 16-bit frames, every channel on its own: as many frames as
// the length × target / source rounded (ties to even, at least one), at positions spread evenly
// from the first frame to the last, clamped and truncated toward zero. The data comes back
// unchanged when it is empty, a rate or the channel count is not positive, the rates or lengths
// are equal, or the data is not whole frames.
std::string resample_pcm16(std::string_view data, int channels, int source_rate, int target_rate);

struct AudioLevels {
  double rms = 0;
  double peak = 0;
  double db = -60.0;
  bool clipped = false;
};
inline constexpr double MIN_DB = -60.0;
// Levels of a buffer of signed 16-bit samples (all channels together).
AudioLevels compute_levels(std::string_view chunk);

// FIFO of raw chunks with a bound; a full queue drops its oldest chunk for the new one.
class AudioChunkQueue {
 public:
  explicit AudioChunkQueue(size_t bound) : bound_(bound) {}
  // True when the oldest chunk had to be dropped.
  bool push_drop_oldest(std::string chunk) {
    std::lock_guard lk(mu_);
    bool dropped = false;
    if (q_.size() >= bound_) {
      q_.pop_front();
      dropped = true;
    }
    q_.push_back(std::move(chunk));
    return dropped;
  }
  std::optional<std::string> try_pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    std::string c = std::move(q_.front());
    q_.pop_front();
    return c;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  bool empty() const { return size() == 0; }
  size_t bound() const { return bound_; }
  void clear() {
    std::lock_guard lk(mu_);
    q_.clear();
  }

 private:
  const size_t bound_;
  mutable std::mutex mu_;
  std::deque<std::string> q_;
};

}  // namespace orvalis
