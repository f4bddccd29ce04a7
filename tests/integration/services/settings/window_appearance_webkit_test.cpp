// Opacity and always-on-top from the page of a real WebKitGTK window, checked from outside with
// xprop (the X properties a window manager and compositor read).
#include <gtest/gtest.h>

#include <cmath>

#include "services/bridge/transcription_api.h"
#include "support/devserver_process.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"
#include "support/x11_windows.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// _NET_WM_WINDOW_OPACITY as a fraction of full opacity; none while the property is absent.
std::optional<double> window_opacity(const std::string& title) {
  auto text = testing::x_property(title, "_NET_WM_WINDOW_OPACITY");
  auto eq = text.find("= ");
  // Without both the CARDINAL type and the "= " there is no number to read, so std::stod never
  // sees such text and the caller gets nullopt.
  if (text.find("CARDINAL") == std::string::npos || eq == std::string::npos) return std::nullopt;
  // The property is a 32-bit cardinal and 4294967295 is its largest value: 4294967295 gives 1.0,
  // and about 3006477107 gives 0.70.
  return std::stod(text.substr(eq + 2)) / 4294967295.0;
}

std::unique_ptr<TranscriptionAPI> make_facade(const std::string& server_url) {
  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.device_id = "02:00:00:00:00:01";
  cfg.cloud.server_url = server_url;
  cfg.host = testing::webkit_test_host_ptr();
  cfg.os = Os::Linux;
  return std::make_unique<TranscriptionAPI>(cfg);
}

// The main window showing a page that runs `calls` (a script using `api`) and reports them.
host::WindowId open_main_window(TranscriptionAPI& api, const std::string& title, const std::string& calls) {
  host::WindowOptions o;
  o.title = title;
  o.width = 400;
  o.height = 300;
  // The bridge object has to be in the options before the window is created, because the page's
  // script uses window.orvalis.api as soon as it runs.
  o.js_api = api.js_api();
  o.html_base_url = "http://127.0.0.1:9/";
  // `calls` is pasted unescaped into an async function, so it must be whole statements and may use
  // await. __results stays null until the last assignment, so a poller never sees a half-filled
  // object; a thrown error ends up in r.error and the result is still published.
  o.html = "<html><body>设置<script>window.__results = null;(async function(){var api = window.orvalis.api;var r = {};"
           "try {" + calls + "} catch (e) { r.error = String(e); } r.done = true; window.__results = r; })();</script></body></html>";
  auto id = testing::webkit_test_host().create_window(o);
  api.set_window(id);
  return id;
}

TEST(WindowAppearanceWebKit, OpacityFromThePageReachesTheWindowProperty) {
  testing::run_ui_scenario([] {
    auto api = make_facade("http://127.0.0.1:9/api");
    const std::string title = "OrvalisOpacityCheck";
    // A string, a boolean and a null: none is a number, and each must be answered with false. They
    // are awaited in turn, so the array keeps the order of the calls.
    auto id = open_main_window(*api, title,
                               "r.bad = [await api.set_window_opacity('abc'), await api.set_window_opacity(true),"
                               " await api.set_window_opacity(null)];");
    auto results = testing::wait_for_page_results(testing::webkit_test_host(), id, "window.__results");
    ASSERT_TRUE(results.is_object());
    EXPECT_EQ(results["bad"], (json{false, false, false})) << results.dump();
    // Refused values changed nothing: the window is still fully opaque.
    auto before = window_opacity(title);
    // An absent property and a value of 1.0 both mean opaque, so either passes.
    EXPECT_TRUE(!before || std::abs(*before - 1.0) < 1e-6) << testing::x_property(title, "_NET_WM_WINDOW_OPACITY");

    // Clearing __results first keeps the next wait from picking up the object of the first round.
    // The closing 1 gives the evaluation a plain value at once; the answer of the call arrives
    // later through then().
    auto r = testing::webkit_test_host().evaluate_js_sync(
        id, "window.__results = null; window.orvalis.api.set_window_opacity(30).then(function(v){window.__results={done:true,v:v};}); 1",
        seconds_d(5.0));
    ASSERT_TRUE(r.ok()) << r.error;
    results = testing::wait_for_page_results(testing::webkit_test_host(), id, "window.__results");
    // The argument counts transparency, not opacity: 30 leaves 100 - 30 = 70 percent.
    EXPECT_EQ(results["v"], true);
    // 0.70 of full opacity, within GTK's 8-bit alpha.
    ASSERT_TRUE(wait_until([&] { auto o = window_opacity(title); return o && std::abs(*o - 0.70) <= 1.0 / 255; }, 5000ms))
        << testing::x_property(title, "_NET_WM_WINDOW_OPACITY");
    testing::webkit_test_host().destroy(id);
  });
}

TEST(WindowAppearanceWebKit, OnTopUnderAWindowManagerIsShownAndStored) {
  // Server and window manager live outside the scenario, so they outlast the facade and the window
  // created inside it.
  testing::DevServerProcess server;
  testing::WindowManager wm;
  testing::run_ui_scenario([&] {
    auto api = make_facade(server.api_url());
    // The login comes before the page opens, because the page stores its setting as soon as it
    // loads.
    ASSERT_EQ(api->call("login_to_server", json::array({testing::DevServerProcess::ACCOUNT, testing::DevServerProcess::PASSWORD}))["success"],
              true);
    const std::string title = "OrvalisOnTopCheck";
    auto id = open_main_window(*api, title, "r.on = await api.set_window_on_top(true);");
    auto results = testing::wait_for_page_results(testing::webkit_test_host(), id, "window.__results");
    EXPECT_EQ(results["on"], true) << results.dump();
    // The window manager updates _NET_WM_STATE in its own time, after the page already has its
    // answer, hence the polling.
    EXPECT_TRUE(wait_until([&] { return testing::x_property(title, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; },
                           10000ms))
        << testing::x_property(title, "_NET_WM_STATE");
    auto rows = server.query("SELECT value FROM settings WHERE grp = 'app' AND key = 'window_on_top'");
    // Exactly one row, holding the text "true" rather than a number.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["value"], "true");
    testing::webkit_test_host().destroy(id);
  });
}

}  // namespace
}  // namespace orvalis
