/*
 * Runs one recognition client per selected audio device, or a single one for a test file, each on
 * its own background thread, and replaces device clients that end unexpectedly.
 * start_transcription checks its input, prepares session and viewer, then creates clients whose
 * results flow into the TranscriptSink. stop_transcription takes the devices out of the shared
 * State, closes the clients, waits for their threads and flushes the remaining text. Both hold the
 * session's transition lock throughout, so they never overlap. Client threads coordinate with them
 * through is_running, stop_signal and the device map under mu.
 */
#include "services/audio/recording_service.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/best_effort.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "services/audio/wav_file_source.h"
#include "services/cloud/session_service.h"

namespace orvalis {

namespace {

// Wraps a VolcengineTranscriptionClient in the RecognitionClient interface, so that the service
// handles clients without knowing their concrete type.
class VolcengineClientAdapter final : public RecognitionClient {
 public:
  VolcengineClientAdapter(const RecognitionClientRequest& request, TranscriptionClientOptions options) {
    if (request.audio_file) options.audio_file = request.audio_file;
    // The client numbers its sessions; the callback reads the number of the session it runs.
    auto holder = std::make_shared<std::weak_ptr<VolcengineTranscriptionClient>>();
    // The result callback needs the client, which does not exist until the constructor it is
    // passed to returns. It therefore looks the client up through holder, filled in afterwards.
    // The pointer in it is weak because a shared one would let the client own itself through its
    // own callback and never be destroyed. When the lookup finds no client, the session number is
    // 0.
    auto on_result = request.on_result;
    client_ = std::make_shared<VolcengineTranscriptionClient>(
        request.recognition.api_key, request.recognition.asr_url,
        [holder, on_result](const std::string& text, const std::vector<TranscriptSegment>& segments) {
          auto c = holder->lock();
          if (on_result) on_result(c ? c->session_number() : 0, text, segments);
        },
        request.device_index, std::move(options));
    *holder = client_;
  }
  void run() override { client_->run(); }
  void close_websocket(const std::string& reason) override { client_->close_websocket(reason); }
  bool is_shutdown_complete() const override { return client_->is_shutdown_complete(); }
  bool has_stream() const override { return client_->stream() != nullptr; }
  std::optional<std::string> stop_reason() const override { return client_->get_stop_reason(); }
  std::optional<std::string> connect_id() const override { return client_->connect_id(); }
  bool is_expected_shutdown_exception(const std::exception& e) const override {
    return client_->is_expected_shutdown_exception(e);
  }

 private:
  std::shared_ptr<VolcengineTranscriptionClient> client_;
};

bool closing_message(const std::string& message) {
  const std::string m = to_lower(message);
  for (const char* s : {"connection is closing", "connection closed", "no close frame received", "close message",
                        "websocket connection is closed"})
    if (m.find(s) != std::string::npos) return true;
  return false;
}

std::string index_list_text(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// A device index as the page may send it: an integer or its text.
std::optional<int> as_index(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float() && v.get<double>() == static_cast<int>(v.get<double>())) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    const std::string& t = v.get<std::string>();
    // Nine characters at most keep std::stoi within a 32-bit int: 999999999 still fits, while some
    // ten-digit numbers do not. Longer text counts as no index.
    if (t.empty() || t.size() > 9) return std::nullopt;
    for (size_t k = (t[0] == '-') ? 1 : 0; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // A lone minus sign passes the digit loop, which starts after it, and std::stoi would throw on
    // it.
    if (t == "-") return std::nullopt;
    return std::stoi(t);
  }
  return std::nullopt;
}

class StartRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The options are kept by value in the returned function, and each client receives its own copy,
// so one factory can serve all devices and their later replacements.
RecognitionClientFactory volcengine_client_factory(TranscriptionClientOptions options) {
  return [options](const RecognitionClientRequest& request) -> std::shared_ptr<RecognitionClient> {
    return std::make_shared<VolcengineClientAdapter>(request, options);
  };
}

// Everything the client threads need, kept apart from RecordingService so that a running thread
// can hold it alive after the service is gone. The session, sink and clock are plain references
// and must outlive those threads.
struct RecordingService::State : std::enable_shared_from_this<RecordingService::State> {
  State(SessionService& s, TranscriptSink& t, Clock& c) : session(s), tp(t), clock(c) {}

  SessionService& session;
  TranscriptSink& tp;
  Clock& clock;

  std::atomic<bool> is_running{false};
  Signal stop_signal;  // cuts replacement pauses short when transcription stops

  // Guards the hooks and the device list below. Callers copy a hook out under this lock and call
  // it after release, so a hook may call back into the service's setters without deadlock.
  mutable std::mutex hooks_mu;
  RecognitionClientFactory factory;
  std::function<RecognitionSettings()> recognition_fn;
  std::function<bool()> audio_test_running_fn;
  TranscriptionCompanion background, answer;
  json audio_devices = json::array();

  struct Device {
    std::optional<int> index;  // none: the test file
    std::string speaker;
    std::shared_ptr<RecognitionClient> client;
    BackgroundThread thread;
    // Replacements begun since the count last restarted. Failed creations count too, since
    // replace_client increments it before trying.
    int attempts = 0;
    // When the current client began to run. The default value means it has not run since the last
    // replacement, so no stable time can be credited to it.
    SteadyTime run_started{};
  };
  // Device id -> its current client (one mutex around the maps; never held across a wait).
  mutable std::mutex mu;
  std::map<std::string, Device> devices;
  std::vector<BackgroundThread> lingering;  // threads of clients given up by a stop
  std::map<std::string, std::string> current_speaker_names;
  std::optional<std::filesystem::path> test_file;
  // Settings captured by start_transcription. Replacement clients read this copy, so a change of
  // settings takes effect with the next start and not in the middle of a recording.
  RecognitionSettings recognition;

  RecognitionClientFactory client_factory() const {
    std::lock_guard lk(hooks_mu);
    return factory;
  }

  std::pair<TranscriptionCompanion, TranscriptionCompanion> companions() const {
    std::lock_guard lk(hooks_mu);
    return {background, answer};
  }

  // The extractions stop with transcription; a failure of one never keeps the other running.
  void stop_companions() {
    auto [bg, ans] = companions();
    for (auto* c : {&bg, &ans}) {
      if (!c->stop) continue;
      try {
        c->stop();
      } catch (const std::exception& e) {
        log::error("停止自动提取失败: {}", e.what());
      }
    }
  }

  // Must be called without mu held, because it locks mu itself to copy the settings, and the mutex
  // is not recursive. The factory runs with neither lock held. Throws when no factory is set, or
  // whatever the factory throws.
  std::shared_ptr<RecognitionClient> make_client(const std::string& device_id, const std::string& speaker,
                                                 std::optional<int> index, std::optional<std::filesystem::path> file) {
    auto f = client_factory();
    if (!f) throw std::runtime_error("语音识别客户端不可用");
    RecognitionClientRequest request;
    {
      std::lock_guard lk(mu);
      request.recognition = recognition;
    }
    request.device_index = index;
    request.audio_file = std::move(file);
    request.on_result = tp.create_session_callback(device_id, speaker);
    return f(request);
  }

  static std::string device_label(const Device& d, const std::string& id) {
    return d.index ? std::to_string(*d.index) : id;
  }

  // Starts the thread of the device's current client. Called with `mu` held.
  void start_thread_locked(const std::string& device_id) {
    auto& d = devices.at(device_id);
    // The thread gets a weak reference, so a thread that starts after the service has been
    // destroyed simply returns. The client is captured directly: the thread serves the client it
    // was started for, even if the device's entry later holds another.
    std::weak_ptr<State> weak = weak_from_this();
    auto client = d.client;
    const bool file_mode = !d.index.has_value();
    d.thread.start(file_mode ? "TranscribeFile" : "Transcribe-" + device_id, [weak, device_id, client, file_mode] {
      auto s = weak.lock();
      if (!s) return;
      if (file_mode) s->run_file_client(device_id, client);
      else s->run_device_client(device_id, client);
    });
  }

  // Call with mu held. Comparing the client as well as the id keeps a thread that is finishing
  // late from changing an entry that already belongs to a newer client.
  bool is_current(const std::string& device_id, const std::shared_ptr<RecognitionClient>& client) const {
    auto it = devices.find(device_id);
    return it != devices.end() && it->second.client == client;
  }

  void forget_client(const std::string& device_id, const std::shared_ptr<RecognitionClient>& client) {
    std::lock_guard lk(mu);
    auto it = devices.find(device_id);
    if (it != devices.end() && it->second.client == client) it->second.client.reset();
  }

  // Body of a device thread: runs one client to its end, then decides whether it needs a
  // successor. A client without an open stream takes the error path through the exception below,
  // so it is replaced like one that failed while running.
  void run_device_client(const std::string& device_id, std::shared_ptr<RecognitionClient> client) {
    std::optional<int> index;
    {
      std::lock_guard lk(mu);
      auto it = devices.find(device_id);
      if (it != devices.end()) index = it->second.index;
    }
    const std::string label = index ? std::to_string(*index) : device_id;
    bool replace = false;
    try {
      if (!client->has_stream()) throw std::runtime_error("设备" + label + "的音频流未能打开");
      log::info("✅ 设备{}音频流已就绪，开始录音...", label);
      {
        std::lock_guard lk(mu);
        if (is_current(device_id, client)) devices[device_id].run_started = clock.now();
      }
      client->run();
      // A normal return while transcription is still on means the client ended without being asked
      // to, so it is replaced as after an error.
      if (is_running) {
        log::warning("设备 {} 录音意外结束，stop_reason={}, connect_id={}，尝试重连...", label,
                     client->stop_reason().value_or("None"), client->connect_id().value_or("None"));
        replace = true;
      }
    } catch (const std::exception& e) {
      if (client->is_expected_shutdown_exception(e) || closing_message(e.what())) {
        log::info("设备{} 停止阶段正常收尾", label);
      } else {
        log::error("❌ 设备{}录音错误: {}", label, e.what());
        replace = is_running.load();
      }
    }
    if (replace) replace_client(device_id, label, client);
    // Tested again because a stop may have come during the replacement. If a successor was
    // started, is_running is still true and this old thread leaves the device entry alone.
    if (!is_running) {
      tp.flush_pending_segments();
      forget_client(device_id, client);
    }
  }

  void run_file_client(const std::string& device_id, std::shared_ptr<RecognitionClient> client) {
    try {
      client->run();
    } catch (const std::exception& e) {
      log::error("转录错误: {}", e.what());
    }
    tp.flush_pending_segments();
    std::lock_guard lk(mu);
    auto it = devices.find(device_id);
    if (it != devices.end() && it->second.client == client) it->second.client.reset();
    bool any = false;
    for (auto& [id, d] : devices) any = any || d.client;
    // The file has an end, unlike a device, so the last client to finish ends transcription
    // itself. The flush above comes first so that the final text is delivered before is_running
    // turns false.
    if (!any) is_running = false;
  }

  // Waits (polling) until the client has shut down, at most `limit`, while transcription runs
  // unless `always`.
  void wait_shutdown(const std::shared_ptr<RecognitionClient>& c, Duration limit, bool always) {
    auto deadline = clock.now() + limit;
    while (!c->is_shutdown_complete() && clock.now() < deadline && (always || is_running))
      clock.sleep_for(std::chrono::milliseconds(10));
  }

  // Runs on the thread of the client being replaced and loops until a successor is started, the
  // attempts are used up, the device has gone or transcription stops. A successor gets a thread of
  // its own, and this one then ends.
  void replace_client(const std::string& device_id, const std::string& label, std::shared_ptr<RecognitionClient> old) {
    tp.flush_pending_for_reconnect(device_id);
    while (is_running) {
      int previous;
      std::string speaker;
      std::optional<int> index;
      {
        std::lock_guard lk(mu);
        auto it = devices.find(device_id);
        if (it == devices.end()) return;
        auto& d = it->second;
        // A run that lasted long enough shows the device was stable: its budget starts again.
        if (d.attempts > 0 && d.run_started != SteadyTime{} && clock.now() - d.run_started >= STABLE_RUN) {
          log::info("设备 {} 连接稳定，重置重连计数", label);
          d.attempts = 0;
        }
        // Cleared so that one stable run restores the budget once. Without this, later failures to
        // create a client would be measured against the same old start time and reset the count
        // again and again.
        d.run_started = SteadyTime{};
        if (d.attempts >= max_reconnect_attempts) {
          log::warning("设备 {} 重连次数已达上限", label);
          if (d.client == old) d.client.reset();
          return;
        }
        previous = d.attempts++;
        speaker = d.speaker;
        index = d.index;
      }
      // The pause grows by two seconds per earlier attempt: none before the first, 2 s before the
      // second, 4 s before the third, up to MAX_RECONNECT_PAUSE.
      const Duration pause = std::min<Duration>(std::chrono::seconds(2 * previous), MAX_RECONNECT_PAUSE);
      if (pause > Duration::zero()) {
        log::info("设备 {} 等待 {} 秒后重连...", label, static_cast<int>(in_seconds(pause)));
        clock.sleep_for(pause, &stop_signal);
        if (!is_running) return;
      }
      log::info("设备 {} 重连 ({}/{})", label, previous + 1, max_reconnect_attempts);
      // The old client is closed and given time to shut down before its successor is created, so
      // that the two do not compete for the device. It happens once: after a failed creation old
      // is empty and the loop goes straight on.
      if (old) {
        best_effort("关闭旧客户端", [&] { old->close_websocket("reconnect"); });
        wait_shutdown(old, CLIENT_SHUTDOWN_WAIT, false);
        old.reset();
      }
      clock.sleep_for(AFTER_CLEANUP_PAUSE, &stop_signal);
      tp.reset_device_tracking(device_id);
      std::shared_ptr<RecognitionClient> fresh;
      try {
        fresh = make_client(device_id, speaker, index, std::nullopt);
      } catch (const std::exception& e) {
        log::error("设备 {} 重连失败: {}", label, e.what());
        clock.sleep_for(AFTER_CLEANUP_PAUSE, &stop_signal);
        // Goes back to the top, where the failure uses up a further attempt and lengthens the next
        // pause.
        continue;
      }
      {
        // The "still running?" test and recording the client are one step against a stop.
        std::lock_guard lk(mu);
        if (is_running) {
          auto& d = devices[device_id];
          d.client = fresh;
          start_thread_locked(device_id);
          log::info("✅ 设备 {} 已重新启动客户端", label);
          return;
        }
      }
      // Never run: it gives its device back as it goes.
      best_effort("关闭未运行的客户端", [&] { fresh->close_websocket("stop"); });
      return;
    }
  }
};

RecordingService::RecordingService(SessionService& session, TranscriptSink& tp, Clock& clock)
    : s_(std::make_shared<State>(session, tp, clock)) {}

// Only signals: replacement loops see the flag or wake from their pause and end. Closing clients
// and waiting for threads is the work of stop_transcription.
RecordingService::~RecordingService() {
  s_->is_running = false;
  s_->stop_signal.set();
}

void RecordingService::set_client_factory(RecognitionClientFactory factory) {
  std::lock_guard lk(s_->hooks_mu);
  s_->factory = std::move(factory);
}
void RecordingService::set_recognition_settings_fn(std::function<RecognitionSettings()> fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->recognition_fn = std::move(fn);
}
void RecordingService::set_audio_test_running_fn(std::function<bool()> fn) {
  std::lock_guard lk(s_->hooks_mu);
  s_->audio_test_running_fn = std::move(fn);
}
void RecordingService::set_companions(TranscriptionCompanion background, TranscriptionCompanion answer) {
  std::lock_guard lk(s_->hooks_mu);
  s_->background = std::move(background);
  s_->answer = std::move(answer);
}
// Anything but an array is stored as an empty one, so that start_transcription can loop over the
// list and has_audio_devices can test it without checking the type.
void RecordingService::set_audio_devices(json devices) {
  std::lock_guard lk(s_->hooks_mu);
  s_->audio_devices = devices.is_array() ? std::move(devices) : json::array();
}
json RecordingService::audio_devices() const {
  std::lock_guard lk(s_->hooks_mu);
  return s_->audio_devices;
}
bool RecordingService::has_audio_devices() const {
  std::lock_guard lk(s_->hooks_mu);
  return !s_->audio_devices.empty();
}
bool RecordingService::is_running() const { return s_->is_running; }

int RecordingService::reconnect_attempts(const std::string& device_id) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->devices.find(device_id);
  return it == s_->devices.end() ? 0 : it->second.attempts;
}

size_t RecordingService::client_count() const {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  for (auto& [id, d] : s_->devices) n += d.client ? 1 : 0;
  return n;
}

json RecordingService::start_transcription(const json& selected_devices, const json& speaker_names, bool test_mode,
                                           const std::optional<std::string>& test_file_path,
                                           const std::optional<std::string>& viewer_name, const json& viewer_id) {
  auto& s = *s_;
  std::lock_guard transition(s.session.transcription_transition_lock());
  auto refuse = [](const std::string& message) { return json{{"success", false}, {"message", message}}; };
  if (s.is_running) {
    log::warning("录音已在运行");
    return refuse("录音已在运行");
  }
  {
    std::lock_guard lk(s.mu);
    std::vector<std::string> alive;
    for (auto& [id, d] : s.devices)
      if (d.thread.alive()) alive.push_back(id);
    // Threads an earlier stop gave up on are dropped once they have ended. Any still alive blocks
    // a new start, since it could still be using its device or delivering text. The logged ids
    // cover only threads in the device map.
    std::erase_if(s.lingering, [](const BackgroundThread& t) { return !t.alive(); });
    if (!alive.empty() || !s.lingering.empty()) {
      std::string ids;
      for (auto& a : alive) ids += (ids.empty() ? "" : ", ") + a;
      log::warning("录音仍在停止中: active_threads=[{}]", ids);
      return refuse("录音仍在停止中，请稍后再试");
    }
  }
  std::function<bool()> test_running;
  std::function<RecognitionSettings()> recognition_fn;
  json known;
  {
    std::lock_guard lk(s.hooks_mu);
    test_running = s.audio_test_running_fn;
    recognition_fn = s.recognition_fn;
    known = s.audio_devices;
  }
  if (test_running && test_running()) return refuse("请先停止设备测试");

  // Everything is checked before anything is created on the server or started.
  const bool file_mode = test_mode && test_file_path && !trim(*test_file_path).empty();
  std::vector<int> indexes;
  if (file_mode) {
    std::filesystem::path p = *test_file_path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
      log::error("文件不存在: {}", p.string());
      return refuse("测试音频文件不存在: " + p.string());
    }
    try {
      // Called for its exception alone: an unsuitable file is refused here, before a session or
      // viewer is created for it.
      read_wav_format(p);
    } catch (const std::exception& e) {
      return refuse("测试音频必须是 16 位 PCM 的 WAV 文件: " + std::string(e.what()));
    }
  } else {
    std::vector<int> unknown;
    if (selected_devices.is_array()) {
      for (const auto& v : selected_devices) {
        auto i = as_index(v);
        if (!i) {
          // Stands for an entry that is no index at all. With known devices 0 and 2, the selection
          // [0, "2", 5, "x"] gives the unknown list [5, -1], and the whole start is refused, not
          // just those two entries.
          unknown.push_back(-1);
          continue;
        }
        bool found = false;
        for (const auto& d : known) found = found || (d.is_object() && d.value("index", json()) == *i);
        if (found) indexes.push_back(*i);
        else unknown.push_back(*i);
      }
    }
    if (known.empty() || (indexes.empty() && unknown.empty())) return refuse("未检测到可用音频设备");
    if (!unknown.empty()) return refuse("无效的设备索引: " + index_list_text(unknown));
  }
  RecognitionSettings recognition = recognition_fn ? recognition_fn() : RecognitionSettings{};
  if (trim(recognition.api_key).empty()) return refuse("未配置语音识别密钥，请先登录");
  if (trim(recognition.asr_url).empty()) return refuse("未配置语音识别服务地址");
  if (!s.client_factory()) return refuse("语音识别客户端不可用");

  const auto started = s.clock.now();
  double session_s = 0, viewer_s = 0, devices_s = 0;
  try {
    auto t = s.clock.now();
    if (s.session.current_session_id().is_null()) {
      log::warning("⚠️ 录音前未开始直播，自动创建场次");
      s.session.create_session();
    }
    session_s = s.clock.seconds_since(t);
    t = s.clock.now();
    json viewer = viewer_id;
    // Null and the empty string both ask for a new viewer. Any other value continues with that
    // viewer, as after a pause.
    if (!viewer.is_null() && !(viewer.is_string() && viewer.get<std::string>().empty())) {
      log::info("[转录] 恢复录音，使用已有观众: {}", viewer.is_string() ? viewer.get<std::string>() : viewer.dump());
    } else {
      viewer = s.session.create_viewer(viewer_name.value_or(""));
      if (viewer.is_null()) return refuse("创建观众失败");
    }
    viewer_s = s.clock.seconds_since(t);
    s.session.set_current_viewer_id(viewer);
    // Cleared before any client starts, because the previous stop left it set and every reconnect
    // pause would end at once. is_running must also be true by then, or a client that ends early
    // would not be replaced.
    s.stop_signal.reset();
    s.is_running = true;
    {
      auto [bg, ans] = s.companions();
      for (auto* c : {&bg, &ans})
        if (c->set_auto_extract_interval) c->set_auto_extract_interval(AUTO_EXTRACT_INTERVAL);
    }
    s.tp.reset_tracking();
    std::map<std::string, std::string> names;
    if (speaker_names.is_object())
      for (auto& [k, v] : speaker_names.items())
        if (v.is_string()) names[k] = v.get<std::string>();
    {
      std::lock_guard lk(s.mu);
      // The old entries can go because the check above found none of their threads alive. The
      // settings must be stored before the first make_client, which reads them from here.
      s.devices.clear();
      s.current_speaker_names = names;
      s.recognition = recognition;
    }
    t = s.clock.now();
    if (file_mode) {
      log::info("测试模式：{}", *test_file_path);
      const std::string speaker = names.count("0") ? names["0"] : "测试音频";
      // The file runs under device id "0" but without an index, and the empty index is what makes
      // start_thread_locked choose the file path.
      auto client = s.make_client("0", speaker, std::nullopt, std::filesystem::path(*test_file_path));
      std::lock_guard lk(s.mu);
      auto& d = s.devices["0"];
      d.speaker = speaker;
      d.client = client;
      s.start_thread_locked("0");
    } else {
      log::info("启动转录，{} 个设备", indexes.size());
      int started_n = 0;
      for (int index : indexes) {
        const std::string id = std::to_string(index);
        const std::string speaker = names.count(id) ? names[id] : "设备" + id;
        // Created before mu is taken, since make_client locks it. Entry and thread are then set up
        // under one lock, so the new thread finds its device complete.
        auto client = s.make_client(id, speaker, index, std::nullopt);
        std::lock_guard lk(s.mu);
        auto& d = s.devices[id];
        d.index = index;
        d.speaker = speaker;
        d.client = client;
        s.start_thread_locked(id);
        ++started_n;
      }
      if (started_n == 0) throw std::runtime_error("未能启动任何音频设备");
    }
    devices_s = s.clock.seconds_since(t);
    log::info("[转录启动] 完成 total={:.2f}s session={:.2f}s viewer={:.2f}s devices={:.2f}s viewer_id={}",
              s.clock.seconds_since(started), session_s, viewer_s, devices_s,
              viewer.is_string() ? viewer.get<std::string>() : viewer.dump());
    return json{{"success", true}, {"viewer_id", viewer}};
  } catch (const std::exception& e) {
    log::error("启动转录失败: {}", e.what());
    // Undoes a partial start, for instance when the second of three devices fails after the first
    // is already running. The flag drops first so that no running client is replaced. Live threads
    // move to lingering, which holds off the next start until they end, and clients are closed
    // after mu is released.
    s.is_running = false;
    s.stop_signal.set();
    s.stop_companions();
    std::vector<std::shared_ptr<RecognitionClient>> clients;
    {
      std::lock_guard lk(s.mu);
      for (auto& [id, d] : s.devices) {
        if (d.client) clients.push_back(d.client);
        if (d.thread.alive()) s.lingering.push_back(d.thread);
      }
      s.devices.clear();
    }
    for (auto& c : clients) best_effort("关闭客户端", [&] { c->close_websocket("stop"); });
    return refuse(e.what());
  }
}

bool RecordingService::stop_transcription(bool clear_history) {
  auto& s = *s_;
  std::lock_guard transition(s.session.transcription_transition_lock());
  try {
    if (!s.is_running) {
      bool any;
      {
        std::lock_guard lk(s.mu);
        any = false;
        for (auto& [id, d] : s.devices) any = any || d.client;
      }
      // With transcription off and no client held there is nothing to stop, so a repeated stop
      // counts as success.
      if (!any) return true;
    }
    const auto started = s.clock.now();
    log::info("开始停止转录...");
    std::vector<std::pair<std::string, State::Device>> devices;
    {
      std::lock_guard lk(s.mu);
      // The flag changes under the same lock that replace_client takes to record a successor.
      // Either that client is already in the map and is copied here, or its thread sees the flag
      // and closes it unrun.
      s.is_running = false;
      for (auto& [id, d] : s.devices) devices.emplace_back(id, d);
      s.devices.clear();
    }
    s.stop_signal.set();
    s.stop_companions();
    const std::string reason = clear_history ? "stop" : "pause";
    // All clients are told to close before any is waited for, so their shutdowns overlap instead
    // of adding up. An error from one does not keep the others open.
    for (auto& [id, d] : devices) {
      if (!d.client) continue;
      try {
        d.client->close_websocket(reason);
      } catch (const std::exception& e) {
        log::error("关闭设备 {} 时出错: {}", State::device_label(d, id), e.what());
      }
    }
    for (auto& [id, d] : devices)
      if (d.client) s.wait_shutdown(d.client, CLIENT_SHUTDOWN_WAIT, true);
    for (auto& [id, d] : devices) {
      if (!d.thread.join_for(CLIENT_THREAD_WAIT)) {
        log::warning("设备 {} 的录音线程未在 {} 秒内结束，放弃等待", State::device_label(d, id), in_seconds(CLIENT_THREAD_WAIT));
        std::lock_guard lk(s.mu);
        // Kept so that the next start can see this thread is still alive and refuse.
        s.lingering.push_back(d.thread);
      }
    }
    // Flushed after the joins so that text delivered by the closing clients is included, and
    // before the clear below, which would otherwise be followed by leftover segments.
    s.tp.flush_pending_segments();
    if (clear_history) {
      log::info("清空历史数据（停止）");
      s.tp.clear();
      auto [bg, ans] = s.companions();
      for (auto* c : {&ans, &bg})
        if (c->clear_history) c->clear_history();
      s.session.set_current_viewer_id(nullptr);
    } else {
      log::info("保留历史数据（暂停）");
    }
    log::info("[停止转录] 完成 total={:.2f}s clear_history={}", s.clock.seconds_since(started),
              clear_history ? "True" : "False");
    return true;
  } catch (const std::exception& e) {
    log::error("停止转录失败: {}", e.what());
    return false;
  }
}

}  // namespace orvalis
