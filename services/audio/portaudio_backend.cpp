/*
 * Implements the audio backend interface on PortAudio's blocking calls, made through a table of
 * function pointers. A backend object stands for one Pa_Initialize and opens input and output
 * streams that come back already started, with 16-bit samples. Errors become AudioError with
 * PortAudio's text and code. Streams must be closed before their backend terminates; the
 * destructors close or terminate whatever is left, under the library lock, while the other methods
 * leave locking to their callers.
 */
#include <atomic>
#include <mutex>
#include <utility>

#include "core/best_effort.h"
#include "services/audio/portaudio_backend.h"
#include "services/audio/portaudio_library.h"
#include "services/audio/shared_audio_runtime.h"

namespace orvalis {
namespace {

// The number is kept beside the text so that logs show the exact code.
std::string pa_error_text(const PortAudioApi& pa, PaError err) {
  return std::string(pa.GetErrorText(err)) + " [" + std::to_string(err) + "]";
}

// A blocking stream, opened and started; one of the two directions is null.
PaStream* open_started(const PortAudioApi& pa, const PaStreamParameters* in, const PaStreamParameters* out, int rate,
                       int frames_per_buffer) {
  PaStream* s = nullptr;
  // With no callback given, PortAudio opens the stream in blocking mode, which the read and write
  // calls below depend on.
  PaError err = pa.OpenStream(&s, in, out, rate, static_cast<unsigned long>(frames_per_buffer), paNoFlag, nullptr, nullptr);
  if (err != paNoError) throw AudioError(pa_error_text(pa, err));
  err = pa.StartStream(s);
  if (err != paNoError) {
    // A stream that opened but did not start has no owner yet, so it is closed here before the
    // throw.
    pa.CloseStream(s);
    throw AudioError(pa_error_text(pa, err));
  }
  return s;
}

class PortAudioInputStream final : public AudioInputStream {
 public:
  PortAudioInputStream(const PortAudioApi& pa, PaStream* s, int channels) : pa_(pa), stream_(s), channels_(channels) {}
  ~PortAudioInputStream() override {
    // Closing is a PortAudio call like any other: it waits for the library lock.
    auto pa = guard_portaudio();
    best_effort("关闭音频输入流", [this] { close(); });
  }

  std::string read(int frames) override {
    PaStream* s = stream_.load();
    if (!s) throw AudioError("stream is closed");
    // Two bytes per 16-bit sample: 800 frames of stereo take 3200 bytes.
    std::string buf(static_cast<size_t>(frames) * channels_ * 2, '\0');
    const PaError err = pa_.ReadStream(s, buf.data(), static_cast<unsigned long>(frames));
    // An overflow means that earlier input was dropped, while this buffer is still filled; a gap
    // is better than ending the capture.
    if (err != paNoError && err != paInputOverflowed) throw AudioError(pa_error_text(pa_, err));
    return buf;
  }
  bool is_active() override {
    PaStream* s = stream_.load();
    return s && pa_.IsStreamActive(s) == 1;
  }
  void stop() override {
    // Does nothing on a closed or inactive stream, because Pa_StopStream reports an error for one
    // already stopped.
    if (PaStream* s = stream_.load(); s && pa_.IsStreamActive(s) == 1) {
      const PaError err = pa_.StopStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(pa_, err));
    }
  }
  void close() override {
    // The exchange hands the pointer to one caller only, so an explicit close followed by the
    // destructor closes the stream once. It stays null even if closing fails.
    if (PaStream* s = stream_.exchange(nullptr)) {
      // The result of the stop is ignored so that Pa_CloseStream runs in any case.
      if (pa_.IsStreamActive(s) == 1) pa_.StopStream(s);
      const PaError err = pa_.CloseStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(pa_, err));
    }
  }
  long available_frames() override {
    PaStream* s = stream_.load();
    if (!s) throw AudioError("stream is closed");
    const long n = pa_.GetStreamReadAvailable(s);
    // PortAudio returns either a frame count or a negative error code in the same value.
    if (n < 0) throw AudioError(pa_error_text(pa_, static_cast<PaError>(n)));
    return n;
  }

 private:
  const PortAudioApi& pa_;
  // Atomic, so the closed state can be checked from another thread. It does not keep a stream open
  // during a call already using the loaded pointer.
  std::atomic<PaStream*> stream_;
  int channels_;
};

class PortAudioOutputStream final : public AudioOutputStream {
 public:
  PortAudioOutputStream(const PortAudioApi& pa, PaStream* s, int channels) : pa_(pa), stream_(s), channels_(channels) {}
  ~PortAudioOutputStream() override {
    auto pa = guard_portaudio();
    best_effort("关闭音频输出流", [this] { close(); });
  }
  void write(const std::string& frames) override {
    if (!stream_) throw AudioError("stream is closed");
    // Bytes to frames: 16384 bytes in stereo are 4096 frames. Leftover bytes of a partial frame
    // are not played.
    const auto n = static_cast<unsigned long>(frames.size() / (2 * static_cast<size_t>(channels_)));
    if (n == 0) return;
    const PaError err = pa_.WriteStream(stream_, frames.data(), n);
    // An underflow is a gap in the sound before this write, not a failure of it.
    if (err != paNoError && err != paOutputUnderflowed) throw AudioError(pa_error_text(pa_, err));
  }
  void stop() override {
    if (stream_ && pa_.IsStreamActive(stream_) == 1) {
      const PaError err = pa_.StopStream(stream_);
      if (err != paNoError) throw AudioError(pa_error_text(pa_, err));
    }
  }
  void close() override {
    // Clearing the pointer first makes a second close do nothing, and later writes throw. Being a
    // plain pointer, it must not be closed and written from two threads at once.
    if (PaStream* s = std::exchange(stream_, nullptr)) {
      if (pa_.IsStreamActive(s) == 1) pa_.StopStream(s);
      const PaError err = pa_.CloseStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(pa_, err));
    }
  }

 private:
  const PortAudioApi& pa_;
  PaStream* stream_;
  int channels_;
};

class PortAudioBackend final : public AudioBackend {
 public:
  // The table's library has its ALSA and JACK messages routed already: Pa_Initialize's
  // enumeration is where they talk.
  explicit PortAudioBackend(const PortAudioApi& pa) : pa_(pa) {
    const PaError err = pa_.Initialize();
    // Throwing from the constructor means the destructor never runs, so a failed Pa_Initialize is
    // not matched by a Pa_Terminate.
    if (err != paNoError) throw AudioError("PortAudio 初始化失败: " + pa_error_text(pa_, err));
  }
  ~PortAudioBackend() override {
    // Usually terminate() has been called by now and does nothing here; the lock is for the case
    // where it has not.
    auto pa = guard_portaudio();
    terminate();
  }

  int device_count() override {
    const int n = pa_.GetDeviceCount();
    if (n < 0) throw AudioError(pa_error_text(pa_, n));
    return n;
  }
  AudioDeviceInfo device_info(int index) override {
    const PaDeviceInfo* d = pa_.GetDeviceInfo(index);
    if (!d) throw AudioError("invalid device index " + std::to_string(index));
    AudioDeviceInfo info;
    info.index = index;
    // The name is copied, since PortAudio's record is valid only until the library terminates.
    info.name = d->name ? d->name : "";
    info.host_api = d->hostApi;
    info.max_input_channels = d->maxInputChannels;
    info.max_output_channels = d->maxOutputChannels;
    info.default_sample_rate = d->defaultSampleRate;
    // Plain PortAudio has no loopback devices.
    info.is_loopback = false;
    return info;
  }
  AudioHostApiInfo wasapi_host_api_info() override {
    const PaHostApiIndex idx = pa_.HostApiTypeIdToHostApiIndex(paWASAPI);
    // A negative index is an error code, as when this build of the library lacks WASAPI.
    if (idx < 0) throw AudioError("Host API not found: WASAPI " + pa_error_text(pa_, idx));
    const PaHostApiInfo* h = pa_.GetHostApiInfo(idx);
    if (!h) throw AudioError("Host API not found: WASAPI");
    return {idx, h->name ? h->name : "", h->deviceCount, h->defaultInputDevice, h->defaultOutputDevice};
  }
  std::unique_ptr<AudioInputStream> open_input(const InputStreamParams& p) override {
    PaStreamParameters in{};
    // Only an absent index selects the default device; an explicit -1 equals paNoDevice and is
    // refused below.
    in.device = p.device_index ? *p.device_index : pa_.GetDefaultInputDevice();
    if (in.device == paNoDevice) throw AudioError("no default input device");
    const PaDeviceInfo* d = pa_.GetDeviceInfo(in.device);
    if (!d) throw AudioError("invalid device index " + std::to_string(in.device));
    in.channelCount = p.channels;
    in.sampleFormat = paInt16;
    // The high default latency gives larger buffers, which suits blocking reads that may come
    // late.
    in.suggestedLatency = d->defaultHighInputLatency;
    return std::make_unique<PortAudioInputStream>(pa_, open_started(pa_, &in, nullptr, p.rate, p.frames_per_buffer), p.channels);
  }
  std::unique_ptr<AudioOutputStream> open_output(const OutputStreamParams& p) override {
    PaStreamParameters out{};
    out.device = p.device_index;
    const PaDeviceInfo* d = pa_.GetDeviceInfo(out.device);
    if (!d) throw AudioError("invalid device index " + std::to_string(out.device));
    out.channelCount = p.channels;
    out.sampleFormat = paInt16;
    out.suggestedLatency = d->defaultHighOutputLatency;
    return std::make_unique<PortAudioOutputStream>(pa_, open_started(pa_, nullptr, &out, p.rate, p.frames_per_buffer), p.channels);
  }
  void terminate() override {
    // PortAudio counts initialisations, so each must be undone exactly once; the flag makes
    // repeated calls harmless to other instances.
    if (!terminated_.exchange(true)) pa_.Terminate();
  }

 private:
  const PortAudioApi& pa_;
  std::atomic<bool> terminated_{false};
};

}  // namespace

std::shared_ptr<AudioBackend> make_portaudio_backend() { return std::make_shared<PortAudioBackend>(portaudio_api()); }

// The closure keeps its own copy of the library name, and the library is looked up when the
// factory is called, so a load failure surfaces there.
AudioBackendFactory portaudio_backend_from(std::string library) {
  return [library = std::move(library)] { return std::make_shared<PortAudioBackend>(portaudio_api(library)); };
}

}  // namespace orvalis
