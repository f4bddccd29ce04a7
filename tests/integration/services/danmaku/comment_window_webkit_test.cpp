// The floating comment window in a real WebKitGTK window under Xvfb: comments and status shown
// literally, the cache replayed after a page load, the window's close only hiding it; and the
// Douyin window through the facade under a window manager, fed by the room stand-in and seen
// from outside (its title, on top, a picture of the screen, the window manager's close).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "host/webkitgtk/webkit_webview_host.h"
#include "peers/douyin_frames.h"
#include "peers/douyin_push_peer.h"
#include "services/bridge/transcription_api.h"
#include "services/common/event_sink.h"
#include "services/danmaku/danmaku_window_service.h"
#include "support/comment_window_page.h"
#include "support/test_support.h"
#include "support/webkit_facade.h"
#include "support/webkit_test_host.h"
#include "support/x11_windows.h"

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
    if (const char* shot = std::getenv("ORVALIS_COMMENTS_SHOT"))
      host->run_on_ui_thread([path = std::string(shot)] { EXPECT_TRUE(testing::take_screen_shot(path)); }, seconds_d(5.0));

    // The window manager's close only hides it.
    host->request_close(*id);
    ASSERT_TRUE(wait_until([&] { return !events.data_of("danmaku_window_closed").empty(); }, 5000ms));
    EXPECT_TRUE(host->has_window(*id));
    EXPECT_EQ(svc.slot_state("douyin").state, "hidden");

    svc.destroy_all_windows(true);
    EXPECT_TRUE(wait_until([&] { return !host->has_window(*id); }, 5000ms));
  });
}

// Pixels of the comment names' and texts' colours (the page's .name and .content) in a picture.
struct Inks {
  size_t names = 0, texts = 0;
};
Inks inks_of(const testing::ScreenShot& shot) {
  // Anti-aliased glyphs blend into the background; their cores keep the colour.
  return {shot.count_near(0xff, 0xb4, 0x54, 24), shot.count_near(0xf2, 0xf2, 0xf2, 6)};
}

TEST(CommentWindowWebKit, TheDouyinWindowShowsTheRoomsCommentsOnTopOnceAndTheWindowManagersCloseHidesIt) {
  testing::WindowManager wm;
  ASSERT_TRUE(wm.ready());
  testing::DouyinPushPeer peer;
  peer.set_room("7316161616161616161");
  testing::run_ui_scenario([&] {
    testing::WebKitFacade f({"", {peer.live_origin(), peer.push_origin()}});
    auto& api = f.api();
    auto& host = testing::webkit_test_host();
    const std::string title = "抖音弹幕窗口";
    auto managed = [&] {
      auto titles = testing::managed_titles();
      return std::count(titles.begin(), titles.end(), title);
    };

    auto shown = api.call("show_douyin_danmaku_window");
    EXPECT_EQ(shown["success"], true) << shown.dump();
    ASSERT_TRUE(wait_until([&] { return managed() == 1; }, 20000ms));
    ASSERT_TRUE(wait_until([&] { return testing::x_map_state(title) == "IsViewable"; }, 10000ms));
    EXPECT_TRUE(wait_until([&] {
      return testing::x_property(title, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }, 10000ms)) << testing::x_property(title, "_NET_WM_STATE");
    const auto id = *api.danmaku_win->slot_state("douyin").window;
    ASSERT_TRUE(wait_until([&] { return comment_window_view(host, id).is_object(); }, 20000ms));

    ASSERT_EQ(api.call("start_danmaku", {peer.room_url("8800")})["success"], true);
    ASSERT_TRUE(peer.wait_for_open(1));
    // Comments from the room, a few at a time, with markup in names and texts.
    auto send = [&](int from, int n) {
      std::vector<testing::PushMessage> chats;
      for (int i = from; i < from + n; ++i) {
        testing::ChatFields c;
        c.msg_id = 610000 + i;
        c.user_id = 500 + i;
        c.nickname = "观众<b>" + std::to_string(i) + "</b>";
        c.content = "第" + std::to_string(i) + "条 <b>不加粗</b>";
        chats.push_back(testing::chat_message(c));
      }
      ASSERT_TRUE(peer.send(testing::push_frame(chats)));
    };
    auto picture = [&](const std::string& name) {
      auto g = testing::x_geometry(title);
      std::optional<testing::ScreenShot> shot;
      if (!g) return shot;
      std::filesystem::path keep;
      if (const char* dir = std::getenv("ORVALIS_COMMENTS_SHOT_DIR")) keep = std::filesystem::path(dir) / name;
      host.run_on_ui_thread([&] { shot = testing::take_screen_shot(g->x, g->y, g->width, g->height, keep); }, seconds_d(5.0));
      return shot;
    };
    auto rows_shown = [&](size_t n) {
      return wait_until([&] { return comment_window_view(host, id)["rows"].size() == n; }, 15000ms);
    };

    // The picture shows names and texts in their own colours, and more of both as comments
    // stream in (the page paints a moment after its list changed).
    send(0, 2);
    ASSERT_TRUE(rows_shown(2)) << comment_window_view(host, id).dump();
    Inks a;
    EXPECT_TRUE(wait_until([&] {
      auto shot = picture("comments_2.png");
      if (shot) a = inks_of(*shot);
      return a.names > 0 && a.texts > 0;
    }, 10000ms)) << a.names << " name and " << a.texts << " text pixels";
    send(2, 4);
    ASSERT_TRUE(rows_shown(6)) << comment_window_view(host, id).dump();
    Inks b;
    EXPECT_TRUE(wait_until([&] {
      auto shot = picture("comments_6.png");
      if (shot) b = inks_of(*shot);
      return b.names > a.names && b.texts > a.texts;
    }, 10000ms)) << a.names << "/" << a.texts << " then " << b.names << "/" << b.texts;
    auto view = comment_window_view(host, id);
    EXPECT_EQ(view["rows"][0], json::array({"观众<b>0</b>", "第0条 <b>不加粗</b>"}));
    EXPECT_EQ(view["rows"][5], json::array({"观众<b>5</b>", "第5条 <b>不加粗</b>"}));
    EXPECT_EQ(view["bold"], 0);

    // A second show makes no second window. Only a count above one is a fault: a listing taken
    // while a window comes or goes can miss windows, never add one.
    EXPECT_EQ(api.call("show_douyin_danmaku_window")["success"], true);
    EXPECT_FALSE(wait_until([&] { return managed() > 1; }, 1500ms)) << json(testing::managed_titles()).dump();
    EXPECT_EQ(api.danmaku_win->slot_state("douyin").window, id);

    // The window manager's close hides it and says so once.
    ASSERT_TRUE(testing::close_by_window_manager(title));
    ASSERT_TRUE(f.events().wait_for("danmaku_window_closed", 1, 10000ms));
    EXPECT_TRUE(wait_until([&] { return testing::x_map_state(title) == "IsUnMapped"; }, 10000ms))
        << testing::x_map_state(title);
    EXPECT_TRUE(host.has_window(id));
    EXPECT_EQ(api.danmaku_win->slot_state("douyin").state, "hidden");
    EXPECT_EQ(f.events().data_of("danmaku_window_closed").size(), 1u);
    api.call("stop_danmaku");
  });
}

}  // namespace
}  // namespace orvalis
