// The subtitle overlay on the in-memory host: toggles on both platform branches, one window for
// quick double toggles, closing by the user, the display list, and updates that never wait for a
// stuck window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/common/event_sink.h"
#include "services/transcript/overlay_service.h"
#include "services/transcript/transcript_processor.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;
using orvalis::testing::wait_until;

TranscriptEntry line(int i) { return {"id" + std::to_string(i), "2026-01-01 00:00:00", "主播", "第" + std::to_string(i) + "句"}; }

// The window queue as the overlay sees it: requests are kept until the test runs them.
struct RecordingQueue {
  std::mutex mu;
  std::vector<std::function<void(bool, const std::string&)>> callbacks;
  OverlayService::QueueWindowFn fn() {
    return [this](const std::string& type, const json&, std::function<void(bool, const std::string&)> done) {
      EXPECT_EQ(type, "overlay");
      std::lock_guard lk(mu);
      callbacks.push_back(std::move(done));
      return std::optional<std::string>("req");
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return callbacks.size();
  }
};

struct OverlayFixture : ::testing::Test {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  RecordingEventSink events;
  std::vector<TranscriptEntry> transcript;
  std::mutex transcript_mu;

  std::shared_ptr<OverlayService> make(Os os) {
    auto o = std::make_shared<OverlayService>(host, events, os);
    o->set_transcript_fn([this] {
      std::lock_guard lk(transcript_mu);
      return transcript;
    });
    return o;
  }
  RecordingQueue q;
  // The Windows branch, creating through the recording queue.
  std::shared_ptr<OverlayService> make_windows() {
    auto o = make(Os::Windows);
    o->set_queue_window_fn(q.fn());
    return o;
  }
  // Runs a queued creation as the window queue does: the creator on the UI thread, then the callback.
  void run_creation(OverlayService& o, size_t i) {
    host->run_on_ui_thread([&] { o.create_overlay_window_sync(json::object()); }, 5s);
    std::function<void(bool, const std::string&)> cb;
    {
      std::lock_guard lk(q.mu);
      cb = q.callbacks.at(i);
    }
    cb(true, "");
  }
};

TEST_F(OverlayFixture, WithoutWindowOffWindowsTheToggleAnswersAnError) {
  auto o = make(Os::Linux);
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", false}, {"error", "悬浮窗未初始化"}}));
}

TEST_F(OverlayFixture, PrecreatedWindowTogglesAndAUserCloseHidesIt) {
  auto o = make(Os::Linux);
  auto id = o->precreate_overlay_window();
  auto st = host->window_state(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->options.title, "实时字幕");
  EXPECT_EQ(st->options.width, 500);
  EXPECT_EQ(st->options.height, 300);
  EXPECT_EQ(st->options.min_size, (host::Size{400, 200}));
  EXPECT_TRUE(st->options.on_top);
  EXPECT_TRUE(st->options.hidden);
  EXPECT_EQ(st->options.html, OverlayService::get_overlay_html());

  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->window_state(id)->visible);
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", false}}));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->window_state(id)->visible);

  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
  EXPECT_FALSE(host->user_close(id));  // refused: the window stays
  ASSERT_TRUE(wait_until([&] { return !events.data_of("overlay_closed").empty(); }));
  EXPECT_EQ(events.data_of("overlay_closed")[0], (json{{"visible", false}}));
  EXPECT_FALSE(o->overlay_visible());
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->window_state(id)->visible);
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
  EXPECT_EQ(o->overlay_window(), id);  // the same window again

  // At exit the window goes without another event.
  o->set_app_closing(true);
  o->destroy_overlay_window();
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->has_window(id));
  EXPECT_EQ(events.data_of("overlay_closed").size(), 1u);
}

// A held page loads once: at the release, or at a show that comes first (queued before the
// show, so the window never shows without it).
TEST_F(OverlayFixture, HeldPageLoadsOnceAtTheReleaseOrBeforeAnEarlierShow) {
  for (bool show_first : {false, true}) {
    auto o = make(Os::Linux);
    auto id = o->precreate_overlay_window(std::nullopt, true);
    ASSERT_TRUE(host->wait_ui_idle());
    auto created = host->operations_named("create_window");
    ASSERT_FALSE(created.empty());
    EXPECT_FALSE(created.back().detail["html"].get<bool>()) << show_first;
    EXPECT_TRUE(o->page_held());
    auto loads = [&] {
      size_t n = 0;
      for (auto& op : host->operations_named("load_html")) n += op.window == id;
      return n;
    };
    EXPECT_EQ(loads(), 0u) << show_first;

    if (show_first) {
      EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
    }
    o->load_held_page();
    o->load_held_page();
    if (!show_first) {
      EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
    }
    ASSERT_TRUE(host->wait_ui_idle());
    EXPECT_EQ(loads(), 1u) << show_first;
    EXPECT_FALSE(o->page_held());
    EXPECT_EQ(host->window_state(id)->html, OverlayService::get_overlay_html());
    // The load is queued before the show.
    auto ops = host->operations();
    auto index_of = [&](const std::string& name) {
      for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].name == name && ops[i].window == id) return i;
      return ops.size();
    };
    EXPECT_LT(index_of("load_html"), index_of("show")) << show_first;
    o->set_app_closing(true);
    o->destroy_overlay_window();
    ASSERT_TRUE(host->wait_ui_idle());
    host->clear_operations();
  }
}

// A page loaded only at the show gets the lines the show's own refresh could not reach.
TEST_F(OverlayFixture, HeldPageShownBeforeItLoadedIsFilledWhenItLoads) {
  host->set_auto_load(false);
  transcript.push_back(line(1));
  auto o = make(Os::Linux);
  auto id = o->precreate_overlay_window(std::nullopt, true);
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", true}}));
  ASSERT_TRUE(host->wait_ui_idle());
  const std::string render_call = "getElementById('content')";
  auto renders = [&] {
    auto scripts = host->evaluated_scripts(id);
    return std::count_if(scripts.begin(), scripts.end(), [&](auto& s) { return s.find(render_call) != std::string::npos; });
  };
  ASSERT_TRUE(wait_until([&] { return renders() == 1; }));  // the show's, before the page is there
  host->fire(id, host::WindowEvent::Loaded);
  ASSERT_TRUE(wait_until([&] { return renders() == 2; }));
  EXPECT_NE(host->evaluated_scripts(id).back().find("第1句"), std::string::npos);
}

TEST_F(OverlayFixture, OnWindowsTwoQuickTogglesQueueOneWindow) {
  auto o = make_windows();
  log::Capture cap;
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", false}, {"message", "悬浮窗创建中..."}}));
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", false}, {"message", "悬浮窗创建中..."}}));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(cap.contains("Windows 平台：首次显示，排队创建悬浮窗..."));
  run_creation(*o, 0);
  EXPECT_EQ(events.data_of("overlay_created"), (std::vector<json>{json{{"visible", true}}}));
  ASSERT_TRUE(o->overlay_window());
  EXPECT_TRUE(o->overlay_visible());
  EXPECT_EQ(host->list_windows().size(), 1u);
  EXPECT_EQ(o->toggle_overlay(), (json{{"visible", false}}));  // the next toggle hides it

  // A user close forgets the window; the next toggle queues a new one.
  auto first = *o->overlay_window();
  EXPECT_TRUE(host->user_close(first));
  EXPECT_EQ(events.data_of("overlay_closed").size(), 1u);
  EXPECT_FALSE(o->overlay_window());
  EXPECT_EQ(o->toggle_overlay()["message"], "悬浮窗创建中...");
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(OverlayFixture, OnWindowsAFailedCreationIsReportedAndMayBeRetried) {
  auto o = make_windows();
  o->toggle_overlay();
  q.callbacks.at(0)(false, "Timeout");
  EXPECT_EQ(events.data_of("overlay_error"), (std::vector<json>{json{{"error", "Timeout"}}}));
  EXPECT_FALSE(o->creation_pending());
  o->toggle_overlay();
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(OverlayFixture, AWindowGoneUnderTheServiceIsReplaced) {
  auto o = make_windows();
  o->toggle_overlay();
  run_creation(*o, 0);
  auto first = *o->overlay_window();
  // The host lost the window under the service: the toggle forgets it and queues another.
  host->destroy(first);
  ASSERT_TRUE(host->wait_ui_idle());
  events.clear();
  EXPECT_FALSE(o->overlay_window());  // the close of the current window made it forget it
  o->toggle_overlay();
  run_creation(*o, 1);
  auto second = *o->overlay_window();
  EXPECT_NE(first, second);
  EXPECT_TRUE(o->overlay_visible());
}

TEST_F(OverlayFixture, DisplayListShowsTheLastFourLinesAndThePendingOne) {
  for (int i = 1; i <= 6; ++i) transcript.push_back(line(i));
  auto script = OverlayService::render_script(transcript, PendingText{"主播", "正在说"});
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(script.find("第" + std::to_string(i) + "句"), std::string::npos);
  for (int i = 3; i <= 6; ++i) EXPECT_NE(script.find("第" + std::to_string(i) + "句"), std::string::npos);
  EXPECT_NE(script.find("正在说..."), std::string::npos);
  EXPECT_NE(script.find("\"pending\":true"), std::string::npos);
  // Non-ASCII kept as is; special characters reach the page as text.
  auto odd = OverlayService::render_script({{"i", "t", "<b>&\"", "x</script>"}}, std::nullopt);
  EXPECT_NE(odd.find("<b>&\\\""), std::string::npos);
  EXPECT_NE(odd.find("textContent"), std::string::npos);
  EXPECT_EQ(odd.find("innerHTML"), std::string::npos);
}

TEST_F(OverlayFixture, PendingIsAlwaysBroadcastAndAHiddenWindowIsLeftAlone) {
  auto o = make(Os::Linux);
  auto id = o->precreate_overlay_window();
  o->update_overlay_with_pending(PendingText{"主播", "你好"}, 7);
  o->update_overlay_with_pending(std::nullopt, "unknown");
  EXPECT_EQ(events.data_of("transcript_pending"),
            (std::vector<json>{json{{"viewer_id", 7}, {"speaker", "主播"}, {"text", "你好"}},
                               json{{"viewer_id", "unknown"}, {"speaker", nullptr}, {"text", nullptr}}}));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->evaluated_scripts(id).empty());

  o->toggle_overlay();
  transcript.push_back(line(1));
  o->update_overlay_with_pending(PendingText{"主播", "你好"}, 7);
  ASSERT_TRUE(wait_until([&] {
    for (auto& s : host->evaluated_scripts(id))
      if (s.find("你好...") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(OverlayFixture, AStuckWindowNeverDelaysTheTranscript) {
  auto o = make(Os::Linux);
  auto id = o->precreate_overlay_window();
  o->toggle_overlay();
  // Showing refreshes the page once; that refresh is answered before the page gets stuck, or it
  // would be the stuck one and the first batch's update would count as a second.
  const std::string render_call = "getElementById('content')";
  auto renders = [&] {
    auto scripts = host->evaluated_scripts(id);
    return std::count_if(scripts.begin(), scripts.end(), [&](auto& s) { return s.find(render_call) != std::string::npos; });
  };
  ASSERT_TRUE(wait_until([&] { return renders() == 1; }));
  ASSERT_TRUE(host->wait_ui_idle());
  const auto before = host->evaluated_scripts(id).size();
  host->set_eval_hang(id, render_call);
  TranscriptProcessor tp(events);
  tp.to_simplified("預熱");  // the dictionary loads once, before the clock below starts
  tp.set_overlay_service(o);
  o->set_transcript_fn([&tp] { return tp.full_transcript(); });
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    tp.process_segments("mic", "主播", {{"句" + std::to_string(i), double(i), i + 0.5, true}, {"中", i + 0.5, i + 0.9, false}});
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(events.data_of("transcript_update").size(), 20u);
  EXPECT_EQ(events.data_of("transcript_pending").size(), 20u);
  // Every batch went through while the page still sits in the first update: nobody waited for it,
  // and the updates behind it collapsed into the newest. A stuck update is given up after its limit,
  // so on a slow machine one more may have started for each limit that passed.
  auto allowed = 1u + static_cast<size_t>(elapsed / in_seconds(OverlayService::UPDATE_TIMEOUT));
  EXPECT_LE(host->evaluated_scripts(id).size() - before, allowed);
  EXPECT_GT(o->superseded_renders(), 0u);
}

}  // namespace
}  // namespace orvalis
