// The shared window operations as the three services use them, against the in-memory host
// (adjustable, hangable UI thread) and the simulated Windows forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_api.h"
#include "platform/simulated_windows_forms.h"
#include "recording_windows_api.h"
#include "support/clock_waits.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/douyin/douyin_service.h"
#include "services/wechat/wechat_service.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;
using windows::FormAction;
using windows::WindowOpError;
using testing::returns_at_clock_limit;
using testing::returns_with_clock_still;

// The text of the WindowOpError that `call` raised; empty when it raised none.
std::string op_error_of(const std::function<void()>& call) {
  // Only WindowOpError is turned into text; another exception type escapes and fails the test.
  try {
    call();
  } catch (const WindowOpError& e) {
    return e.what();
  }
  return "";
}

// Windows start hidden unless the caller passes false, which matters to tests that depend on the
// show event or on visibility.
host::WindowId make_window(FakeWebviewHost& host, const std::string& title, bool hidden = true) {
  host::WindowOptions o;
  o.title = title;
  o.html = "<html></html>";
  o.hidden = hidden;
  return host.create_window(o);
}

TEST(SecondsText, AlwaysShowsAFraction) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{5.0, "5.0"}, {3.0, "3.0"}, {0.2, "0.2"}, {2.5, "2.5"}, {0.05, "0.05"}, {12.0, "12.0"}};
  for (auto& c : cases) EXPECT_EQ(windows::seconds_text(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------------
// Script evaluation

TEST(SafeEvaluate, EndlessScriptYieldsNoneAtTheLimitAndTheNextCallWorks) {
  // The services are built without this clock. The evaluation limit still follows it because the
  // host was given it.
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  WechatService wechat(*host, Os::Linux);
  DouyinService douyin(*host, Os::Linux);
  auto w = make_window(*host, "page");
  // The pattern is a fragment: the script run below is "while(true){}".
  host->set_eval_hang(w, "while(true)");
  host->set_eval_result(w, "document.title", "直播");

  // The third case drops the label, and with it the bracketed name disappears from the expected
  // line.
  struct Case {
    std::function<std::optional<json>(const std::string&, double, const std::string&)> eval;
    std::string expected_line;
  } cases[] = {
      {[&](const std::string& s, double t, const std::string& l) { return wechat._safe_evaluate_js(w, s, t, l); },
       "[WARNING] [微信弹幕] evaluate_js 超时 (page_state) (0.3s)，可能 UI 线程已阻塞"},
      {[&](const std::string& s, double t, const std::string& l) { return douyin._safe_evaluate_js(w, s, t, l); },
       "[WARNING] [抖音弹幕] evaluate_js 超时 (page_state) (0.3s)，可能 UI 线程已阻塞"},
      {[&](const std::string& s, double t, const std::string&) { return douyin._safe_evaluate_js(w, s, t); },
       "[WARNING] [抖音弹幕] evaluate_js 超时 (0.3s)，可能 UI 线程已阻塞"},
  };
  for (auto& c : cases) {
    log::Capture cap;
    // Starts with a value, so an empty result proves that the call returned nothing rather than
    // that it never assigned.
    std::optional<json> r = json("unset");
    EXPECT_TRUE(returns_at_clock_limit(clock, 300ms, [&] { r = c.eval("while(true){}", 0.3, "page_state"); }));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(cap.contains(c.expected_line)) << cap.text();
    // Same window, straight after the timeout: the abandoned endless script must not block it.
    auto next = c.eval("document.title", 1.0, "");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "直播");
  }
}

TEST(SafeEvaluate, FailingScriptIsRaisedAndNoWindowIsNone) {
  auto host = FakeWebviewHost::create();
  WechatService wechat(*host, Os::Linux);
  auto w = make_window(*host, "page");
  host->set_eval_failure(w, "boom", "Error: boom");
  // The inner catch checks the text and rethrows, so the outer macro can check the type as well.
  EXPECT_THROW(
      {
        try {
          wechat._safe_evaluate_js(w, "boom()");
        } catch (const windows::ScriptFailure& e) {
          EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
          throw;
        }
      },
      windows::ScriptFailure);
  // Neither a missing id nor an id the host does not know raises: both give an empty result,
  // unlike a failing script.
  EXPECT_FALSE(wechat._safe_evaluate_js(std::nullopt, "1").has_value());
  EXPECT_FALSE(wechat._safe_evaluate_js(std::string("w-gone"), "1").has_value());
}

TEST(SafeEvaluate, HungUiThreadFreesTheCallerAndTheLateAnswerIsDropped) {
  auto host = FakeWebviewHost::create();
  DouyinService douyin(*host, Os::Linux);
  auto w = make_window(*host, "page");
  host->set_eval_result(w, "1+1", 2);
  ASSERT_TRUE(host->wait_ui_idle());
  host->set_ui_hung(true);
  // Each pass gives up after its 0.1 s limit and leaves its evaluation queued behind the hung
  // thread, so three late answers are pending when the hang ends.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(douyin._safe_evaluate_js(w, "1+1", 0.1).has_value());
  // The abandoned evaluations answer now, into shared state nobody waits for.
  host->set_ui_hung(false);
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_EQ(douyin._safe_evaluate_js(w, "1+1", 1.0), json(2));
}

TEST(EvalWindow, FailingScriptInAVisibleCommentWindowMarksTheSlotHidden) {
  auto host = FakeWebviewHost::create();
  DanmakuWindowService svc(*host, Os::Linux);
  auto w = make_window(*host, "抖音弹幕窗口", false);
  // The creation's own show event goes out before the slot listens: arriving late, it would
  // rightly mark the still-shown window visible again.
  ASSERT_TRUE(host->wait_ui_idle());
  svc.attach_window("douyin", w, true);
  // Matched by the function's name, so the setStatus script before it still succeeds and shows
  // that the slot was usable until the failure.
  host->set_eval_failure(w, "addDanmakuBatch", "TypeError: addDanmakuBatch is not a function");
  log::Capture cap;
  EXPECT_TRUE(svc._eval_window("douyin", "setStatus(true, \"已连接\");", true));
  EXPECT_FALSE(svc._eval_window("douyin", "addDanmakuBatch([]);", true));
  auto slot = svc.slot_state("douyin");
  EXPECT_FALSE(slot.visible);
  EXPECT_EQ(slot.state, "hidden");
  EXPECT_TRUE(cap.contains("[DEBUG] [douyin弹幕窗口] JS 执行失败: TypeError: addDanmakuBatch is not a function"));
  // Not visible any more: a script that needs visibility is not even tried.
  size_t before = host->evaluated_scripts(w).size();
  EXPECT_FALSE(svc._eval_window("douyin", "setStatus(true, \"x\");", true));
  EXPECT_EQ(host->evaluated_scripts(w).size(), before);
  // With the last argument false the visibility check is skipped, so the hidden slot's window
  // still runs the script.
  EXPECT_TRUE(svc._eval_window("douyin", "setStatus(true, \"x\");", false));
  // No window in the other slot.
  EXPECT_FALSE(svc._eval_window("wechat", "1", false));
}

TEST(EvalWindow, EndlessScriptGivesFalseAfterThreeSeconds) {
  auto host = FakeWebviewHost::create();
  ManualClock clock;
  host->set_clock(clock);
  DanmakuWindowService svc(*host, Os::Linux);
  auto w = make_window(*host, "视频号弹幕窗口", false);
  svc.attach_window("wechat", w, true);
  host->set_eval_hang(w, "clearDanmaku");
  log::Capture cap;
  // This flag is atomic because the test reads it while the caller thread may still be running;
  // result is plain because it is read only after the join.
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread caller([&] {
    result = svc._eval_window("wechat", "clearDanmaku();", false);
    returned = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 2.9 s and the later 0.1 s add up to the 3 s limit, so the call is seen waiting just below it
  // and returning at it.
  clock.advance(seconds_d(2.9));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(returned.load()) << "still waiting short of the limit";
  clock.advance(seconds_d(0.1));
  caller.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(cap.contains("[WARNING] [wechat弹幕窗口] evaluate_js 超时 (3s)，可能 UI 线程已阻塞"));
  // A timeout says nothing about the page: the slot stays as it was.
  EXPECT_TRUE(svc.slot_state("wechat").visible);
}

// ---------------------------------------------------------------------------------------------
// Form thread (Windows branch) and main thread (WebKit branch)

struct WindowsBranch : ::testing::Test {
  // The services are given the host, clock, forms and api by reference or pointer, so those are
  // declared first: members are destroyed in reverse order, and the services go before what they
  // use.
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  SimulatedWindowsForms forms;
  testing::RecordingWindowsApi api;
  ManualClock clock;
  DouyinService douyin{*host, Os::Windows, clock};
  WechatService wechat{*host, Os::Windows, clock};
  DanmakuWindowService danmaku{*host, Os::Windows, clock};
  host::WindowId page;
  std::shared_ptr<SimulatedWindowsForm> form;

  void SetUp() override {
    for (auto* s : {&douyin.control(), &wechat.control(), &danmaku.control()}) s->set_windows_layer(&api, &forms);
    page = make_window(*host, "抖音直播助手");
    // Both page-window services share this one window and form; 0x4242 is the native handle that
    // the snapshot and SetForegroundWindow checks expect.
    form = forms.add_form(page, 0x4242);
    douyin.set_douyin_window(page, "hidden");
    wechat.set_wechat_window(page, "hidden");
    // The recording api changes no window by itself. This hook makes SW_RESTORE on the form's
    // handle set the form to Normal; without it the snapshot after a restore would still read
    // Minimized.
    api.on_show_window([this](WinHwnd h, int cmd) {
      if (h == 0x4242 && cmd == WIN_SW_RESTORE) form->set_window_state("Normal");
    });
  }
  // Frees the form thread even when a test that hung it stopped early at a failed ASSERT.
  void TearDown() override { forms.release(); }
};

TEST_F(WindowsBranch, WaitedActionRunsOnTheFormThreadAndReportsDiagnostics) {
  log::Capture cap;
  std::atomic<bool> on_form_thread{false};
  // InvokeRequired is false on the form's own thread, so the flag records where the action ran. It
  // is atomic because it is written there and read here.
  auto f = douyin._invoke_on_windows_browser_ui_thread(
      {"probe", [&](WindowsForm& fm) { on_form_thread = !fm.InvokeRequired(); }});
  EXPECT_EQ(f, form);
  EXPECT_TRUE(on_form_thread.load());
  EXPECT_TRUE(cap.contains("[INFO] [抖音弹幕][DIAG] form.BeginInvoke 开始 action=probe thread="));
  EXPECT_TRUE(cap.contains("[INFO] [抖音弹幕][DIAG] form.BeginInvoke 完成 action=probe 耗时="));
  // A failure of the action reaches the caller.
  EXPECT_THROW(douyin._invoke_on_windows_browser_ui_thread(
                   {"fail", [](WindowsForm&) { throw std::runtime_error("WebView2 不可用"); }}),
               std::runtime_error);
}

TEST_F(WindowsBranch, WaitedActionTimesOutAtItsLimitWithEachServicesReport) {
  forms.hang();
  // The exception text is the same for the three services; the log line is not. Douyin adds the
  // elapsed time, WeChat leaves it out, and the comment-window service logs no timeout line.
  struct Case {
    std::function<void()> call;
    std::string warning;  // empty: raised only
  } cases[] = {
      {[&] { douyin._invoke_on_windows_browser_ui_thread({"show_window", [](WindowsForm&) {}}, page, 0.3); },
       "[WARNING] [抖音弹幕] form.BeginInvoke 超时 action=show_window timeout=0.3s elapsed=0.30s — UI 线程可能繁忙"},
      {[&] { wechat._invoke_on_windows_browser_ui_thread({"show_window", [](WindowsForm&) {}}, page, 0.3); },
       "[WARNING] [微信监听] form.BeginInvoke 超时 action=show_window timeout=0.3s — UI 线程可能繁忙"},
      {[&] { danmaku._invoke_on_windows_browser_ui_thread({"show_window", [](WindowsForm&) {}}, page, 0.3); }, ""},
  };
  for (auto& c : cases) {
    log::Capture cap;
    std::string raised;
    EXPECT_TRUE(returns_at_clock_limit(clock, 300ms, [&] { raised = op_error_of(c.call); }));
    EXPECT_EQ(raised, "form.BeginInvoke 超时: show_window (0.3s)");
    if (c.warning.empty()) {
      EXPECT_FALSE(cap.contains("超时 action=")) << cap.text();
    } else {
      EXPECT_TRUE(cap.contains(c.warning)) << cap.text();
    }
  }
  // The abandoned actions run once the thread is free, touching only their own state.
  int before = forms.actions_run();
  forms.release();
  EXPECT_TRUE(testing::wait_until([&] { return forms.actions_run() >= before + 3; }));
}

TEST_F(WindowsBranch, PostedActionReturnsAtOnceAndItsFailureIsOnlyLogged) {
  log::Capture cap;
  forms.hang();
  // The final false posts the action without waiting, so the 0.2 s limit plays no part and the
  // call returns although the form thread hangs. The throw happens after the release and has no
  // caller left to reach, so it goes to the log.
  EXPECT_TRUE(returns_with_clock_still(clock, [&] {
    wechat._invoke_on_windows_browser_ui_thread(
        {"hide_window", [](WindowsForm&) { throw std::runtime_error("gone"); }}, page, 0.2, false);
  }));
  forms.release();
  EXPECT_TRUE(testing::wait_until(
      [&] { return cap.contains("[WARNING] [微信监听] UI 线程异步动作执行失败 action=hide_window error=gone"); }));
}

TEST_F(WindowsBranch, MissingFormIsRaised) {
  // Known to the host but never given a form.
  auto other = make_window(*host, "x");
  try {
    douyin._invoke_on_windows_browser_ui_thread({"noop", [](WindowsForm&) {}}, other);
    FAIL();
  } catch (const WindowOpError& e) {
    EXPECT_STREQ(e.what(), "BrowserForm 未就绪");
  }
  // An explicit id is looked up as given, with no fallback to the page window; leaving the id out
  // means the page window.
  EXPECT_EQ(douyin._get_windows_browser_form(other), nullptr);
  EXPECT_EQ(douyin._get_windows_browser_form(), form);
  EXPECT_FALSE(douyin._get_macos_browser_view().has_value());
}

TEST_F(WindowsBranch, DestroyDuringExitReturnsAtOnceWhileTheUiThreadIsHung) {
  // Both threads hang, so neither can finish the destroy; the call returning with the clock still
  // shows that it waits for neither. The window goes once they are released.
  forms.hang();
  host->set_ui_hung(true);
  douyin.lifecycle()->set_closing(true);
  EXPECT_TRUE(returns_with_clock_still(clock, [&] { douyin._destroy_window_ref(page); }));
  // The mark waits for the closing handler.
  EXPECT_EQ(douyin.control().destroy_mark_count(), 1u);
  host->set_ui_hung(false);
  forms.release();
  EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(page).has_value(); }));
}

TEST_F(WindowsBranch, PageWindowSnapshotReadsTheFormOnItsThread) {
  form->set_visible(true);
  form->set_window_state("Minimized");
  auto snap = douyin._get_windows_backend_window_snapshot();
  EXPECT_EQ(snap, (json{{"available", true}, {"has_window", true}, {"form_ready", true}, {"visible", true},
                        {"window_state", "Minimized"}, {"is_minimized", true}, {"hwnd", 0x4242}}));
  // An unreadable value gets its own fallback and does not spoil the snapshot: null for visible
  // and hwnd, "unknown" for the state, which then does not count as minimised. available stays
  // true.
  form->set_unreadable(true, true, true);
  snap = wechat._get_windows_backend_window_snapshot();
  EXPECT_EQ(snap["visible"], nullptr);
  EXPECT_EQ(snap["window_state"], "unknown");
  EXPECT_EQ(snap["is_minimized"], false);
  EXPECT_EQ(snap["hwnd"], nullptr);
  EXPECT_EQ(snap["available"], true);

  // A window without a form and no window at all both give the short three-key answer, told apart
  // by has_window.
  auto formless = make_window(*host, "y");
  EXPECT_EQ(douyin._get_windows_backend_window_snapshot(formless),
            (json{{"available", false}, {"has_window", true}, {"form_ready", false}}));
  douyin.set_douyin_window(std::nullopt, "not_created");
  EXPECT_EQ(douyin._get_windows_backend_window_snapshot(),
            (json{{"available", false}, {"has_window", false}, {"form_ready", false}}));
}

TEST_F(WindowsBranch, RestoreOfAWindowThatWasNotMinimised) {
  form->set_visible(false);
  // The true forces the window on top, hence the one SetForegroundWindow call; the minimised case
  // below omits it and expects none. restored reports leaving the minimised state, so it is false
  // here although the window was shown.
  auto r = douyin._restore_windows_backend_window(std::nullopt, true);
  EXPECT_TRUE(r["attempted"]);
  EXPECT_FALSE(r["restored"]);
  EXPECT_EQ(r["after"]["visible"], true);
  auto c = form->calls();
  EXPECT_EQ(c.show, 1);
  EXPECT_EQ(c.bring_to_front, 1);
  EXPECT_EQ(c.activate, 1);
  ASSERT_EQ(api.calls("SetForegroundWindow").size(), 1u);
  EXPECT_EQ(api.calls("SetForegroundWindow")[0].hwnd, 0x4242u);
}

TEST_F(WindowsBranch, RestoreOfAMinimisedWindow) {
  form->set_window_state("Minimized");
  auto r = wechat._restore_windows_backend_window();
  EXPECT_TRUE(r["attempted"]);
  EXPECT_TRUE(r["restored"]);
  EXPECT_EQ(r["before"]["is_minimized"], true);
  // Normal comes from the fixture's ShowWindow hook, which reacted to the SW_RESTORE checked
  // below.
  EXPECT_EQ(r["after"]["window_state"], "Normal");
  ASSERT_EQ(api.calls("ShowWindow").size(), 1u);
  EXPECT_EQ(api.calls("ShowWindow")[0].cmd, WIN_SW_RESTORE);
  EXPECT_TRUE(api.calls("SetForegroundWindow").empty());  // not forced on top
}

TEST_F(WindowsBranch, BringingToFrontWithNoSuchTitleLooksFiveTimesAndRaisesNothing) {
  // The pauses between lookups go through the clock (auto-advancing here): four of 0.05 s.
  clock.set_auto_advance(true);
  auto before = clock.now();
  EXPECT_NO_THROW(douyin._bring_backend_window_to_front());
  EXPECT_NEAR(std::chrono::duration<double>(clock.now() - before).count(), 0.2, 1e-6);
  // The title table is empty, so each lookup misses. The fixture has set a page window; without
  // one there would be no lookups.
  auto lookups = api.calls("FindWindowW");
  ASSERT_EQ(lookups.size(), 5u);
  for (auto& l : lookups) EXPECT_EQ(l.title, "抖音直播助手");
  EXPECT_TRUE(api.calls("SetForegroundWindow").empty());
}

TEST_F(WindowsBranch, BringingToFrontByTitlePerService) {
  clock.set_auto_advance(true);  // the pauses between lookups
  // Just the short title is known: the first lookup misses, the second hits, and the search stops
  // there.
  api.set_window("弹幕窗口", 0x77);
  danmaku._bring_to_front("douyin");
  auto lookups = api.calls("FindWindowW");
  ASSERT_EQ(lookups.size(), 2u);  // the platform title first, then the short one
  EXPECT_EQ(lookups[0].title, "抖音弹幕窗口");
  EXPECT_EQ(lookups[1].title, "弹幕窗口");
  ASSERT_EQ(api.calls("SetForegroundWindow").size(), 1u);
  EXPECT_EQ(api.calls("ShowWindow")[0].cmd, WIN_SW_RESTORE);

  // WeChat comment window: only its own title, five times.
  danmaku._bring_to_front("wechat");
  // The 2 lookups from before plus 5 misses make 7. The count staying at 7 below shows that the
  // service without a page window looked nothing up.
  EXPECT_EQ(api.calls("FindWindowW").size(), 7u);

  // Page-window services do nothing without their page window.
  wechat.set_wechat_window(std::nullopt, "not_created");
  wechat._bring_backend_window_to_front();
  EXPECT_EQ(api.calls("FindWindowW").size(), 7u);
}

// Here the simulated system keeps window state, so the effect itself is checked: which window is
// in front and whether it is still minimised. The recording double can show calls only. No forms
// are supplied, as bringing to front finds its window by title through the api.
TEST(FrontBringing, UnderTheSimulatedWindowsLayer) {
  auto host = FakeWebviewHost::create();
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi api(system);
  ManualClock clock;
  clock.set_auto_advance(true);
  DanmakuWindowService danmaku(*host, Os::Windows, clock);
  WechatService wechat(*host, Os::Windows, clock);
  danmaku.control().set_windows_layer(&api, nullptr);
  wechat.control().set_windows_layer(&api, nullptr);
  wechat.set_wechat_window(std::string("w1"), "hidden");

  // No window has the title: five lookups, nothing raised, nothing changed.
  wechat._bring_backend_window_to_front();
  auto calls = api.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindWindowW"), 5);
  EXPECT_EQ(system->foreground(), 0u);

  // A minimised window with the title is restored and made foreground on the first lookup.
  WinHwnd h = api.create_window("视频号弹幕窗口");
  system->update_window(h, [](SimWindow& w) { w.minimized = true; });
  danmaku._bring_to_front("wechat");
  EXPECT_EQ(system->foreground(), h);
  EXPECT_FALSE(system->window(h)->minimized);

  // A raising system call is swallowed.
  api.fail("FindWindowW", {WIN_ERROR_ACCESS_DENIED, true, -1});
  log::Capture cap;
  EXPECT_NO_THROW(danmaku._bring_to_front("douyin"));
  EXPECT_NO_THROW(wechat._bring_backend_window_to_front());
  EXPECT_TRUE(cap.contains("[DEBUG] [微信弹幕] 前置微信后台窗口失败 | error="));
}

TEST_F(WindowsBranch, CommentWindowSnapshotReadsWithoutMarshalling) {
  auto cw = make_window(*host, "抖音弹幕窗口");
  auto cform = forms.add_form(cw);
  // The cached state is hidden while the form below says visible, so the snapshot can be seen to
  // report both side by side.
  danmaku.attach_window("douyin", cw, false, "hidden");
  cform->set_visible(true);
  cform->set_window_state("Normal");
  forms.hang();  // the form thread is busy: plain reads still answer
  json snap;
  EXPECT_TRUE(returns_with_clock_still(clock, [&] { snap = danmaku._get_native_visibility_snapshot("douyin"); }));
  EXPECT_EQ(snap, (json{{"platform", "douyin"}, {"available", true}, {"cached_visible", false},
                        {"cached_state", "hidden"}, {"visible", true}, {"is_minimized", false},
                        {"window_state", "Normal"}}));
  // A minimised form counts as not visible in this snapshot, although its Visible property is
  // still true.
  cform->set_window_state("Minimized");
  snap = danmaku._get_native_visibility_snapshot("douyin");
  EXPECT_EQ(snap["visible"], false);
  EXPECT_EQ(snap["is_minimized"], true);

  log::Capture cap;
  // With Visible unreadable the snapshot gives up on the native values: available turns false and
  // window_state falls back to the cached "hidden". The page-window snapshot instead replaces
  // single values.
  cform->set_unreadable(true, false, false);
  snap = danmaku._get_native_visibility_snapshot("douyin");
  EXPECT_EQ(snap["available"], false);
  EXPECT_EQ(snap["window_state"], "hidden");
  EXPECT_TRUE(cap.contains("[DEBUG] [douyin弹幕窗口] 读取 Windows 原生窗口状态失败: Visible 不可读"));
}

// ---------------------------------------------------------------------------------------------
// WebKit branch (Linux, as macOS)

TEST(WebKitBranch, MainThreadActionHasALimitAndNeedsAView) {
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  DanmakuWindowService danmaku(*host, Os::Linux, clock);
  WechatService wechat(*host, Os::Linux, clock);
  DouyinService douyin(*host, Os::Linux, clock);
  auto w = make_window(*host, "page");
  douyin.set_douyin_window(w, "hidden");

  std::atomic<bool> ran{false};
  // The action runs on the host's UI thread and the view is returned to the waiting caller. Douyin
  // has a page window, so no id is passed; WeChat has none, and its call below raises.
  auto view = douyin._invoke_on_macos_webkit_thread([&](windows::BrowserView& v) { ran = v.host->is_ui_thread(); });
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(view.id, w);

  try {
    wechat._invoke_on_macos_browser_ui_thread([](windows::BrowserView&) {});
    FAIL();
  } catch (const WindowOpError& e) {
    EXPECT_STREQ(e.what(), "Cocoa BrowserView 未就绪");
  }

  ASSERT_TRUE(host->wait_ui_idle());
  host->set_ui_hung(true);
  // The timeout text depends on the service: the comment windows name Cocoa, the two page services
  // WKWebView. The 0.2 s passed in is the 200 ms the clock must reach.
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { danmaku._invoke_on_macos_browser_thread([](windows::BrowserView&) {}, w, 0.2); },
       "等待 macOS Cocoa 主线程超时"},
      {[&] { douyin._invoke_on_macos_webkit_thread([](windows::BrowserView&) {}, w, 0.2); },
       "等待 macOS WKWebView 主线程超时"},
      {[&] { wechat._invoke_on_macos_browser_ui_thread([](windows::BrowserView&) {}, w, 0.2); },
       "等待 macOS WKWebView 主线程超时"},
  };
  for (auto& c : cases) {
    std::string raised;
    EXPECT_TRUE(returns_at_clock_limit(clock, 200ms, [&] { raised = op_error_of(c.call); }));
    EXPECT_EQ(raised, c.text);
  }
  host->set_ui_hung(false);
  EXPECT_TRUE(host->wait_ui_idle());
}

TEST(WebKitBranch, SnapshotsRestoreFrontAndDestroy) {
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  DanmakuWindowService danmaku(*host, Os::Linux, clock);
  WechatService wechat(*host, Os::Linux, clock);
  auto cw = make_window(*host, "抖音弹幕窗口", false);
  // Attached once shown: the slot binds the native events and would follow a later show.
  ASSERT_TRUE(host->wait_ui_idle());
  // Attached as not visible although the window is shown, so that visible comes out true and
  // cached_visible false.
  danmaku.attach_window("douyin", cw, false);
  ASSERT_TRUE(host->wait_ui_idle());
  auto snap = danmaku._get_native_visibility_snapshot("douyin");
  EXPECT_EQ(snap["available"], true);
  EXPECT_EQ(snap["visible"], true);
  EXPECT_EQ(snap["window_state"], "visible");
  EXPECT_EQ(snap["cached_visible"], false);
  host->minimize(cw);
  ASSERT_TRUE(host->wait_ui_idle());
  snap = danmaku._get_native_visibility_snapshot("douyin");
  EXPECT_EQ(snap["window_state"], "minimized");
  EXPECT_EQ(snap["is_minimized"], true);

  // Page windows: Windows only.
  auto page = make_window(*host, "微信视频号助手");
  wechat.set_wechat_window(page, "hidden");
  EXPECT_EQ(wechat._get_windows_backend_window_snapshot(), (json{{"available", false}, {"platform", "Linux"}}));
  // Outside Windows a page-window restore is answered, not raised: nothing is attempted.
  auto r = wechat._restore_windows_backend_window();
  EXPECT_EQ(r["attempted"], false);
  EXPECT_EQ(r["restored"], false);
  EXPECT_NO_THROW(wechat._bring_backend_window_to_front());
  EXPECT_NO_THROW(danmaku._bring_to_front("douyin"));

  // A hung UI thread does not hold a destroy.
  host->set_ui_hung(true);
  // The destroys are queued, not waited for; both windows disappear after the UI thread resumes.
  EXPECT_TRUE(returns_with_clock_still(clock, [&] {
    danmaku._destroy_window_ref(cw);
    wechat._destroy_window_ref(page);
  }));
  host->set_ui_hung(false);
  EXPECT_TRUE(testing::wait_until([&] { return host->list_windows().empty(); }));
}

// ---------------------------------------------------------------------------------------------
// Closing protocol and destroy marks

TEST(ClosingProtocol, UserCloseIsRefusedAndHiddenServiceDestroyIsAllowedOnce) {
  auto host = FakeWebviewHost::create();
  WechatService wechat(*host, Os::Linux);
  DouyinService douyin(*host, Os::Linux);
  // The lambdas let one loop drive both services. Each open registers a closing handler that holds
  // its own copy of the window id, since the handler outlives the lambda's local.
  struct Case {
    std::function<host::WindowId()> open;
    std::function<void(const host::WindowId&)> destroy;
    std::function<std::string()> state;
  } cases[] = {
      {[&] {
         auto w = make_window(*host, "微信视频号助手", false);
         wechat.set_wechat_window(w, "visible");
         host->add_closing_handler(w, [&wechat, w] { return wechat._on_wechat_window_closing(w); });
         return w;
       },
       [&](const host::WindowId& w) { wechat._destroy_window_ref(w); }, [&] { return wechat.window_state(); }},
      {[&] {
         auto w = make_window(*host, "抖音直播助手", false);
         douyin.set_douyin_window(w, "visible");
         host->add_closing_handler(w, [&douyin, w] { return douyin._on_douyin_window_closing(w); });
         return w;
       },
       [&](const host::WindowId& w) { douyin._destroy_window_ref(w); }, [&] { return douyin.window_state(); }},
  };
  for (auto& c : cases) {
    auto w = c.open();
    ASSERT_TRUE(host->wait_ui_idle());
    // The handler refuses the close and the hide follows from a helper thread, so the host's view
    // and the service's state are each polled. They may change at different moments.
    EXPECT_FALSE(host->user_close(w));
    EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(w)->visible; }));
    EXPECT_TRUE(testing::wait_until([&] { return c.state() == "hidden"; }));

    // A destroy from the service leaves a mark that the closing handler consumes, so the same
    // handler that refused the user now lets the window go.
    c.destroy(w);
    EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(w).has_value(); }));

    // The mark was consumed: a new window is protected again.
    auto w2 = c.open();
    ASSERT_TRUE(host->wait_ui_idle());
    EXPECT_FALSE(host->user_close(w2));
    EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(w2)->visible; }));
    // The helper thread is done with the service once the state reads hidden.
    EXPECT_TRUE(testing::wait_until([&] { return c.state() == "hidden"; }));
  }
  EXPECT_EQ(wechat.control().destroy_mark_count(), 0u);
  EXPECT_EQ(douyin.control().destroy_mark_count(), 0u);
  // While closing, the user's close goes through.
  wechat.lifecycle()->set_closing(true);
  // This is the window opened second in the loop, still alive because its close was refused.
  auto last = wechat.wechat_window();
  EXPECT_TRUE(host->user_close(*last));
}

TEST(ClosingProtocol, HideWaitsItsDelayOnTheClock) {
  auto host = FakeWebviewHost::create();
  ManualClock clock;
  DouyinService douyin(*host, Os::Linux, clock);
  auto w = make_window(*host, "抖音直播助手", false);
  douyin.set_douyin_window(w, "visible");
  // The handler is called directly; its answer comes at once and the hide waits in another thread.
  // Nothing is hidden until the clock moves by 0.1 s, which the visible check below confirms.
  EXPECT_FALSE(douyin._on_douyin_window_closing(w));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->window_state(w)->visible);
  clock.advance(seconds_d(0.1));
  EXPECT_TRUE(testing::wait_until([&] { return douyin.window_state() == "hidden"; }));
  EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(w)->visible; }));
  // Being destroyed by the service itself: allowed without a mark.
  douyin._destroying_window = true;
  EXPECT_TRUE(douyin._on_douyin_window_closing(w));
}

TEST(ClosingProtocol, MarksAreKeptPerWindowId) {
  auto host = FakeWebviewHost::create();
  WechatService wechat(*host, Os::Linux);
  wechat._mark_window_destroy_requested("w1-a");
  // An empty id leaves no mark, so the count stays at 1.
  wechat._mark_window_destroy_requested("");
  EXPECT_EQ(wechat.control().destroy_mark_count(), 1u);
  // Asking for another id must not use up the mark; asking for the right one does, so the second
  // try fails.
  EXPECT_FALSE(wechat._consume_window_destroy_requested("w2-b"));
  EXPECT_TRUE(wechat._consume_window_destroy_requested("w1-a"));
  EXPECT_FALSE(wechat._consume_window_destroy_requested("w1-a"));
  // Fast cleanup applies when the argument is true or when the lifecycle is closing.
  EXPECT_TRUE(wechat._should_use_fast_window_cleanup(true));
  EXPECT_FALSE(wechat._should_use_fast_window_cleanup(false));
  wechat.lifecycle()->set_closing(true);
  EXPECT_TRUE(wechat._should_use_fast_window_cleanup(false));
}

// ---------------------------------------------------------------------------------------------
// Guards of page workers

TEST(WorkerGuards, AWorkerForAnEarlierLoadStopsAtItsNextGuard) {
  auto host = FakeWebviewHost::create();
  DouyinService douyin(*host, Os::Linux);
  auto w = make_window(*host, "抖音直播助手");
  douyin.set_douyin_window(w, "hidden");
  douyin._monitor_requested = true;
  // Raises the load counter to 4, the number the worker is started for.
  for (int i = 0; i < 4; ++i) douyin._next_loaded_seq();
  const std::int64_t seq4 = douyin._loaded_event_seq.load();
  ASSERT_EQ(seq4, 4);

  // The two signals fix the order: the worker passes its first guard, load 5 is announced, and
  // then the worker reaches its second guard. The 5 s limits keep a broken run from hanging.
  Signal step_one_done, load_five;
  std::atomic<int> steps{0};
  std::thread worker([&] {
    if (!douyin._is_runtime_active(seq4, w)) return;
    steps++;
    step_one_done.set();
    load_five.wait_for(5s);
    if (!douyin._is_runtime_active(seq4, w)) return;
    steps++;
    douyin._safe_evaluate_js(w, "window.__touch = 1");
  });
  ASSERT_TRUE(step_one_done.wait_for(5s));
  EXPECT_EQ(douyin._next_loaded_seq(), 5);
  load_five.set();
  worker.join();
  // The second guard compared 4 with 5 and returned, so the script was never sent.
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(host->evaluated_scripts(w).empty());
}

TEST(WorkerGuards, RuntimeGuardTables) {
  auto host = FakeWebviewHost::create();
  WechatService wechat(*host, Os::Linux);
  DouyinService douyin(*host, Os::Linux);
  wechat.set_wechat_window(std::string("w1"), "hidden");
  douyin.set_douyin_window(std::string("w1"), "hidden");
  wechat._wechat_monitor_requested = true;
  douyin._monitor_requested = true;
  wechat._loaded_event_seq = 7;
  douyin._loaded_event_seq = 7;

  // An omitted number or id matches. A given number must be equal, not just recent: 6 and 8 both
  // fail against 7. A wrong window fails when a window is required and passes when it is not.
  struct Case {
    std::optional<std::int64_t> seq;
    std::optional<host::WindowId> window;
    bool require_window;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true}, {7, std::string("w1"), true, true}, {6, std::string("w1"), true, false},
      {7, std::string("w2"), true, false},      {7, std::string("w2"), false, true}, {8, std::nullopt, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(wechat._is_runtime_active(c.seq, c.window, c.require_window), c.expected);
    EXPECT_EQ(douyin._is_runtime_active(c.seq, c.window, c.require_window), c.expected);
  }
  // Each service's own stop conditions.
  wechat.lifecycle()->set_closing(true);
  // WeChat stops on the lifecycle's closing flag and Douyin here on its own destroying flag; both
  // are cleared again so the next checks fail for the missing monitor request alone.
  douyin._destroying_window = true;
  EXPECT_FALSE(wechat._is_runtime_active(std::nullopt, std::nullopt));
  EXPECT_FALSE(douyin._is_runtime_active(std::nullopt, std::nullopt));
  wechat.lifecycle()->set_closing(false);
  douyin._destroying_window = false;
  wechat._wechat_monitor_requested = false;
  douyin._monitor_requested = false;
  EXPECT_FALSE(wechat._is_runtime_active(std::nullopt, std::nullopt, false));
  EXPECT_FALSE(douyin._is_runtime_active(std::nullopt, std::nullopt, false));
  wechat._wechat_monitor_requested = true;
  // The request is back, so the missing window is what stops it.
  wechat.set_wechat_window(std::nullopt, "not_created");
  EXPECT_FALSE(wechat._is_runtime_active(std::nullopt, std::nullopt));
}

TEST(WorkerGuards, InvalidationRaisesCountersAndLogs) {
  auto host = FakeWebviewHost::create();
  WechatService wechat(*host, Os::Linux);
  DouyinService douyin(*host, Os::Linux);
  wechat.set_wechat_window(std::string("w1"), "hidden");
  wechat._wechat_monitor_requested = true;
  log::Capture cap;

  // A navigation task carries both counters from its start. The first invalidation raises the
  // navigation counter alone, the second raises both, so after the two calls the load counter has
  // moved from 0 to 1 and the navigation counter from 0 to 2, as the log line says.
  const auto gen = wechat._pending_nav_generation.load();
  const auto seq = wechat._loaded_event_seq.load();
  EXPECT_TRUE(wechat._is_nav_task_active(gen, seq, std::string("w1")));
  wechat._invalidate_pending_work("stop_monitor", false);
  EXPECT_EQ(wechat._loaded_event_seq.load(), seq);
  EXPECT_FALSE(wechat._is_nav_task_active(gen, seq, std::string("w1")));
  EXPECT_TRUE(wechat._is_runtime_active(seq, std::string("w1")));
  wechat._invalidate_pending_work("window_closed");
  EXPECT_FALSE(wechat._is_runtime_active(seq, std::string("w1")));
  EXPECT_TRUE(cap.contains(
      "[DEBUG] [微信弹幕] 失效微信后台异步任务 | reason='window_closed' loaded_event_seq=1 nav_generation=2"));

  douyin._invalidate_pending_work("teardown");
  EXPECT_TRUE(cap.contains("[DEBUG] [抖音弹幕] 失效后台窗口异步任务: reason=teardown seq=1"));
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

// Every operation that reaches the UI thread returns within its limit while that thread hangs.
TEST(HungUiThread, WindowsBranchOperationsReturnWithinTheirLimits) {
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  SimulatedWindowsForms forms;
  testing::RecordingWindowsApi api;
  auto profile = windows::WindowControlProfile::wechat();
  // None of the three calls below passes a limit, so it is set through the profile; the 300 ms in
  // the loop must match.
  profile.form_limit = 0.3;
  windows::WindowControl control(profile, Os::Windows, *host, clock);
  control.set_windows_layer(&api, &forms);
  auto page = make_window(*host, "微信视频号助手");
  forms.add_form(page);
  forms.hang();
  host->set_ui_hung(true);

  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"snapshot", [&] { control.page_window_snapshot(page); }},
      {"restore", [&] { control.restore_page_window(page, true); }},
      {"destroy", [&] { control.destroy_window(page, false, true); }},
  };
  for (auto& c : cases) {
    std::string raised;
    EXPECT_TRUE(returns_at_clock_limit(clock, 300ms, [&] { raised = op_error_of(c.call); })) << c.name;
    EXPECT_NE(raised.find("form.BeginInvoke 超时"), std::string::npos) << c.name;
  }
  // A timed-out destroy is still carried out: once both threads run again the window disappears,
  // although its caller got an exception.
  forms.release();
  host->set_ui_hung(false);
  EXPECT_TRUE(testing::wait_until([&] { return !host->window_state(page).has_value(); }));
}

TEST(HungUiThread, QueueAndWebKitBranchOperationsReturnWithinTheirLimits) {
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  DanmakuWindowService svc(*host, Os::Linux, clock);
  DouyinService douyin(*host, Os::Linux, clock);
  // These two windows plus the 3 overlays queued below give the 5 expected at the end.
  auto main = make_window(*host, "main", false);
  auto cw = make_window(*host, "抖音弹幕窗口", false);
  svc.set_window(main);
  svc.attach_window("douyin", cw, true);
  svc.set_window_creator("overlay", [&](const json&) {
    host::WindowOptions o;
    o.title = "字幕";
    o.html = "<p></p>";
    host->create_window(o);
  });
  // Creation events are handled before the hang, so the hang catches just the operations under
  // test.
  ASSERT_TRUE(host->wait_ui_idle());
  host->set_ui_hung(true);

  // Queueing (with its immediate trigger) and processing do not wait for the UI thread.
  std::atomic<int> done{0};
  EXPECT_TRUE(returns_with_clock_still(clock, [&] {
    // Each ok adds 1, so 3 means that every callback reported success before the UI thread had run
    // again.
    for (int i = 0; i < 3; ++i)
      svc.queue_window_creation("overlay", json::object(), [&](bool ok, const std::string&) { done += ok; });
    svc.process_window_queue();
  }));
  EXPECT_EQ(done.load(), 3);

  // Native visibility reads on the main thread: cached values after its 2.0 s limit.
  log::Capture cap;
  json snap;
  EXPECT_TRUE(returns_at_clock_limit(clock, 2s, [&] { snap = svc._get_native_visibility_snapshot("douyin"); }));
  // visible is the cached value from the attach call, which set the slot visible; available false
  // marks it as not read from the window.
  EXPECT_EQ(snap["available"], false);
  EXPECT_EQ(snap["visible"], true);
  EXPECT_TRUE(cap.contains("[DEBUG] [douyin弹幕窗口] 读取 macOS 原生窗口状态失败: 等待 macOS Cocoa 主线程超时"));

  std::optional<json> r = json("unset");
  // The id passed in decides where the script runs: Douyin has no page window set here.
  EXPECT_TRUE(returns_at_clock_limit(clock, 250ms, [&] { r = douyin._safe_evaluate_js(cw, "1", 0.25); }));
  EXPECT_FALSE(r.has_value());

  host->set_ui_hung(false);
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_EQ(host->list_windows().size(), 5u);
}

}  // namespace
}  // namespace orvalis
