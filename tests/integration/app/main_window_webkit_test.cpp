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
    server.stop();
    thread.join();
  }
};

std::shared_ptr<host::WebKitWebviewHost> the_host() { return testing::webkit_test_host_ptr(); }
void run_scenario(const std::function<void()>& body) { testing::run_ui_scenario(body); }

class MainWindowWebKit : public ::testing::TestWithParam<std::string> {};

TEST_P(MainWindowWebKit, PageReachesTheFacadeAndReceivesBroadcastsOnTheSocketFromItsAddress) {
  const std::string scheme = GetParam();
  testing::TempDir cert_home;
  PageServer pages;
  auto host = the_host();
  testing::ScopedEnv mode("DESKTOP_FRONTEND_MODE", std::nullopt);

  FacadeConfig cfg;
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host;
  cfg.device_id = "02:00:00:00:00:02";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  cfg.ws_scheme_resolver = [scheme](const std::string&) { return scheme; };
  CertDirContext dirs;
  dirs.paths.os = Os::Linux;
  dirs.paths.home = cert_home.path();
  dirs.app_storage_name = "Orvalis";
  dirs.cwd = cert_home.path();
  cfg.cert_dirs = dirs;
  auto facade = std::make_shared<TranscriptionAPI>(cfg);
  // A call that fails, to see the page's side of an error record.
  facade->js_api()->def("failing_call_for_test", [](const json&) -> json { throw std::runtime_error("boom"); });
  ShellDeps deps;
  deps.host = host;
  deps.terminate_process = [] {};
  AppShell shell(deps, facade);

  Settings s;
  s.app_env = "development";
  s.frontend_url = "http://127.0.0.1:" + std::to_string(pages.port) + "/app/?keep=1";
  s.ws_port = cfg.ws_port;
  s.ws_scheme = scheme;
  AppContext ctx = get_app_context(s, FrontendHostingDeps{});

  json results;
  run_scenario([&] {
    auto app = shell.create_webview_app(ctx, "Orvalis", TARGET_CONTENT_WIDTH, TARGET_CONTENT_HEIGHT);
    shell.on_loaded();  // the start hook: runtime services and calibration
    ASSERT_TRUE(wait_until([&] {
      auto r = host->evaluate_js_sync(app.main_window, "window.__r", 2s);
      if (!r.ok() || !r.value.is_object()) return false;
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

  EXPECT_EQ(results["ws_port"], std::to_string(cfg.ws_port));
  EXPECT_EQ(results["ws_secure"], scheme == "wss" ? "1" : "0");
  EXPECT_EQ(results["keep"], "1");
  ASSERT_EQ(results["messages"].size(), 1u);
  EXPECT_EQ(json::parse(results["messages"][0].get<std::string>()),
            json::parse(R"({"type":"x","data":{"n":1,"text":"中文"}})"));
  EXPECT_TRUE(results["errors"].empty()) << results.dump();
  EXPECT_EQ(results["rejected"]["message"], "boom");
  EXPECT_FALSE(results["rejected"]["name"].get<std::string>().empty());
  EXPECT_TRUE(results["rejected"]["has_stack"].get<bool>());
  facade->ws->stop();
  if (scheme == "wss") {
    EXPECT_TRUE(std::filesystem::exists(cert_home.path() / "certs" / "localhost.pem"));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, MainWindowWebKit, ::testing::Values("ws", "wss"));

}  // namespace
}  // namespace orvalis
