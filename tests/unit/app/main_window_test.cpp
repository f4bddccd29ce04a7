#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/main_window.h"
#include "core/log.h"
#include "host/bridge_dispatcher.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/ws_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/transcript/overlay_service.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;

struct ShellOptions {
  bool comment_page = false;  // the floating comment window's page is there (it is pre-created)
  bool auto_load = true;      // pages load on their own; else the test raises Loaded
};

struct ShellFixture {
  testing::TempDir tmp;
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  std::shared_ptr<TranscriptionAPI> facade;
  std::unique_ptr<AppShell> shell;
  host::WindowId main;
  std::atomic<int> terminations{0};
  std::atomic<int> releases{0};
  std::mutex mu;
  std::optional<SteadyTime> terminated_at;

  explicit ShellFixture(std::shared_ptr<ManualClock> clock = nullptr, Os os = Os::Linux,
                        const std::string& url = "http://127.0.0.1:1/index.html?ws_port=8765&ws_secure=0",
                        int ws_port = 0, ShellOptions options = {}) {
    host::install_bridge_guard(*host);
    host->set_auto_load(options.auto_load);
    FacadeConfig cfg;
    if (options.comment_page) cfg.data_dir = testing::source_dir() / "data";
    cfg.ws_port = ws_port;
    cfg.cert_dirs = CertDirContext{};
    cfg.cert_dirs->paths.os = Os::Linux;
    cfg.cert_dirs->cwd = tmp.path();
    // A page on the secure socket gets one: a throw-away pair is made in the temporary folder.
    if (url.find("ws_secure=1") != std::string::npos) cfg.ws_scheme_resolver = [](const std::string&) { return "wss"; };
    cfg.device_id = "02:00:00:00:00:01";
    cfg.cloud.server_url = "http://127.0.0.1:9/api";  // the cleanup's socket step must not need a fixed port
    cfg.host = host;
    cfg.clock = clock.get();
    facade = std::make_shared<TranscriptionAPI>(cfg);
    testing::use_pooled_keys(*facade->cert_authority);
    ShellDeps deps;
    deps.host = host;
    deps.display_name = "Orvalis";
    deps.os = os;
    deps.clock = clock;
    deps.terminate_process = [this, clock] {
      std::lock_guard lk(mu);
      terminated_at = clock ? clock->now() : system_clock().now();
      ++terminations;
    };
    deps.release_single_instance = [this] { ++releases; };
    shell = std::make_unique<AppShell>(deps, facade);
    AppContext ctx;
    ctx.url = url;
    main = shell->create_webview_app(ctx, "Orvalis", TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT).main_window;
    host->wait_ui_idle();
  }
};

TEST(MainWindow, CreatedWithTheFacadeExposedAndTheRightShape) {
  ShellFixture f;
  auto st = f.host->window_state(f.main);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->title, "Orvalis");
  EXPECT_EQ(st->options.width, 1300);
  EXPECT_EQ(st->options.height, 800);
  ASSERT_TRUE(st->options.min_size);
  EXPECT_EQ(*st->options.min_size, (host::Size{800, 600}));
  EXPECT_EQ(st->options.background_color, "#f7f2ef");
  EXPECT_EQ(st->options.allowed_origins, std::vector<std::string>{"http://127.0.0.1:1"});
  EXPECT_EQ(f.facade->window(), f.main);

  auto answer = f.host->page_call(f.main, "set_shutdown_in_progress", json::array({true}));
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_TRUE(f.facade->shutdown_in_progress());
}

TEST(MainWindow, PrecreatedWindowsJoinTheMainWindowsWebProcess) {
  ShellFixture f;
  auto created = f.host->operations_named("create_window");
  ASSERT_GE(created.size(), 2u);  // the main window and at least the hidden subtitle overlay
  for (auto& op : created) {
    if (op.window == f.main) EXPECT_TRUE(op.detail["related_to"].is_null());
    else EXPECT_EQ(op.detail["related_to"], f.main) << op.detail.dump();
  }
}

// The pre-created windows are made at once but get their pages only after the main window's
// page has loaded, or once the hold's limit passed for a main page that never finishes.
TEST(MainWindow, PrecreatedPagesLoadAfterTheMainPageOrAtTheHoldsLimit) {
  enum class Release { MainPageLoaded, LimitPassed };
  for (Release release : {Release::MainPageLoaded, Release::LimitPassed}) {
    const bool by_limit = release == Release::LimitPassed;
    // Never destroyed: the services' threads sleep on it past the test.
    std::shared_ptr<ManualClock> clock(new ManualClock(), [](ManualClock*) {});
    log::Capture cap;
    ShellFixture f(clock, Os::Linux, "http://127.0.0.1:1/index.html?ws_port=8765&ws_secure=0", 0,
                   ShellOptions{.comment_page = true, .auto_load = false});
    auto overlay = f.facade->overlay->overlay_window();
    auto comments = f.facade->danmaku_win->slot_state("douyin").window;
    ASSERT_TRUE(overlay && comments) << by_limit;
    for (auto& op : f.host->operations_named("create_window")) {
      if (op.window == f.main) continue;
      EXPECT_FALSE(op.detail["html"].get<bool>()) << op.detail.dump();
    }
    auto held_loads = [&] {
      size_t n = 0;
      for (auto& op : f.host->operations_named("load_html")) n += op.window == *overlay || op.window == *comments;
      return n;
    };
    // The check's pause and the hold wait on the clock; short of the limit nothing loads.
    ASSERT_TRUE(clock->wait_for_sleepers(2)) << by_limit;
    clock->advance(MAIN_PAGE_LOAD_HOLD - 1ms);
    ASSERT_TRUE(f.host->wait_ui_idle());
    EXPECT_EQ(held_loads(), 0u) << by_limit;
    EXPECT_TRUE(f.facade->overlay->page_held());
    EXPECT_TRUE(f.facade->danmaku_win->page_held());

    if (by_limit) clock->advance(1ms);
    else f.host->fire(f.main, host::WindowEvent::Loaded);
    ASSERT_TRUE(testing::wait_until([&] { return held_loads() == 2; })) << by_limit;
    ASSERT_TRUE(f.host->wait_ui_idle());  // the loads are recorded at once, carried out on the UI thread
    EXPECT_EQ(f.host->window_state(*overlay)->html, OverlayService::get_overlay_html());
    EXPECT_NE(f.host->window_state(*comments)->html.find("__DANMAKU_PLATFORM__"), std::string::npos);
    EXPECT_EQ(cap.contains("秒内未加载完成，开始加载预创建窗口页面"), by_limit);
    // A later load of the main page loads nothing again.
    f.host->fire(f.main, host::WindowEvent::Loaded);
    ASSERT_TRUE(f.host->wait_ui_idle());
    EXPECT_EQ(held_loads(), 2u) << by_limit;
    f.facade->ws->stop();
  }
}

// The start hook starts the event socket at once (the page connects when it has loaded) and
// lists the audio devices only after the main page's load, or once the hold's limit passed.
TEST(MainWindow, StartHookListsTheDevicesAfterTheMainPageOrAtTheHoldsLimit) {
  for (bool by_limit : {false, true}) {
    std::shared_ptr<ManualClock> clock(new ManualClock(), [](ManualClock*) {});
    log::Capture cap;
    ShellFixture f(clock, Os::Linux, "http://127.0.0.1:1/index.html?ws_port=8765&ws_secure=0", 0,
                   ShellOptions{.auto_load = false});
    f.shell->on_loaded();
    ASSERT_TRUE(testing::wait_until([&] { return f.facade->event_socket_running(); }, 30s)) << by_limit;
    // The queue check, the pre-created pages and the start hook wait on the clock.
    ASSERT_TRUE(clock->wait_for_sleepers(3)) << by_limit;
    clock->advance(MAIN_PAGE_LOAD_HOLD - 1ms);
    ASSERT_TRUE(f.host->wait_ui_idle());
    EXPECT_FALSE(cap.contains("✅ 运行时服务已启动")) << by_limit;
    if (by_limit) clock->advance(1ms);
    else f.host->fire(f.main, host::WindowEvent::Loaded);
    ASSERT_TRUE(testing::wait_until([&] { return cap.contains("✅ 运行时服务已启动"); }, 30s)) << by_limit;
    auto text = cap.text();
    EXPECT_LT(text.find("🔧 后台启动运行时服务..."), text.find("WebSocket 服务器已启动"));
    EXPECT_LT(text.find("WebSocket 服务器已启动"), text.find("✅ 运行时服务已启动"));
    f.facade->ws->stop();
  }
}

TEST(MainWindow, SecureSocketLeafIsTrustedOnlyWhenTheSocketStarted) {
  // With the port taken the socket cannot start: the window is still made, nothing claims the
  // leaf was trusted, and the log says why. A socket that starts gets its leaf trusted.
  WSService holder(0);
  ASSERT_TRUE(holder.start());
  struct Case {
    int port;
    bool trusted;
  } cases[] = {{holder.bound_port(), false}, {0, true}};
  for (const auto& c : cases) {
    log::Capture cap;
    ShellFixture f(nullptr, Os::Linux, "http://127.0.0.1:1/index.html?ws_port=8765&ws_secure=1", c.port);
    EXPECT_TRUE(f.host->window_state(f.main)) << c.port;
    if (c.trusted) {
      ASSERT_TRUE(testing::wait_until([&] { return cap.contains("✅ 已信任本地 wss 证书: "); }, 30s));
      EXPECT_EQ(f.host->operations_named("allow_tls_certificate_for_localhost").size(), 1u);
    } else {
      // The pair is made before the port is tried; on a loaded machine that takes seconds.
      ASSERT_TRUE(testing::wait_until([&] { return cap.contains("⚠️ 信任本地 wss 证书失败: WebSocket 服务器未能启动"); }, 30s));
      EXPECT_FALSE(cap.contains("已信任本地 wss 证书"));
      EXPECT_TRUE(f.host->operations_named("allow_tls_certificate_for_localhost").empty());
    }
    f.facade->ws->stop();
  }
  holder.stop();
}

TEST(MainWindow, CalibrationResizesOnceByTheDeltaAndNotWithinTolerance) {
  struct Case { int inner_w, inner_h; int resizes; };
  for (auto c : {Case{1290, 780, 1}, Case{1299, 801, 0}}) {
    // The pause after a resize runs on the test clock, moved on while the calibration runs.
    // Never destroyed: the services' threads sleep on it past the test.
    std::shared_ptr<ManualClock> clock(new ManualClock(), [](ManualClock*) {});
    ShellFixture f(clock);
    std::atomic<int> measured{0};
    f.host->set_eval_handler([&](const host::WindowId&, const std::string& script) -> std::optional<host::EvalResult> {
      if (script.find("innerWidth") == std::string::npos) return std::nullopt;
      // After the resize the page area matches.
      bool first = measured++ == 0;
      return host::EvalResult::success({{"innerWidth", first ? c.inner_w : 1300}, {"innerHeight", first ? c.inner_h : 800},
                                        {"outerWidth", 1300}, {"outerHeight", 830}, {"devicePixelRatio", 1}});
    });
    auto before = f.host->window_size(f.main);
    ASSERT_TRUE(before);
    f.host->clear_operations();
    {
      std::atomic<bool> ticking{true};
      std::thread tick([&] {
        while (ticking) {
          clock->advance(5ms);
          std::this_thread::sleep_for(1ms);
        }
      });
      f.shell->calibrate_window_content_size(f.main, 1300, 800);
      ticking = false;
      tick.join();
    }
    f.host->wait_ui_idle();
    auto resizes = f.host->operations_named("resize");
    ASSERT_EQ(static_cast<int>(resizes.size()), c.resizes) << c.inner_w;
    if (c.resizes) {
      auto after = f.host->window_size(f.main);
      EXPECT_EQ(after->width, before->width + (1300 - c.inner_w));
      EXPECT_EQ(after->height, before->height + (800 - c.inner_h));
    }
  }
}

// The queue monitor's check waits off the main thread; what follows it in the log waits for it.
TEST(MainWindow, QueueMonitorCheckRunsOffTheCreatingThreadAndKeepsTheLogOrder) {
  // Never destroyed: the services' threads sleep on it past the test.
  std::shared_ptr<ManualClock> clock(new ManualClock(), [](ManualClock*) {});
  log::Capture cap;
  ShellFixture f(clock);  // returns although the test clock stands still
  std::atomic<bool> ran{false};
  f.shell->after_startup_checks([&] {
    log::info("应用启动完成");
    ran = true;
  });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(cap.contains("窗口创建队列处理器验证通过"));
  // The check sleeps 0.2 s on the host's clock. The start-up's waits for the main page may sleep
  // on it for a moment too, so the clock moves whenever anything sleeps, until the check is done.
  ASSERT_TRUE(testing::wait_until([&] {
    if (clock->sleepers() > 0) clock->advance(seconds_d(0.2));
    return ran.load();
  }));
  auto text = cap.text();
  EXPECT_LT(text.find("✅ 窗口创建队列处理器验证通过（队列为空）"), text.find("应用启动完成"));
  // Once the check is over, later callers run at once.
  bool now = false;
  f.shell->after_startup_checks([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(MainWindow, CalibrationStopsOnANonObjectAnswer) {
  ShellFixture f;
  log::Capture cap;
  f.host->set_eval_result(f.main, "innerWidth", json("nope"));
  f.shell->calibrate_window_content_size(f.main, 1300, 800);
  EXPECT_TRUE(cap.contains("窗口内容区校准失败：返回值异常 \"nope\""));
  EXPECT_TRUE(f.host->operations_named("resize").empty());
}

TEST(Exit, CloseAsksAndCancelKeepsEverythingRunning) {
  ShellFixture f;
  log::Capture cap;
  std::atomic<int> asked{0};
  std::string seen_message;
  f.host->set_confirm_answer([&](const std::string& title, const std::string& message) -> std::optional<bool> {
    seen_message = title + "|" + message;
    ++asked;
    return false;
  });
  EXPECT_FALSE(f.host->user_close(f.main, 1s));
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("🔍 用户取消关闭"); }));
  EXPECT_EQ(seen_message, "确认关闭|确定要关闭 Orvalis 吗？\n\n关闭后将保存当前数据并结束直播。");
  EXPECT_TRUE(f.host->has_window(f.main));
  EXPECT_FALSE(f.facade->lifecycle()->closing());
  EXPECT_FALSE(f.facade->shutdown_in_progress());
  EXPECT_FALSE(f.shell->cleanup_started_at());
}

TEST(Exit, ConfirmClosesAtOnceSavesAndTheWatchdogEndsTheProcessDespiteAHungStep) {
  auto clock = std::make_shared<ManualClock>();
  // The Windows branch runs no queue monitor, so only the exit's own waits sleep on the clock.
  ShellFixture f(clock, Os::Windows);
  log::Capture cap;
  auto release = std::make_shared<Signal>();
  f.shell->set_cleanup_steps({
      {0, "停止录音", seconds_d(0.15), [release] { release->wait_for(10s); }, {}, {}, {}},
      {0, "失败的步骤", seconds_d(0.05), [] { throw std::runtime_error("boom"); }, {}, {}, {}},
      {0, "不需要的步骤", seconds_d(0.05), [] { FAIL() << "a step whose condition is false must not run"; },
       [] { return false; }, {}, {}},
  });
  host::WindowOptions overlay;
  overlay.title = "实时字幕";
  overlay.html = "<p>x</p>";
  overlay.hidden = true;
  auto extra = f.host->create_window(overlay);
  f.host->set_confirm_answer([](const std::string&, const std::string&) { return std::optional<bool>(true); });
  f.host->request_close(f.main);

  // The watchdog and the save wait sleep on the clock; the page never answers.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_TRUE(f.facade->lifecycle()->close_confirmed());
  EXPECT_TRUE(f.facade->lifecycle()->closing());
  EXPECT_TRUE(f.facade->shutdown_in_progress());
  EXPECT_TRUE(f.host->has_window(f.main)) << "the page keeps its window for the save wait";
  clock->advance(SAVE_WAIT);
  ASSERT_TRUE(testing::wait_until([&] { return !f.host->has_window(f.main); })) << "main window destroyed after the wait";
  // Each step waits on the clock within its own limit: the hung one is still waited for just
  // short of it and given up at it, the failing one ends with the clock still.
  const Duration hung_limit = seconds_d(0.15);
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the watchdog and the hung step's wait
  clock->advance(hung_limit - 1ms);
  EXPECT_FALSE(cap.contains("停止录音 超时"));
  clock->advance(1ms);
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("⚠️ 停止录音 超时 (0.15s)，跳过继续"); }));
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("[ERROR] 失败的步骤 失败: boom"); }));
  // Then a short pause on the clock.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(20ms);
  ASSERT_TRUE(f.shell->wait_cleanup_done(5s));
  EXPECT_EQ(f.terminations.load(), 0) << "the watchdog waits for the whole exit limit";
  clock->advance(EXIT_FORCE_TIMEOUT_SECONDS - SAVE_WAIT - hung_limit - 20ms);
  ASSERT_TRUE(testing::wait_until([&] { return f.terminations.load() == 1; }));

  EXPECT_EQ(*f.terminated_at - *f.shell->cleanup_started_at(), EXIT_FORCE_TIMEOUT_SECONDS);
  EXPECT_EQ(f.releases.load(), 1);
  // The exit asks for the destruction from its own thread; the host carries it out on the UI thread.
  EXPECT_TRUE(testing::wait_until([&] { return !f.host->has_window(extra); }));
  EXPECT_TRUE(cap.contains("💾 发送保存数据请求到前端..."));
  EXPECT_TRUE(cap.contains("⚠️ 前端数据保存超时（0.05秒），继续关闭"));
  EXPECT_TRUE(cap.contains("⚠️ 停止录音 超时 (0.15s)，跳过继续"));
  EXPECT_TRUE(cap.contains("🔍 兜底销毁子窗口: 实时字幕"));
  EXPECT_TRUE(cap.contains("🔍 清理完成"));
  EXPECT_TRUE(cap.contains("[ERROR] 退出清理超过总超时(1.0s)，执行强制退出"));
  release->set();
}

// The window's closing handler and a pending close dialog reach the shell only while it lives.
TEST(Exit, AShellThatIsGoneNeitherHoldsTheWindowNorRunsTheExit) {
  ShellFixture f;
  log::Capture cap;
  auto answer = std::make_shared<Signal>();
  std::atomic<int> asked{0};
  f.host->set_confirm_answer([&asked, answer](const std::string&, const std::string&) -> std::optional<bool> {
    ++asked;
    answer->wait_for(5s);  // the user answers once the shell is gone
    return true;
  });
  EXPECT_FALSE(f.host->user_close(f.main, 1s));
  ASSERT_TRUE(testing::wait_until([&] { return asked.load() == 1; }));
  f.shell.reset();
  answer->set();
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("🔍 用户确认关闭"); }));
  // Nothing of the shell runs any more: no exit starts, and the user's close goes through.
  EXPECT_TRUE(f.host->user_close(f.main, 1s));
  EXPECT_FALSE(f.facade->lifecycle()->close_confirmed());
  EXPECT_FALSE(cap.contains("💾 发送保存数据请求到前端..."));
}

TEST(Exit, SaveAcknowledgedWithinTheWaitIsConfirmedAndCleanupRunsOnce) {
  auto clock = std::make_shared<ManualClock>();
  // The Windows branch runs no queue monitor, so only the exit's own waits sleep on the clock.
  ShellFixture f(clock, Os::Windows);
  log::Capture cap;
  f.shell->set_cleanup_steps({});
  f.shell->start_cleanup();
  // Whoever waits for the clean-up (the end of the UI loop) sees it began before its thread ran.
  EXPECT_TRUE(f.shell->cleanup_started_at());
  f.shell->start_cleanup();
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("💾 发送保存数据请求到前端..."); }));
  ASSERT_TRUE(testing::wait_until([&] { return static_cast<bool>(f.facade->save_completed_callback()); }));
  f.facade->save_completed_callback()();
  ASSERT_TRUE(testing::wait_until([&] { return cap.contains("✅ 前端数据保存完成（已确认）"); }));
  // The watchdog and the short pause before the last windows go.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(seconds_d(0.02));
  ASSERT_TRUE(f.shell->wait_cleanup_done(3s));
  EXPECT_EQ(cap.count("💾 发送保存数据请求到前端..."), 1u);
  EXPECT_EQ(f.terminations.load(), 0);
  clock->advance(seconds_d(1.0));
  ASSERT_TRUE(testing::wait_until([&] { return f.terminations.load() == 1; }));
}

// A confirmed close and a termination signal run the same exit; the main window stays until the
// save wait has ended, so a page that answers in time is heard.
TEST(Exit, MainWindowOutlivesTheSaveWaitWithOrWithoutTheDialog) {
  for (bool signalled : {false, true}) {
    // Time moves only by the test, in small steps, so the save wait and the watchdog pass at once.
    // Never destroyed: the services' threads sleep on it past the test.
    std::shared_ptr<ManualClock> clock(new ManualClock(), [](ManualClock*) {});
    auto advance_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      return testing::wait_until([&] {
        if (done()) return true;
        clock->advance(5ms);
        return false;
      }, limit);
    };
    ShellFixture f(clock);
    log::Capture cap;
    f.shell->set_cleanup_steps({});
    std::atomic<int> asked{0};
    f.host->set_confirm_answer([&](const std::string&, const std::string&) {
      ++asked;
      return std::optional<bool>(true);
    });
    std::atomic<bool> closed{false}, save_over_when_closed{false};
    std::optional<SteadyTime> closed_at;
    f.host->add_listener(f.main, host::WindowEvent::Closed, [&] {
      save_over_when_closed = cap.contains("⚠️ 前端数据保存超时（0.05秒），继续关闭");
      {
        std::lock_guard lk(f.mu);
        closed_at = clock->now();
      }
      closed = true;
    });
    if (signalled) f.shell->close_without_confirmation("收到信号 SIGTERM");
    else f.host->request_close(f.main);

    ASSERT_TRUE(advance_until([&] { return closed.load(); }, 2s)) << signalled;
    EXPECT_TRUE(save_over_when_closed) << signalled;
    {
      // The window went once the whole save wait had passed on the clock, not before.
      std::lock_guard lk(f.mu);
      auto started = f.shell->cleanup_started_at();
      ASSERT_TRUE(started && closed_at) << signalled;
      EXPECT_GE(*closed_at - *started, SAVE_WAIT) << signalled;
    }
    EXPECT_EQ(asked.load(), signalled ? 0 : 1);
    EXPECT_TRUE(f.facade->lifecycle()->close_confirmed());
    EXPECT_TRUE(f.facade->shutdown_in_progress());
    ASSERT_TRUE(advance_until([&] { return f.shell->wait_cleanup_done(Duration::zero()); }, 3s)) << signalled;
    EXPECT_EQ(cap.count("💾 发送保存数据请求到前端..."), 1u);
    if (signalled) {
      EXPECT_TRUE(cap.contains("🔍 收到信号 SIGTERM，按确认关闭执行退出清理"));
      f.shell->close_without_confirmation("收到信号 SIGINT");
      EXPECT_TRUE(cap.contains("🔍 收到信号 SIGINT，退出清理已在进行"));
      EXPECT_EQ(cap.count("💾 发送保存数据请求到前端..."), 1u);
    }
    // The watchdog's limit counts from the start of the exit, so one step past it ends the process.
    clock->advance(EXIT_FORCE_TIMEOUT_SECONDS);
    ASSERT_TRUE(testing::wait_until([&] { return f.terminations.load() == 1; }, 3s)) << signalled;
  }
}

}  // namespace
}  // namespace orvalis
