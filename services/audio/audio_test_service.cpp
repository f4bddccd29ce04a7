/*
 * Runs the device test and plays the test tone. A start checks its arguments, claims the single
 * slot, reloads the devices and hands run_test to a background thread, which reads buffers and
 * broadcasts their levels until a stop, an error or a lost device ends it. The service and that
 * thread share State: mu guards its changing fields, and set_status carries status changes to the
 * frontend. A stop raises stop_event, then waits for the thread without holding mu. The tone plays
 * on the caller's thread and leaves the test's status alone.
 */
#include "services/audio/audio_test_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

#include "core/best_effort.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "services/audio/audio_chunks.h"
#include "services/audio/audio_service.h"
#include "services/audio/shared_audio_runtime.h"
#include "services/audio/wav_file_source.h"

namespace orvalis {

namespace {

// A tone is a few seconds; a larger file is not a tone.
constexpr uint64_t MAX_TONE_BYTES = 16u * 1024 * 1024;
// The pause while less than one buffer is waiting; it is short against a buffer of about 50 ms, so
// the meter does not lag.
constexpr auto IDLE_POLL = std::chrono::milliseconds(10);

// Scales, rounds and scales back: -23.456 with 2 decimals becomes -2345.6, then -2346, then
// -23.46.
double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// A device index as the page may send it: an integer or its text.
std::optional<int> as_index(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole-valued float counts as an index (3.0 gives 3, 3.5 gives none); the 1e9 bound keeps
    // the cast within int.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e9) return static_cast<int>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    // Nine characters at most keep std::stoi in range: the largest, 999999999, is below the int
    // limit of 2147483647.
    if (t.empty() || t.size() > 9) return std::nullopt;
    size_t i = (t[0] == '-') ? 1 : 0;
    // A lone minus sign has no digits, and std::stoi would throw on it.
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return std::stoi(t);
  }
  // Null, booleans, arrays and objects are no index.
  return std::nullopt;
}

// Anything but a string gives an empty type, which matches neither "loopback" nor "microphone", so
// the callers refuse it.
std::string type_of(const json& v) { return v.is_string() ? trim(v.get<std::string>()) : std::string(); }

json answer(bool success, const std::string& message) { return json{{"success", success}, {"message", message}}; }

// Reads a number from a device record, dropping any fraction. A key that is absent, not numeric or
// outside int gives the fallback, so a sparse record still yields usable stream parameters.
int json_int(const json& record, const char* key, int fallback) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return fallback;
  const auto i = truncate_to_int64(it->get<double>());
  return i && *i >= std::numeric_limits<int>::min() && *i <= std::numeric_limits<int>::max() ? static_cast<int>(*i)
                                                                                                : fallback;
}

}  // namespace

static_assert(AudioTestService::MIN_DB == MIN_DB, "the test's floor is the levels' floor");

// Missing fields fall back to device -1, 16000 Hz and one channel; rates below 8000 Hz are raised
// to it.
InputStreamParams audio_test_stream_params(const json& device) {
  InputStreamParams p;
  p.device_index = json_int(device, "index", -1);
  p.rate = std::max(8000, json_int(device, "sampleRate", 16000));
  p.channels = std::max(1, json_int(device, "channels", 1));
  // The clamp bends the 50 ms at both ends: 48000 Hz gives 2400 frames, 8000 Hz gives 400 raised
  // to 512 (64 ms), and 96000 Hz gives 4800 cut to 4096 (about 43 ms).
  p.frames_per_buffer = std::clamp(p.rate / 20, 512, 4096);  // 50 ms
  return p;
}

// Held through a shared_ptr by the service and, while a test runs, by its thread, so it outlives
// whichever finishes first. The sink, audio service and clock are only borrowed and must outlive
// both.
struct AudioTestService::State : std::enable_shared_from_this<AudioTestService::State> {
  State(EventSink& w, AudioService& a, Os o, AudioBackendFactory l, std::filesystem::path r, Clock& c)
      : ws(w), audio(a), os(o), library(std::move(l)), resource_dir(std::move(r)), clock(c) {}

  EventSink& ws;
  AudioService& audio;
  const Os os;
  const AudioBackendFactory library;
  const std::filesystem::path resource_dir;
  Clock& clock;

  // Recursive because start and stop call set_status, which locks it again, while they already
  // hold it.
  mutable std::recursive_mutex mu;
  std::string status = STATUS_IDLE;
  bool running = false;
  json device = nullptr;
  std::string message = "未开始";
  BackgroundThread thread;
  bool starting = false;  // a start is past its checks and reloading the devices
  Signal stop_event;
  // The last payload broadcast. It starts as null, which equals no payload object, so the first
  // set_status is sent even if it reports idle.
  json last_payload = nullptr;
  std::function<bool()> recording_running;

  // The caller holds mu, so the fields come from one and the same state.
  json payload_locked() const {
    return json{{"running", running},
                {"device_id", device.is_object() ? device.value("index", json()) : json()},
                {"device_type", device.is_object() ? device.value("type", json()) : json()},
                {"status", status},
                {"message", message}};
  }

  // Changes the state and announces it under one lock, so the frontend gets statuses in the order
  // they were set. A payload equal to the last one is neither logged nor sent.
  void set_status(const std::string& st, bool run, const json& dev, const std::string& msg) {
    std::lock_guard lk(mu);
    status = st;
    running = run;
    device = dev.is_object() ? dev : json(nullptr);
    message = msg;
    json p = payload_locked();
    if (p == last_payload) return;
    last_payload = p;
    log::info("[音频测试] 状态更新: {}", p.dump());
    ws.broadcast("audio_test_status", p);
  }

  bool thread_alive() const {
    std::lock_guard lk(mu);
    return thread.alive();
  }

  // The device is listed again with the same index, type and name.
  bool device_present(const json& dev) {
    // The reload takes the audio service's lock and the PortAudio lock, so call this without
    // holding mu. The index alone would not do: after an unplug the same number can belong to
    // another device. A field missing on both sides compares as null with null and counts as
    // equal.
    audio.load_audio_devices();
    for (const auto& d : audio.get_audio_devices())
      if (d.value("index", json()) == dev.value("index", json()) && d.value("type", json()) == dev.value("type", json()) &&
          d.value("raw_name", json()) == dev.value("raw_name", json()))
        return true;
    return false;
  }

  void device_lost(const json& dev) {
    ws.broadcast("audio_test_device_lost", json{{"device_id", dev.value("index", json())},
                                                {"device_type", dev.value("type", json())},
                                                {"message", "设备已断开，请重新选择"}});
  }

  // Turns a failed read into the message for the error status, first checking whether the device
  // has gone. If the check itself fails, present stays true and the read error is reported instead
  // of a lost device.
  std::string resolve_failure(const json& dev, const std::exception& e) {
    bool present = true;
    best_effort("[音频测试] 设备检查失败", [&] { present = device_present(dev); });
    if (!present) {
      device_lost(dev);
      return "设备已断开，请重新选择";
    }
    log::error("[音频测试] 音频流读取失败: {} device={}", e.what(), dev.dump());
    return std::string("音频流读取失败: ") + e.what();
  }

  // The body of the test thread. It owns its library instance and stream, and every way out of the
  // loop leads through the tear-down below.
  void run_test(const json& dev) {
    const InputStreamParams params = audio_test_stream_params(dev);
    std::shared_ptr<AudioBackend> pa;
    std::unique_ptr<AudioInputStream> stream;
    bool ended_by_stop = false;
    try {
      {
        // Creating the instance and opening the stream are both library set-up, so one hold of the
        // lock covers them; it is released before the first read.
        auto lock = guard_portaudio();
        pa = library();
        stream = pa->open_input(params);
      }
      log::info("[音频测试] 输入流已打开: device={} rate={} channels={} frames={}", params.device_index.value_or(-1),
                params.rate, params.channels, params.frames_per_buffer);
      set_status(STATUS_RUNNING, true, dev, "测试中");
      // Elsewhere a vanished device is noticed only when the stream reports an error.
      const bool poll_presence = os == Os::Windows;
      SteadyTime next_poll = clock.now() + DEVICE_POLL_INTERVAL;
      SteadyTime next_level = clock.now();
      SteadyTime next_log = clock.now();
      while (true) {
        if (stop_event.is_set()) {
          ended_by_stop = true;
          break;
        }
        long available = 0;
        try {
          available = stream->available_frames();
        } catch (const std::exception& e) {
          // A failure after a stop request counts as the stop, not as an error shown to the user.
          if (stop_event.is_set()) {
            ended_by_stop = true;
            break;
          }
          // resolve_failure runs before set_status is entered, so the device reload inside it
          // happens without mu.
          set_status(STATUS_ERROR, false, dev, resolve_failure(dev, e));
          break;
        }
        // Reading only once a full buffer is waiting keeps the thread out of a long blocking read,
        // so it comes back to the stop check even when the device delivers nothing.
        if (available < params.frames_per_buffer) {
          clock.sleep_for(IDLE_POLL, &stop_event);
          continue;
        }
        std::string buffer;
        try {
          buffer = stream->read(params.frames_per_buffer);
        } catch (const std::exception& e) {
          if (stop_event.is_set()) {
            log::info("[音频测试] 读取因停止请求而中断: {}", e.what());
            ended_by_stop = true;
            break;
          }
          set_status(STATUS_ERROR, false, dev, resolve_failure(dev, e));
          break;
        }
        const AudioLevels l = compute_levels(buffer);
        const SteadyTime now = clock.now();
        if (now >= next_log) {
          log::info("[音频测试] 电平: device={} rms={:.4f} peak={:.4f} db={:.2f} clipped={}", params.device_index.value_or(-1),
                    l.rms, l.peak, l.db, l.clipped);
          next_log = now + LEVEL_LOG_INTERVAL;
        }
        // Levels go out at most twelve times a second, on buffer boundaries: with buffers 50 ms
        // apart and an interval of about 83 ms, those at 0, 100 and 200 ms are sent and those
        // between are skipped.
        if (now >= next_level) {
          ws.broadcast("audio_test_level", json{{"device_id", dev.value("index", json())},
                                                {"device_type", dev.value("type", json())},
                                                {"rms", round_to(l.rms, 4)},
                                                {"peak", round_to(l.peak, 4)},
                                                {"db", round_to(l.db, 2)},
                                                {"clipped", l.clipped}});
          next_level = now + LEVEL_INTERVAL;
        }
        if (poll_presence && now >= next_poll) {
          bool present = true;
          try {
            // A check that throws leaves present true, so a passing enumeration failure does not
            // end the test.
            present = device_present(dev);
          } catch (const std::exception& e) {
            log::warning("[音频测试] 设备检查失败: {}", e.what());
          }
          if (!present) {
            device_lost(dev);
            set_status(STATUS_ERROR, false, dev, "设备已断开，请重新选择");
            break;
          }
          // Counted from after the reload, not from `now`, so a slow enumeration cannot make the
          // next one due at once.
          next_poll = clock.now() + DEVICE_POLL_INTERVAL;
        }
      }
    } catch (const std::exception& e) {
      // Reached when the library or the stream cannot be opened, and for whatever else escapes the
      // loop; the tear-down still follows.
      log::error("[音频测试] 启动失败: {}", e.what());
      set_status(STATUS_ERROR, false, dev, std::string("启动设备测试失败: ") + e.what());
    }
    // The cause is settled above, before the stop event is raised here for the way out.
    stop_event.set();
    {
      auto lock = guard_portaudio();
      if (stream) {
        try {
          if (stream->is_active()) stream->stop();
          stream->close();
        } catch (const std::exception& e) {
          log::debug("[音频测试] 关闭输入流失败: {}", e.what());
        }
        // Destroyed under the lock and before terminate(), since a stream must be closed while its
        // library instance is still initialised. This holds after a failed close too.
        stream.reset();
      }
      if (pa) {
        try {
          pa->terminate();
        } catch (const std::exception& e) {
          log::debug("[音频测试] 释放 PortAudio 失败: {}", e.what());
        }
      }
    }
    // Set after the tear-down, so idle means the device has been released. After an error or a
    // lost device the error status stays for the user to see.
    if (ended_by_stop) set_status(STATUS_IDLE, false, nullptr, "未开始");
    // A new start is refused while this thread lives, so this cannot wipe a stop meant for a later
    // test.
    stop_event.reset();
  }

  // Reads the tone, resamples it for the output and plays it; throws with the user's message.
  void play_tone(const json& output) {
    const std::filesystem::path path = resource_dir / TEST_TONE_RELATIVE_PATH;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("测试音文件不存在: " + path.string());
    WavFormat fmt;
    try {
      fmt = read_wav_format(path);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("测试音文件必须是 16 位 PCM 的 WAV 文件: ") + e.what());
    }
    const int max_channels = std::max(1, json_int(output, "maxOutputChannels", 1));
    // The channels are not mixed down, so the output must take as many as the file has.
    if (fmt.channels > max_channels)
      throw std::runtime_error("测试音声道数 " + std::to_string(fmt.channels) + " 超出输出设备支持范围 " +
                               std::to_string(max_channels));
    // Checked before the buffer below is allocated, because the size comes from the file's header.
    if (fmt.data_bytes > MAX_TONE_BYTES) throw std::runtime_error("测试音文件过大");
    std::string frames(static_cast<size_t>(fmt.data_bytes), '\0');
    {
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(fmt.data_offset));
      in.read(frames.data(), static_cast<std::streamsize>(frames.size()));
      // A file shorter than its header says leaves only the bytes really read.
      frames.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    }
    // Drops a trailing partial frame: in stereo a frame is 4 bytes, so 1003 bytes become 1000.
    frames.resize(frames.size() - frames.size() % (2 * static_cast<size_t>(fmt.channels)));
    auto rate_it = output.find("sampleRate");
    // The file's own rate is kept unless the record gives a positive one.
    int target = fmt.sample_rate;
    if (rate_it != output.end() && rate_it->is_number() && rate_it->get<double>() > 0)
      target = static_cast<int>(std::nearbyint(rate_it->get<double>()));
    if (target != fmt.sample_rate) {
      log::info("[音频测试] 测试音采样率转换: {}Hz -> {}Hz", fmt.sample_rate, target);
      frames = resample_pcm16(frames, fmt.channels, fmt.sample_rate, target);
    }
    std::shared_ptr<AudioBackend> pa;
    std::unique_ptr<AudioOutputStream> out;
    // Shared by the normal and the failing path, and it copes with either object still being null.
    // It logs its own failures, so the error that led here is the one the user sees.
    auto tear_down = [&] {
      auto lock = guard_portaudio();
      if (out) {
        try {
          out->stop();
          out->close();
        } catch (const std::exception& e) {
          log::debug("[音频测试] 关闭输出流失败: {}", e.what());
        }
        out.reset();
      }
      if (pa) {
        best_effort("[音频测试] 释放 PortAudio 失败", [&] { pa->terminate(); });
        pa.reset();
      }
    };
    try {
      {
        auto lock = guard_portaudio();
        pa = library();
        out = pa->open_output({json_int(output, "index", -1), fmt.channels, target, TONE_CHUNK_FRAMES});
      }
      // Writing blocks for the tone's length: other streams may be set up meanwhile.
      const size_t chunk = static_cast<size_t>(TONE_CHUNK_FRAMES) * 2 * fmt.channels;
      // The chunk is a whole number of frames (16384 bytes in stereo), so no frame is split;
      // substr shortens the last one.
      for (size_t off = 0; off < frames.size(); off += chunk) out->write(frames.substr(off, chunk));
    } catch (...) {
      tear_down();
      throw;
    }
    tear_down();
  }
};

AudioTestService::AudioTestService(EventSink& ws, AudioService& audio, Os os, AudioBackendFactory library,
                                   std::filesystem::path resource_dir, Clock& clock)
    : s_(std::make_shared<State>(ws, audio, os, std::move(library), std::move(resource_dir), clock)) {}

// Only asks the test to stop and does not wait; the thread's own reference keeps State alive until
// run_test returns.
AudioTestService::~AudioTestService() { s_->stop_event.set(); }

void AudioTestService::set_recording_service(std::function<bool()> recording_running) {
  std::lock_guard lk(s_->mu);
  s_->recording_running = std::move(recording_running);
}

// The three conditions leave no gap: starting covers the reload, the live thread covers opening
// and tear-down, and running covers the test itself.
bool AudioTestService::is_running() const {
  std::lock_guard lk(s_->mu);
  return s_->running || s_->starting || s_->thread.alive();
}

json AudioTestService::get_audio_test_status() const {
  std::lock_guard lk(s_->mu);
  return s_->payload_locked();
}

json AudioTestService::start_audio_test(const json& device_id, const json& device_type) {
  auto& s = *s_;
  log::info("[音频测试] 请求启动设备测试: device_id={} device_type={} platform={}", device_id.dump(), device_type.dump(),
            os_name(s.os));
  const auto index = as_index(device_id);
  if (!index) return answer(false, "无效的设备索引");
  const std::string type = type_of(device_type);
  if (type != "loopback" && type != "microphone") return answer(false, "无效的设备类型");
  if (type == "loopback" && s.os != Os::Windows) {
    s.set_status(STATUS_ERROR, false, nullptr, "当前平台不支持系统声音测试");
    return answer(false, "当前平台不支持系统声音测试");
  }
  // Copied under the lock but called outside it, so the callback may take locks of its own without
  // tying them to mu.
  std::function<bool()> recording_running;
  {
    std::lock_guard lk(s.mu);
    recording_running = s.recording_running;
  }
  if (recording_running && recording_running()) return answer(false, "录音进行中，无法启动设备测试");
  {
    // Claimed under the lock, so two starts never both pass; the reload runs without it.
    std::lock_guard lk(s.mu);
    if (s.running || s.starting || s.thread.alive()) return answer(false, "设备测试已在运行");
    s.starting = true;
  }
  std::optional<json> dev;
  try {
    s.audio.load_audio_devices();
    dev = s.audio.find_device(*index);
  } catch (const std::exception& e) {
    log::error("[音频测试] 加载设备失败: {}", e.what());
  }
  // From here to the return mu stays held: the claim is dropped and the thread started in one
  // step, so no other start slips in between.
  std::lock_guard lk(s.mu);
  s.starting = false;
  if (!dev) return answer(false, "设备不存在，请刷新设备列表后重试");
  // The reload may have given this index to a device of the other kind.
  if (dev->value("type", std::string()) != type) return answer(false, "设备类型不匹配，请重新选择设备");
  // Cleared before the thread exists, so an old stop request cannot end the new test.
  s.stop_event.reset();
  s.set_status(STATUS_STARTING, false, *dev, "测试启动中");
  // The closure holds a weak reference: if the service is gone before the thread gets going, the
  // test is skipped.
  std::weak_ptr<State> weak = s_;
  const json copy = *dev;
  s.thread.start("AudioTest-" + std::to_string(*index), [weak, copy] {
    if (auto st = weak.lock()) st->run_test(copy);
  });
  return answer(true, "设备测试启动中");
}

json AudioTestService::stop_audio_test() {
  auto& s = *s_;
  BackgroundThread thread;
  {
    std::lock_guard lk(s.mu);
    if (!s.running && !s.thread.alive()) {
      // With nothing to stop, this still resets a leftover error status to idle.
      s.set_status(STATUS_IDLE, false, nullptr, "未开始");
      return answer(true, "设备测试未在运行");
    }
    s.set_status(STATUS_STOPPING, s.running, s.device, "测试停止中");
    s.stop_event.set();
    // A second handle to the same thread, so it can be joined without mu. run_test needs mu for
    // its final status; joining under the lock would block it until the wait ran out.
    thread = s.thread;
  }
  const bool ended = thread.join_for(STOP_JOIN);
  if (ended) {
    log::info("[音频测试] 测试线程已结束");
  } else {
    log::warning("[音频测试] 测试线程未在 {} 秒内结束，保持停止中状态", in_seconds(STOP_JOIN));
  }
  std::lock_guard lk(s.mu);
  // After a timeout the thread still lives and the status stays at stopping; run_test sets idle
  // itself when it gets there.
  if (!s.thread.alive()) s.set_status(STATUS_IDLE, false, nullptr, "未开始");
  return answer(true, "设备测试已停止");
}

// Returns only when the tone has been written or has failed. The loopback device is resolved to
// the real output it captures, and the answer names that output.
json AudioTestService::play_test_tone(const json& device_id, const json& device_type) {
  auto& s = *s_;
  const auto index = as_index(device_id);
  if (!index) return answer(false, "无效的设备索引");
  if (type_of(device_type) != "loopback") return answer(false, "播放测试音仅支持系统声音设备");
  std::optional<json> output;
  try {
    s.audio.load_audio_devices();
    output = s.audio.resolve_playback_device(*index, std::string("loopback"));
  } catch (const std::exception& e) {
    log::error("[音频测试] 加载设备失败: {}", e.what());
  }
  if (!output) return answer(false, "未找到对应的真实播放设备");
  try {
    s.play_tone(*output);
  } catch (const std::exception& e) {
    log::error("[音频测试] 播放测试音失败: {}", e.what());
    return answer(false, std::string("播放测试音失败: ") + e.what());
  }
  json r = answer(true, "测试音已播放");
  r["playbackDevice"] = json{{"index", output->value("index", json())},
                             {"name", output->value("name", json())},
                             {"raw_name", output->value("raw_name", json())}};
  return r;
}

}  // namespace orvalis
