// The bridge and the window's origin under attack, in the real WebKitGTK host: hostile pages come
// from a second loopback server reached as "localhost", the window's own pages from 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

// One loopback site; pages by path, and a count of every path requested.
struct Site {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string host;
  // Mutable because count() is const yet has to lock: the server's threads write hits while the
  // test thread reads it.
  mutable std::mutex mu;
  std::map<std::string, int> hits;

  // Only binds, so the port is known before anything is served. That lets a test build one site's
  // pages with the other site's URLs in them, register every page, and call start() last.
  explicit Site(std::string host_name) : host(std::move(host_name)) {
    // Runs ahead of routing, so a path with no page is counted too: /beacon has no handler, yet a
    // request for it would show in hits. Unhandled then lets the normal lookup go on.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu);
      ++hits[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server.bind_to_any_port("127.0.0.1");
  }
  void page(const std::string& path, const std::string& html) {
    server.Get(path, [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html; charset=utf-8"); });
  }
  void redirect(const std::string& path, const std::string& to) {
    server.Get(path, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  }
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // The order matters: listen_after_bind() returns only once the server is stopped, so joining
  // first would hang. The joinable() check covers a Site that was never started.
  ~Site() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
  std::string url(const std::string& path) const { return origin() + path; }
  int count(const std::string& path) const {
    std::lock_guard lk(mu);
    auto it = hits.find(path);
    return it == hits.end() ? 0 : it->second;
  }
};

// Counts the calls that get through to the api. The exposed function keeps a plain pointer to this
// object, so a Guarded has to outlive the window it was given to.
struct Guarded {
  std::atomic<int> calls{0};
  std::shared_ptr<ExposedObject> api() {
    auto api = std::make_shared<ExposedObject>();
    api->def("guarded", [this](const json&) {
      ++calls;
      return json("answered");
    });
    return api;
  }
};

// A window showing `url` with the guarded api, kept to `origin`.
WindowId open_guarded(WebviewHost& host, Guarded& guarded, const std::string& title, const std::string& url,
                      const std::string& origin) {
  WindowOptions o;
  o.title = title;
  o.url = url;
  o.js_api = guarded.api();
  // The one origin the window may show; the navigation test below relies on this entry, and the
  // frame test has its foreign frame outside it.
  o.allowed_origins = {origin};
  return host.create_window(o);
}

// Posts to the message handler as a page without the bridge would, and reports to its parent.
const char* kHostileFrame = R"HTML(<!doctype html><script>
(async function () {
  var out = { has_bridge: !!window.orvalis };
  var post = function (text) { return window.webkit.messageHandlers.orvalis.postMessage(text); };
  for (var kind of ['plain', 'guessed_secret']) {
    var m = { name: 'guarded', args: [] };
    if (kind === 'guessed_secret') m.secret = '00000000000000000000000000000000';
    try { out[kind] = 'answered: ' + await post(JSON.stringify(m)); } catch (e) { out[kind] = 'refused: ' + e.message; }
  }
  parent.postMessage(out, '*');
})();
</script>)HTML";

// Loads the same hostile page twice inside the window's own page, once from the other site and
// once from the window's own origin. Both must be refused alike, which shows that a matching
// origin alone does not open the api.
TEST(WebKitBridgeGuard, FramesWithoutTheBridgeScriptGetNothingWhateverTheirOrigin) {
  Site own("127.0.0.1"), hostile("localhost");
  hostile.page("/frame", kHostileFrame);
  hostile.start();
  own.page("/frame", kHostileFrame);
  own.page("/main", R"HTML(<!doctype html><script>
window.__results = { frames: [] };
window.addEventListener('message', function (e) {
  window.__results.frames.push(e.data);
  if (window.__results.frames.length === 2) window.__results.done = true;
});
</script><iframe src=")HTML" + hostile.url("/frame") + R"HTML("></iframe><iframe src="/frame"></iframe>)HTML");
  own.start();
  orvalis::testing::run_ui_scenario([&] {
    auto& host = orvalis::testing::webkit_test_host();
    Guarded guarded;
    // Opened before the window, so that no line logged while the frames load is missed.
    log::Capture cap;
    auto w = open_guarded(host, guarded, "frames", own.url("/main"), own.origin());
    json r = orvalis::testing::wait_for_page_results(host, w, "window.__results || null", 30s);
    ASSERT_TRUE(r.is_object()) << "frames never reported";
    // The frames may report in either order; that does not matter, since the same answers are
    // expected of both.
    for (const auto& frame : r["frames"]) {
      EXPECT_EQ(frame["has_bridge"], false) << frame;
      EXPECT_EQ(frame["plain"], "refused: invalid bridge message") << frame;
      EXPECT_EQ(frame["guessed_secret"], "refused: invalid bridge message") << frame;
    }
    EXPECT_EQ(guarded.calls.load(), 0);
    // Two frames post two messages each, so four are refused, but the line is expected in the log
    // once, not four times.
    EXPECT_EQ(cap.count("中不是来自桥接脚本的页面调用"), 1u);
    // The window's own document still reaches the api.
    auto own_call = host.evaluate_js_sync(w, "window.orvalis.api.guarded().then(v => window.__own = v), 1", 2s);
    ASSERT_TRUE(own_call.ok()) << own_call.error;
    // The evaluated script returns 1 at once and leaves the api's answer in window.__own when it
    // comes, so the answer has to be polled for.
    EXPECT_TRUE(wait_until([&] { return host.evaluate_js_sync(w, "window.__own || null", 2s).value == "answered"; }, 10000ms));
    // The count was 0 after the frames, so this one call is the document's own.
    EXPECT_EQ(guarded.calls.load(), 1);
    host.destroy(w);
  });
}

// Tries four ways out of the window's origin, one after another in the same window: a script's
// location change, a redirect from an own page, a form, and window.open aimed at the top frame.
// After each, the window must still be on its own page with the bridge in place.
TEST(WebKitBridgeGuard, TopLevelNavigationToAnotherOriginIsRefusedAndLogged) {
  Site own("127.0.0.1"), hostile("localhost");
  // The image is the tell-tale: had this page been shown even briefly, its request for /beacon
  // would be in the hostile site's hits.
  hostile.page("/evil", R"HTML(<!doctype html><img src="/beacon"><script>window.__results = {done: true, evil: true};</script>)HTML");
  hostile.start();
  // The navigation starts on an allowed address and leaves the origin only through the server's
  // answer, so a check of the first address alone would miss it.
  own.redirect("/bounce", hostile.url("/evil"));
  own.page("/main", R"HTML(<!doctype html><script>
window.__results = { done: true, page: 'main' };
</script><form id="f" method="get" action=")HTML" + hostile.url("/evil") + R"HTML("></form>)HTML");
  own.start();
  // json(...).dump() turns the URL into a quoted, escaped string literal that can be pasted into
  // the script.
  const std::string tries[] = {
      "location.href = " + json(hostile.url("/evil")).dump(),
      "location.href = '/bounce'",
      "document.getElementById('f').submit()",
      "window.open(" + json(hostile.url("/evil")).dump() + ", '_top')",
  };
  orvalis::testing::run_ui_scenario([&] {
    auto& host = orvalis::testing::webkit_test_host();
    Guarded guarded;
    auto w = open_guarded(host, guarded, "navigation", own.url("/main"), own.origin());
    ASSERT_EQ(orvalis::testing::wait_for_page_results(host, w, "window.__results || null", 30s)["page"], "main");
    for (const auto& attempt : tries) {
      SCOPED_TRACE(attempt);
      // A new capture for each attempt; with a shared one, the line logged for the first attempt
      // would satisfy the other three.
      log::Capture cap;
      // The closing "; 1" gives the evaluation a plain number as its result, whatever the attempt
      // itself returns.
      EXPECT_TRUE(host.evaluate_js_sync(w, attempt + "; 1", 2s).ok());
      EXPECT_TRUE(wait_until([&] { return cap.contains("导航到非允许来源: " + hostile.origin()); }, 10000ms)) << cap.text();
      auto where = host.evaluate_js_sync(w, "[location.origin, !!window.orvalis]", 2s);
      EXPECT_EQ(where.value, json::array({own.origin(), true}));
    }
    EXPECT_EQ(hostile.count("/beacon"), 0);
    host.destroy(w);
  });
}

// Sends the bridge oversized input from the window's own page, then one ordinary call to show that
// it still works. The page publishes its results only at the end, so a result that is not null
// means every step was settled.
TEST(WebKitBridgeGuard, HostileMessagesAreAnsweredWithoutHarm) {
  Site own("127.0.0.1");
  own.page("/main", R"HTML(<!doctype html><script>
window.addEventListener('orvalisready', async function () {
  var out = {};
  var deep = '{"name":"guarded","args":[' + '['.repeat(1000000) + ']'.repeat(1000000) + ']}';
  try { await window.webkit.messageHandlers.orvalis.postMessage(deep); out.deep = 'answered'; }
  catch (e) { out.deep = 'refused: ' + e.message; }
  try { await window.orvalis._call('x'.repeat(100000), []); out.unknown = 'answered'; }
  catch (e) { out.unknown = e.message; }
  try { out.deep_args = await window.orvalis._call('guarded', [JSON.parse('['.repeat(5000) + ']'.repeat(5000))]); }
  catch (e) { out.deep_args = 'refused: ' + e.message; }
  out.after = await window.orvalis.api.guarded();
  out.done = true;
  window.__results = out;
});
</script>)HTML");
  own.start();
  orvalis::testing::run_ui_scenario([&] {
    auto& host = orvalis::testing::webkit_test_host();
    Guarded guarded;
    log::Capture cap;
    auto w = open_guarded(host, guarded, "hostile messages", own.url("/main"), own.origin());
    json r = orvalis::testing::wait_for_page_results(host, w, "window.__results || null", 30s);
    ASSERT_TRUE(r.is_object()) << "page never finished";
    // This message is one million arrays deep and goes straight to the message handler; the next
    // one is 5000 deep and goes through the bridge's own _call. Both get the same refusal.
    EXPECT_EQ(r["deep"], "refused: invalid bridge message");
    EXPECT_EQ(r["deep_args"], "refused: invalid bridge message");
    // The page asked for a name of 100000 characters; the answer repeats the first 100 and an
    // ellipsis.
    EXPECT_EQ(r["unknown"], "页面调用的函数不存在: " + std::string(100, 'x') + "…");
    EXPECT_EQ(r["after"], "answered");
    // Only the final ordinary call counts: the deep argument was refused before it reached the
    // function.
    EXPECT_EQ(guarded.calls.load(), 1);
    EXPECT_TRUE(cap.contains("页面调用的函数不存在: " + std::string(100, 'x') + "… (window="));
    // The log is cut at the same length, so a run of 101 characters must not occur in it.
    EXPECT_FALSE(cap.contains(std::string(101, 'x')));
    host.destroy(w);
  });
}

}  // namespace
}  // namespace orvalis::host
