// The subtitle overlay in a real WebKitGTK window under Xvfb: what the page shows, a user's close,
// and a page stuck in a script while the transcript goes on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "services/common/event_sink.h"
#include "services/transcript/overlay_service.h"
#include "services/transcript/transcript_processor.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"
#include "support/x11_windows.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

json page_lines(host::WebviewHost& host, const host::WindowId& id) {
  auto r = host.evaluate_js_sync(
      id,
      "(function(){var c=document.getElementById('content');if(!c)return null;"
      "return {cls:c.className, lines:Array.prototype.map.call(c.children,function(d){return d.textContent;}),"
      "text:c.textContent};})()",
      seconds_d(3.0));
  return r.ok() ? r.value : json(nullptr);
}

struct Wired {
  RecordingEventSink events;
  std::shared_ptr<OverlayService> overlay_ptr;
  OverlayService& overlay;
  TranscriptProcessor tp;
  explicit Wired(std::shared_ptr<host::WebviewHost> host)
      : overlay_ptr(std::make_shared<OverlayService>(host, events, Os::Linux)), overlay(*overlay_ptr), tp(events) {
    tp.set_overlay_service(overlay_ptr);
    overlay.set_transcript_fn([this] { return tp.full_transcript(); });
  }
  ~Wired() {
    overlay.set_app_closing(true);
    overlay.destroy_overlay_window();
  }
  // The pre-created window, loaded and shown.
  host::WindowId open_shown(host::WebviewHost& host) {
    auto id = overlay.precreate_overlay_window();
    EXPECT_TRUE(wait_until([&] { return page_lines(host, id).is_object(); }, 20000ms));
    EXPECT_EQ(page_lines(host, id)["text"], "等待语音输入...");
    EXPECT_EQ(overlay.toggle_overlay(), (json{{"visible", true}}));
    return id;
  }
};

TEST(OverlayWebKit, ShowsTheLastFourLinesAndThePendingTextLiterally) {
  testing::run_ui_scenario([] {
    auto host = testing::webkit_test_host_ptr();
    Wired w(host);
    auto id = w.open_shown(*host);

    const std::string speaker = "<主播>&\"";
    for (int i = 1; i <= 6; ++i)
      w.tp.process_segments("mic", speaker, {{"第" + std::to_string(i) + "句<b>", double(i), i + 0.5, true}});
    w.tp.process_segments("mic", speaker, {{"还在说&amp;", 7.0, 7.5, false}});
    const std::vector<std::string> expected = {"[<主播>&\"]: 第3句<b>", "[<主播>&\"]: 第4句<b>", "[<主播>&\"]: 第5句<b>",
                                               "[<主播>&\"]: 第6句<b>", "[<主播>&\"]: 还在说&amp;..."};
    ASSERT_TRUE(wait_until([&] { return page_lines(*host, id)["lines"] == json(expected); }, 10000ms))
        << page_lines(*host, id).dump();
    EXPECT_EQ(page_lines(*host, id)["cls"], "");
    // For a look from outside: ORVALIS_OVERLAY_SHOT=/path/shot.png keeps a picture of the screen.
    if (const char* shot = std::getenv("ORVALIS_OVERLAY_SHOT"))
      host->run_on_ui_thread([path = std::string(shot)] { EXPECT_TRUE(testing::take_screen_shot(path)); }, seconds_d(5.0));

    // A user's close hides the window and tells the frontend; the next toggle shows the same window.
    host->request_close(id);
    ASSERT_TRUE(wait_until([&] { return !w.events.data_of("overlay_closed").empty(); }, 5000ms));
    EXPECT_EQ(w.events.data_of("overlay_closed")[0], (json{{"visible", false}}));
    EXPECT_TRUE(host->has_window(id));
    ASSERT_TRUE(wait_until([&] { return !host->native_visibility(id).visible; }, 5000ms));
    EXPECT_EQ(w.overlay.toggle_overlay(), (json{{"visible", true}}));
    EXPECT_EQ(w.overlay.overlay_window(), id);
    ASSERT_TRUE(wait_until([&] { return host->native_visibility(id).visible; }, 5000ms));
  });
}

TEST(OverlayWebKit, APageStuckInAScriptDoesNotHoldUpTheTranscript) {
  testing::run_ui_scenario([] {
    auto host = testing::webkit_test_host_ptr();
    Wired w(host);
    auto id = w.open_shown(*host);
    log::Capture cap;
    // The page stays busy well beyond an update's limit.
    host->evaluate_js(id, "(function(){var t=Date.now();while(Date.now()-t<5000){}})()", [](host::EvalResult) {});
    for (int i = 0; i < 10; ++i)
      w.tp.process_segments("mic", "主播", {{"句" + std::to_string(i), double(i), i + 0.5, true}, {"中", i + 0.5, i + 0.9, false}});
    // All lines went out before the first stuck update even reached its limit.
    EXPECT_EQ(w.events.data_of("transcript_update").size(), 10u);
    EXPECT_EQ(w.events.data_of("transcript_pending").size(), 10u);
    EXPECT_FALSE(cap.contains("[悬浮窗] evaluate_js 超时 (3s)"));
    // Once the page is free again it shows the newest state.
    ASSERT_TRUE(wait_until(
        [&] {
          auto p = page_lines(*host, id);
          return p.is_object() && !p["lines"].empty() && p["lines"].back() == "[主播]: 中...";
        },
        20000ms));
  });
}

}  // namespace
}  // namespace orvalis
