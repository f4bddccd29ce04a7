/*
 * Streams audio from a device or WAV file to a speech recognition service over a WebSocket and
 * passes the recognised text to a callback. A reader thread puts raw chunks into a bounded queue;
 * the thread inside run() takes them out, converts and sends them, and reads the answers in the
 * same loop. run() opens sessions one after another, so a rotation or a single failed session does
 * not end the transcription. Both threads meet in Shared, which the reader co-owns, so a blocked
 * read may outlast the client. close_websocket only raises a flag; run() then cleans up.
 */
#include "services/audio/transcription_client.h"

#include "core/best_effort.h"
#include "core/json.h"
#include "core/strings.h"
#include "services/audio/portaudio_backend.h"
#include "services/audio/recognition_protocol.h"
#include "services/audio/wav_file_source.h"

namespace orvalis {

// Null means not requested. Case and surrounding spaces do not matter, so " TRUE " counts, while
// "2" does not.
bool asr_debug_requested(const char* value) {
  if (!value) return false;
  const std::string v = trim_lower(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

log::Channel& asr_log() {
  static log::Channel* channel = [] {
    // Allocated and never deleted, because a reader thread can still log after its client is gone.
    auto* c = new log::Channel("asr");
    c->set_level(log::Level::Info);  // start-up lowers it when ORVALIS_ASR_DEBUG asks
    return c;
  }();
  return *channel;
}

namespace {

// Times are kept as plain integers so that they fit an atomic. 0 converts back to a default
// SteadyTime, which session_stalled takes as "never".
int64_t ticks(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime from_ticks(int64_t v) { return SteadyTime(SteadyTime::duration(v)); }

// At most `limit` UTF-8 characters of s.
std::string utf8_prefix(const std::string& s, size_t limit) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == limit) return s.substr(0, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0xC3 >> 5 is 6, so two bytes are skipped. A
    // stray continuation byte counts as one character, so the loop moves on even in malformed
    // text.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++chars;
  }
  return s;
}

// These four are in seconds and are used by session_stalled.
constexpr double kStallMinSessionAge = 6;
constexpr double kStallAudioRecent = 10;
constexpr double kStallNoResult = 8;
constexpr double kStallAfterResult = 15;
constexpr double kVoiceDb = -45.0;
constexpr auto kSenderIdleWait = std::chrono::milliseconds(30);

}  // namespace

// State used by both the client and its reader thread. The reader holds its own shared_ptr to it
// and may outlive the client; the clock is only referenced, so it must outlive both.
struct VolcengineTranscriptionClient::Shared {
  explicit Shared(Clock& c) : clock(c) {}
  Clock& clock;
  AudioChunkQueue queue{AUDIO_QUEUE_MAX_CHUNKS};
  Signal stop;         // _stop
  Signal reader_stop;  // _reader_stop
  std::atomic<bool> input_ended{false};
  std::atomic<int64_t> audio_drop_count{0};
  std::atomic<int64_t> last_audio_drop_log_at{0};  // clock ticks, 0 = never
  // Written by the reader and read by the stall check of the session. Neither this nor
  // last_voice_at is reset between sessions, since the reader runs on across them.
  std::atomic<int64_t> last_chunk_at{0};
  std::atomic<int64_t> last_voice_at{0};
  std::optional<int> device_index;

  // Guards the pointer only. Calls on the stream are made through a copy, without this lock.
  std::mutex stream_mu;
  std::shared_ptr<AudioInputStream> stream;
  std::shared_ptr<AudioInputStream> get_stream() {
    std::lock_guard lk(stream_mu);
    return stream;
  }

  std::string device_label() const { return device_index ? std::to_string(*device_index) : "default"; }

  // Audio that could not be released while a read still blocked: the reader releases it on its
  // way out, so the stream is never closed under a read.
  std::mutex handoff_mu;
  // Set under handoff_mu together with taking the release function, so release_audio either hands
  // its work over in time or learns that it must do it itself.
  bool reader_exited = false;
  std::function<void()> release_on_reader_exit;

  void reader_finished() {
    std::function<void()> release;
    {
      std::lock_guard lk(handoff_mu);
      reader_exited = true;
      release = std::move(release_on_reader_exit);
      // The function holds a reference to this very object; leaving it stored would form a cycle
      // that keeps Shared alive for good.
      release_on_reader_exit = nullptr;
    }
    // Run after the lock is dropped, because it takes the stream, runtime and PortAudio locks.
    if (release) release();
  }

  void push_chunk(std::string chunk) {
    // A true result means that an old chunk had to go to make room for this one. When sending
    // falls behind, the newest audio is kept and the reader never waits.
    if (!queue.push_drop_oldest(std::move(chunk))) return;
    const int64_t dropped = ++audio_drop_count;
    const int64_t now = ticks(clock.now());
    const int64_t last = last_audio_drop_log_at.load();
    // At most one warning a second, though each drop is counted. 0 stands for "not logged yet", so
    // the first drop of a session is reported at once.
    if (last == 0 || now - last >= std::chrono::duration_cast<SteadyTime::duration>(std::chrono::seconds(1)).count()) {
      last_audio_drop_log_at = now;
      asr_log().warning("Audio queue overflow: dropped={} qsize={}/{} device={}", dropped, queue.size(), queue.bound(),
                        device_label());
    }
  }

  void reader_loop() {
    asr_log().info("Audio reader thread started");
    while (!reader_stop.is_set() && !stop.is_set()) {
      // The local copy keeps the stream object alive for the whole read, even if the shared
      // pointer is reset meanwhile.
      auto s = get_stream();
      if (!s) break;
      std::string chunk;
      try {
        chunk = s->read(CHUNK_SIZE);
      } catch (const std::exception& e) {
        if (!stop.is_set() && !reader_stop.is_set()) asr_log().error("Audio reader error: {}", e.what());
        break;
      }
      if (chunk.empty()) {
        // An empty read is not the end by itself; only a finished source is. By then its chunks
        // have all been pushed, which the sender relies on when it tests input_ended before the
        // queue.
        if (s->finished()) {
          input_ended = true;
          break;
        }
        continue;
      }
      const int64_t now = ticks(clock.now());
      last_chunk_at = now;
      // A chunk at -40 dB counts as voice, one at -50 dB does not. Silence therefore never makes a
      // session look stalled.
      if (compute_levels(chunk).db >= kVoiceDb) last_voice_at = now;
      push_chunk(std::move(chunk));
    }
    asr_log().info("Audio reader thread exited");
    reader_finished();
  }
};

namespace {

// Closes the stream and gives the library reference back, every PortAudio call under its lock.
void close_and_release(const std::shared_ptr<VolcengineTranscriptionClient::Shared>& sh,
                       const std::shared_ptr<AudioInputStream>& s, std::shared_ptr<AudioBackend> audio, bool shared,
                       SharedAudioRuntime& runtime) {
  auto& lg = asr_log();
  if (s) {
    lg.info("Closing audio stream");
    try {
      auto pa = guard_portaudio();
      if (s->is_active()) s->stop();
      s->close();
    } catch (const std::exception& e) {
      lg.error("Error closing audio stream: {}", e.what());
    }
    {
      std::lock_guard lk(sh->stream_mu);
      // Only cleared if it is still the stream being closed, so that a different one would not be
      // lost.
      if (sh->stream == s) sh->stream.reset();
    }
    lg.info("Audio stream closed");
  }
  if (audio) {
    lg.info("Releasing audio interface (sharedAudio={})", shared);
    try {
      // Comes after the stream is closed, since dropping the last reference terminates the
      // library. A failed close is only logged above, so the reference is given back in that case
      // too.
      runtime.release(audio, shared);
    } catch (const std::exception& e) {
      lg.error("Error releasing audio: {}", e.what());
    }
    audio.reset();
    lg.info("Audio interface released");
  }
}

}  // namespace

// Opens the input but does not throw when that fails: the error is logged and the client is left
// without a stream, which run_loop reports. A test file bypasses PortAudio, so audio stays null.
// Rate and channel count are settled here because send_chunk needs them to convert each chunk.
VolcengineTranscriptionClient::VolcengineTranscriptionClient(std::string api_key, std::string url,
                                                             TranscriptionCallback callback,
                                                             std::optional<int> input_device_index,
                                                             TranscriptionClientOptions options)
    : api_key_(std::move(api_key)),
      url_(url.empty() ? std::string(DEFAULT_RECOGNITION_URL) : std::move(url)),
      transcription_callback(std::move(callback)),
      input_device_index_(input_device_index),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      runtime_(options_.runtime ? *options_.runtime : shared_audio_runtime()),
      shared_(std::make_shared<Shared>(clock_)) {
  shared_->device_index = input_device_index_;
  _user_uid = build_user_uid(input_device_index_);
  auto& lg = asr_log();

  if (options_.audio_file) {
    try {
      auto source = std::make_shared<WavFileSource>(*options_.audio_file,
                                                    options_.file_clock ? *options_.file_clock : clock_);
      rate_ = source->format().sample_rate;
      channels_ = source->format().channels;
      shared_->stream = source;
      lg.info("✅ 音频流已打开: {}Hz, {}通道, sharedAudio={}", rate_, channels_, false);
      lg.info("音频文件: {}", options_.audio_file->string());
    } catch (const std::exception& e) {
      lg.error("无法打开音频设备: {}", e.what());
    }
    return;
  }

  AudioBackendFactory factory = options_.audio_factory ? options_.audio_factory : AudioBackendFactory(make_portaudio_backend);
  try {
    auto [instance, shared] = runtime_.acquire(factory);
    audio = instance;
    _using_shared_audio = shared;
  } catch (const std::exception& e) {
    lg.error("无法打开音频设备: {}", e.what());
    return;
  }

  if (input_device_index_) {
    try {
      AudioDeviceInfo info;
      {
        auto pa = guard_portaudio();
        info = audio->device_info(*input_device_index_);
      }
      lg.info("音频设备 {}: {} (hostApi={}, maxInputChannels={}, maxOutputChannels={}, defaultSampleRate={})",
              info.index, info.name, info.host_api, info.max_input_channels, info.max_output_channels,
              info.default_sample_rate);
      rate_ = info.default_sample_rate > 0 ? static_cast<int>(info.default_sample_rate) : DEFAULT_SAMPLE_RATE;
      // An output device recorded as input may report 0 input channels; with 2 output channels it
      // is opened with 2. If neither count is given, 2 is assumed.
      channels_ = info.max_input_channels > 0 ? info.max_input_channels
                  : info.max_output_channels > 0 ? info.max_output_channels
                                                  : 2;
    } catch (const std::exception& e) {
      lg.warning("无法获取设备信息，使用默认 16kHz 单声道: {}", e.what());
      rate_ = DEFAULT_SAMPLE_RATE;
      channels_ = 1;
    }
  }

  try {
    std::shared_ptr<AudioInputStream> s;
    {
      auto pa = guard_portaudio();
      s = audio->open_input({input_device_index_, channels_, rate_, CHUNK_SIZE});
    }
    shared_->stream = std::move(s);
    lg.info("✅ 音频流已打开: {}Hz, {}通道, sharedAudio={}", rate_, channels_, _using_shared_audio);
  } catch (const std::exception& e) {
    lg.error("无法打开音频设备: {}", e.what());
    try {
      // The reference taken above must be given back, or the shared instance would never come down
      // to 0.
      runtime_.release(audio, _using_shared_audio);
    } catch (const std::exception& e2) {
      lg.error("Error releasing audio: {}", e2.what());
    }
    audio.reset();
  }
}

VolcengineTranscriptionClient::~VolcengineTranscriptionClient() {
  // A client that never ran still holds its device.
  if (_session_number == 0 && !_reader_thread.started()) {
    shared_->stop.set();
    release_audio();
  }
}

// The pointer owns nothing and is good only while the shared state holds the stream.
AudioInputStream* VolcengineTranscriptionClient::stream() const { return shared_->get_stream().get(); }

std::optional<std::string> VolcengineTranscriptionClient::connect_id() const {
  std::lock_guard lk(mu_);
  return connect_id_;
}

std::optional<std::string> VolcengineTranscriptionClient::get_stop_reason() const {
  std::lock_guard lk(mu_);
  return _stop_reason;
}

void VolcengineTranscriptionClient::close_websocket(const std::string& reason) {
  asr_log().info("Stop requested: reason={}", reason);
  {
    std::lock_guard lk(mu_);
    // The first reason is kept; later requests do not replace it. It is stored before the stop is
    // signalled, so whoever sees the stop also finds its reason.
    if (!_stop_reason) _stop_reason = reason;
  }
  shared_->stop.set();
}

bool VolcengineTranscriptionClient::is_expected_shutdown_exception(const std::exception& error) const {
  // After a stop any error counts as expected, whatever its kind.
  return _is_connection_closing_exception(error) || shared_->stop.is_set();
}

// Needed before each session because the confirmed sentences are counted per session. With a count
// of 12 left over, the first 12 sentences of the next session would be skipped as already
// delivered.
void VolcengineTranscriptionClient::_reset_session_state() {
  _logged_count = 0;
  _last_partial.clear();
  shared_->audio_drop_count = 0;
  shared_->last_audio_drop_log_at = 0;
}

// Turns one result list into a callback with only what is new. Confirmed utterances are recognised
// by position: with _logged_count at 2 and three confirmed ones in the list, the first two are
// skipped, the third is delivered and the count becomes 3. This relies on each list repeating the
// session's earlier confirmed utterances in order.
void VolcengineTranscriptionClient::_process_utterances(const json& utterances) {
  auto& lg = asr_log();
  std::vector<TranscriptSegment> segments;
  int definite_count = 0;
  std::string current_partial;
  bool any_definite = false;
  for (const auto& u : utterances) {
    if (!u.is_object()) continue;
    const auto text_it = u.find("text");
    const std::string text = trim(text_it != u.end() && text_it->is_string() ? text_it->get<std::string>() : "");
    if (text.empty()) continue;
    // Milliseconds to seconds, so 1500 becomes 1.5; a missing or non-numeric field gives 0.
    auto ms = [&](const char* key) {
      const auto it = u.find(key);
      return it != u.end() && it->is_number() ? it->get<double>() / 1000.0 : 0.0;
    };
    const auto def_it = u.find("definite");
    const bool definite = def_it != u.end() && def_it->is_boolean() && def_it->get<bool>();
    if (definite) {
      ++definite_count;
      if (definite_count <= _logged_count) continue;
      lg.info("[✓ 确认] {}", text);
      _logged_count = definite_count;
      _last_partial.clear();
      segments.push_back({text, ms("start_time"), ms("end_time"), true});
      any_definite = true;
    } else {
      current_partial = text;
      if (current_partial != _last_partial) lg.debug("[▸ 识别中] {}", utf8_prefix(text, 80));
      segments.push_back({text, ms("start_time"), ms("end_time"), false});
    }
  }
  if (segments.empty()) return;
  // The service may repeat an unchanged partial text; it is passed on only when the text changed
  // or a sentence was confirmed along with it.
  if (!any_definite && current_partial == _last_partial) return;
  if (!current_partial.empty()) _last_partial = current_partial;
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += ' ';
    joined += segments[i].text;
  }
  if (!transcription_callback) return;
  // An exception from the callback is logged and goes no further, so the session carries on.
  try {
    transcription_callback(joined, segments);
  } catch (const std::exception& e) {
    lg.error("Callback error: {}", e.what());
  } catch (...) {
    lg.error("Callback error: unknown");
  }
}

void VolcengineTranscriptionClient::start_reader() {
  if (_reader_thread.alive()) return;
  // Both flags must be reset before the thread starts: a set reader_stop would end it at once, and
  // a stale reader_exited would make release_audio close the stream under a running read.
  shared_->reader_stop.reset();
  {
    std::lock_guard lk(shared_->handoff_mu);
    shared_->reader_exited = false;
  }
  auto sh = shared_;
  _reader_thread.start("VolcengineAudioReader-" + sh->device_label(), [sh] { sh->reader_loop(); });
}

// Blocks until the transcription is over and lets no exception out to the thread that called it.
// Errors that come after a stop are not logged.
void VolcengineTranscriptionClient::run() {
  try {
    run_loop();
  } catch (const std::exception& e) {
    if (!shared_->stop.is_set()) asr_log().error("Stream loop error: {}", e.what());
  } catch (...) {
    if (!shared_->stop.is_set()) asr_log().error("Stream loop error: unknown");
  }
}

void VolcengineTranscriptionClient::run_loop() {
  auto& lg = asr_log();
  _shutdown_complete.reset();
  if (!shared_->get_stream()) throw AudioError("Audio stream not initialized");
  // Cleans up on every way out of the loop, exceptions included. The order matters: the reader is
  // told to leave, the audio is released or handed over, and only then is the shutdown reported
  // complete.
  struct Finally {
    VolcengineTranscriptionClient* c;
    ~Finally() {
      c->shared_->reader_stop.set();
      best_effort("释放音频流失败", [this] { c->release_audio(); });
      c->_shutdown_complete.set();
      asr_log().info("Audio client shutdown complete");
    }
  } finally{this};

  // Drops chunks left from before, so the first session starts with current audio. Between
  // sessions the queue is not cleared, and waiting audio carries over.
  shared_->queue.clear();
  start_reader();
  int failures = 0;
  while (!shared_->stop.is_set()) {
    const int n = ++_session_number;
    _reset_session_state();
    if (n >= 2) lg.info("=== 自动重连：开始第 {} 个会话 ===", n);
    const SessionOutcome outcome = run_session();
    if (shared_->stop.is_set() || outcome == SessionOutcome::Stopped) break;
    if (outcome == SessionOutcome::InputEnded) {
      lg.info("音频输入已结束，停止转录");
      break;
    }
    // A planned change of session is no failure: the count starts again and the next session opens
    // without a pause.
    if (outcome == SessionOutcome::Rotated) {
      failures = 0;
      continue;
    }
    ++failures;
    if (failures >= MAX_CONSECUTIVE_FAILURES) {
      lg.error("连续 {} 次会话失败，退出", failures);
      break;
    }
    // Grows by 2 s per failure in a row up to 10 s: the third waits 6 s, the fifth and later ones
    // 10 s.
    const int pause = std::min(2 * failures, 10);
    lg.warning("会话失败 ({}/{})，{}s 后重试", failures, MAX_CONSECUTIVE_FAILURES, pause);
    clock_.sleep_for(std::chrono::seconds(pause));
  }
}

// True when speech is going in but the service stays silent. Example without any result: session
// started at 0 s, last message at 1 s, voice still arriving; at 9 s the 8 s limit is reached.
// After a first result the limit is 15 s. Any server message restarts the wait, and missing or old
// audio means no stall.
bool session_stalled(const StallTimes& t, SteadyTime now) {
  const SteadyTime never{};
  if (t.session_start == never || t.last_chunk == never || t.last_voice == never) return false;
  auto ago = [&](SteadyTime x) { return std::chrono::duration<double>(now - x).count(); };
  if (ago(t.session_start) < kStallMinSessionAge) return false;
  if (ago(t.last_chunk) > kStallAudioRecent || ago(t.last_voice) > kStallAudioRecent) return false;
  if (t.last_result == never) return ago(std::max(t.session_start, t.last_message)) >= kStallNoResult;
  return ago(std::max({t.session_start, t.last_message, t.last_result})) >= kStallAfterResult;
}

// Runs one connection from handshake to close and tells run_loop why it ended. Timer, stall check,
// sender and receiver take turns on this one thread, so their local flags and counters need no
// lock.
VolcengineTranscriptionClient::SessionOutcome VolcengineTranscriptionClient::run_session() {
  auto& lg = asr_log();
  Shared& sh = *shared_;
  std::unique_ptr<WsClient> ws;
  // Refers to the pointer itself, so it also works when the connection was never made. Declared
  // after ws, it runs before ws is destroyed.
  struct CloseWs {
    std::unique_ptr<WsClient>& ws;
    ~CloseWs() {
      if (ws) ws->close(std::chrono::milliseconds(500));
    }
  } close_ws{ws};

  try {
    const HeaderList headers = _build_auth_headers(api_key_);
    std::string id;
    for (auto& [k, v] : headers) if (k == "X-Api-Request-Id") id = v;
    {
      std::lock_guard lk(mu_);
      connect_id_ = id;
    }
    try {
      ws = WsClient::connect(url_, headers, options_.ws);
    } catch (const WsError& e) {
      if (e.kind() == WsErrorKind::Handshake) lg.error("WebSocket handshake failed: {}", e.http_status());
      else lg.error("Connection error: {}", e.what());
      return SessionOutcome::Failed;
    }
    lg.info("Connected to {} (connect_id={})", url_, id);

    ws->send_binary(_build_full_request(1, _user_uid));
    try {
      auto first = ws->receive(options_.request_answer_timeout);
      if (!first) throw WsError(WsErrorKind::Timeout, "no answer to the configuration request");
      if (first->binary) {
        const ParsedResponse r = _parse_response(first->data);
        if (r.code != 0) {
          lg.error("Handshake rejected: code={} payload={}", r.code, r.payload ? dump_for_log(*r.payload) : "null");
          return SessionOutcome::Failed;
        }
      }
    } catch (const WsError& e) {
      // A missing answer goes to the outer handler, which logs it as a session error; a connection
      // lost at this point is logged here. Both count as a failed session.
      if (e.kind() == WsErrorKind::Timeout) throw;
      lg.error("Connection closed during handshake");
      return SessionOutcome::Failed;
    } catch (const ProtocolError&) {
      lg.error("Connection closed during handshake");
      return SessionOutcome::Failed;
    }

    const SteadyTime session_start = clock_.now();
    const Duration session_len = options_.session_max;
    SteadyTime last_message = session_start;
    std::optional<SteadyTime> last_result;
    SteadyTime next_stall_check = session_start + std::chrono::seconds(1);
    // 1 was used by the configuration request. After ten chunks, numbered 2 to 11, the end marker
    // takes 12.
    int32_t seq = 2;
    bool rotate = false, sender_done = false, receiver_done = false, timer_done = false, is_stalled = false;

    // Receiver: one message. Returns false when the receiver ended.
    auto handle_message = [&](const WsMessage& m) -> bool {
      if (sh.stop.is_set()) return false;
      last_message = clock_.now();
      if (!m.binary) return true;
      const ParsedResponse r = _parse_response(m.data);
      lg.debug("服务端帧: seq={} last={} code={} event={}", r.sequence, r.is_last, r.code, r.event);
      // Results are read before the code and last flag are looked at, so text that comes with the
      // final or an error frame is still delivered.
      if (r.payload && r.payload->is_object()) {
        const auto res = r.payload->find("result");
        if (res != r.payload->end() && res->is_object()) {
          const auto utts = res->find("utterances");
          if (utts != res->end() && utts->is_array() && !utts->empty()) {
            // Set even if the utterances bring no new text: a repeated result still shows the
            // session is alive.
            last_result = clock_.now();
            _process_utterances(*utts);
          }
        }
      }
      if (r.code != 0) {
        lg.error("Server error: code={}", r.code);
        return false;
      }
      return !r.is_last;
    };
    // Waits for the first message only, then takes whatever else has arrived without waiting. With
    // nothing to send, this wait is also what keeps the main loop from spinning.
    auto receive_some = [&](std::chrono::nanoseconds wait) {
      try {
        while (auto m = ws->receive(wait)) {
          if (!handle_message(*m)) {
            receiver_done = true;
            return;
          }
          wait = std::chrono::nanoseconds(0);
        }
      } catch (const WsError& e) {
        if (!sh.stop.is_set() && !_is_connection_closing_exception(e) && e.kind() != WsErrorKind::Closed)
          lg.error("结果接收失败: {}", e.what());
        receiver_done = true;
      } catch (const std::exception& e) {
        if (!sh.stop.is_set() && !_is_connection_closing_exception(e)) lg.error("结果接收失败: {}", e.what());
        receiver_done = true;
      }
    };
    auto send_chunk = [&](const std::string& raw) {
      ws->send_binary(_build_audio_request(seq, convert_to_16k_mono(raw, rate_, channels_)));
      ++seq;
    };

    while (true) {
      const SteadyTime now = clock_.now();
      // Timer.
      if (!rotate && now - session_start >= session_len) {
        lg.info("会话已持续 {}s，触发自动轮换", static_cast<int>(clock_.seconds_since(session_start)));
        rotate = true;
      }
      if (now - session_start >= session_len + std::chrono::seconds(5)) timer_done = true;
      // Stall check, once a second, while the session is meant to go on.
      if (!rotate && now >= next_stall_check) {
        // Based on the current time, so after a long delay one check is made rather than several
        // to catch up.
        next_stall_check = now + std::chrono::seconds(1);
        const StallTimes times{session_start, from_ticks(sh.last_chunk_at.load()), from_ticks(sh.last_voice_at.load()),
                               last_message, last_result.value_or(SteadyTime{})};
        if (session_stalled(times, now)) {
          lg.warning("会话停滞：{}s 内没有识别结果，提前结束本次会话",
                     static_cast<int>(std::chrono::duration<double>(now - std::max(session_start, last_message)).count()));
          // Leaves without an end marker or a wait for final results, and counts as a failure, so
          // run_loop pauses before the next session.
          is_stalled = true;
          break;
        }
      }
      // Sender.
      bool sent = false;
      if (!sender_done) {
        try {
          // The flag is tested before the queue. The reader sets it after its last push, so an
          // empty queue seen afterwards is really the end.
          const bool input_over = sh.input_ended && sh.queue.empty();
          if (sh.stop.is_set() || rotate || input_over) {
            // A stop sends what is still queued, since no session will follow. A rotation leaves
            // it for the next session.
            if (sh.stop.is_set()) {
              while (auto c = sh.queue.try_pop()) send_chunk(*c);
            }
            ws->send_binary(_build_audio_request(seq, std::string(LAST_FRAME_SILENCE_BYTES, '\0'), true));
            lg.info("已发送结束标记包 (seq={}, 原因={})", -seq,
                    sh.stop.is_set() ? "用户停止" : input_over && !rotate ? "音频结束" : "定时轮换");
            sender_done = true;
          } else if (auto c = sh.queue.try_pop()) {
            send_chunk(*c);
            // More audio may be waiting, so the receiver then only polls and the backlog goes out
            // without idle pauses.
            sent = true;
          }
        } catch (const std::exception& e) {
          if (!sh.stop.is_set() && !_is_connection_closing_exception(e)) lg.error("音频发送失败: {}", e.what());
          sender_done = true;
        }
      }
      // Receiver.
      if (!receiver_done) receive_some(sent ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kSenderIdleWait));
      if (sender_done || receiver_done || timer_done) break;
    }

    const bool ended_by_sender_or_timer = sender_done || timer_done;
    if (!is_stalled && !receiver_done && !sh.stop.is_set()) {
      lg.info("等待服务端最终结果…");
      // Gives the service up to 5 s to finish its last sentence. The short waits inside let a stop
      // end this early.
      const SteadyTime deadline = clock_.now() + std::chrono::seconds(5);
      while (!receiver_done && !sh.stop.is_set() && clock_.now() < deadline) receive_some(kSenderIdleWait);
      if (!receiver_done && !sh.stop.is_set()) lg.warning("等待最终结果超时（5s），强制断开");
    }
    // Checked first, so a stop takes precedence over a stall or rotation that happened in the same
    // pass.
    if (sh.stop.is_set()) return SessionOutcome::Stopped;
    if (is_stalled) return SessionOutcome::Failed;
    if (ended_by_sender_or_timer) {
      // The input may have ended with chunks still queued; Rotated then gives them another
      // session, and InputEnded follows once the queue is empty.
      return sh.input_ended && sh.queue.empty() ? SessionOutcome::InputEnded : SessionOutcome::Rotated;
    }
    return SessionOutcome::Failed;
  } catch (const std::exception& e) {
    if (!(sh.stop.is_set() && _is_connection_closing_exception(e))) lg.error("Session error: {}", e.what());
    return sh.stop.is_set() ? SessionOutcome::Stopped : SessionOutcome::Failed;
  }
}

void VolcengineTranscriptionClient::release_audio() {
  auto& lg = asr_log();
  auto s = shared_->get_stream();
  if (s) {
    // Stopping comes before the join so that a read waiting for audio has a chance to return.
    best_effort("停止音频流失败", [&] {
      if (s->is_active()) {
        auto pa = guard_portaudio();
        s->stop();
      }
    });
  }
  if (_reader_thread.alive() && !_reader_thread.join_for(std::chrono::seconds(2))) {
    // Closing now would pull the stream from under the blocked read: the reader does it when
    // the read returns, and until then the stream and the library reference stay held.
    auto sh = shared_;
    // A plain pointer, so the runtime must outlive the reader. The process-wide one does, as it is
    // never destroyed.
    SharedAudioRuntime* runtime = &runtime_;
    auto release = [sh, s, instance = audio, shared = _using_shared_audio, runtime] {
      close_and_release(sh, s, instance, shared, *runtime);
    };
    bool handed = false;
    {
      std::lock_guard lk(shared_->handoff_mu);
      // The reader may have left between the timed-out join and this lock. Then nobody would run
      // the function, so the audio is closed below instead.
      if (!shared_->reader_exited) {
        shared_->release_on_reader_exit = std::move(release);
        handed = true;
      }
    }
    if (handed) {
      lg.warning("Audio reader thread did not exit cleanly; its stream is released once the read returns");
      // Drops only the client's own reference; the stored function has its copy and ends the
      // instance later.
      audio.reset();
      shared_->queue.clear();
      return;
    }
  }
  // Reached when no reader can be inside a read any more: it never started, was joined or has left
  // its loop.
  close_and_release(shared_, s, audio, _using_shared_audio, runtime_);
  audio.reset();
  shared_->queue.clear();
}

}  // namespace orvalis
