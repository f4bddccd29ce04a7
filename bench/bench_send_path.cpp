// Send path of the recognition client: one captured chunk (3 200 frames of 48 kHz stereo)
// converted to 16 kHz mono, gzip-compressed and framed, beside the bare gzip of the same
// converted bytes. A chunk arrives every 3200 / 48000 s = 66.7 ms, so the real-time factor is
// the time per chunk divided by 66.7 ms (below 1 keeps up; the smaller the better).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/encoding.h"
#include "services/audio/audio_chunks.h"
#include "services/audio/recognition_protocol.h"

namespace {

constexpr int kFrames = 3200;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr double kChunkSeconds = double(kFrames) / kRate;

// Speech-like test signal: two tones and a little noise, so gzip sees realistic entropy.
std::string make_chunk() {
  std::string out(size_t(kFrames) * kChannels * 2, '\0');
  uint32_t noise = 12345;
  for (int i = 0; i < kFrames; ++i) {
    noise = noise * 1103515245u + 12345u;
    const double t = double(i) / kRate;
    const double v = 6000 * std::sin(2 * M_PI * 220 * t) + 2500 * std::sin(2 * M_PI * 1375 * t) +
                     double(int((noise >> 16) & 0x3FF) - 512);
    for (int c = 0; c < kChannels; ++c) {
      const int16_t s = static_cast<int16_t>(v * (c ? 0.8 : 1.0));
      out[(size_t(i) * kChannels + c) * 2] = static_cast<char>(uint16_t(s) & 0xFF);
      out[(size_t(i) * kChannels + c) * 2 + 1] = static_cast<char>(uint16_t(s) >> 8);
    }
  }
  return out;
}

// chunks_per_s, and real_time_factor = seconds spent per chunk / seconds of audio per chunk.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_chunk = state.iterations() ? elapsed / double(state.iterations()) : 0;
  state.counters["chunks_per_s"] = per_chunk > 0 ? 1.0 / per_chunk : 0;
  state.counters["real_time_factor"] = per_chunk / kChunkSeconds;
}

void BM_SendPath_ConvertGzipFrame(benchmark::State& state) {
  const std::string chunk = make_chunk();
  int32_t seq = 2;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string frame = orvalis::_build_audio_request(seq++, orvalis::convert_to_16k_mono(chunk, kRate, kChannels));
    benchmark::DoNotOptimize(frame);
  }
  report(state, start);
}
BENCHMARK(BM_SendPath_ConvertGzipFrame);

void BM_Baseline_GzipOnly(benchmark::State& state) {
  const std::string converted = orvalis::convert_to_16k_mono(make_chunk(), kRate, kChannels);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string gz = orvalis::gzip_compress(converted);
    benchmark::DoNotOptimize(gz);
  }
  report(state, start);
}
BENCHMARK(BM_Baseline_GzipOnly);

void BM_ConvertOnly(benchmark::State& state) {
  const std::string chunk = make_chunk();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out = orvalis::convert_to_16k_mono(chunk, kRate, kChannels);
    benchmark::DoNotOptimize(out);
  }
  report(state, start);
}
BENCHMARK(BM_ConvertOnly);

}  // namespace
