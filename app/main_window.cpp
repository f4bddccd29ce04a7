#include "app/main_window.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/frontend_url.h"
#include "core/best_effort.h"
#include "core/json.h"
#include "core/log.h"
#include "core/threads.h"
#include "net/url.h"
#include "platform/system.h"

namespace orvalis {

using namespace std::chrono_literals;
namespace {

int as_int(const json& v) {
  if (v.is_number()) return static_cast<int>(v.get<double>());
  return 0;
}

// Resizes the window until its page area has the target size (or the attempts are used up).
// Free of the shell, so the thread after the page's load needs nothing of it.
void calibrate_content_size(host::WebviewHost& host, Clock& clock, const host::WindowId& window, int target_width,
                            int target_height, int max_attempts);

}  // namespace

void terminate_current_process() {
  auto error = kill_current_process();
  log::error("强制结束进程失败: {}", error);
  ::_exit(0);
}

AppShell::AppShell(ShellDeps deps, std::shared_ptr<TranscriptionAPI> facade)
    : deps_(std::move(deps)),
      shared_clock_(deps_.clock ? deps_.clock : shared_system_clock()),
      clock_(*shared_clock_),
      facade_(std::move(facade)) {
  if (!deps_.terminate_process) deps_.terminate_process = terminate_current_process;
}

WebviewApp AppShell::create_webview_app(const AppContext& context, const std::string& title, int width, int height) {
  auto api = facade_->js_api();
  log::info("✅ API 对象已创建，公开方法数: {}，提供 get_overlay_html: {}", api->size(),
            api->has("get_overlay_html") ? "是" : "否");

  host::WindowOptions opts;
  opts.title = title;
  opts.url = context.url;
  opts.width = width;
  opts.height = height;
  opts.min_size = host::Size{800, 600};
  opts.background_color = STARTUP_WINDOW_BACKGROUND;
  opts.resizable = true;
  opts.js_api = api;
  // The facade and the event socket are for the frontend only: the window refuses to go to
  // another origin and offers the bridge to frontend documents only.
  opts.allowed_origins = context.frontend_origins;
  if (auto origin = net::url_origin(context.url);
      origin && std::find(opts.allowed_origins.begin(), opts.allowed_origins.end(), *origin) == opts.allowed_origins.end())
    opts.allowed_origins.push_back(*origin);
  facade_->allow_page_origin(context.url);
  if (page_uses_secure_socket(context.url)) trust_event_socket_certificate();
  auto id = deps_.host->create_window(opts);
  main_window_ = id;
  // Listened to before anything can let the loop run: the first load cannot be missed.
  deps_.host->add_listener(id, host::WindowEvent::Loaded, [loaded = main_page_loaded_] { loaded->set(); });
  // The host keeps its listeners: they hold it and the facade weakly, so neither keeps itself alive.
  std::weak_ptr<host::WebviewHost> weak_host = deps_.host;
  std::weak_ptr<TranscriptionAPI> weak_facade = facade_;
  // A frontend origin the page reached (through a redirect) is one the socket learns once loaded.
  deps_.host->add_listener(id, host::WindowEvent::Loaded, [weak_host, weak_facade, id, origins = opts.allowed_origins] {
    auto host = weak_host.lock();
    auto facade = weak_facade.lock();
    if (!host || !facade) return;
    auto r = host->page_origin(id, 2s);
    if (!r.ok() || !r.value.is_string()) return;
    const auto& origin = r.value.get_ref<const std::string&>();
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) facade->allow_page_origin(origin);
    else log::warning("主窗口页面来源不是前端来源，不加入 WebSocket 允许列表: {}", cut_for_log(origin, 80));
  });
  log::info("✅ 主窗口已创建: {} ({}x{})", title, width, height);

  facade_->check_for_updates_in_background();
  facade_->set_window(id);
  facade_->lifecycle()->reset_window_flags();
  // Without the shell nothing holds the window back.
  deps_.host->add_closing_handler(id, [ref = guard_.ref(), this] {
    auto pin = ref.pin();
    return pin ? on_main_window_closing() : true;
  });

  if (deps_.os == Os::Windows) {
    log::info("⚠️  Windows 平台：跳过悬浮窗预创建（改为按需创建）");
    return WebviewApp{id, context.http_server, context.debug};
  }

  // Made now but loaded after the main page: in its web process they would compete with it.
  facade_->precreate_overlay_window(true);
  facade_->precreate_danmaku_window(true);
  release_precreated_pages_after_main_load();
  facade_->setup_window_creation_processor();
  // The check waits off the main thread: the UI loop, and with it the page's load, starts now.
  {
    std::lock_guard lk(startup_checks_->mu);
    startup_checks_->pending = true;
  }
  auto checks = startup_checks_;
  spawn_background("QueueMonitorCheck", [checks, weak_facade, clock = shared_clock_] {
    clock->sleep_for(200ms);
    auto facade = weak_facade.lock();
    if (!facade) return checks->finish();
    if (facade->window_creation_queue_empty()) log::info("✅ 窗口创建队列处理器验证通过（队列为空）");
    else log::warning("⚠️ 窗口创建队列处理器可能未正常工作（队列非空）");
    checks->finish();
  });
  return WebviewApp{id, context.http_server, context.debug};
}

void AppShell::release_precreated_pages_after_main_load() {
  std::weak_ptr<TranscriptionAPI> weak_facade = facade_;
  spawn_background("PrecreatedPages", [loaded = main_page_loaded_, weak_facade, clock = shared_clock_] {
    const bool in_time = clock->wait(*loaded, MAIN_PAGE_LOAD_HOLD);
    auto facade = weak_facade.lock();
    if (!facade) return;
    if (!in_time)
      log::warning("⚠️ 主窗口页面 {:.1f} 秒内未加载完成，开始加载预创建窗口页面", in_seconds(MAIN_PAGE_LOAD_HOLD));
    facade->load_precreated_pages();
  });
}

void AppShell::StartupChecks::finish() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lk(mu);
    pending = false;
    waiting.swap(this->waiting);
  }
  for (auto& fn : waiting) fn();
}

void AppShell::after_startup_checks(std::function<void()> fn) {
  {
    std::lock_guard lk(startup_checks_->mu);
    if (startup_checks_->pending) {
      startup_checks_->waiting.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool AppShell::page_uses_secure_socket(const std::string& url) {
  std::string rest = url.substr(0, url.find('#'));
  auto q = rest.find('?');
  if (q == std::string::npos) return false;
  for (const auto& [k, v] : parse_query(rest.substr(q + 1)))
    if (k == "ws_secure") return v == "1";
  return false;
}

namespace {

// Tells the host the socket's leaf once the socket listens; says so when it could not start.
void trust_started_socket(const std::shared_ptr<TranscriptionAPI>& facade, const std::shared_ptr<host::WebviewHost>& host) {
  try {
    if (!facade->event_socket_running()) {
      log::warning("⚠️ 信任本地 wss 证书失败: {}", "WebSocket 服务器未能启动");
      return;
    }
    auto leaf = get_wss_cert_dir(facade->cert_dirs()) / WSS_LEAF_CERT_FILENAME;
    host->allow_tls_certificate_for_localhost(leaf);
    log::info("✅ 已信任本地 wss 证书: {}", leaf.string());
  } catch (const std::exception& e) {
    log::warning("⚠️ 信任本地 wss 证书失败: {}", e.what());
  }
}

}  // namespace

void AppShell::trust_event_socket_certificate() {
  // The page opens wss://localhost as soon as it loads, and WebKit accepts the certificate once
  // the host was told its leaf: the socket starts first (its own readiness wait is all this
  // thread waits). A first start still making its key pair is awaited off this thread; the
  // page's reconnect then finds the leaf trusted.
  try {
    facade_->ensure_runtime_services_started();
  } catch (const std::exception& e) {
    log::warning("⚠️ 信任本地 wss 证书失败: {}", e.what());
    return;
  }
  auto facade = facade_;
  auto host = deps_.host;
  if (facade->wait_event_socket_start(std::chrono::nanoseconds(0))) return trust_started_socket(facade, host);
  spawn_background("TrustSocketCertificate", [facade, host] {
    if (!facade->wait_event_socket_start(TLS_PAIR_WAIT)) {
      log::warning("⚠️ 信任本地 wss 证书失败: {}", "WebSocket 服务器启动超时");
      return;
    }
    trust_started_socket(facade, host);
  });
}

void AppShell::on_loaded() {
  log::info("✅ WebView 窗口已完全加载");
  if (error_page_shown_) return;
  spawn_background("MainWindowPostLoad", [facade = facade_, host = deps_.host, os = deps_.os, clock = shared_clock_,
                                          window = main_window_, loaded = main_page_loaded_] {
    log::info("🔧 后台启动运行时服务...");
    try {
      // The socket and the workers at once: the page connects as soon as it has loaded. The
      // device list waits for that load: opening the audio system loads libraries and probes
      // every sound server, which slowed the main page's load when it ran beside it.
      facade->ensure_runtime_services_started(false, false);
      clock->wait(*loaded, MAIN_PAGE_LOAD_HOLD);
      facade->call("start_runtime_services");
      log::info("✅ 运行时服务已启动");
    } catch (const std::exception& e) {
      log::error("❌ 后台启动运行时服务失败: {}", e.what());
    }
    if (os == Os::Windows) {
      log::info("🔧 Windows: 后台等待 {:.1f} 秒确保 API 注入...", in_seconds(WINDOWS_POST_LOAD_WAIT));
      clock->sleep_for(WINDOWS_POST_LOAD_WAIT);
      log::info("🔧 Windows: 已后台等待 {:.1f} 秒，API 应已就绪", in_seconds(WINDOWS_POST_LOAD_WAIT));
    }
    if (window)
      calibrate_content_size(*host, *clock, *window, TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT,
                             CALIBRATION_MAX_ATTEMPTS);
  });
}

void AppShell::calibrate_window_content_size(const host::WindowId& window, int target_width, int target_height,
                                             int max_attempts) {
  calibrate_content_size(*deps_.host, clock_, window, target_width, target_height, max_attempts);
}

namespace {

void calibrate_content_size(host::WebviewHost& host, Clock& clock, const host::WindowId& window, int target_width,
                            int target_height, int max_attempts) {
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    try {
      auto r = host.page_area(window, 5s);
      if (!r.ok()) throw std::runtime_error(r.error);
      if (!r.value.is_object()) {
        log::warning("窗口内容区校准失败：返回值异常 {}", r.value.dump());
        return;
      }
      int iw = as_int(r.value.value("innerWidth", json(0)));
      int ih = as_int(r.value.value("innerHeight", json(0)));
      auto outer = host.window_size(window);
      if (!outer) throw std::runtime_error("window is gone");
      if (iw <= 0 || ih <= 0) {
        log::warning("窗口内容区校准失败：inner 尺寸无效 (attempt={}, inner={}x{})", attempt, iw, ih);
        clock.sleep_for(CALIBRATION_PAUSE);
        continue;
      }
      int dw = target_width - iw, dh = target_height - ih;
      json dpr = r.value.value("devicePixelRatio", json(1));
      log::info("🔍 主窗口内容区测量: inner={}x{}, outer={}x{}, target={}x{}, delta={}x{}, dpr={}", iw, ih,
                outer->width, outer->height, target_width, target_height, dw, dh, dpr.dump());
      if (std::abs(dw) <= 1 && std::abs(dh) <= 1) {
        log::info("✅ 主窗口内容区已匹配目标尺寸");
        return;
      }
      int nw = outer->width + dw, nh = outer->height + dh;
      host.resize(window, nw, nh);  // queued to the UI thread
      log::info("🔧 主窗口已调整外层尺寸: {}x{} (attempt={})", nw, nh, attempt);
      clock.sleep_for(CALIBRATION_PAUSE);
    } catch (const std::exception& e) {
      log::warning("窗口内容区校准失败 (attempt={}): {}", attempt, e.what());
      return;
    }
  }
  log::warning("⚠️ 主窗口内容区校准结束，但未能完全达到目标尺寸");
}

}  // namespace

bool AppShell::on_main_window_closing() {
  auto& life = *facade_->lifecycle();
  if (life.closing()) {
    log::info("🔍 应用已进入关闭态，允许主窗口关闭");
    return true;
  }
  if (!life.close_confirmed()) {
    log::info("🔍 显示关闭确认对话框...");
    // The user may take their time: the shell is reached only once they have answered.
    spawn_background("CloseConfirm", [ref = guard_.ref(), this, host = deps_.host, window = main_window_,
                                      name = deps_.display_name] {
      try {
        std::string message = "确定要关闭 " + name + " 吗？\n\n关闭后将保存当前数据并结束直播。";
        // The limit only guards against a dialog that never returns.
        bool ok = host->confirm_dialog(window, "确认关闭", message, std::chrono::hours(24));
        if (!ok) {
          log::info("🔍 用户取消关闭");
          return;
        }
        log::info("🔍 用户确认关闭");
        ref.run([this] { begin_confirmed_exit(); });
      } catch (const std::exception& e) {
        log::error("显示确认对话框失败: {}", e.what());
      }
    });
    return false;
  }
  log::info("🔍 主窗口关闭，允许销毁");
  raise_app_closing();
  start_cleanup();
  return true;
}

void AppShell::close_without_confirmation(const std::string& reason) {
  if (cleanup_started_) {
    log::info("🔍 {}，退出清理已在进行", reason);
    return;
  }
  log::info("🔍 {}，按确认关闭执行退出清理", reason);
  begin_confirmed_exit();
}

void AppShell::begin_confirmed_exit() {
  facade_->lifecycle()->set_close_confirmed(true);
  raise_app_closing();
  // The page keeps its window until the save wait has ended, so an answer in time is heard.
  close_main_after_save_ = true;
  start_cleanup();
}

void AppShell::destroy_main_window() {
  auto host = deps_.host;
  auto window = main_window_;
  spawn_background("MainWindowDestroy", [host, window] {
    try {
      if (window) host->destroy(*window);
    } catch (const std::exception& e) {
      log::warning("请求关闭主窗口失败: {}", e.what());
    }
  });
}

void AppShell::raise_app_closing() {
  // Every service's workers and the queue monitor stop at their next guard.
  facade_->lifecycle()->set_closing(true);
  facade_->set_shutdown_in_progress(true);
}

void AppShell::start_cleanup() {
  if (cleanup_started_.exchange(true)) return;
  // Marked before the thread exists: the UI loop may end at once, and whoever waits for the
  // clean-up must already see that it began.
  auto started = clock_.now();
  {
    std::lock_guard lk(started_mu_);
    cleanup_started_at_ = started;
  }
  spawn_background("ExitCleanup", [ref = guard_.ref(), this, started] { ref.run([&] { run_cleanup(started); }); });
}

bool AppShell::wait_cleanup_done(Duration limit) const { return cleanup_done_->wait_for(limit); }

std::optional<SteadyTime> AppShell::cleanup_started_at() const {
  std::lock_guard lk(started_mu_);
  return cleanup_started_at_;
}

void AppShell::run_exit_watchdog(SteadyTime started) {
  auto deps = deps_;
  spawn_background("ExitWatchdog", [deps, clock = shared_clock_, started] {
    auto deadline = started + EXIT_FORCE_TIMEOUT_SECONDS;
    auto now = clock->now();
    if (now < deadline) clock->sleep_for(deadline - now);
    log::error("退出清理超过总超时({:.1f}s)，执行强制退出", in_seconds(EXIT_FORCE_TIMEOUT_SECONDS));
    best_effort("释放单实例锁失败", [&] {
      if (deps.release_single_instance) deps.release_single_instance();
    });
    log::flush();
    deps.terminate_process();
  });
}

void AppShell::run_step(const ExitStep& step) {
  struct Outcome {
    std::mutex mu;
    std::optional<std::string> error;
    Signal done;
  };
  auto outcome = std::make_shared<Outcome>();
  auto action = step.action;
  spawn_background("ExitStep", [outcome, action] {
    try {
      action();
    } catch (const std::exception& e) {
      std::lock_guard lk(outcome->mu);
      outcome->error = e.what();
    } catch (...) {
      std::lock_guard lk(outcome->mu);
      outcome->error = "未知错误";
    }
    outcome->done.set();
  });
  // The step's limit is kept on the shell's clock, as the other waits of the exit are.
  if (!clock_.wait(outcome->done, step.limit)) {
    log::warning("⚠️ {} 超时 ({}s)，跳过继续", step.name, in_seconds(step.limit));
    return;
  }
  std::lock_guard lk(outcome->mu);
  if (outcome->error) log::error("{} 失败: {}", step.name, *outcome->error);
  else log::info("✅ {} 完成", step.name);
}

void AppShell::run_cleanup(SteadyTime started) {
  facade_->set_shutdown_in_progress(true);
  facade_->lifecycle()->set_exit_deadline(started + EXIT_FORCE_TIMEOUT_SECONDS);
  run_exit_watchdog(started);
  facade_->lifecycle()->set_closing(true);

  try {
    log::info("💾 发送保存数据请求到前端...");
    auto saved = std::make_shared<Signal>();
    facade_->set_save_completed_callback([saved] { saved->set(); });
    facade_->broadcast("save_before_close", json::object());
    if (clock_.wait(*saved, SAVE_WAIT)) log::info("✅ 前端数据保存完成（已确认）");
    else log::warning("⚠️ 前端数据保存超时（0.05秒），继续关闭");
  } catch (const std::exception& e) {
    log::error("前端数据保存失败: {}", e.what());
  }
  if (close_main_after_save_) destroy_main_window();

  for (const auto& step : steps_ ? *steps_ : facade_->exit_steps()) {
    try {
      if (step.condition && !step.condition()) continue;
      run_step(step);
      if (step.after) step.after();
    } catch (const std::exception& e) {
      log::error("{}: {}", step.failure_text.empty() ? step.name + " 失败" : step.failure_text, e.what());
    }
  }

  clock_.sleep_for(20ms);
  try {
    auto windows = deps_.host->list_windows();
    std::vector<host::WindowInfo> others;
    for (auto& w : windows)
      if (!main_window_ || w.id != *main_window_) others.push_back(w);
    log::info("🔍 兜底销毁子窗口数量: {}", others.size());
    for (auto& w : others) {
      try {
        log::info("🔍 兜底销毁子窗口: {}", w.title);
        deps_.host->destroy(w.id);
      } catch (const std::exception& e) {
        log::warning("兜底销毁子窗口失败: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    log::warning("兜底销毁子窗口失败: {}", e.what());
  }
  facade_->lifecycle()->set_cleanup_done(true);
  log::info("🔍 清理完成");
  cleanup_done_->set();
}

}  // namespace orvalis
