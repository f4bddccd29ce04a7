#pragma once
// A scripted audio library for tests: devices and host APIs as a test describes them (Windows
// shapes included) and input streams that return the chunks a test pushes.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/audio/audio_backend.h"

namespace orvalis::testing {

class ScriptedAudioStream final : public AudioInputStream {
 public:
  void push(std::string chunk);
  void end();          // a finite source: reads return empty and finished() after the pushed chunks
  void fail_reads();   // the next read raises
  // Reads block, whatever stop() or close() say, until release_reads(): a driver that hangs.
  void hang_reads();
  void release_reads();
  bool reading() const { return in_read_; }  // a read is under way
  size_t pending() const;
  int reads() const { return reads_.load(); }
  bool closed() const { return closed_; }

  std::string read(int frames) override;
  bool is_active() override { return active_; }
  void stop() override;
  void close() override;
  bool finished() const override { return finished_; }
  // A pushed chunk counts as a whole buffer; a failed stream raises.
  long available_frames() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false, fail_ = false, hang_ = false;
  std::atomic<bool> active_{true}, closed_{false}, finished_{false}, in_read_{false};
  std::atomic<int> reads_{0};
};

// What an output stream was given.
struct ScriptedOutput {
  OutputStreamParams params;
  std::string written;
  std::vector<size_t> write_sizes;
  bool closed = false;
};

struct ScriptedAudioWorld {
  std::vector<AudioDeviceInfo> devices;
  std::optional<AudioHostApiInfo> wasapi;  // none: the WASAPI host API is missing
  std::set<int> unreadable;                // device_info fails for these
  bool fail_open = false;
  bool fail_enumeration = false;           // device_count fails
  // Recorded:
  std::mutex mu;
  int instances_created = 0;
  int instances_terminated = 0;
  std::vector<InputStreamParams> opened;
  std::shared_ptr<ScriptedAudioStream> next_stream = std::make_shared<ScriptedAudioStream>();
  std::vector<std::shared_ptr<ScriptedAudioStream>> streams;
  bool fail_output_open = false;
  std::vector<std::shared_ptr<ScriptedOutput>> outputs;
  // Called (without the world's lock) on every output write.
  std::function<void()> on_write;
};

class ScriptedAudioBackend final : public AudioBackend {
 public:
  explicit ScriptedAudioBackend(std::shared_ptr<ScriptedAudioWorld> world);
  int device_count() override;
  AudioDeviceInfo device_info(int index) override;
  AudioHostApiInfo wasapi_host_api_info() override;
  std::unique_ptr<AudioInputStream> open_input(const InputStreamParams& params) override;
  std::unique_ptr<AudioOutputStream> open_output(const OutputStreamParams& params) override;
  void terminate() override;
  bool terminated() const { return terminated_; }

 private:
  std::shared_ptr<ScriptedAudioWorld> world_;
  std::atomic<bool> terminated_{false};
};

AudioBackendFactory scripted_factory(std::shared_ptr<ScriptedAudioWorld> world);

// Interleaved 16-bit little-endian samples.
std::string pcm16(const std::vector<int16_t>& samples);
// A chunk of `frames` frames, every sample `value`.
std::string constant_chunk(int frames, int channels, int16_t value);
// A RIFF/WAVE file: format tag, channels, rate, bits and the raw data bytes.
std::string wav_bytes(const std::string& data, int rate, int channels, int bits = 16, int format_tag = 1);

}  // namespace orvalis::testing
