// The console page on its own in a real WebKitGTK window (no bridge), fed by a real event socket.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/json.h"
#include "host/webview_host.h"
#include "net/http_client.h"
#include "services/bridge/ws_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;
using testing::wait_until;

// Pairs a window with its host so that tests can put questions to the page as JavaScript
// expressions and compare the answers as JSON.
struct Page {
  host::WebviewHost& host;
  host::WindowId window;
  // The expression is turned into JSON text inside the page and parsed here, so "[1, 2]" arrives
  // as a JSON array. It must be a single expression; several statements need their own function. A
  // script error, a timeout or an undefined result gives a discarded value, which is distinct from
  // a real null.
  json eval(const std::string& expr) const {
    auto r = host.evaluate_js_sync(window, "(function(){ return JSON.stringify(" + expr + "); })()", 3s);
    if (!r.ok() || !r.value.is_string()) return json::value_t::discarded;
    // The false argument makes unparsable text yield a discarded value instead of an exception.
    return json::parse(r.value.get<std::string>(), nullptr, false);
  }
  // Only a JSON true ends the wait. Other truthy results do not count, which is why callers put
  // "!!" before objects. A failed evaluation while the page is still loading simply means another
  // try.
  bool wait_js(const std::string& expr, std::chrono::milliseconds limit = 15000ms) const {
    return wait_until([&] { return eval(expr) == json(true); }, limit);
  }
};

TEST(ConsolePage, EventPaneExplainsItselfThenListsEveryEventFolded) {
  DevServerProcess dev;
  const auto origin = "http://127.0.0.1:" + std::to_string(dev.console_port());
  // Port 0 lets the system pick a free port, so bound_port() is only useful after start(). The
  // allowed origin is that of the console page, which is served from a different port than the
  // socket.
  WSService ws(0);
  ws.set_allowed_origins({origin});
  ASSERT_TRUE(ws.start());

  // A failed ASSERT inside the lambda leaves only the lambda, so ws.stop() at the end of the test
  // still runs.
  testing::run_ui_scenario([&] {
    auto& host = testing::webkit_test_host();
    host::WindowOptions o;
    o.title = "console page";
    o.url = origin + "/?ws_port=" + std::to_string(ws.bound_port()) + "&ws_secure=0";
    o.width = 1200;
    o.height = 800;
    Page page{host, host.create_window(o)};
    // The object and a first fieldset together show that the page's script has run and built its
    // panels.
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
    // Takes the first three numbers of either rgb(...) or rgba(...); an alpha value is ignored.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(background, m, std::regex(R"(rgba?\((\d+), (\d+), (\d+))"))) << background;
    // White adds up to 765 and rgb(30, 30, 30) to 90; the sum must exceed 600, an average above
    // 200 per channel.
    EXPECT_GT(std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]), 600) << background;
    EXPECT_EQ(page.eval("document.getElementById('bridge').textContent.includes('桥接调用不可用')"), true);
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#panels legend')).map(l => l.textContent)"),
              json::array({"账号", "直播", "历史场次", "音频设备", "录音", "转录", "抖音弹幕", "抖音页面", "视频号", "设置、数据迁移与更新",
                           "问题识别与回答", "观众背景", "弹幕回答与 AI 问答"}));

    // Every event in arrival order, with its time and type; the data folded and secrets hidden.
    ASSERT_TRUE(page.wait_js("window.orvalisConsole.state.connected"));
    // The events are sent only after the page has connected. A repeated type must stay a separate
    // row, secrets appear both at the top level and nested, and the last event carries an array
    // instead of an object.
    ws.broadcast("first_event", {{"n", 1}});
    ws.broadcast("second_event", {{"token", "secret-token-value"}, {"nested", {{"api_key", "k-secret"}}}, {"text", "弹幕"}});
    ws.broadcast("first_event", json::array({1, 2, 3}));
    // Delivery to the page is asynchronous, so the rows are awaited before their contents are
    // compared.
    ASSERT_TRUE(page.wait_js("document.querySelectorAll('#events .event').length === 3"));
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events .event')).map(r => r.dataset.type)"),
              json::array({"first_event", "second_event", "first_event"}));
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events time')).every(t => /^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$/.test(t.textContent))"),
              true);
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events details')).some(d => d.open)"), false);
    // textContent includes the text of closed details elements, so the data can be read without
    // unfolding the row.
    EXPECT_EQ(page.eval("document.querySelectorAll('#events .event')[1].querySelector('pre').textContent.includes('弹幕')"), true);
    // For the same reason this proves the secrets are absent from the page's text and not merely
    // folded away.
    EXPECT_EQ(page.eval("document.body.textContent.includes('secret-token-value') || document.body.textContent.includes('k-secret')"),
              false);
    EXPECT_EQ(page.eval("document.getElementById('events_empty').hidden"), true);
    EXPECT_EQ(page.eval("document.getElementById('event_count').textContent"), "3");

    // The filter and the clear button.
    page.eval("(function(){ const f = document.getElementById('events_filter'); f.value = 'second'; "
              "f.dispatchEvent(new Event('input')); return true; })()");
    // Filtered rows stay in the document and only gain the class "hidden"; of the three rows, one
    // is of type second_event.
    EXPECT_EQ(page.eval("Array.from(document.querySelectorAll('#events .event')).filter(r => !r.classList.contains('hidden')).length"), 1);
    // click() returns undefined, so the comma expression supplies true as an answer that can be
    // turned into JSON.
    page.eval("(document.getElementById('events_clear').click(), true)");
    EXPECT_EQ(page.eval("document.querySelectorAll('#events .event').length"), 0);
    EXPECT_EQ(page.eval("!document.getElementById('events_empty').hidden"), true);

    host.destroy(page.window);
  });
  ws.stop();
}

TEST(ConsolePage, AStoredLoginTheServerNoLongerHonoursIsDroppedAtStart) {
  DevServerProcess dev;
  const auto origin = "http://127.0.0.1:" + std::to_string(dev.console_port());
  // A real login supplies the token for the case that must be kept; an invented one could only
  // show the refusal.
  net::HttpClient client;
  net::HttpRequest login;
  login.method = "POST";
  login.url = dev.api_url() + "/auth/login";
  login.set_json({{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
  const auto live_token = client.send(login).json_body()["data"]["token"].get<std::string>();

  testing::run_ui_scenario([&] {
    auto& host = testing::webkit_test_host();
    host::WindowOptions o;
    o.title = "console login";
    o.url = origin + "/?ws_port=1";
    Page page{host, host.create_window(o)};
    ASSERT_TRUE(page.wait_js("!!(window.orvalisConsole && window.orvalisConsole.state.storedLogin)", 30000ms));
    struct Case {
      std::string token;
      bool kept;
    };
    // Local storage survives the reload, so each case plants its token and then loads the page
    // afresh. dump() makes a quoted literal that can be placed in the script. The user is dumped
    // twice: once into the JSON text to be stored, once into a literal holding that text.
    for (const auto& c : {Case{"revoked-or-expired", false}, Case{live_token, true}}) {
      // The old page is marked, so only the reloaded page's answer counts.
      page.eval("(window.__before_reload = true, localStorage.setItem('orvalis.token', " + json(c.token).dump() +
                "), localStorage.setItem('orvalis.user', " + json(json{{"name", "旧账号"}}.dump()).dump() +
                "), location.reload(), true)");
      ASSERT_TRUE(page.wait_js("!window.__before_reload && !!(window.orvalisConsole && window.orvalisConsole.state.storedLogin)"));
      EXPECT_EQ(page.eval("window.orvalisConsole.state.storedLogin"), c.kept ? "kept" : "stale");
      if (c.kept) {
        EXPECT_EQ(page.eval("localStorage.getItem('orvalis.token')"), c.token);
      } else {
        // getItem gives null for a removed key. A failed evaluation would give a discarded value,
        // so it cannot pass for a removal.
        EXPECT_EQ(page.eval("localStorage.getItem('orvalis.token')"), json(nullptr));
        EXPECT_EQ(page.eval("document.getElementById('user').textContent.includes('保存的登录已失效')"), true);
      }
    }
    host.destroy(page.window);
  });
}

}  // namespace
}  // namespace orvalis
