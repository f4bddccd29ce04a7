// The console page on its own in a real WebKitGTK window (no bridge), fed by a real event socket.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/json.h"
#include "host/webview_host.h"
#include "services/bridge/ws_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;
using testing::wait_until;

struct Page {
  host::WebviewHost& host;
  host::WindowId window;
  json eval(const std::string& expr) const {
    auto r = host.evaluate_js_sync(window, "(function(){ return JSON.stringify(" + expr + "); })()", 3s);
    if (!r.ok() || !r.value.is_string()) return json::value_t::discarded;
    return json::parse(r.value.get<std::string>(), nullptr, false);
  }
  bool wait_js(const std::string& expr, std::chrono::milliseconds limit = 15000ms) const {
    return wait_until([&] { return eval(expr) == json(true); }, limit);
  }
};

TEST(ConsolePage, EventPaneExplainsItselfThenListsEveryEventFolded) {
  DevServerProcess dev;
  const auto origin = "http://127.0.0.1:" + std::to_string(dev.console_port());
  WSService ws(0);
  ws.set_allowed_origins({origin});
  ASSERT_TRUE(ws.start());

  testing::run_ui_scenario([&] {
    auto& host = testing::webkit_test_host();
    host::WindowOptions o;
    o.title = "console page";
    o.url = origin + "/?ws_port=" + std::to_string(ws.bound_port()) + "&ws_secure=0";
    o.width = 1200;
    o.height = 800;
    Page page{host, host.create_window(o)};
    ASSERT_TRUE(page.wait_js("!!(window.orvalisConsole && document.querySelector('#panels fieldset'))", 30000ms));

    // Before any event: a visible explanation on a light pane, and a note that the bridge is missing.
    EXPECT_EQ(page.eval("!document.getElementById('events_empty').hidden"), true);
    EXPECT_GT(page.eval("document.getElementById('events_empty').textContent.length").get<int>(), 20);
    // The colour the pane shows: its own, or that of the nearest ancestor that paints one.
    auto background = page.eval(
                              "(function(){ for (let e = document.getElementById('events'); e; e = e.parentElement) {"
                              " const c = getComputedStyle(e).backgroundColor; if (c !== 'rgba(0, 0, 0, 0)') return c; }"
                              " return 'rgb(255, 255, 255)'; })()")
                          .get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(background, m, std::regex(R"(rgba?\((\d+), (\d+), (\d+))"))) << background;
    EXPECT_GT(std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]), 600) << background;
    EXPECT_EQ(page.eval("document.getElementById('bridge').textContent.includes('桥接调用不可用')"), true);
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#panels legend')).map(l => l.textContent)"),
              json::array({"账号", "直播", "历史场次", "音频设备"}));

    // Every event in arrival order, with its time and type; the data folded and secrets hidden.
    ASSERT_TRUE(page.wait_js("window.orvalisConsole.state.connected"));
    ws.broadcast("first_event", {{"n", 1}});
    ws.broadcast("second_event", {{"token", "secret-token-value"}, {"nested", {{"api_key", "k-secret"}}}, {"text", "弹幕"}});
    ws.broadcast("first_event", json::array({1, 2, 3}));
    ASSERT_TRUE(page.wait_js("document.querySelectorAll('#events .event').length === 3"));
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events .event')).map(r => r.dataset.type)"),
              json::array({"first_event", "second_event", "first_event"}));
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events time')).every(t => /^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$/.test(t.textContent))"),
              true);
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events details')).some(d => d.open)"), false);
    EXPECT_EQ(page.eval("document.querySelectorAll('#events .event')[1].querySelector('pre').textContent.includes('弹幕')"), true);
    EXPECT_EQ(page.eval("document.body.textContent.includes('secret-token-value') || document.body.textContent.includes('k-secret')"),
              false);
    EXPECT_EQ(page.eval("document.getElementById('events_empty').hidden"), true);
    EXPECT_EQ(page.eval("document.getElementById('event_count').textContent"), "3");

    // The filter and the clear button.
    page.eval("(function(){ const f = document.getElementById('events_filter'); f.value = 'second'; "
              "f.dispatchEvent(new Event('input')); return true; })()");
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events .event')).filter(r => !r.classList.contains('hidden')).length"), 1);
    page.eval("(document.getElementById('events_clear').click(), true)");
    EXPECT_EQ(page.eval("document.querySelectorAll('#events .event').length"), 0);
    EXPECT_EQ(page.eval("!document.getElementById('events_empty').hidden"), true);

    host.destroy(page.window);
  });
  ws.stop();
}

}  // namespace
}  // namespace orvalis
