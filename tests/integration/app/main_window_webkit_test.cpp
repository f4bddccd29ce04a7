// The shell for real, under Xvfb: the main window on a loopback page with the runtime parameters,
// the page's bridge to the facade and the event socket it opens from its own address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/frontend_hosting.h"
#include "app/main_window.h"
#include "core/log.h"
#include "host/bridge_dispatcher.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "services/bridge/ws_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/transcript/overlay_service.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

// A frontend in miniature: opens the socket named by its address, asks the facade to broadcast
// once the socket is open, and keeps what arrives.
const char* kFrontendPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
window.__r = {messages: [], errors: []};
const q = new URLSearchParams(location.search);
window.__r.ws_port = q.get('ws_port');
window.__r.ws_secure = q.get('ws_secure');
window.__r.keep = q.get('keep');
window.addEventListener('orvalisready', function () {
  const scheme = q.get('ws_secure') === '1' ? 'wss' : 'ws';
  const ws = new WebSocket(scheme + '://localhost:' + q.get('ws_port'));
  ws.onmessage = function (e) { window.__r.messages.push(e.data); };
  ws.onerror = function () { window.__r.errors.push('socket error'); };
  ws.onopen = async function () {
    window.__r.open = true;
    try { await window.orvalis.api.ws_broadcast('x', {n: 1, text: '中文'}); }
    catch (e) { window.__r.errors.push(e.message); }
    try { await window.orvalis.api.failing_call_for_test('x'); }
    catch (e) { window.__r.rejected = {message: e.message, name: e.name, has_stack: typeof e.stack === 'string'}; }
  };
});
</script></head><body style="margin:0">frontend</body></html>)HTML";

// Serves the miniature frontend on a loopback port. The port is bound before the thread starts, so
// a test can build its address as soon as the constructor returns.
struct PageServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  PageServer() {
    server.Get("/app/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFrontendPage, "text/html; charset=utf-8");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    // The thread sits in listen_after_bind until stop, so joining first would hang.
    server.stop();
    thread.join();
  }
};

// The tests share one host, so each must destroy the windows it made.
std::shared_ptr<host::WebKitWebviewHost> the_host() { return testing::webkit_test_host_ptr(); }
void run_scenario(const std::function<void()>& body) { testing::run_ui_scenario(body); }

// A facade for the shared test host whose certificate folders lie in `cert_home`.
FacadeConfig shell_facade_config(const std::shared_ptr<host::WebKitWebviewHost>& host, const std::string& device_id,
                                 const std::filesystem::path& cert_home) {
  FacadeConfig cfg;
  // Each configuration asks for its own free port, which the tests then put into the page address
  // so that the page finds this facade's socket.
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host;
  cfg.device_id = device_id;
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  CertDirContext dirs;
  dirs.paths.os = Os::Linux;
  dirs.paths.home = cert_home;
  // Home and working directory both point into the caller's temporary folder, which must therefore
  // outlive the facade.
  dirs.cwd = cert_home;
  cfg.cert_dirs = dirs;
  return cfg;
}

ShellDeps shell_deps(const std::shared_ptr<host::WebKitWebviewHost>& host) {
  ShellDeps deps;
  deps.host = host;
  // Ending the process does nothing here, since it would take the test program down with it.
  deps.terminate_process = [] {};
  return deps;
}

// The parameter is the socket scheme, ws or wss.
class MainWindowWebKit : public ::testing::TestWithParam<std::string> {};

// Goes the whole way round: the page reads the port and scheme from its address, opens the socket,
// calls the facade over the bridge and gets the broadcast back on that socket. The second call is
// made to fail, to see how the error arrives in the page.
TEST_P(MainWindowWebKit, PageReachesTheFacadeAndReceivesBroadcastsOnTheSocketFromItsAddress) {
  const std::string scheme = GetParam();
  testing::TempDir cert_home;
  PageServer pages;
  auto host = the_host();
  testing::ScopedEnv mode("DESKTOP_FRONTEND_MODE", std::nullopt);

  FacadeConfig cfg = shell_facade_config(host, "02:00:00:00:00:02", cert_home.path());
  // The facade's resolver is pinned to the scheme under test, the same one the settings below hand
  // to the page; if the two differed, the page would open the wrong kind of socket.
  cfg.ws_scheme_resolver = [scheme](const std::string&) { return scheme; };
  cfg.cert_dirs->app_storage_name = "Orvalis";
  auto facade = std::make_shared<TranscriptionAPI>(cfg);
  // A call that fails, to see the page's side of an error record.
  facade->js_api()->def("failing_call_for_test", [](const json&) -> json { throw std::runtime_error("boom"); });
  AppShell shell(shell_deps(host), facade);

  Settings s;
  s.app_env = "development";
  // The address already carries a parameter of its own, to show that adding the runtime parameters
  // keeps it.
  s.frontend_url = "http://127.0.0.1:" + std::to_string(pages.port) + "/app/?keep=1";
  s.ws_port = cfg.ws_port;
  s.ws_scheme = scheme;
  AppContext ctx = get_app_context(s, FrontendHostingDeps{});

  // Declared outside the scenario because the checks on it follow once the windows are gone.
  json results;
  run_scenario([&] {
    auto app = shell.create_webview_app(ctx, "Orvalis", TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT);
    shell.on_loaded();  // the start hook: runtime services and calibration
    // Both conditions are needed: the broadcast returns over the socket and the rejection over the
    // bridge, so either may arrive first. An ASSERT in this lambda leaves only the lambda, and the
    // checks after the scenario still run.
    ASSERT_TRUE(wait_until([&] {
      auto r = host->evaluate_js_sync(app.main_window, "window.__r", 2s);
      if (!r.ok() || !r.value.is_object()) return false;
      // Kept on each poll, so a timeout prints the last state the page reached.
      results = r.value;
      return results.value("messages", json::array()).size() >= 1 && results.contains("rejected");
    }, 20s)) << results.dump();

    // Calibration makes the page area the target size.
    ASSERT_TRUE(wait_until([&] {
      auto r = host->evaluate_js_sync(app.main_window, "[window.innerWidth, window.innerHeight]", 2s);
      return r.ok() && r.value == json::array({1300, 800});
    }, 10s));
    host->destroy(app.main_window);
  });

  // The page reads its values from the query string, so they compare as text, not as numbers.
  EXPECT_EQ(results["ws_port"], std::to_string(cfg.ws_port));
  EXPECT_EQ(results["ws_secure"], scheme == "wss" ? "1" : "0");
  EXPECT_EQ(results["keep"], "1");
  // The page broadcasts once, so a second copy would be a fault. This must be an ASSERT, because
  // the next check indexes the first message.
  ASSERT_EQ(results["messages"].size(), 1u);
  // Compared as parsed JSON, so key order and spacing do not matter; the Chinese text shows that
  // non-ASCII survives the bridge and the socket.
  EXPECT_EQ(json::parse(results["messages"][0].get<std::string>()),
            json::parse(R"({"type":"x","data":{"n":1,"text":"中文"}})"));
  // Holds socket errors and a rejected broadcast; the deliberate failure is recorded apart, under
  // rejected.
  EXPECT_TRUE(results["errors"].empty()) << results.dump();
  EXPECT_EQ(results["rejected"]["message"], "boom");
  EXPECT_FALSE(results["rejected"]["name"].get<std::string>().empty());
  EXPECT_TRUE(results["rejected"]["has_stack"].get<bool>());
  facade->ws->stop();
  // With TLS the certificate must have been written below the temporary home, which shows that the
  // configured folders were used.
  if (scheme == "wss") {
    EXPECT_TRUE(std::filesystem::exists(cert_home.path() / "certs" / "localhost.pem"));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, MainWindowWebKit, ::testing::Values("ws", "wss"));

// A main page whose answer waits until the test lets it go (or its limit passes).
struct HeldPageServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Signal release;
  HeldPageServer() {
    server.Get("/app/", [this](const httplib::Request&, httplib::Response& res) {
      // The limit is longer than the 10 s waits of the test, so the page does not slip out by
      // itself during one of them.
      release.wait_for(std::chrono::seconds(30));
      res.set_content("<!doctype html><html><body>frontend</body></html>", "text/html; charset=utf-8");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~HeldPageServer() {
    // Released first: a handler still waiting would otherwise hold up the server's shutdown until
    // its limit passes.
    release.set();
    server.stop();
    thread.join();
  }
};

// The pre-created windows share the main window's web process but get their pages only once the
// main page has loaded; one shown before that loads its page at the show, filled with what came
// meanwhile.
TEST(MainWindowWebKitPrecreated, PagesWaitForTheMainPageUnlessShownFirst) {
  // The three orders in which the first page can load: main page, overlay or comments window.
  enum class First { MainPageLoads, OverlayShown, CommentsShown };
  for (First first : {First::MainPageLoads, First::OverlayShown, First::CommentsShown}) {
    // Printed with a failure to tell which order was running.
    const int n = static_cast<int>(first);
    testing::TempDir cert_home;
    HeldPageServer pages;
    auto host = the_host();
    FacadeConfig cfg = shell_facade_config(host, "02:00:00:00:00:03", cert_home.path());
    cfg.data_dir = testing::source_dir() / "data";
    auto facade = std::make_shared<TranscriptionAPI>(cfg);
    AppShell shell(shell_deps(host), facade);
    AppContext ctx;
    ctx.url = "http://127.0.0.1:" + std::to_string(pages.port) + "/app/?ws_port=" + std::to_string(cfg.ws_port);

    run_scenario([&] {
      auto app = shell.create_webview_app(ctx, "Orvalis", TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT);
      // Both ids must exist right after creation, before anything is shown; they are optional, so
      // they are checked before being dereferenced below.
      auto overlay = facade->overlay->overlay_window();
      auto comments = facade->danmaku_win->slot_state("douyin").window;
      ASSERT_TRUE(overlay && comments);
      // A failed evaluation gives null, which equals neither true nor false. An expected false
      // therefore needs a real answer from the window, and a script that throws in a page not yet
      // there just makes a wait poll again.
      auto eval = [&](const host::WindowId& w, const std::string& script) {
        auto r = host->evaluate_js_sync(w, script, 2s);
        return r.ok() ? r.value : json(nullptr);
      };
      // Each expression is true only in the window's real page: an element of the overlay page, a
      // function of the comments page.
      const std::string overlay_ready = "!!document.getElementById('content')";
      const std::string comments_ready = "typeof window.addDanmakuBatch === 'function'";
      // The main page is still on its way: neither has its page.
      ASSERT_TRUE(wait_until([&] { return eval(*overlay, "document.readyState") == "complete"; }, 10s)) << n;
      EXPECT_EQ(eval(*overlay, overlay_ready), false) << n;
      EXPECT_EQ(eval(*comments, comments_ready), false) << n;

      if (first == First::OverlayShown) {
        // The first toggle shows the window, which makes it load its page although the main page
        // is still held.
        EXPECT_EQ(facade->overlay->toggle_overlay(), (json{{"visible", true}}));
        // Waiting for the prompt text, not just for the element, shows that the page was filled as
        // well as loaded.
        ASSERT_TRUE(wait_until([&] { return eval(*overlay, "document.getElementById('content') ? "
                                                           "document.getElementById('content').textContent : ''") ==
                                            "等待语音输入..."; }, 10s));
        EXPECT_EQ(eval(*comments, comments_ready), false);  // the other one still waits
      }
      if (first == First::CommentsShown) {
        // Added before the window is shown, when it has no page to take the message; it must turn
        // up in the list once the page loads.
        facade->danmaku_win->add_message("观众", "来早了");
        EXPECT_EQ(facade->danmaku_win->show_platform_window("douyin")["visible"], true);
        ASSERT_TRUE(wait_until([&] {
          return eval(*comments, "document.getElementById('list').textContent.indexOf('来早了') >= 0") == true;
        }, 10s));
        EXPECT_EQ(eval(*overlay, overlay_ready), false);
      }

      // From here the three orders converge: the main page arrives, and both other windows must
      // have their pages whether or not they were shown first.
      pages.release.set();
      ASSERT_TRUE(wait_until([&] { return eval(app.main_window, "document.body ? document.body.textContent : ''") ==
                                          "frontend"; }, 10s)) << n;
      ASSERT_TRUE(wait_until([&] { return eval(*overlay, overlay_ready) == true; }, 10s)) << n;
      ASSERT_TRUE(wait_until([&] { return eval(*comments, comments_ready) == true; }, 10s)) << n;
      // Closing is announced before the windows are destroyed, and the main window goes last; the
      // host is shared with the next round.
      facade->lifecycle()->set_closing(true);
      facade->overlay->set_app_closing(true);
      facade->overlay->destroy_overlay_window();
      facade->danmaku_win->destroy_all_windows(true);
      host->destroy(app.main_window);
    });
    facade->ws->stop();
  }
}

// The page's origin after its load is what the event socket learns: a redirect to another
// frontend origin adds that one.
TEST(MainWindowWebKitOrigin, TheSocketLearnsTheOriginThePageReachedThroughARedirect) {
  // Registers the page and binds a port, but does not listen yet: both ports must be known before
  // the redirect and the cases can be written.
  auto serve = [](httplib::Server& server) {
    server.Get("/app/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><body>frontend</body></html>", "text/html; charset=utf-8");
    });
    return server.bind_to_any_port("127.0.0.1");
  };
  httplib::Server start_server, frontend_server;
  const int start_port = serve(start_server), frontend_port = serve(frontend_server);
  const std::string start_origin = "http://127.0.0.1:" + std::to_string(start_port);
  const std::string frontend_origin = "http://127.0.0.1:" + std::to_string(frontend_port);
  // Registered before the server's thread starts. The handler refers to frontend_origin by
  // reference, which is fine because the threads are joined before this function returns.
  start_server.Get("/go", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(frontend_origin + "/app/"); });
  std::thread start_thread([&] { start_server.listen_after_bind(); });
  std::thread frontend_thread([&] { frontend_server.listen_after_bind(); });

  struct Case {
    std::string name;
    std::string path;     // on the start server
    std::string learned;  // the origin the socket allows afterwards
  } cases[] = {
      {"redirect to a frontend origin", "/go", frontend_origin},
      {"no redirect", "/app/", start_origin},
  };
  for (const auto& c : cases) {
    testing::TempDir cert_home;
    auto host = the_host();
    FacadeConfig cfg = shell_facade_config(host, "02:00:00:00:00:04", cert_home.path());
    auto facade = std::make_shared<TranscriptionAPI>(cfg);
    AppShell shell(shell_deps(host), facade);
    AppContext ctx;
    // Adds the port with the right separator: /go becomes /go?ws_port=N, while a path that already
    // had a query would get an ampersand.
    ctx.url = start_origin + c.path + (c.path.find('?') == std::string::npos ? "?" : "&") +
              "ws_port=" + std::to_string(cfg.ws_port);
    // Both origins count as frontend origins, yet being listed does not by itself open the socket
    // to them, as the second case checks.
    ctx.frontend_origins = {start_origin, frontend_origin};

    // Starts before the window is created, so that log lines from the load itself are caught.
    log::Capture cap;
    run_scenario([&] {
      auto app = shell.create_webview_app(ctx, "Orvalis", TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT);
      ASSERT_TRUE(wait_until([&] {
        auto r = host->evaluate_js_sync(app.main_window, "document.body ? document.body.textContent : ''", 2s);
        return r.ok() && r.value == "frontend";
      }, 20s)) << c.name;
      // Polled, because the page's text can be visible before the socket has learned the origin.
      // Both servers send the same text, so only this tells which one was reached.
      EXPECT_TRUE(wait_until([&] { return facade->ws->origin_allowed(c.learned); }, 10s)) << c.name;
      // The start address's origin is allowed from the outset; no other is learned.
      EXPECT_TRUE(facade->ws->origin_allowed(start_origin)) << c.name;
      // Only the case without a redirect has an origin that must stay refused.
      if (c.learned != frontend_origin) {
        EXPECT_FALSE(facade->ws->origin_allowed(frontend_origin)) << c.name;
      }
      // Both cases end on a listed origin, so the warning about a page from elsewhere must not
      // appear.
      EXPECT_FALSE(cap.contains("主窗口页面来源不是前端来源")) << c.name;
      facade->lifecycle()->set_closing(true);
      facade->overlay->set_app_closing(true);
      facade->overlay->destroy_overlay_window();
      facade->danmaku_win->destroy_all_windows(true);
      host->destroy(app.main_window);
      // Waits inside the scenario until the host has dropped the window, before the next case uses
      // the same host.
      EXPECT_TRUE(wait_until([&] { return !host->has_window(app.main_window); }, 10s));
    });
    facade->ws->stop();
  }
  // Stop both servers before joining, since each thread returns only once its server has stopped.
  start_server.stop();
  frontend_server.stop();
  start_thread.join();
  frontend_thread.join();
}

}  // namespace
}  // namespace orvalis
