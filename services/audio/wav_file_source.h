#pragma once
// A PCM WAV file read as if it were an input device: each read returns the next frames and
// returns when they would have been captured, paced on the Clock. Only 16-bit PCM is accepted.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/signal.h"
#include "services/audio/audio_backend.h"

namespace orvalis {

struct WavFormat {
  int sample_rate = 0;
  int channels = 0;
  int bits_per_sample = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
};

// Reads the header of a WAV file. Throws AudioError for a missing file, a file that is not
// RIFF/WAVE, or audio that is not 16-bit PCM.
WavFormat read_wav_format(const std::filesystem::path& path);

class WavFileSource final : public AudioInputStream {
 public:
  WavFileSource(const std::filesystem::path& path, Clock& clock);  // throws AudioError
  const WavFormat& format() const { return format_; }

  std::string read(int frames) override;
  bool is_active() override { return !stopped_.is_set() && !closed_; }
  void stop() override { stopped_.set(); }
  void close() override;
  bool finished() const override { return finished_; }

 private:
  WavFormat format_;
  Clock& clock_;
  std::mutex mu_;
  std::ifstream in_;
  uint64_t delivered_frames_ = 0;
  bool started_ = false;
  SteadyTime start_{};
  Signal stopped_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace orvalis
