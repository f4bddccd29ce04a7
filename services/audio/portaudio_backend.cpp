#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/best_effort.h"
#include "services/audio/audio_chatter.h"
#include "services/audio/portaudio_backend.h"
#include "services/audio/shared_audio_runtime.h"

namespace orvalis {
namespace {

std::string pa_error_text(PaError err) {
  return std::string(Pa_GetErrorText(err)) + " [" + std::to_string(err) + "]";
}

// A blocking stream, opened and started; one of the two directions is null.
PaStream* open_started(const PaStreamParameters* in, const PaStreamParameters* out, int rate, int frames_per_buffer) {
  PaStream* s = nullptr;
  PaError err = Pa_OpenStream(&s, in, out, rate, static_cast<unsigned long>(frames_per_buffer), paNoFlag, nullptr, nullptr);
  if (err != paNoError) throw AudioError(pa_error_text(err));
  err = Pa_StartStream(s);
  if (err != paNoError) {
    Pa_CloseStream(s);
    throw AudioError(pa_error_text(err));
  }
  return s;
}

class PortAudioInputStream final : public AudioInputStream {
 public:
  PortAudioInputStream(PaStream* s, int channels) : stream_(s), channels_(channels) {}
  ~PortAudioInputStream() override {
    // Closing is a PortAudio call like any other: it waits for the library lock.
    auto pa = guard_portaudio();
    best_effort("关闭音频输入流", [this] { close(); });
  }

  std::string read(int frames) override {
    PaStream* s = stream_.load();
    if (!s) throw AudioError("stream is closed");
    std::string buf(static_cast<size_t>(frames) * channels_ * 2, '\0');
    const PaError err = Pa_ReadStream(s, buf.data(), static_cast<unsigned long>(frames));
    if (err != paNoError && err != paInputOverflowed) throw AudioError(pa_error_text(err));
    return buf;
  }
  bool is_active() override {
    PaStream* s = stream_.load();
    return s && Pa_IsStreamActive(s) == 1;
  }
  void stop() override {
    if (PaStream* s = stream_.load(); s && Pa_IsStreamActive(s) == 1) {
      const PaError err = Pa_StopStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(err));
    }
  }
  void close() override {
    if (PaStream* s = stream_.exchange(nullptr)) {
      if (Pa_IsStreamActive(s) == 1) Pa_StopStream(s);
      const PaError err = Pa_CloseStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(err));
    }
  }
  long available_frames() override {
    PaStream* s = stream_.load();
    if (!s) throw AudioError("stream is closed");
    const long n = Pa_GetStreamReadAvailable(s);
    if (n < 0) throw AudioError(pa_error_text(static_cast<PaError>(n)));
    return n;
  }

 private:
  std::atomic<PaStream*> stream_;
  int channels_;
};

class PortAudioOutputStream final : public AudioOutputStream {
 public:
  PortAudioOutputStream(PaStream* s, int channels) : stream_(s), channels_(channels) {}
  ~PortAudioOutputStream() override {
    auto pa = guard_portaudio();
    best_effort("关闭音频输出流", [this] { close(); });
  }
  void write(const std::string& frames) override {
    if (!stream_) throw AudioError("stream is closed");
    const auto n = static_cast<unsigned long>(frames.size() / (2 * static_cast<size_t>(channels_)));
    if (n == 0) return;
    const PaError err = Pa_WriteStream(stream_, frames.data(), n);
    if (err != paNoError && err != paOutputUnderflowed) throw AudioError(pa_error_text(err));
  }
  void stop() override {
    if (stream_ && Pa_IsStreamActive(stream_) == 1) {
      const PaError err = Pa_StopStream(stream_);
      if (err != paNoError) throw AudioError(pa_error_text(err));
    }
  }
  void close() override {
    if (PaStream* s = std::exchange(stream_, nullptr)) {
      if (Pa_IsStreamActive(s) == 1) Pa_StopStream(s);
      const PaError err = Pa_CloseStream(s);
      if (err != paNoError) throw AudioError(pa_error_text(err));
    }
  }

 private:
  PaStream* stream_;
  int channels_;
};

class PortAudioBackend final : public AudioBackend {
 public:
  PortAudioBackend() {
    route_audio_library_messages_to_log();  // the enumeration below is where ALSA and JACK talk
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw AudioError("PortAudio 初始化失败: " + pa_error_text(err));
  }
  ~PortAudioBackend() override {
    auto pa = guard_portaudio();
    terminate();
  }

  int device_count() override {
    const int n = Pa_GetDeviceCount();
    if (n < 0) throw AudioError(pa_error_text(n));
    return n;
  }
  AudioDeviceInfo device_info(int index) override {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
    if (!d) throw AudioError("invalid device index " + std::to_string(index));
    AudioDeviceInfo info;
    info.index = index;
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
    const PaHostApiIndex idx = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    if (idx < 0) throw AudioError("Host API not found: WASAPI " + pa_error_text(idx));
    const PaHostApiInfo* h = Pa_GetHostApiInfo(idx);
    if (!h) throw AudioError("Host API not found: WASAPI");
    return {idx, h->name ? h->name : "", h->deviceCount, h->defaultInputDevice, h->defaultOutputDevice};
  }
  std::unique_ptr<AudioInputStream> open_input(const InputStreamParams& p) override {
    PaStreamParameters in{};
    in.device = p.device_index ? *p.device_index : Pa_GetDefaultInputDevice();
    if (in.device == paNoDevice) throw AudioError("no default input device");
    const PaDeviceInfo* d = Pa_GetDeviceInfo(in.device);
    if (!d) throw AudioError("invalid device index " + std::to_string(in.device));
    in.channelCount = p.channels;
    in.sampleFormat = paInt16;
    in.suggestedLatency = d->defaultHighInputLatency;
    return std::make_unique<PortAudioInputStream>(open_started(&in, nullptr, p.rate, p.frames_per_buffer), p.channels);
  }
  std::unique_ptr<AudioOutputStream> open_output(const OutputStreamParams& p) override {
    PaStreamParameters out{};
    out.device = p.device_index;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(out.device);
    if (!d) throw AudioError("invalid device index " + std::to_string(out.device));
    out.channelCount = p.channels;
    out.sampleFormat = paInt16;
    out.suggestedLatency = d->defaultHighOutputLatency;
    return std::make_unique<PortAudioOutputStream>(open_started(nullptr, &out, p.rate, p.frames_per_buffer), p.channels);
  }
  void terminate() override {
    if (!terminated_.exchange(true)) Pa_Terminate();
  }

 private:
  std::atomic<bool> terminated_{false};
};

}  // namespace

std::shared_ptr<AudioBackend> make_portaudio_backend() { return std::make_shared<PortAudioBackend>(); }

}  // namespace orvalis
