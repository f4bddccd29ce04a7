/*
 * Builds the program's services, connects them and offers them to the page through one call table.
 * The constructor creates the services, then wires them with callbacks, then lets each family
 * register its calls, logout steps and exit steps. A page call goes from the table to a service,
 * and events go back out through the socket. Callbacks that link services lock a weak pointer on
 * each call, and do nothing, return a fallback or throw once the service is gone. The platform
 * window exit step instead owns the services it uses. The main window arrives after construction,
 * through set_window.
 */
#include "services/bridge/transcription_api.h"

#include <cstdlib>
#include <stdexcept>

#include "core/log.h"
#include "services/ai/ai_answer_service.h"
#include "services/ai/ai_background_service.h"
#include "services/ai/ai_qa_service.h"
#include "services/ai/register_ai_calls.h"
#include "platform/no_windows_api.h"
#include "services/audio/audio_service.h"
#include "services/audio/audio_test_service.h"
#include "services/audio/portaudio_backend.h"
#include "services/audio/recording_service.h"
#include "services/audio/register_audio_calls.h"
#include "services/bridge/register_bridge_calls.h"
#include "services/bridge/runtime_start.h"
#include "services/bridge/user_logout.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/data_migrator.h"
#include "services/cloud/device_id.h"
#include "services/cloud/register_cloud_calls.h"
#include "services/cloud/session_service.h"
#include "services/danmaku/danmaku_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/danmaku/register_danmaku_calls.h"
#include "services/douyin/douyin_service.h"
#include "services/douyin/register_douyin_calls.h"
#include "services/settings/register_settings_calls.h"
#include "services/settings/settings_service.h"
#include "services/transcript/overlay_service.h"
#include "services/transcript/register_transcript_calls.h"
#include "services/transcript/transcript_processor.h"
#include "services/updater/register_updater_calls.h"
#include "services/wechat/register_wechat_calls.h"
#include "services/wechat/wechat_service.h"
#include "services/windows/window_queue_monitor.h"

namespace orvalis {

using namespace std::chrono_literals;

namespace {

// The exit step runs on a worker that may outlive the facade: it holds the services it uses.
// Each entry is filled even when the one before failed.
json destroy_platform_windows(const std::shared_ptr<WechatService>& wechat, const std::shared_ptr<DouyinService>& douyin,
                              const std::shared_ptr<DanmakuWindowService>& danmaku_win) {
  json out = json::object();
  // Stores either the action's own result or a failure object under the key. The action runs
  // inside the try, so a std::exception from one service becomes {"success": false, "message":
  // ...} and the next entry still runs.
  auto entry = [&](const char* key, const char* failure_log, const std::function<json()>& action) {
    try {
      out[key] = action();
    } catch (const std::exception& e) {
      log::error("{}: {}", failure_log, e.what());
      out[key] = {{"success", false}, {"message", e.what()}};
    }
  };
  entry("wechat_backend", "退出时销毁微信后台窗口失败", [&] { return wechat->stop_wechat_monitor(); });
  entry("douyin_backend", "退出时销毁抖音后台窗口失败", [&] {
    douyin->destroy();
    return json{{"success", true}};
  });
  entry("manager_windows", "退出时销毁抖音/视频号管理窗口失败", [&] {
    danmaku_win->destroy_all_windows(true);
    return json{{"success", true}};
  });
  return out;
}

}  // namespace

// The order matters: a service must exist before it is passed to a constructor or wired, and the
// logout steps can be copied only after the families have registered theirs. The clock is
// borrowed, so one supplied by the caller has to outlive the services that take a reference to it.
TranscriptionAPI::TranscriptionAPI(FacadeConfig config)
    : config_(std::move(config)), api_(std::make_shared<host::ExposedObject>()) {
  if (!config_.clock) config_.clock = &system_clock();
  if (!config_.host) throw std::invalid_argument("the facade needs a webview host");
  auto& host = *config_.host;
  auto& clock = *config_.clock;
  // Without a given context the unpackaged layout applies, with the display name as the storage
  // name.
  if (!config_.cert_dirs) config_.cert_dirs = CertDirContext::current(false, config_.display_name);
  // The certificate authority needs a reference, so a missing Windows layer is replaced by the
  // stand-alone NoWindowsApi object here. The other services get config_.windows_api itself, which
  // may be null.
  WindowsApi& windows_api = config_.windows_api ? *config_.windows_api : NoWindowsApi::instance();
  auto life = lifecycle_;

  // Construction, in the fixed order (the certificate authority is stateless; the socket uses it).
  cert_authority = std::make_shared<CertAuthority>(config_.display_name, config_.os, windows_api, clock);
  auth = std::make_shared<AuthService>(config_.cloud, config_.device_id ? *config_.device_id : compute_device_id(),
                                       life);
  settings_svc = std::make_shared<SettingsService>(auth, config_.host, config_.os, config_.windows_api);
  ws = std::make_shared<WSService>(config_.ws_port);
  ws->set_lifecycle(life);
  {
    UpdaterPlatform up = config_.updater;
    up.os = config_.os;
    up.windows = config_.windows_api;
    update = std::make_shared<UpdateService>(ws, config_.cloud.server_url, std::move(up), clock);
  }
  {
    // Each factory falls back to the one before it. With neither configured, both are PortAudio;
    // with only audio_backend set, loopback uses that one too; with both set, normal and loopback
    // devices go through different builds.
    AudioBackendFactory library = config_.audio_backend ? config_.audio_backend : AudioBackendFactory(make_portaudio_backend);
    // The Windows branch lists loopback devices only through a build that can capture them.
    AudioBackendFactory loopback = config_.loopback_audio_backend ? config_.loopback_audio_backend : library;
    audio = std::make_shared<AudioService>(config_.os, library, loopback);
    // A loopback device is only opened through the build that lists it.
    audio_test = std::make_shared<AudioTestService>(*ws, *audio, config_.os, loopback, config_.resource_dir, clock);
  }
  session = std::make_shared<SessionService>(*ws, *auth, clock);
  danmaku_win = std::make_shared<DanmakuWindowService>(host, config_.os, clock, life);
  douyin = std::make_shared<DouyinService>(host, config_.os, clock, life);
  danmaku = std::make_shared<DanmakuService>(*ws, *auth, *session, host, clock);
  {
    // The page's comments go to the one intake; the handler holds the intake weakly.
    std::weak_ptr<DanmakuService> intake = danmaku;
    WechatService::Options options{config_.wechat_endpoints, config_.data_dir};
    wechat = std::make_shared<WechatService>(
        host, *ws,
        [intake](const json& record) {
          // A record that arrives after the intake is gone is dropped. A strong capture could
          // close an ownership cycle, since the intake is itself given the WeChat service further
          // down.
          if (auto d = intake.lock()) d->_on_danmaku_message(record);
        },
        config_.os, clock, life, options);
  }
  danmaku->set_wechat_service(wechat);
  overlay = std::make_shared<OverlayService>(config_.host, *ws, config_.os, life);
  transcript = std::make_shared<TranscriptProcessor>(*ws, clock);
  ai_bg = std::make_shared<AIBackgroundService>(ws, auth, session, clock);
  ai_answer = std::make_shared<AIAnswerService>(ws, auth, session, clock);
  ai_qa = std::make_shared<AIQAService>(ws, auth, session, clock);
  recording = std::make_shared<RecordingService>(*session, *transcript, clock);

  // Wiring.
  ws->set_frontend_mode(config_.frontend_mode);
  if (config_.ws_scheme_resolver) ws->set_scheme_resolver(config_.ws_scheme_resolver);
  // The authority is passed as a plain pointer, so the socket does not own it; the facade's member
  // has to keep it alive for as long as the socket may use it.
  ws->set_certificates(config_.os, *config_.cert_dirs, cert_authority.get());
  danmaku_win->set_windows_layer(config_.windows_api, config_.windows_forms);
  danmaku_win->set_event_sink(ws.get());
  danmaku_win->set_js_api(api_);
  danmaku_win->set_page_source(config_.data_dir, config_.show_debug_buttons);
  danmaku->set_danmaku_window_service(danmaku_win.get());
  wechat->set_danmaku_window_service(danmaku_win.get());
  {
    // Starting the WeChat monitor brings its comment window up.
    std::weak_ptr<DanmakuWindowService> dw = danmaku_win;
    wechat->set_show_comment_window([dw] {
      if (auto d = dw.lock()) d->show_platform_window("wechat");
    });
  }
  wechat->set_windows_layer(config_.windows_api, config_.windows_forms);
  douyin->set_windows_layer(config_.windows_api, config_.windows_forms);
  wire_douyin();
  {
    std::weak_ptr<DanmakuService> comments = danmaku;
    // The session gets two separate hooks, one that flushes buffered comments and one that stops
    // the comment service, so it can use either without knowing the service's type.
    session->set_danmaku_service({[comments] {
                                    if (auto d = comments.lock()) d->flush_danmaku_buffer();
                                  },
                                  [comments] {
                                    if (auto d = comments.lock()) d->stop_danmaku();
                                  }});
    DirectClientOptions direct;
    direct.endpoints = config_.douyin_endpoints;
    direct.clock = &clock;
    danmaku->set_direct_client_template(std::move(direct));
  }
  wire_transcript();
  wire_update();
  {
    TranscriptionClientOptions client;
    client.clock = &clock;
    client.audio_factory = config_.audio_backend ? config_.audio_backend : AudioBackendFactory(make_portaudio_backend);
    recording->set_client_factory(volcengine_client_factory(std::move(client)));
  }
  wire_recording();
  {
    std::weak_ptr<DanmakuWindowService> queue = danmaku_win;
    wechat->set_window_queue([queue](const std::string& type, const json& config,
                                     std::function<void(bool, const std::string&)> done) {
      // When the window service is gone nothing can be queued, so the completion is called here
      // with false; otherwise a requester waiting for it would hear nothing. An empty completion
      // is allowed and skipped.
      if (auto q = queue.lock()) q->queue_window_creation(type, config, std::move(done));
      else if (done) done(false, "App closing");
    });
    std::weak_ptr<WechatService> wx = wechat;
    // The creator is the other half of the queue: requests go in through the hook above, and those
    // of type "wechat_backend" are built by this function. The type string is the link between the
    // two.
    danmaku_win->set_window_creator("wechat_backend", [wx](const json& config) {
      if (auto w = wx.lock()) w->create_wechat_window_sync(config);
    });
  }
  wire_ai();

  // Each family registers its calls and steps.
  // The call table holds the facade's parts weakly: a page may keep the table past the facade.
  runtime_ = std::make_shared<RuntimeStart>(ws, audio, life);
  // RuntimeStart runs this on each start that is not refused by closing, so start_queue_processor
  // must tolerate repeated calls.
  runtime_->add_worker_start([tp = transcript] { tp->start_queue_processor(); });
  {
    std::weak_ptr<RecordingService> rec = recording;
    runtime_->add_device_list_receiver([rec](const json& devices) {
      if (auto r = rec.lock()) r->set_audio_devices(devices);
    });
  }
  std::weak_ptr<RuntimeStart> runtime = runtime_;
  // The registry's start function fails loudly once the runtime is gone: a page call that needs
  // the runtime gets an exception instead of going on without it.
  registry_ = std::make_unique<CallRegistry>(api_, [runtime](bool load, bool force) {
    auto start = runtime.lock();
    if (!start) throw std::runtime_error("runtime start after the facade is gone");
    start->ensure(load, force);
  });
  auto& r = *registry_;
  // The vector is still to be filled at this point; the constructor's last statement does that.
  // The logout handler shares the vector and reads it when called, so it sees the steps of
  // families registered after it.
  std::weak_ptr<std::vector<LogoutStep>> steps = logout_steps_;
  std::weak_ptr<AuthService> account = auth;
  register_bridge_calls(r, ws, life, [steps, account] {
    auto s = steps.lock();
    auto a = account.lock();
    if (!s || !a) throw std::runtime_error("logout after the facade is gone");
    return logout_with_cleanup(*s, [a] { return a->logout_from_server(); });
  });
  register_cloud_calls(r, auth, session);
  {
    auto legacy_db = config_.legacy_db_path;
    // An empty path means no explicit choice, and the old database is then looked for in the
    // unpackaged layout under the display name.
    if (legacy_db.empty())
      legacy_db = DataMigrator::get_db_path({false, PathContext::current(), config_.display_name, current_working_directory()});
    std::weak_ptr<AuthService> account_ref = auth;
    std::weak_ptr<WSService> events = ws;
    // Runs when the migration calls report an account error. The socket may already be gone while
    // the account is not; the account then receives a null socket pointer.
    register_migration_calls(r, auth, legacy_db, [account_ref, events] {
      auto a = account_ref.lock();
      auto w = events.lock();
      if (a) a->handle_auth_error(w.get());
    });
  }
  register_settings_calls(r, settings_svc);
  register_updater_calls(r, update);
  register_audio_calls(r, audio, recording, audio_test);
  register_danmaku_calls(r, danmaku_win, danmaku);
  std::weak_ptr<AIBackgroundService> bg = ai_bg;
  std::weak_ptr<AIAnswerService> answers = ai_answer;
  // Both AI services keep their own history, so both are cleared. Each is locked separately, and
  // the loss of one does not keep the other from being cleared.
  register_transcript_calls(r, transcript, overlay, recording, [bg, answers] {
    if (auto b = bg.lock()) b->clear_history();
    if (auto a = answers.lock()) a->clear_history();
  });
  register_wechat_calls(r, wechat);
  // The step discards the per-window results; destroy_platform_windows_for_exit runs the same work
  // for callers that want them. The captures are strong so the services survive until the step has
  // finished.
  r.exit_step({ExitOrder::DestroyPlatformWindows, "销毁抖音/视频号窗口", 150ms,
               [wx = wechat, dy = douyin, dw = danmaku_win] { destroy_platform_windows(wx, dy, dw); }, {}, {}, {}});
  register_ai_calls(r, ai_answer, ai_bg, ai_qa);
  // A family that adds a logout step has to register before the copy that follows, because steps
  // added after it would not reach the logout handler.
  register_douyin_calls(r, douyin);
  *logout_steps_ = r.logout_steps();
}

// Defaulted here, where the types held by unique pointers are complete and can be deleted.
TranscriptionAPI::~TranscriptionAPI() = default;

void TranscriptionAPI::wire_douyin() {
  douyin->set_endpoints(config_.douyin_endpoints);
  douyin->set_data_dir(config_.data_dir);
  douyin->set_event_sink(ws);
  douyin->set_danmaku_window_service(danmaku_win);
  std::weak_ptr<DanmakuService> comments = danmaku;
  douyin->set_comment_intake([comments](const json& record) {
    if (auto d = comments.lock()) d->_on_danmaku_message(record);
  });
  douyin->set_connection_reset([comments] {
    if (auto d = comments.lock()) d->reset_douyin_connection_state();
  });
  // The monitor's direct way asks the live-comment service for the frontend's signature.
  douyin->set_signature_source([comments](const std::string& stub) {
    auto d = comments.lock();
    // An empty string tells the monitor that no signature could be obtained because the comment
    // service is gone.
    return d ? d->_get_frontend_signature(stub) : std::string();
  });
  danmaku->set_douyin_service(douyin);
  // Windows creates the page window on the UI thread through the window creation queue.
  std::weak_ptr<DanmakuWindowService> windows = danmaku_win;
  std::weak_ptr<DouyinService> self = douyin;
  danmaku_win->set_window_creator("douyin_backend", [self](const json& config) {
    if (auto d = self.lock()) d->create_douyin_window_sync(config);
  });
  douyin->set_window_queue([windows](const json& config, std::function<void(bool, const std::string&)> done) {
    auto w = windows.lock();
    // The result says whether the request was queued. If the window service is gone this returns
    // false and the completion is never called, so the caller must act on the return value.
    return w && w->queue_window_creation("douyin_backend", config, std::move(done)).has_value();
  });
}

void TranscriptionAPI::wire_transcript() {
  // The handlers run on threads of their own: they hold the services they use.
  std::weak_ptr<SessionService> sess = session;
  std::weak_ptr<AuthService> account = auth;
  std::weak_ptr<TranscriptProcessor> proc = transcript;
  transcript->set_overlay_service(overlay);
  transcript->set_viewer_id_fn([sess] {
    auto s = sess.lock();
    return s ? s->current_viewer_id() : json(nullptr);
  });
  transcript->set_shutting_down_fn([account] {
    auto a = account.lock();
    // A missing account counts as shutting down, so the processor sees the end of the program and
    // not a normal logged-out state.
    return !a || a->is_shutting_down();
  });
  transcript->set_store_fn([sess, account](const json& viewer, const TranscriptEntry& e) {
    auto s = sess.lock();
    auto a = account.lock();
    if (!s || !a) return TranscriptStoreResult::Skipped;
    json id = s->save_transcript(viewer, e.id, e.timestamp, e.speaker, e.text);
    // Any non-null id counts as stored. A null id splits in two: with a logged-in account and no
    // shutdown it is Failed, otherwise Skipped.
    if (!id.is_null()) return TranscriptStoreResult::Stored;
    // Nothing to retry when the account is gone or the program is ending.
    if (a->is_shutting_down() || !a->is_logged_in()) return TranscriptStoreResult::Skipped;
    return TranscriptStoreResult::Failed;
  });
  overlay->set_transcript_fn([proc] {
    auto p = proc.lock();
    return p ? p->full_transcript() : std::vector<TranscriptEntry>{};
  });
  std::weak_ptr<DanmakuWindowService> queue = danmaku_win;
  overlay->set_queue_window_fn([queue](const std::string& type, const json& config,
                                       std::function<void(bool, const std::string&)> done) -> std::optional<std::string> {
    auto q = queue.lock();
    // No value means nothing was queued, and the completion has not been called.
    if (!q) return std::nullopt;
    return q->queue_window_creation(type, config, std::move(done));
  });
  std::weak_ptr<OverlayService> ov = overlay;
  danmaku_win->set_window_creator("overlay", [ov](const json& config) {
    if (auto o = ov.lock()) o->create_overlay_window_sync(config);
  });
}

void TranscriptionAPI::wire_update() {
  // After an installer started: the shell's orderly exit (comments flushed, session end and
  // logout recorded), then the end of the process whether or not the exit finished in time.
  auto orderly = orderly_exit_;
  auto life = lifecycle_;
  auto terminate = config_.terminate_process;
  Clock* clock = config_.clock;
  update->set_exit_fn([orderly, life, terminate, clock] {
    std::function<void(const std::string&)> fn;
    {
      // The function is copied out under the lock and called without it, so a long exit does not
      // block set_orderly_exit.
      std::lock_guard lk(orderly->mu);
      fn = orderly->fn;
    }
    if (fn) {
      fn("安装更新");
      // The wait starts after the exit function returns, so its own running time is not counted.
      // The flag is polled every 20 ms: cleanup that ends 50 ms into the wait is noticed at about
      // 60 ms. Without an exit function there is no wait at all.
      const auto started = clock->now();
      while (!life->cleanup_done() && clock->since(started) < UPDATE_EXIT_WAIT)
        clock->sleep_for(20ms);
    }
    if (terminate) {
      terminate();
      return;
    }
    // _Exit runs no static destructors or atexit handlers, so the log has to be flushed by hand
    // first. A configured terminate function replaces both this flush and the exit.
    log::flush();
    std::_Exit(0);
  });
}

// May be called after construction: the update handler shares this holder and reads the function
// only when an installer has started.
void TranscriptionAPI::set_orderly_exit(std::function<void(const std::string& reason)> fn) {
  std::lock_guard lk(orderly_exit_->mu);
  orderly_exit_->fn = std::move(fn);
}

void TranscriptionAPI::check_for_updates_in_background() { update->check_for_updates_in_background(); }

void TranscriptionAPI::wire_recording() {
  std::weak_ptr<AuthService> account = auth;
  recording->set_recognition_settings_fn([account] {
    auto a = account.lock();
    return a ? a->recognition_settings() : RecognitionSettings{};
  });
  std::weak_ptr<RecordingService> rec = recording;
  transcript->set_is_running_fn([rec] {
    auto r = rec.lock();
    return r && r->is_running();
  });
  std::weak_ptr<AudioTestService> test = audio_test;
  // The recorder and the audio test can each ask whether the other is running. Both questions go
  // through weak pointers, so neither service keeps the other alive, and a missing one counts as
  // not running.
  recording->set_audio_test_running_fn([test] {
    auto t = test.lock();
    return t && t->is_running();
  });
  audio_test->set_recording_service([rec] {
    auto r = rec.lock();
    return r && r->is_running();
  });
}

void TranscriptionAPI::wire_ai() {
  ai_bg->set_transcript_processor(transcript);
  ai_answer->set_transcript_processor(transcript);
  // The recording service starts the extraction timers with transcription, stops them with it,
  // and clears their histories on a stop that clears the transcript.
  std::weak_ptr<RecordingService> rec = recording;
  auto running = [rec] {
    auto r = rec.lock();
    return r && r->is_running();
  };
  ai_bg->set_is_running_fn(running);
  ai_answer->set_is_running_fn(running);
  std::weak_ptr<AIBackgroundService> bg = ai_bg;
  std::weak_ptr<AIAnswerService> answers = ai_answer;
  // The entries are positional: start with an interval, stop, clear history. Swapping two of the
  // same type would still compile.
  recording->set_companions(
      {[bg](Duration d) { if (auto b = bg.lock()) b->set_auto_extract_interval(d); },
       [bg] { if (auto b = bg.lock()) b->stop(); },
       [bg] { if (auto b = bg.lock()) b->clear_history(); }},
      {[answers](Duration d) { if (auto a = answers.lock()) a->set_auto_extract_interval(d); },
       [answers] { if (auto a = answers.lock()) a->stop(); },
       [answers] { if (auto a = answers.lock()) a->clear_history(); }});
}

void TranscriptionAPI::precreate_overlay_window(bool hold_page) {
  // A failure is logged and goes no further, so the caller continues without the precreated
  // window. precreate_danmaku_window has no such guard and lets exceptions through.
  try {
    log::info("🔍 悬浮窗 HTML 长度: {} 字符", OverlayService::get_overlay_html().size());
    overlay->precreate_overlay_window(window(), hold_page);
    log::info("✅ 悬浮窗窗口预创建完成");
  } catch (const std::exception& e) {
    log::error("❌ 预创建悬浮窗失败: {}", e.what());
  }
}

void TranscriptionAPI::precreate_danmaku_window(bool hold_page) {
  danmaku_win->precreate_douyin_window(window(), hold_page);
}

void TranscriptionAPI::load_precreated_pages() {
  // Each on its own: one that fails leaves the other to load.
  for (auto load : {std::function<void()>([&] { overlay->load_held_page(); }),
                    std::function<void()>([&] { danmaku_win->load_held_page(); })}) {
    try {
      load();
    } catch (const std::exception& e) {
      log::warning("⚠️ 加载预创建窗口页面失败: {}", e.what());
    }
  }
}


json TranscriptionAPI::destroy_platform_windows_for_exit() { return destroy_platform_windows(wechat, douyin, danmaku_win); }

json TranscriptionAPI::call(const std::string& name, const json& args) {
  auto handler = api_->find(name);
  if (!handler) throw std::invalid_argument("unknown frontend call: " + name);
  // Arguments that are not an array are replaced by an empty one: {"a": 1} reaches the handler as
  // [].
  return (*handler)(args.is_array() ? args : json::array());
}

void TranscriptionAPI::set_window(std::optional<host::WindowId> window) {
  {
    std::lock_guard lk(window_mu_);
    window_ = window;
  }
  // Clearing the window resets only the facade's copy; the services keep the last one they were
  // given. Propagation runs after the lock is released, so a service may call back into window()
  // meanwhile.
  if (!window) return;
  // Window propagation, in order.
  settings_svc->set_window(window);
  danmaku_win->set_window(window);
  wechat->set_window(window);
  douyin->set_window(window);
  danmaku->set_window(window);
}

std::optional<host::WindowId> TranscriptionAPI::window() const {
  std::lock_guard lk(window_mu_);
  return window_;
}

void TranscriptionAPI::ensure_runtime_services_started(bool load_audio_devices, bool force_audio_reload) {
  runtime_->ensure(load_audio_devices, force_audio_reload);
}

void TranscriptionAPI::set_save_completed_callback(std::function<void()> fn) {
  {
    std::lock_guard lk(save_cb_mu_);
    // Copied here because the original is moved into the session below; the two steps cannot be
    // swapped.
    _save_completed_callback = fn;
  }
  session->set_save_completed_callback(std::move(fn));
}

std::function<void()> TranscriptionAPI::save_completed_callback() const {
  std::lock_guard lk(save_cb_mu_);
  return _save_completed_callback;
}

void TranscriptionAPI::_handle_auth_error() { auth->handle_auth_error(ws.get()); }

// Goes through the call table, so a logout from the shell runs the same cleanup steps as one from
// the page.
json TranscriptionAPI::logout_from_server() { return call("logout_from_server"); }

void TranscriptionAPI::allow_page_origin(const std::string& url) { ws->add_allowed_origin(url); }

bool TranscriptionAPI::event_socket_running() const { return ws->is_running(); }
bool TranscriptionAPI::wait_event_socket_start(std::chrono::nanoseconds limit) const {
  return ws->wait_start_outcome(limit);
}

void TranscriptionAPI::broadcast(const std::string& event_type, const json& data) { ws->broadcast(event_type, data); }

std::vector<ExitStep> TranscriptionAPI::exit_steps() const { return registry_->exit_steps(); }

void TranscriptionAPI::set_recognition_listener(
    std::function<void(const std::string& api_key, const std::optional<std::string>& asr_url)> fn) {
  auth->set_recognition_listener(std::move(fn));
}

void TranscriptionAPI::setup_window_creation_processor() {
  // A second call keeps the running monitor. The check takes no lock, so calls must not overlap.
  if (queue_monitor_) return;
  queue_monitor_ = std::make_unique<WindowQueueMonitor>(danmaku_win->creation_queue(), *config_.host);
  queue_monitor_->start();
}

bool TranscriptionAPI::window_creation_queue_empty() const { return danmaku_win->window_creation_queue_empty(); }

}  // namespace orvalis
