// The floating comment windows on the fake host: creation through the queue, transitions, the
// cache replayed at show, status escaping, the user's close, native events, destroy-all.
#include "services/danmaku/danmaku_window_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/fake/fake_webview_host.h"
#include "services/windows/window_control.h"
#include "support/clock_waits.h"
#include "support/test_support.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;

struct WindowsFixture : ::testing::Test {
  ManualClock clock;  // first: a host that waits on it must not outlive it
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  RecordingEventSink events;
  DanmakuWindowService svc{*host, Os::Linux, clock};

  void SetUp() override {
    svc.set_event_sink(&events);
    svc.set_page_source(source_dir() / "data", true);
    // Page loads would replay the cache on threads of their own; the WebKit test covers them.
    host->set_auto_load(false);
  }

  // Shows the platform's window through the queue and waits until it exists.
  host::WindowId create(const std::string& platform) {
    auto r = svc.show_platform_window(platform);
    EXPECT_EQ(r["message"], DanmakuWindowService::_platform_label(platform) + "窗口创建中...");
    svc.process_window_queue();
    auto window = svc.slot_state(platform).window;
    EXPECT_TRUE(window.has_value());
    EXPECT_TRUE(host->wait_ui_idle());
    return window.value_or("");
  }
  std::vector<std::string> scripts(const host::WindowId& w) { return host->evaluated_scripts(w); }
  // Scripts evaluated after the index `from`.
  std::vector<std::string> scripts_since(const host::WindowId& w, size_t from) {
    auto all = scripts(w);
    return {all.begin() + std::min(from, all.size()), all.end()};
  }
};

TEST_F(WindowsFixture, PlatformTextsOtherThanWechatAddressTheDouyinSlot) {
  for (std::string p : {"Wechat", "", "DOUYIN", "wechat ", "douyin"}) {
    svc.update_status_of(true, "房间 " + p, p);
    EXPECT_EQ(svc.get_platform_window_status("douyin")["status_text"], "房间 " + p) << p;
  }
  EXPECT_EQ(svc.get_platform_window_status("wechat")["status_text"], "未启动");
  svc.update_status_of(false, "", std::string("wechat"));
  EXPECT_EQ(svc.get_platform_window_status("wechat")["status_text"], "未启动");
  svc.update_status_of(true, "", std::string("wechat"));
  EXPECT_EQ(svc.get_platform_window_status("wechat")["status_text"], "已连接");
}

TEST_F(WindowsFixture, FirstShowQueuesOneCreationAndTheWindowCarriesThePage) {
  auto first = svc.show_platform_window("douyin");
  EXPECT_EQ(first, (json{{"success", true}, {"platform", "douyin"}, {"visible", false}, {"message", "抖音弹幕窗口创建中..."}}));
  EXPECT_EQ(svc.slot_state("douyin").state, "creating");
  // Shown again while being created: the same answer, nothing queued twice.
  EXPECT_EQ(svc.show_platform_window("douyin"), first);
  EXPECT_EQ(svc.toggle_platform_window("douyin"), first);
  EXPECT_EQ(svc.window_creation_queue_size(), 1u);

  svc.process_window_queue();
  auto s = svc.slot_state("douyin");
  ASSERT_TRUE(s.window);
  EXPECT_EQ(s.state, "visible");
  EXPECT_TRUE(s.visible);
  auto w = host->window_state(*s.window);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "抖音弹幕窗口");
  EXPECT_TRUE(w->options.on_top);
  EXPECT_TRUE(w->options.resizable);
  EXPECT_EQ(w->options.width, 800);
  EXPECT_EQ(w->options.height, 600);
  // The globals come right after the first <head>, before the page's own scripts.
  const auto at = w->html.find("<head><script>window.__SHOW_DEBUG__ = true; window.__DANMAKU_PLATFORM__ = \"douyin\";</script>");
  EXPECT_NE(at, std::string::npos);
  EXPECT_LT(at, w->html.find("window.addDanmakuBatch"));
  EXPECT_EQ(events.data_of("danmaku_window_created"), (std::vector<json>{{{"platform", "douyin"}, {"visible", true}}}));

  // A created, visible window: a further show creates nothing.
  EXPECT_EQ(svc.show_platform_window("douyin")["message"], "抖音弹幕窗口已显示");
  svc.process_window_queue();
  EXPECT_EQ(host->operations_named("create_window").size(), 1u);
}

TEST_F(WindowsFixture, MissingPageFailsTheCreationAndFreesTheSlot) {
  svc.set_page_source(source_dir() / "no-such-folder", false);
  svc.show_platform_window("wechat");
  svc.process_window_queue();
  EXPECT_EQ(svc.slot_state("wechat").state, "not_created");
  auto errors = events.data_of("danmaku_window_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["platform"], "wechat");
  EXPECT_NE(errors[0]["error"].get<std::string>().find("弹幕窗口 HTML 文件不存在"), std::string::npos);
  // The next show queues again.
  svc.show_platform_window("wechat");
  EXPECT_EQ(svc.window_creation_queue_size(), 1u);
}

TEST_F(WindowsFixture, CommentsWhileHiddenReachThePageAndTheLastTwoHundredAreReplayed) {
  auto w = create("douyin");
  EXPECT_EQ(svc.hide_platform_window("douyin")["message"], "抖音弹幕窗口已隐藏");
  const size_t before = scripts(w).size();
  for (int batch = 0; batch < 5; ++batch) {
    json items = json::array();
    for (int i = 0; i < 50; ++i) items.push_back({{"username", batch == 0 && i == 0 ? "" : "u"}, {"content", std::to_string(batch * 50 + i)}});
    svc.add_messages("douyin", items);
  }
  // Every batch was handed to the hidden page.
  size_t received = 0;
  for (auto& s : scripts_since(w, before)) {
    ASSERT_EQ(s.rfind("addDanmakuBatch(", 0), 0u) << s;
    received += json::parse(s.substr(16, s.size() - 18)).size();
  }
  EXPECT_EQ(received, 250u);
  auto cache = svc.cached_messages("douyin");
  ASSERT_EQ(cache.size(), 200u);
  EXPECT_EQ(cache.front()["content"], "50");
  EXPECT_EQ(cache.back()["content"], "249");

  const size_t at_show = scripts(w).size();
  auto shown = svc.show_platform_window("douyin");
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["message"], "抖音弹幕窗口已显示");
  auto replay = scripts_since(w, at_show);
  ASSERT_EQ(replay.size(), 4u);
  EXPECT_EQ(replay[0], "setPlatform(\"douyin\", false);");
  EXPECT_EQ(replay[1], "clearDanmaku();");
  auto replayed = json::parse(replay[2].substr(16, replay[2].size() - 18));
  ASSERT_EQ(replayed.size(), 200u);
  EXPECT_EQ(replayed.front()["content"], "50");
  EXPECT_EQ(replay[3], "setStatus(false, \"未连接\");");
  EXPECT_EQ(events.data_of("danmaku_window_created").back(),
            (json{{"platform", "douyin"}, {"visible", true}, {"reason", "show"}}));
}

TEST_F(WindowsFixture, EmptyNamesAreAnonymousAndBadTextIsReplacedNotThrown) {
  auto w = create("wechat");
  const size_t before = scripts(w).size();
  EXPECT_TRUE(svc.add_messages_to(json::array({{{"username", nullptr}, {"content", "a"}},
                                                {{"username", "x\xff"}, {"content", std::string("b\xc3")}}}),
                                  std::string("wechat")));
  auto s = scripts_since(w, before);
  ASSERT_EQ(s.size(), 1u);
  auto items = json::parse(s[0].substr(16, s[0].size() - 18));
  EXPECT_EQ(items[0]["username"], "匿名");
  EXPECT_EQ(items[1]["username"], "x\xEF\xBF\xBD");
}

TEST_F(WindowsFixture, StatusTextIsEscapedForTheScript) {
  auto w = create("douyin");
  const size_t before = scripts(w).size();
  svc.update_status_of(true, "房间 \"12\"\n第二行\\", std::string("douyin"));
  auto s = scripts_since(w, before);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "setStatus(true, \"房间 \\\"12\\\"\\n第二行\\\\\");");
  EXPECT_EQ(svc.get_platform_window_status("douyin")["status_text"], "房间 \"12\"\n第二行\\");
}

TEST_F(WindowsFixture, ASecondTransitionWhileOneRunsAnswersSwitching) {
  auto w = create("douyin");
  svc.hide_platform_window("douyin");
  // The host's waits for its UI thread run on the test clock from here on, so the one the second
  // transition makes against the held UI thread ends when the clock says, not in real time.
  host->set_clock(clock);
  // The first show stops inside its page sync until released.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  host->set_eval_handler([&](const host::WindowId&, const std::string& script) -> std::optional<host::EvalResult> {
    if (script.rfind("setPlatform", 0) != 0) return std::nullopt;
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return host::EvalResult::success(nullptr);
  });
  json first;
  std::thread t([&] { first = svc.show_platform_window("douyin"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first show waits for its script on the clock
  // The second reads the window's state through the held UI thread, gives up at the main-thread
  // limit and answers that a transition runs.
  json second;
  EXPECT_TRUE(testing::returns_at_clock_limit(
      clock, seconds_d(windows::WindowControlProfile::comment_windows().main_thread_limit),
      [&] { second = svc.toggle_platform_window("douyin"); }));
  EXPECT_EQ(second, (json{{"success", true}, {"platform", "douyin"}, {"visible", false}, {"message", "切换中"}}));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  host->set_eval_handler(nullptr);
  EXPECT_EQ(first["visible"], true);
  EXPECT_EQ(svc.slot_state("douyin").state, "visible");
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->window_state(w)->visible);
}

TEST_F(WindowsFixture, UserCloseHidesAfterTheDelayAndExitLetsItGo) {
  auto w = create("douyin");
  EXPECT_FALSE(host->user_close(w, 2s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(svc.slot_state("douyin").state, "visible");
  clock.advance(seconds_d(0.1));
  // The event is the transition's last step.
  ASSERT_TRUE(wait_until([&] { return !events.data_of("danmaku_window_closed").empty(); }));
  EXPECT_EQ(svc.slot_state("douyin").state, "hidden");
  EXPECT_TRUE(wait_until([&] { return !host->window_state(w)->visible; }));
  EXPECT_EQ(events.data_of("danmaku_window_closed").back(),
            (json{{"platform", "douyin"}, {"visible", false}, {"reason", "user_close"}}));
  svc.lifecycle()->set_closing(true);
  EXPECT_TRUE(host->user_close(w, 2s));
}

TEST_F(WindowsFixture, NativeMinimizeMarksHiddenAndAShowRestores) {
  auto w = create("wechat");
  host->fire(w, host::WindowEvent::Minimized);
  ASSERT_TRUE(wait_until([&] { return svc.slot_state("wechat").state == "hidden"; }));
  auto r = svc.show_platform_window("wechat");
  EXPECT_EQ(r["visible"], true);
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->window_state(w)->visible);
  EXPECT_EQ(svc.slot_state("wechat").state, "visible");
}

TEST_F(WindowsFixture, DestroyAllLetsTheWindowsGoAndKeepsTheCache) {
  auto d = create("douyin");
  auto c = create("wechat");
  svc.add_message("a", "b", std::string("douyin"));
  svc.destroy_all_windows(false);
  EXPECT_FALSE(svc.app_closing());
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->has_window(d));
  EXPECT_FALSE(host->has_window(c));
  for (auto p : {"douyin", "wechat"}) EXPECT_EQ(svc.slot_state(p).state, "not_created");
  EXPECT_EQ(svc.cached_messages("douyin").size(), 1u);
  // Created again at the next show, filled from the cache.
  auto again = create("douyin");
  auto s = scripts(again);
  EXPECT_NE(std::find_if(s.begin(), s.end(), [](auto& x) { return x.find("\"content\":\"b\"") != std::string::npos; }),
            s.end());
  svc.clear_all_platform_caches();
  EXPECT_TRUE(svc.cached_messages("douyin").empty());
  EXPECT_EQ(svc.get_platform_window_status("douyin")["message_count"], 0);
}

TEST_F(WindowsFixture, PrecreatedWindowIsHiddenAndItsCloseOnlyHides) {
  auto id = svc.precreate_douyin_window();
  ASSERT_TRUE(id);
  auto s = svc.slot_state("douyin");
  EXPECT_EQ(s.state, "hidden");
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(host->window_state(*id)->options.width, 400);
  EXPECT_TRUE(host->window_state(*id)->options.hidden);
  EXPECT_EQ(svc.show_platform_window("douyin")["visible"], true);
  EXPECT_FALSE(host->user_close(*id, 2s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(seconds_d(0.1));
  ASSERT_TRUE(wait_until([&] { return !events.data_of("danmaku_window_closed").empty(); }));
  // The shell's own event for this window has no reason.
  EXPECT_EQ(events.data_of("danmaku_window_closed").back(), (json{{"platform", "douyin"}, {"visible", false}}));
  EXPECT_EQ(svc.slot_state("douyin").state, "hidden");
}

// A held page loads once: at the release, or at a show that comes first (queued before the
// show, so the window never shows without it); a destroyed window's page is not loaded.
TEST_F(WindowsFixture, HeldPageLoadsOnceAtTheReleaseOrBeforeAnEarlierShow) {
  enum class First { Release, Show, DestroyAll };
  for (First first : {First::Release, First::Show, First::DestroyAll}) {
    const int n = static_cast<int>(first);
    host->clear_operations();
    auto id = svc.precreate_douyin_window(std::nullopt, true);
    ASSERT_TRUE(id) << n;
    ASSERT_TRUE(host->wait_ui_idle());
    EXPECT_FALSE(host->operations_named("create_window").back().detail["html"].get<bool>()) << n;
    EXPECT_TRUE(svc.page_held()) << n;
    EXPECT_EQ(svc.slot_state("douyin").state, "hidden") << n;
    auto loads = [&] {
      std::vector<host::FakeWebviewHost::Operation> mine;
      for (auto& op : host->operations_named("load_html"))
        if (op.window == *id) mine.push_back(op);
      return mine;
    };
    EXPECT_TRUE(loads().empty()) << n;

    if (first == First::Show) {
      EXPECT_EQ(svc.show_platform_window("douyin")["visible"], true) << n;
    }
    if (first == First::DestroyAll) svc.destroy_all_windows(false);
    svc.load_held_page();
    svc.load_held_page();
    ASSERT_TRUE(host->wait_ui_idle());
    EXPECT_FALSE(svc.page_held()) << n;
    if (first == First::DestroyAll) {
      EXPECT_TRUE(loads().empty());
      continue;
    }
    ASSERT_EQ(loads().size(), 1u) << n;
    const auto html = host->window_state(*id)->html;
    EXPECT_NE(html.find("window.__DANMAKU_PLATFORM__ = \"douyin\""), std::string::npos) << n;
    EXPECT_NE(html.find("window.__SHOW_DEBUG__ = true"), std::string::npos) << n;
    if (first == First::Show) {
      auto ops = host->operations();
      auto index_of = [&](const std::string& name) {
        for (size_t i = 0; i < ops.size(); ++i)
          if (ops[i].name == name && ops[i].window == *id) return i;
        return ops.size();
      };
      EXPECT_LT(index_of("load_html"), index_of("show"));
    }
    svc.destroy_all_windows(false);
    ASSERT_TRUE(host->wait_ui_idle());
  }
}

}  // namespace
}  // namespace orvalis::testing
