// The page way of the Douyin capture against the fake host: the page window and its bridge,
// the frame queue, page-state consumption (login, live end, missing room), window control and
// the login reset.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "peers/douyin_frames.h"
#include "services/douyin/douyin_service.h"
#include "support/fake_page_answers.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using host::FakeWebviewHost;
using testing::wait_until;
using namespace std::chrono_literals;

// Compared as an exact string throughout: a trailing slash makes it an address that
// navigate_to_room() refuses, and one more digit makes it another room.
const std::string kRoom = "https://live.douyin.com/123456";

// Gives the form the page callbacks take: one chat in a push frame, base64-encoded. Use a new id
// for each chat that has to arrive, since the decoder skips ids it has already seen.
std::string chat_b64(std::int64_t id, const std::string& text) {
  testing::ChatFields f;
  f.msg_id = id;
  f.user_id = 42;
  f.nickname = "观众";
  f.content = text;
  return base64_encode(testing::push_frame({testing::chat_message(f)}));
}

// Keeps the status updates and ignores the other calls; its getters give fixed answers, so no test
// depends on a real comment window.
class RecordingWindows final : public CommentWindows {
 public:
  void add_messages(const std::string&, const json&) override {}
  void update_status(const std::string& platform, bool connected, const std::string& text) override {
    std::lock_guard lk(mu);
    statuses.push_back({{"platform", platform}, {"connected", connected}, {"text", text}});
  }
  void clear_messages(const std::string&) override {}
  void set_display_platform(const std::string&, bool) override {}
  void set_generic_platform(const std::string&) override {}
  std::string generic_platform() const override { return "douyin"; }
  json get_platform_window_status(const std::string&) override { return json::object(); }
  // Guards statuses. A test that reads the list takes this lock too, because updates may come from
  // a thread of the service.
  std::mutex mu;
  std::vector<json> statuses;
};

// Moves a test clock on in small steps while alive: the pauses of the code under test (the one
// before a window is destroyed, the delay before a refused close hides) pass in their order, in
// moments of real time.
class Ticking {
 public:
  // The clock is held by reference, so declare it before the Ticking object; the thread advances
  // it until the destructor has joined.
  explicit Ticking(ManualClock& clock)
      : thread_([this, &clock] {
          // Each round adds 5 ms of test time for about 1 ms of real time, so a pause of 500 ms on
          // the test clock is over after 100 rounds.
          while (on_) {
            clock.advance(5ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // The flag has to fall before the join, or the loop would never end and the join would wait
  // forever.
  ~Ticking() {
    on_ = false;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order: the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// One service wired to the fake host and to recorders for its events, window updates and comments.
// Tests drive the service through dy and read the results from the other members.
struct Rig {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::mutex mu;
  std::vector<json> comments;
  std::unique_ptr<DouyinService> dy;

  // A test that passes its own clock must declare it before the Rig, since the service is given a
  // reference and has to be gone first.
  explicit Rig(Os os = Os::Linux, Clock& clock = system_clock()) {
    dy = std::make_unique<DouyinService>(*host, os, clock);
    dy->set_data_dir(testing::source_dir() / "data");
    dy->set_event_sink(events);
    dy->set_danmaku_window_service(windows);
    // Comments arrive from the service's worker while the test thread polls comment_count(), so
    // both sides take mu.
    dy->set_comment_intake([this](const json& r) {
      std::lock_guard lk(mu);
      comments.push_back(r);
    });
    testing::answer_location_and_bridge(*host);
  }
  // The intake callback uses mu and comments through this, so the service is destroyed while both
  // still exist, whatever the order of the members.
  ~Rig() { dy.reset(); }
  size_t comment_count() {
    std::lock_guard lk(mu);
    return comments.size();
  }
  // A window taken as the page window (no load sequence), with monitoring on.
  host::WindowId adopt_window(bool visible = false) {
    host::WindowOptions o;
    o.title = DouyinService::DOUYIN_WINDOW_TITLE;
    o.hidden = !visible;
    auto w = host->create_window(o);
    // Creation goes through the fake's UI thread; waiting here lets the caller look at a finished
    // window.
    EXPECT_TRUE(host->wait_ui_idle());
    dy->set_douyin_window(w, visible ? "visible" : "hidden");
    // start_douyin_monitor() does not run on this path, so the state it would leave is set by
    // hand: monitoring requested and running, with a room to go to.
    dy->_monitor_requested = true;
    dy->douyin_monitor_running = true;
    dy->set_pending_room_url(kRoom);
    return w;
  }
  std::vector<json> of(const std::string& type) const { return events->data_of(type); }
};

// Builds the state of a healthy, loaded room page; the given fields are laid over it, so a test
// names just what differs.
json snapshot(json fields = json::object()) {
  json s = {{"bridge_ready", true},
            {"page", {{"ready_state", "complete"}, {"url", kRoom}, {"title", "直播间"}, {"body_child_count", 3}}}};
  for (auto& [k, v] : fields.items()) {
    // The page part is merged, not replaced: {"page", {{"title", "b"}}} changes the title and
    // keeps the url at kRoom, which the room checks need.
    if (k == "page") s["page"].update(v);
    else s[k] = v;
  }
  return s;
}

TEST(DouyinPageWindow, CreatesAHiddenBlankWindowInjectsAtDocumentStartThenLoadsTheRoom) {
  Rig r;
  auto res = r.dy->start_douyin_monitor(kRoom, false);
  EXPECT_EQ(res, (json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
  auto w = r.dy->douyin_window();
  ASSERT_TRUE(w);
  auto created = r.host->operations_named("create_window");
  ASSERT_EQ(created.size(), 1u);
  auto st = r.host->window_state(*w);
  EXPECT_EQ(st->title, "抖音直播助手");
  EXPECT_EQ(st->options.url, "about:blank");
  EXPECT_EQ(st->options.width, 1400);
  EXPECT_EQ(st->options.height, 900);
  EXPECT_TRUE(st->options.hidden);
  EXPECT_FALSE(st->options.on_top);

  // The blank bootstrap installs the script for every later document, then loads the room.
  ASSERT_TRUE(wait_until([&] { return r.host->window_state(*w)->url == kRoom; }));
  // The room page's own load replaces the script (removes, then adds) before its page-loaded
  // steps; read the scripts once those began, not in the middle of the swap.
  ASSERT_TRUE(wait_until([&] { return r.dy->page_load_seq() == 1; }));
  const std::string script = testing::read_file(testing::source_dir() / "data" / "douyin_inject_stealth.js");
  auto starts = r.host->document_start_scripts(*w);
  // Looks for the script among the installed ones instead of comparing the whole list, as other
  // start scripts may be there too.
  EXPECT_NE(std::find(starts.begin(), starts.end(), script), starts.end());
  EXPECT_TRUE(r.host->window_state(*w)->muted);
  auto ops = r.host->operations();
  // Keeps the first index of each operation, with 0 meaning not seen yet. That works because
  // create_window is recorded before anything is done to the window. Later additions of the script
  // come after the load and must not count.
  size_t add_at = 0, load_at = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].name == "add_document_start_script" && !add_at) add_at = i;
    if (ops[i].name == "load_url" && !load_at) load_at = i;
  }
  EXPECT_GT(load_at, add_at);
  EXPECT_TRUE(r.dy->douyin_monitor_running);
}

// The list of names is compared whole, so exposing one more method to the page fails here and has
// to be a deliberate change.
TEST(DouyinPageWindow, TheBridgeOffersOnlyThePageCallbacks) {
  Rig r;
  r.dy->start_douyin_monitor(kRoom, false);
  auto w = *r.dy->douyin_window();
  auto object = r.host->exposed_object(w);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->names(),
            (std::vector<std::string>{"on_douyin_page_state", "on_douyin_raw_ws_batch", "on_douyin_raw_ws_data"}));
  EXPECT_FALSE(r.host->find_call_handler(w, "login_to_server"));
  // A string where the list of items belongs is answered as an empty batch, not as an error to the
  // page.
  auto answer = r.host->page_call(w, "on_douyin_raw_ws_batch", json::array({json{{"items", "nope"}}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, (json{{"success", true}, {"enqueued", 0}, {"received", 0}}));
}

// Duplicates are not removed at the queue: of the four items received only the empty one is left
// out, and the single-frame call queues the first frame once more. Four frames are thus decoded
// for two comments, the repeats being dropped by message id.
TEST(DouyinFrameIntake, DuplicateFramesReachTheIntakeOnce) {
  Rig r;
  r.adopt_window();
  auto a = chat_b64(1001, "你好");
  auto b = chat_b64(1002, "主播好");
  EXPECT_EQ(r.dy->on_douyin_raw_ws_batch({{"items", {a, a, "", b}}}),
            (json{{"success", true}, {"enqueued", 3}, {"received", 4}}));
  EXPECT_EQ(r.dy->on_douyin_raw_ws_data({{"data", a}}), (json{{"success", true}, {"enqueued", 1}}));
  // The last repeat is queued behind the second chat, so both comments can be in while it still
  // waits; the queue must be empty as well.
  ASSERT_TRUE(wait_until([&] { return r.comment_count() == 2 && r.dy->raw_ws_queue_size() == 0; }));
  std::this_thread::sleep_for(20ms);  // nothing else arrives: the worker has drained the queue
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.comments.size(), 2u);
  EXPECT_EQ(r.comments[0]["content"], "你好");
  EXPECT_EQ(r.comments[1]["content"], "主播好");
}

// Enqueues directly, so the items stay in the queue and the counts are exact: 512 fill it, three
// more push out the three oldest, and the size stays 512 with 3 drops.
TEST(DouyinFrameIntake, AFullQueueDropsTheOldestAndOversizedItemsAreRefused) {
  Rig r;
  r.adopt_window();
  log::Capture cap;
  std::vector<std::string> items;
  for (int i = 0; i < 512; ++i) items.push_back("x" + std::to_string(i));
  EXPECT_EQ(r.dy->_enqueue_raw_ws_items(items), 512u);
  EXPECT_EQ(r.dy->_enqueue_raw_ws_items({"n1", "n2", "n3"}), 3u);
  EXPECT_EQ(r.dy->raw_ws_queue_size(), 512u);
  auto c = r.dy->counters();
  EXPECT_EQ(c.raw_ws_drop_count, 3u);
  EXPECT_EQ(c.raw_ws_queue_peak, 512u);
  // The first drop is logged and the second is not, so a flood does not fill the log. The comma in
  // the search text keeps drop_count=1 from matching 10 or 12.
  EXPECT_EQ(cap.count("原始 WS 解码队列已丢弃旧消息: drop_count=1,"), 1u);
  EXPECT_FALSE(cap.contains("drop_count=2,"));
  // One character above the limit is enough for a refusal, which has its own counter and adds
  // nothing to the queue.
  EXPECT_EQ(r.dy->_enqueue_raw_ws_items({std::string(DouyinService::RAW_WS_ITEM_MAX_CHARS + 1, 'A')}), 0u);
  EXPECT_EQ(r.dy->counters().raw_ws_oversize_count, 1u);
}

TEST(DouyinFrameIntake, CallbacksAreIgnoredWithoutAWindowOrDuringTeardown) {
  Rig r;
  const json ignored = {{"success", true}, {"ignored", true}};
  EXPECT_EQ(r.dy->on_douyin_raw_ws_data({{"data", "AAAA"}}), ignored);
  EXPECT_EQ(r.dy->on_douyin_page_state(snapshot()), ignored);
  r.adopt_window();
  // The window is still set here, so it is the teardown flag alone that makes the callback ignore
  // the batch.
  r.dy->_destroying_window = true;
  EXPECT_EQ(r.dy->on_douyin_raw_ws_batch({{"items", {"AAAA"}}}), ignored);
  r.dy->_destroying_window = false;
  // With a window present, a payload of the wrong type is answered as nothing enqueued, which
  // differs from the ignored answer above.
  EXPECT_EQ(r.dy->on_douyin_raw_ws_data(json("not an object")), (json{{"success", true}, {"enqueued", 0}}));
}

TEST(DouyinPageState, TheLiveEndNeedsTwoEqualSightingsAndIsReportedOnce) {
  Rig r;
  r.adopt_window();
  // The title varies between calls because a snapshot equal to the last one is not counted; a new
  // title makes the same reason a fresh sighting.
  auto ended = [](const std::string& reason, const std::string& title) {
    return snapshot({{"live_ended", true}, {"end_reason", reason}, {"page", {{"title", title}}}});
  };
  r.dy->_consume_page_state(ended("直播已结束", "a"), "page_push");
  r.dy->_consume_page_state(ended("直播已结束", "a"), "page_push");  // unchanged: no sighting
  EXPECT_FALSE(r.dy->is_live_ended());
  r.dy->_consume_page_state(ended("主播已离开", "b"), "page_push");  // another text starts again
  EXPECT_FALSE(r.dy->is_live_ended());
  r.dy->_consume_page_state(ended("主播已离开", "c"), "page_push");
  EXPECT_TRUE(r.dy->is_live_ended());
  EXPECT_EQ(r.dy->get_live_end_reason(), "主播已离开");
  r.dy->_consume_page_state(ended("主播已离开", "d"), "page_push");
  // False means the end was already marked, so the direct way cannot report it again after the
  // page way did.
  EXPECT_FALSE(r.dy->_mark_live_ended("主播已离开", "direct_ws"));
  auto ends = r.of("douyin_live_ended");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (json{{"ended", true}, {"reason", "主播已离开"}}));
  auto status = r.of("douyin_monitor_status");
  EXPECT_EQ(std::count(status.begin(), status.end(), json{{"running", false}}), 1);
  // The capture itself goes on: the window stays.
  EXPECT_TRUE(r.dy->douyin_window());
}

TEST(DouyinPageState, LoginPromptRaisesTheWindowOnceAndTheLoginHidesIt) {
  Rig r;
  auto w = r.adopt_window();
  r.dy->_consume_page_state(snapshot({{"need_login", true}}), "page_push");
  ASSERT_EQ(r.of("douyin_login_status"), (std::vector<json>{{{"need_login", true}}}));
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->visible; }));
  EXPECT_TRUE(r.host->window_state(w)->on_top);
  // Counted after the window is visible, so a show still on its way to the UI thread cannot be
  // taken for a second pop-up.
  const auto shows = r.host->operations_named("show").size();
  // Still asking: no second pop-up in the same logged-out phase.
  r.dy->_consume_page_state(snapshot({{"need_login", true}, {"page", {{"title", "again"}}}}), "page_push");
  EXPECT_EQ(r.host->operations_named("show").size(), shows);
  // The prompt went but the socket is not confirmed: the login window stays.
  r.dy->_consume_page_state(snapshot({{"page", {{"title", "gone"}}}}), "page_push");
  EXPECT_EQ(r.of("douyin_login_status").size(), 1u);
  EXPECT_TRUE(r.host->window_state(w)->visible);
  // Logged in and hooked: the window hides and the monitor reports the room.
  r.dy->_consume_page_state(snapshot({{"ws_hooked", true}}), "page_push");
  EXPECT_EQ(r.of("douyin_login_status").back(), (json{{"need_login", false}}));
  EXPECT_TRUE(wait_until([&] { return !r.host->window_state(w)->visible; }));
  // It takes the intercepted socket to count as logged in; the vanished prompt above was not
  // enough.
  EXPECT_TRUE(r.dy->_is_logged_in);
  auto hooked = r.of("douyin_hook_status");
  ASSERT_FALSE(hooked.empty());
  EXPECT_EQ(hooked.back()["status"], "hooked");
  EXPECT_EQ(hooked.back()["message"], "WebSocket 连接已拦截");
  EXPECT_EQ(r.of("douyin_monitor_status").back()["room_url"], kRoom);
  // A prompt while the socket is intercepted changes nothing.
  r.dy->_consume_page_state(snapshot({{"ws_hooked", true}, {"need_login", true}}), "page_push");
  // Two events in all, one for the prompt and one for the login: the last snapshot adds none, as
  // the intercepted socket outweighs need_login.
  EXPECT_EQ(r.of("douyin_login_status").size(), 2u);
}

TEST(DouyinPageState, ARoomErrorCountsOnlyOnTheRoomItself) {
  ManualClock clock;
  Rig r(Os::Linux, clock);
  r.adopt_window();
  // The address is room 1234567, which begins with the address of room 123456, so comparing by
  // prefix would wrongly close the capture.
  r.dy->_consume_page_state(snapshot({{"room_unavailable", true}, {"page", {{"url", kRoom + "7"}}}}), "page_push");
  EXPECT_FALSE(r.dy->is_room_not_found());
  EXPECT_TRUE(r.dy->douyin_window());
  {
    Ticking ticking(clock);  // the window goes after its pause
    // The window is expected gone as soon as this call returns, so the clock has to move during
    // the call; without the ticking the pause would not end.
    r.dy->_consume_page_state(snapshot({{"room_unavailable", true}}), "page_push");
  }
  EXPECT_TRUE(r.dy->is_room_not_found());
  EXPECT_FALSE(r.dy->douyin_window());
  auto nf = r.of("douyin_room_not_found");
  ASSERT_EQ(nf.size(), 1u);
  EXPECT_EQ(nf[0], (json{{"exists", false}, {"reason", "直播间不存在，房间号可能不正确"}, {"room_url", kRoom}}));
  EXPECT_EQ(r.of("douyin_monitor_status").back()["reason"], "直播间不存在，房间号可能不正确");
}

TEST(DouyinPageState, AFullQueueReplacesTheOldest) {
  Rig r;
  log::Capture cap;
  // 179 snapshots go into a queue of 128, so 51 are dropped. They are identical and each is
  // accepted: equal snapshots are not filtered at this point.
  for (int i = 0; i < 128 + 51; ++i) EXPECT_TRUE(r.dy->_enqueue_page_state_event(snapshot(), "page_push"));
  EXPECT_EQ(r.dy->counters().page_state_drop_count, 51u);
  EXPECT_EQ(cap.count("页面状态队列已丢弃旧快照"), 2u);  // the first and the 50th
}

TEST(DouyinWindowControl, AToggleDuringATransitionAnswersAtOnce) {
  Rig r;
  auto w = r.adopt_window(true);
  // A held UI thread keeps the hide unfinished, so the second toggle surely falls into the
  // transition. Neither call may wait for the UI.
  r.host->set_ui_hung(true);
  EXPECT_EQ(r.dy->toggle_douyin_window(), (json{{"success", true}, {"message", "已隐藏后台挂机窗口"}}));
  EXPECT_EQ(r.dy->toggle_douyin_window(), (json{{"success", true}, {"message", "窗口切换进行中"}}));
  r.host->set_ui_hung(false);
  EXPECT_TRUE(wait_until([&] { return !r.host->window_state(w)->visible; }));
  // The window can be hidden a moment before the transition is marked as over. Asking again is
  // harmless, since a toggle during a transition changes nothing; the first one accepted shows the
  // window.
  EXPECT_TRUE(wait_until([&] {
    return r.dy->toggle_douyin_window() == json{{"success", true}, {"message", "已显示后台挂机窗口"}};
  }));
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->visible; }));
}

TEST(DouyinWindowControl, ToggleAndRefreshWithoutAWindow) {
  Rig r;
  EXPECT_EQ(r.dy->toggle_douyin_window(), (json{{"success", false}, {"message", "监控窗口尚未创建"}}));
  EXPECT_EQ(r.dy->refresh_douyin_page(), (json{{"success", false}, {"message", "监控窗口尚未创建"}}));
}

TEST(DouyinWindowControl, RefreshOnABlankPageLoadsThePendingRoom) {
  Rig r;
  // The adopted window never loaded a room, so reloading its current page would not reach kRoom;
  // the address comes from the pending room set in adopt_window().
  auto w = r.adopt_window();
  r.host->set_auto_load(false);
  EXPECT_EQ(r.dy->refresh_douyin_page(), (json{{"success", true}, {"message", "已刷新后台页面"}}));
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->url == kRoom; }));
}

TEST(DouyinWindowControl, AUserCloseHidesAndTellsTheFrontend) {
  ManualClock clock;
  Rig r(Os::Linux, clock);
  // Declared last and so destroyed first: the clock keeps moving for as long as the test body runs
  // and stops before the service goes.
  Ticking ticking(clock);
  r.dy->start_douyin_monitor(kRoom, true);
  auto w = *r.dy->douyin_window();
  ASSERT_TRUE(r.host->wait_ui_idle());
  // False means the host was told not to close: the window is hidden instead, and the event below
  // still says running.
  EXPECT_FALSE(r.host->user_close(w));
  EXPECT_TRUE(wait_until([&] { return !r.host->window_state(w)->visible; }));
  EXPECT_TRUE(wait_until([&] { return r.of("douyin_window_closed").size() == 1; }));
  EXPECT_EQ(r.of("douyin_window_closed")[0], (json{{"running", true}, {"hidden", true}}));
  // Stopping destroys it for real.
  r.dy->_monitor_requested = false;
  r.dy->_teardown_window(false, false);
  // A hidden window still has a state in the host, so an empty one proves that the window was
  // destroyed.
  EXPECT_TRUE(wait_until([&] { return !r.host->window_state(w); }));
  EXPECT_FALSE(r.dy->douyin_window());
}

TEST(DouyinLoginReset, ClearsTheSiteDataAndSaysSoWhenItCouldNot) {
  ManualClock clock;
  Rig r(Os::Linux, clock);
  Ticking ticking(clock);
  r.dy->start_douyin_monitor(kRoom, false);
  // Destroying the window includes a pause on the test clock, which the ticking thread lets pass.
  auto res = r.dy->clear_douyin_cache();
  EXPECT_EQ(res, (json{{"success", true}, {"message", "已销毁抖音后台窗口并清除登录态；下次打开后台页面时请重新扫码"}}));
  EXPECT_FALSE(r.dy->douyin_window());
  EXPECT_FALSE(r.dy->douyin_monitor_running);
  auto removed = r.host->operations_named("remove_website_data");
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back().detail["domains"], (json{"live.douyin.com", "www.douyin.com", "douyin.com"}));
  EXPECT_EQ(r.of("douyin_monitor_status").back(), (json{{"running", false}}));
  {
    std::lock_guard lk(r.windows->mu);
    EXPECT_EQ(r.windows->statuses.back()["text"], "未连接");
  }

  // The window is already gone by now, so this call shows that the site data is cleared, and a
  // failure reported, without one.
  r.host->set_profile_failure("磁盘错误");
  res = r.dy->clear_douyin_cache();
  EXPECT_FALSE(res["success"]);
  // rfind() from position 0 tests for a prefix; the host's own error text must follow it, so the
  // user sees the cause.
  EXPECT_EQ(res["message"].get<std::string>().rfind("抖音登录态清理失败: ", 0), 0u) << res.dump();
  EXPECT_NE(res["message"].get<std::string>().find("磁盘错误"), std::string::npos) << res.dump();
}

TEST(DouyinMonitorPageBranch, NavigationChecksTheAddressAndResumeReusesTheWindow) {
  Rig r;
  EXPECT_EQ(r.dy->navigate_to_room(kRoom), (json{{"success", false}, {"message", "抖音窗口未打开"}}));
  r.dy->start_douyin_monitor(kRoom, false);
  auto w = *r.dy->douyin_window();
  EXPECT_EQ(r.dy->navigate_to_room(kRoom + "/"),
            (json{{"success", false}, {"message", "请输入格式为 https://live.douyin.com/xxxx 的直播间地址"}}));
  // Spaces around the address are trimmed before the check, and the answer shows the trimmed form.
  EXPECT_EQ(r.dy->navigate_to_room(" https://live.douyin.com/777 "),
            (json{{"success", true}, {"message", "正在跳转到: https://live.douyin.com/777"}}));
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->url == "https://live.douyin.com/777"; }));
  // Without an address the start resumes in the existing window and, asked to be visible, shows
  // it. The single create_window below proves the reuse.
  EXPECT_EQ(r.dy->start_douyin_monitor(std::nullopt, true),
            (json{{"success", true}, {"message", "抖音弹幕监听已恢复"}}));
  EXPECT_EQ(r.host->operations_named("create_window").size(), 1u);
  EXPECT_TRUE(wait_until([&] { return r.host->window_state(w)->visible; }));
}

TEST(DouyinMonitorPageBranch, AFailedResumeDestroysTheOldWindowBeforeMakingANewOne) {
  Rig r;
  r.dy->start_douyin_monitor(kRoom, false);
  const auto old = *r.dy->douyin_window();
  // The resume cannot take this address, so a new window is made for it.
  EXPECT_EQ(r.dy->start_douyin_monitor(kRoom + "/", false),
            (json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
  auto now = r.dy->douyin_window();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, old);
  // Destruction may finish after the start has answered, so it is awaited; the count then shows
  // that the old window does not live on beside the new one.
  EXPECT_TRUE(wait_until([&] { return !r.host->window_state(old); }));
  EXPECT_EQ(r.host->list_windows().size(), 1u);
}

TEST(DouyinMonitorPageBranch, OverlappingStartsMakeOneWindow) {
  Rig r;
  // The UI thread holds the first creation, so the second start overlaps it.
  r.host->set_ui_hung(true);
  std::atomic<int> answered{0};
  // Sized before the threads start: each one writes its own slot, so no lock is needed, and the
  // slots are read after the joins.
  std::vector<json> answers(2);
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i)
    starts.emplace_back([&, i] {
      answers[i] = r.dy->start_douyin_monitor(kRoom, false);
      ++answered;
    });
  // One start has to answer while the UI is still held. Releasing it earlier could let the first
  // creation finish before the second start began.
  EXPECT_TRUE(wait_until([&] { return answered.load() >= 1; }));
  r.host->set_ui_hung(false);
  for (auto& t : starts) t.join();
  for (auto& a : answers) EXPECT_EQ(a, (json{{"success", true}, {"message", "抖音页面已在后台加载"}})) << a.dump();
  EXPECT_EQ(r.host->operations_named("create_window").size(), 1u);
  EXPECT_EQ(r.host->list_windows().size(), 1u);
}

TEST(DouyinMonitorPageBranch, AMissingScriptFailsTheStart) {
  Rig r;
  testing::TempDir empty;
  // Replaces the data directory set by the Rig with an empty one, so the script cannot be read and
  // the start has to fail without leaving a window.
  r.dy->set_data_dir(empty.path());
  EXPECT_EQ(r.dy->start_douyin_monitor(kRoom, false), (json{{"success", false}, {"message", "拦截器文件不存在"}}));
  EXPECT_FALSE(r.dy->douyin_window());
}

TEST(DouyinDirectLiveEndPage, ThePollConfirmsTheEndOnTwoSightingsAndStopsTheClient) {
  // The poll's pause between the two sightings passes on the test clock.
  ManualClock clock;
  clock.set_auto_advance(true);
  Rig r(Os::Linux, clock);
  r.dy->_monitor_requested = true;
  // A plain pointer on purpose: the host stores the handler, and a shared pointer in it would make
  // the host keep itself alive.
  auto h = r.host.get();
  h->set_eval_handler([h](const host::WindowId& id, const std::string& script) -> std::optional<host::EvalResult> {
    // Answers with the window's real address, so the poll sees kRoom only after its window has
    // loaded it.
    if (script == "window.location.href") {
      auto st = h->window_state(id);
      return host::EvalResult::success(st ? st->url : "");
    }
    if (script.find("_douyin_live_scroll_container_") != std::string::npos)
      return host::EvalResult::success(
          json{{"ready_state", "complete"}, {"live_ended", true}, {"end_reason", "主播已离开"}, {"url", kRoom}});
    return std::nullopt;
  });
  std::atomic<int> stops{0};
  std::atomic<bool> running{true};
  // Runs on the test thread and returns once the client has stopped: the second callback clears
  // running, which the first one reports.
  r.dy->_poll_direct_ws_page_live_end(kRoom, [&] { return running.load(); }, [&] {
    ++stops;
    running = false;
  });
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(r.dy->is_live_ended());
  EXPECT_EQ(r.of("douyin_live_ended"), (std::vector<json>{{{"ended", true}, {"reason", "主播已离开"}}}));
  auto windows = r.host->list_windows();
  ASSERT_EQ(windows.size(), 1u);
  // The detector has its own title and is the only window, so the poll did not open the capture
  // window.
  EXPECT_EQ(windows[0].title, "抖音直播结束检测");
  auto st = r.host->window_state(windows[0].id);
  EXPECT_TRUE(st->options.hidden);
  EXPECT_FALSE(st->options.js_api);  // no bridge in this window
  // The poll leaves its window open when it ends; this separate call removes it.
  r.dy->_teardown_direct_ws_detector_window();
  EXPECT_TRUE(wait_until([&] { return r.host->list_windows().empty(); }));
}

}  // namespace
}  // namespace orvalis
