// The floating comment window in a real WebKitGTK window under Xvfb: comments and status shown
// literally, the cache replayed after a page load, the window's close only hiding it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "host/webkitgtk/webkit_webview_host.h"
#include "services/common/event_sink.h"
#include "services/danmaku/danmaku_window_service.h"
#include "support/comment_window_page.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;
using orvalis::testing::comment_window_view;

TEST(CommentWindowWebKit, ShowsCommentsAndStatusLiterallyAndItsCloseHides) {
  testing::run_ui_scenario([] {
    auto host = testing::webkit_test_host_ptr();
    RecordingEventSink events;
    DanmakuWindowService svc(*host, Os::Linux);
    svc.set_event_sink(&events);
    svc.set_page_source(testing::source_dir() / "data", false);

    // Comments and a status that arrive before the window exists are there once it has loaded.
    svc.add_messages("douyin", json::array({{{"username", "早到的"}, {"content", "第一条"}}}));
    svc.update_status_of(true, "房间 \"7\"\n直连", std::string("douyin"));
    auto id = svc.precreate_douyin_window();
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_until([&] { return comment_window_view(*host, *id).is_object(); }, 20000ms));
    ASSERT_TRUE(wait_until([&] { return comment_window_view(*host, *id)["rows"].size() == 1; }, 10000ms))
        << comment_window_view(*host, *id).dump();
    EXPECT_EQ(svc.show_platform_window("douyin")["visible"], true);

    json batch = json::array();
    for (int i = 0; i < 20; ++i)
      batch.push_back({{"username", "观众<b>" + std::to_string(i) + "</b>"}, {"content", "弹幕 <b>粗体</b> & " + std::to_string(i)}});
    batch.push_back({{"username", ""}, {"content", std::string(300, 'x')}});
    svc.add_messages("douyin", batch);
    ASSERT_TRUE(wait_until([&] { return comment_window_view(*host, *id)["rows"].size() == 22; }, 10000ms))
        << comment_window_view(*host, *id).dump();
    auto view = comment_window_view(*host, *id);
    EXPECT_EQ(view["rows"][0], json::array({"早到的", "第一条"}));
    EXPECT_EQ(view["rows"][1], json::array({"观众<b>0</b>", "弹幕 <b>粗体</b> & 0"}));
    EXPECT_EQ(view["rows"][21][0], "匿名");
    EXPECT_EQ(view["bold"], 0);
    EXPECT_EQ(view["status"], "房间 \"7\"\n直连");
    EXPECT_EQ(view["connected"], true);
    EXPECT_EQ(view["platform"], "抖音弹幕");

    // For a look from outside: ORVALIS_COMMENTS_SHOT=/path/shot.png keeps a picture of the screen.
    if (const char* shot = std::getenv("ORVALIS_COMMENTS_SHOT")) {
      std::string path = shot;
      host->run_on_ui_thread(
          [path] {
            GdkWindow* root = gdk_get_default_root_window();
            GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
            ASSERT_NE(pb, nullptr);
            EXPECT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
            g_object_unref(pb);
          },
          seconds_d(5.0));
    }

    // The window manager's close only hides it.
    host->request_close(*id);
    ASSERT_TRUE(wait_until([&] { return !events.data_of("danmaku_window_closed").empty(); }, 5000ms));
    EXPECT_TRUE(host->has_window(*id));
    EXPECT_EQ(svc.slot_state("douyin").state, "hidden");

    svc.destroy_all_windows(true);
    EXPECT_TRUE(wait_until([&] { return !host->has_window(*id); }, 5000ms));
  });
}

}  // namespace
}  // namespace orvalis
