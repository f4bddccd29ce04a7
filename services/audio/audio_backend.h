#pragma once
// The audio library as the audio services see it. One AudioBackend object is one initialised
// library reference (a "PortAudio instance"): created by a factory, ended by terminate().
// PortAudioBackend is the real one; tests use a scripted backend to play Windows device shapes.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvalis {

class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioDeviceInfo {
  int index = -1;
  std::string name;
  int host_api = -1;  // -1 when the device reports none
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0;  // 0 when the device reports none
  bool is_loopback = false;        // the WASAPI loopback build's isLoopbackDevice flag
};

struct AudioHostApiInfo {
  int index = -1;
  std::string name;
  int device_count = 0;
  int default_input_device = -1;
  int default_output_device = -1;
};

struct InputStreamParams {
  std::optional<int> device_index;  // none: the default input device
  int channels = 1;
  int rate = 16000;
  int frames_per_buffer = 3200;
};

// A blocking 16-bit input stream.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Reads `frames` frames of interleaved signed 16-bit little-endian samples, blocking. An input
  // overflow is not an error (the lost input is simply missing). An empty result together with
  // finished() means the source has nothing more. Throws AudioError.
  virtual std::string read(int frames) = 0;
  virtual bool is_active() = 0;
  // Stops the stream; wakes a blocked read.
  virtual void stop() = 0;
  virtual void close() = 0;
  // True once a finite source (a file) delivered everything.
  virtual bool finished() const { return false; }
  // Frames that a read can take without blocking (sources that never block: a large number).
  // Throws AudioError when the stream failed.
  virtual long available_frames() { return 1L << 30; }
};

struct OutputStreamParams {
  int device_index = -1;
  int channels = 1;
  int rate = 44100;
  int frames_per_buffer = 4096;
};

// A blocking 16-bit output stream.
class AudioOutputStream {
 public:
  virtual ~AudioOutputStream() = default;
  // Writes interleaved signed 16-bit little-endian frames, blocking until they are queued.
  virtual void write(const std::string& frames) = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual int device_count() = 0;
  virtual AudioDeviceInfo device_info(int index) = 0;          // throws AudioError
  virtual AudioHostApiInfo wasapi_host_api_info() = 0;         // throws AudioError when there is none
  virtual std::unique_ptr<AudioInputStream> open_input(const InputStreamParams& params) = 0;  // throws
  virtual std::unique_ptr<AudioOutputStream> open_output(const OutputStreamParams&) {  // throws
    throw AudioError("this audio library cannot play");
  }
  // Ends this library reference; later calls are not allowed. Idempotent.
  virtual void terminate() = 0;
};

using AudioBackendFactory = std::function<std::shared_ptr<AudioBackend>()>;

}  // namespace orvalis
