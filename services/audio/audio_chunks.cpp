/*
 * Converts raw 16-bit sample bytes to another rate or to a single channel, and measures their
 * level. Samples pass through one pair of little-endian accessors, so results depend neither on
 * the machine's byte order nor on the buffer's alignment. The functions keep no state between
 * calls.
 */
#include "services/audio/audio_chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/log.h"

namespace orvalis {
namespace {

// The uint8_t casts matter where char is signed: without them a low byte such as 0xFE would
// sign-extend and overwrite the high byte. The caller keeps 2 * i + 1 inside the buffer.
inline int16_t sample_at(std::string_view b, size_t i) {
  return static_cast<int16_t>(uint16_t(uint8_t(b[2 * i])) | uint16_t(uint8_t(b[2 * i + 1])) << 8);
}

inline void put_sample(std::string& out, size_t i, int16_t v) {
  out[2 * i] = static_cast<char>(uint16_t(v) & 0xFF);
  out[2 * i + 1] = static_cast<char>(uint16_t(v) >> 8);
}

}  // namespace

std::string convert_to_16k_mono(std::string_view chunk, int rate, int channels) {
  if (channels < 1) channels = 1;
  // The division drops a trailing partial frame: 10 bytes of stereo give 10 / 2 / 2 = 2 frames,
  // and the last 2 bytes are ignored.
  const size_t frames = chunk.size() / 2 / static_cast<size_t>(channels);
  std::vector<int16_t> mono(frames);
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) mono[i] = sample_at(chunk, i);
  } else {
    for (size_t i = 0; i < frames; ++i) {
      int32_t sum = 0;
      for (int c = 0; c < channels; ++c) sum += sample_at(chunk, i * channels + c);
      mono[i] = static_cast<int16_t>(sum / channels);  // integer division truncates toward zero
    }
  }
  if (rate == 16000 || rate <= 0 || frames == 0) {
    std::string out(mono.size() * 2, '\0');
    for (size_t i = 0; i < mono.size(); ++i) put_sample(out, i, mono[i]);
    return out;
  }
  // 480 frames at 48000 Hz give 160; 2 frames give 0 and so an empty result.
  const size_t target = static_cast<size_t>(uint64_t(frames) * 16000 / static_cast<uint64_t>(rate));
  std::string out(target * 2, '\0');
  if (target == 0) return out;
  const double step = target > 1 ? double(frames - 1) / double(target - 1) : 0.0;
  for (size_t i = 0; i < target; ++i) {
    const double x = i * step;
    size_t lo = static_cast<size_t>(x);
    // The last frame has no right neighbour, so mono[lo + 1] would read past the end. A single
    // input frame also ends up here.
    if (lo >= frames - 1) {
      put_sample(out, i, mono[frames - 1]);
      continue;
    }
    const double frac = x - double(lo);
    const double v = mono[lo] + (double(mono[lo + 1]) - double(mono[lo])) * frac;
    put_sample(out, i, static_cast<int16_t>(std::trunc(v)));
  }
  return out;
}

std::string resample_pcm16(std::string_view data, int channels, int source_rate, int target_rate) {
  if (data.empty() || channels <= 0 || source_rate <= 0 || target_rate <= 0 || source_rate == target_rate) return std::string(data);
  const size_t frame_bytes = 2 * static_cast<size_t>(channels);
  if (data.size() % frame_bytes != 0) {
    log::warning("[音频] 音频数据长度 {} 不是完整帧（{} 声道），跳过重采样", data.size(), channels);
    return std::string(data);
  }
  const size_t frames = data.size() / frame_bytes;
  const double exact = static_cast<double>(frames) * target_rate / source_rate;
  // For 5 frames from 48000 to 24000 Hz, exact is 2.5 and target 2; step is then 4 / 1, so frames
  // 0 and 4 are taken.
  const auto target = static_cast<size_t>(std::max(1.0, std::nearbyint(exact)));  // ties to even
  if (target == frames) return std::string(data);
  std::string out(target * frame_bytes, '\0');
  // Positions spread evenly from the first frame to the last, both included.
  const double step = target > 1 ? static_cast<double>(frames - 1) / static_cast<double>(target - 1) : 0.0;
  for (size_t i = 0; i < target; ++i) {
    const double pos = step * static_cast<double>(i);
    const auto lo = std::min(static_cast<size_t>(pos), frames - 1);
    const size_t hi = std::min(lo + 1, frames - 1);
    const double frac = pos - static_cast<double>(lo);
    for (int c = 0; c < channels; ++c) {
      const double a = sample_at(data, lo * channels + c);
      const double b = sample_at(data, hi * channels + c);
      const double v = std::clamp(a + (b - a) * frac, -32768.0, 32767.0);
      put_sample(out, i * channels + c, static_cast<int16_t>(std::trunc(v)));
    }
  }
  return out;
}

AudioLevels compute_levels(std::string_view chunk) {
  AudioLevels l;
  const size_t n = chunk.size() / 2;
  if (n == 0) return l;
  double sum_sq = 0, peak = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = sample_at(chunk, i) / 32768.0;
    sum_sq += v * v;
    peak = std::max(peak, std::fabs(v));
  }
  l.rms = std::min(1.0, std::sqrt(sum_sq / double(n)));
  l.peak = std::min(1.0, peak);
  // Silence takes the floor directly, since log10(0) is minus infinity. An rms of 0.5 gives about
  // -6 dB; anything below 0.001 is held at -60.
  l.db = l.rms > 0 ? std::max(MIN_DB, 20.0 * std::log10(l.rms)) : MIN_DB;
  l.clipped = l.peak >= 0.98;
  return l;
}

}  // namespace orvalis
