// The development stack end to end: the devserver process, its console page in the program's
// main window (real WebKitGTK under Xvfb), the facade behind the page's bridge and the event
// socket, with every answer checked against the devserver's SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <mutex>
#include <thread>

#include "app/frontend_url.h"
#include "app/main_window.h"
#include "core/json.h"
#include "core/log.h"
#include "net/http_client.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/auth_service.h"
#include "services/danmaku/danmaku_window_service.h"
#include "support/comment_window_page.h"
#include "support/devserver_process.h"
#include "support/process_runner.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"
#include "support/ws_test_client.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;
using testing::TempDir;
using testing::wait_until;

const std::vector<std::string> CONFIG_VARS = {
    "APP_ENV", "SERVER_URL", "FRONTEND_URL", "SHOW_DEBUG_BUTTONS", "WS_SCHEME", "WS_PORT",
    "VOLCENGINE_API_KEY", "VOLCENGINE_ASR_URL", "DIFY_API_URL", "DIFY_API_KEY",
    "DIFY_BACKGROUND_WORKFLOW_TOKEN", "DIFY_QUESTION_WORKFLOW_TOKEN", "DIFY_ANSWER_WORKFLOW_TOKEN",
    "DESKTOP_FRONTEND_MODE"};

std::string console_origin(const DevServerProcess& dev) { return "http://127.0.0.1:" + std::to_string(dev.console_port()); }

// ---------------------------------------------------------------------------------------------
// The built program against the devserver, its console driving its own controls.

// Listens on the program's event socket as a second frontend would, until the console reports
// its run ("console_autotest").
class ConsoleReportListener {
 public:
  // pinned_cert: the program's TLS leaf (wss), or empty for plain ws.
  ConsoleReportListener(int ws_port, std::string origin, std::string pinned_cert) {
    thread_ = std::thread([this, ws_port, origin = std::move(origin), pinned_cert = std::move(pinned_cert)] {
      listen(ws_port, origin, pinned_cert);
    });
  }
  ~ConsoleReportListener() {
    stop_ = true;
    thread_.join();
  }
  bool reported() const { return reported_; }
  json report() const {
    std::lock_guard lk(mu_);
    return report_;
  }

 private:
  void listen(int ws_port, const std::string& origin, const std::string& pinned_cert) {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      testing::WsTestClientOptions o;
      o.port = static_cast<uint16_t>(ws_port);
      o.origin = origin;
      o.tls = !pinned_cert.empty();
      o.pinned_cert_file = pinned_cert;
      o.limit = 2s;
      auto client = testing::WsTestClient::connect(o);
      if (!client) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      // A read that runs out of time ends the connection, so each read waits for the rest of
      // the time; the program's end closes the socket and ends it sooner.
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        auto text = client->read(left);
        if (!text) break;
        auto msg = json::parse(*text, nullptr, false);
        if (msg.is_object() && msg.value("type", "") == "console_autotest") {
          std::lock_guard lk(mu_);
          report_ = msg["data"];
          reported_ = true;
          return;
        }
      }
    }
  }

  std::atomic<bool> stop_{false}, reported_{false};
  mutable std::mutex mu_;
  json report_;
  std::thread thread_;
};

// The program's environment against `dev`, with the console (and its query) as the frontend.
std::map<std::string, std::string> program_env(const DevServerProcess& dev, const TempDir& home, const TempDir& resources,
                                               int ws_port, const std::string& scheme, const std::string& query) {
  auto env = testing::clean_environment(CONFIG_VARS);
  env["HOME"] = home.path().string();
  env["ORVALIS_RESOURCE_DIR"] = resources.path().string();
  env["SERVER_URL"] = dev.api_url();
  env["FRONTEND_URL"] = console_origin(dev) + "/?" + query;
  env["WS_PORT"] = std::to_string(ws_port);
  env["WS_SCHEME"] = scheme;
  return env;
}

std::string program() { return (testing::binary_dir() / "orvalis").string(); }

// One run of the program against `dev` with the console's autotest `query`, ended once the
// console reported (the runner then sends SIGTERM and waits).
struct ConsoleRun {
  int ws_port = 0;
  testing::ProcessResult process;
  json report;  // null: the console never reported
  bool ok() const { return process.stopped && report.is_object() && report.value("ok", false); }
  std::string why() const { return report.dump(2) + "\n" + process.err; }
};

ConsoleRun run_console_autotest(const DevServerProcess& dev, const std::string& query, const std::string& scheme = "ws") {
  TempDir home, cwd, resources;
  ConsoleRun run;
  run.ws_port = testing::free_loopback_port();
  if (run.ws_port <= 0) return run;
  auto env = program_env(dev, home, resources, run.ws_port, scheme, query);
  // With wss the program serves a throw-away leaf from its working folder; the listener pins it.
  ConsoleReportListener listener(run.ws_port, console_origin(dev),
                                 scheme == "wss" ? (cwd.path() / "certs" / WSS_LEAF_CERT_FILENAME).string() : "");
  run.process = testing::run_process({program()}, env, cwd.path(), 90s,
                                     [&](const std::string&) { return listener.reported(); });
  run.report = listener.report();
  return run;
}

// The console logs in, starts and ends a broadcast, and the session lands in the devserver's
// file with its duration.
class ProgramWithConsole : public ::testing::TestWithParam<std::string> {};

TEST_P(ProgramWithConsole, StoresABroadcastWithItsDuration) {
  const std::string scheme = GetParam();
  DevServerProcess dev({"--console-autofill"});
  auto run = run_console_autotest(dev, "autotest=broadcast&autotest_seconds=2", scheme);
  ASSERT_TRUE(run.ok()) << run.why();
  const auto& r = run.process;
  json rep = run.report;
  const auto session_id = rep["session_id"];
  const auto duration = rep["duration"].get<long long>();
  EXPECT_GE(duration, 2);

  auto rows = dev.query("SELECT s.id, s.duration, s.end_time, u.account FROM sessions s JOIN users u ON u.id = s.user_id");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"].dump(), session_id.dump());
  EXPECT_EQ(rows[0]["duration"], duration);
  EXPECT_TRUE(rows[0]["end_time"].is_string());
  EXPECT_EQ(rows[0]["account"], DevServerProcess::ACCOUNT);

  // The program's log shows the page's calls in order; the password never appears.
  auto login = r.err.find("登录成功: ");
  auto update = r.err.find("✅ 更新直播场次: " + session_id.dump() + ", 时长: " + std::to_string(duration) + "秒");
  ASSERT_NE(login, std::string::npos) << r.err;
  ASSERT_NE(update, std::string::npos) << r.err;
  EXPECT_LT(login, update);
  EXPECT_EQ(r.err.find(DevServerProcess::PASSWORD), std::string::npos);
  EXPECT_EQ(dev.count_requests("POST", "/api/sessions"), 1);
  EXPECT_EQ(dev.count_requests("PUT", "/api/sessions/" + session_id.dump()), 1);
  EXPECT_NE(r.err.find("WebSocket 服务器已启动: " + scheme + "://localhost:" + std::to_string(run.ws_port)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ProgramWithConsole, ::testing::Values("ws", "wss"));

// The console transcribes a WAV file in test mode with the development stack's recognition
// stand-in: the lines reach the page once each and are stored under the viewer the start made.
TEST(ProgramWithConsoleTranscript, ATestFileIsTranscribedAndStoredUnderItsViewer) {
  DevServerProcess dev({"--console-autofill", "--recognition"});
  TempDir audio;
  std::vector<int16_t> samples(16000 * 22 / 10);  // 2.2 s: one whole phrase and the start of the next
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(((i / 20) % 2) ? 6000 : -6000);
  const auto wav = audio.write("host.wav", testing::wav_bytes(testing::pcm16(samples), 16000, 1));
  auto run = run_console_autotest(dev, "autotest=transcribe&autotest_file=" + wav.string());
  ASSERT_TRUE(run.ok()) << run.why();
  const auto& r = run.process;
  json rep = run.report;
  EXPECT_EQ(rep["lines"], json::array({"大家好，欢迎来到直播间。", "今天给大家带来几款新品。"}));
  const json viewer = rep["viewer_id"];
  ASSERT_TRUE(wait_until([&] {
    return dev.query("SELECT text FROM transcripts WHERE viewer_id = " + viewer.dump()).size() == 2;
  }, 10000ms)) << dev.query("SELECT viewer_id, text FROM transcripts").dump();
  EXPECT_NE(r.err.find("测试模式：" + wav.string()), std::string::npos) << r.err;
}

// The console's AI panels against the development stack's workflows: the AI Q&A box, a free
// answer and a comment user's background stream to the page and are stored.
TEST(ProgramWithConsoleAi, AnswersStreamToThePanelsAndAreStored) {
  DevServerProcess dev({"--console-autofill", "--workflow-port", "0"});
  auto run = run_console_autotest(dev, "autotest=ai");
  ASSERT_TRUE(run.ok()) << run.why();
  const auto& r = run.process;
  json rep = run.report;
  EXPECT_EQ(rep["ai_qa"].get<std::string>().rfind("关于“怎么安排学习时间”", 0), 0u) << rep.dump(2);
  auto qa = dev.query("SELECT text, answer, view_type FROM questions");
  ASSERT_EQ(qa.size(), 1u) << qa.dump();
  EXPECT_EQ(qa[0]["text"], "怎么安排学习时间？");
  EXPECT_EQ(qa[0]["answer"], rep["ai_qa"]);
  EXPECT_EQ(qa[0]["view_type"], "viewer");
  auto user = dev.query("SELECT background FROM danmaku_users WHERE user_id = 'console-user'");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0]["background"].get<std::string>().rfind("学生背景：", 0), 0u);
  for (const char* token : {"dev-question-workflow", "dev-answer-workflow", "dev-ai-qa-workflow"})
    EXPECT_EQ(r.err.find(token), std::string::npos) << token;
}

// A termination signal during a broadcast runs the orderly exit: the session is ended with its
// duration and the logout is recorded. (Whether the page's save answer beats the 50 ms wait
// depends on the machine's load; the in-process test below settles it on a test clock.)
TEST(ProgramWithConsoleLive, TerminationSignalEndsTheSessionAndRecordsTheLogout) {
  DevServerProcess dev({"--console-autofill"});
  // The runner sends SIGTERM once the console reported the running broadcast, then waits.
  auto run = run_console_autotest(dev, "autotest=live");
  ASSERT_TRUE(run.ok()) << run.why();
  const auto& r = run.process;
  json rep = run.report;

  EXPECT_NE(r.err.find("🔍 收到信号 SIGTERM，按确认关闭执行退出清理"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("✅ 已记录退出登录时间"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("🔍 清理完成"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("执行强制退出"), std::string::npos) << r.err;

  auto sessions = dev.query("SELECT id, duration, end_time FROM sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["id"].dump(), rep["session_id"].dump());
  EXPECT_TRUE(sessions[0]["end_time"].is_string()) << sessions.dump();
  EXPECT_TRUE(sessions[0]["duration"].is_number_integer()) << sessions.dump();
  auto logins = dev.query("SELECT logout_at FROM login_logs");
  ASSERT_EQ(logins.size(), 1u) << logins.dump();
  EXPECT_TRUE(logins[0]["logout_at"].is_string()) << logins.dump();
}

// The console pre-fills the development account; the password only when the devserver was
// started for unattended runs.
TEST(DevelopmentStack, ConsoleAccountOfferHoldsThePasswordOnlyWhenAskedFor) {
  struct Case {
    std::vector<std::string> args;
    bool with_password;
  };
  for (const auto& tc : {Case{{}, false}, Case{{"--console-autofill"}, true}}) {
    DevServerProcess dev(tc.args);
    net::HttpClient client;
    net::HttpRequest req;
    req.url = console_origin(dev) + "/dev-account.json";
    req.timeout = 10s;
    auto resp = client.send(req);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.header("cache-control").value_or(""), "no-store");
    auto body = resp.json_body();
    EXPECT_EQ(body["account"], DevServerProcess::ACCOUNT);
    if (tc.with_password) EXPECT_EQ(body["password"], DevServerProcess::PASSWORD);
    else EXPECT_FALSE(body.contains("password")) << body.dump();
    // A password given to the devserver never shows in its output.
    EXPECT_EQ(dev.output().find(DevServerProcess::PASSWORD), std::string::npos) << dev.output();
  }
}

// ---------------------------------------------------------------------------------------------
// In one process, as the program wires it: the WebKitGTK host, the facade and the main window on
// the console's address with the event socket's port and scheme in its query.

struct ConsoleInWindow {
  std::shared_ptr<host::WebviewHost> host;
  std::shared_ptr<TranscriptionAPI> facade;
  std::unique_ptr<AppShell> shell;
  host::WindowId window;
  int ws_port = 0;

  // The page's value of a JS expression (JSON), nothing when the evaluation failed.
  json eval(const std::string& expr) const {
    auto r = host->evaluate_js_sync(window, "(function(){ return JSON.stringify(" + expr + "); })()", 3s);
    if (!r.ok() || !r.value.is_string()) return json::value_t::discarded;
    return json::parse(r.value.get<std::string>(), nullptr, false);
  }
  bool wait_js(const std::string& expr, std::chrono::milliseconds limit = 15000ms) const {
    return wait_until([&] { return eval(expr) == json(true); }, limit);
  }
  // Runs a bridge call from the page and waits for its answer.
  json page_call(const std::string& call_expr) const {
    auto key = "__e2e" + std::to_string(++seq_);
    auto start = host->evaluate_js_sync(window,
                                        "window." + key + " = {done:false}; Promise.resolve().then(() => " + call_expr +
                                            ").then(v => window." + key + " = {done:true, value:v}, e => window." + key +
                                            " = {done:true, error:String(e && e.message)}); true",
                                        3s);
    EXPECT_TRUE(start.ok()) << start.error;
    json out;
    wait_until(
        [&] {
          out = eval("window." + key);
          return out.is_object() && out.value("done", false);
        },
        20000ms);
    return out;
  }
  mutable int seq_ = 0;
};

// Never destroyed: the facade's threads may outlive the test body, as in the program.
ConsoleInWindow& open_console(const DevServerProcess& dev, const std::function<void(ShellDeps&)>& adjust = {},
                              const std::function<void(FacadeConfig&)>& configure = {},
                              const std::string& origin = {}) {
  auto& c = *new ConsoleInWindow();
  c.host = testing::webkit_test_host_ptr();
  c.ws_port = testing::free_loopback_port();
  FacadeConfig cfg;
  cfg.cloud.server_url = dev.api_url();
  cfg.device_id = "0a:1b:2c:3d:4e:5f";
  cfg.ws_port = c.ws_port;
  cfg.host = c.host;
  cfg.ws_scheme_resolver = [](const std::string&) { return std::string("ws"); };
  if (configure) configure(cfg);
  c.facade = std::make_shared<TranscriptionAPI>(cfg);

  ShellDeps deps;
  deps.host = c.host;
  if (adjust) adjust(deps);
  c.shell = std::make_unique<AppShell>(deps, c.facade);
  AppContext context;
  context.url = merge_query_params((origin.empty() ? console_origin(dev) : origin) + "/",
                                   {{"ws_port", std::to_string(c.ws_port)}, {"ws_secure", "0"}});
  c.window = c.shell->create_webview_app(context, "Orvalis", 1300, 800).main_window;
  EXPECT_TRUE(c.wait_js("!!(window.orvalisConsole && window.orvalis && window.orvalis.api)", 30000ms));
  // What the start hook does once the page is there.
  c.facade->ensure_runtime_services_started();
  return c;
}

TEST(DevelopmentStack, ConsoleInTheMainWindow) {
  DevServerProcess dev;  // no autofill: the console only pre-fills the account name
  testing::run_ui_scenario([&] {
    auto& c = open_console(dev);

    // The event socket, opened from the page's own address, delivers a broadcast.
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.connected", 20000ms));
    EXPECT_EQ(c.eval("document.getElementById('status').textContent"),
              "已连接 ws://localhost:" + std::to_string(c.ws_port));
    c.facade->call("ws_broadcast", json::array({"e2e_probe", {{"n", 7}, {"text", "弹幕"}}}));
    EXPECT_TRUE(c.wait_js(
        "Array.from(document.querySelectorAll('#events div')).some(d => d.dataset.type === 'e2e_probe' && "
        "d.textContent.includes('\"n\":7') && d.textContent.includes('弹幕'))"));

    // save_before_close is answered with notify_save_completed.
    std::atomic<int> saved{0};
    c.facade->set_save_completed_callback([&] { ++saved; });
    c.facade->ws->broadcast("save_before_close", json::object());
    EXPECT_TRUE(wait_until([&] { return saved.load() == 1; }, 10000ms));

    // login_to_server through the page's bridge object.
    EXPECT_EQ(c.eval("document.getElementById('account').value"), DevServerProcess::ACCOUNT);
    struct Case {
      std::string password;
      bool success;
    };
    for (const auto& tc : {Case{"wrong-password", false}, Case{DevServerProcess::PASSWORD, true}}) {
      auto out = c.page_call("window.orvalis.api.login_to_server(" + json(DevServerProcess::ACCOUNT).dump() + ", " +
                             json(tc.password).dump() + ")");
      ASSERT_TRUE(out.contains("value")) << out.dump();
      auto v = out["value"];
      EXPECT_EQ(v["success"], tc.success) << v.dump();
      if (tc.success) {
        EXPECT_TRUE(v["token"].is_string() && !v["token"].get<std::string>().empty());
        EXPECT_EQ(v["user"]["account"], DevServerProcess::ACCOUNT);
        EXPECT_TRUE(v["loginLogId"].is_number_integer());
        auto logs = dev.query("SELECT id FROM login_logs ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(v["loginLogId"], logs[0]["id"]);
      } else {
        EXPECT_EQ(v["error"], "账号或密码错误");
        EXPECT_FALSE(v.contains("token"));
      }
    }
    c.facade->call("logout_from_server");
    EXPECT_FALSE(c.facade->auth->is_logged_in());

    // The controls: login hands the token over (set_auth_token) and never shows it on the page.
    c.eval("(document.getElementById('password').value = " + json(DevServerProcess::PASSWORD).dump() +
           ", document.getElementById('login').click(), true)");
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.user !== null"));
    EXPECT_TRUE(c.facade->auth->is_logged_in());
    auto token = c.eval("localStorage.getItem('orvalis.token')");
    ASSERT_TRUE(token.is_string());
    EXPECT_EQ(c.facade->auth->server_token(), token.get<std::string>());
    EXPECT_EQ(c.eval("document.body.innerText.includes(" + token.dump() + ")"), false);
    EXPECT_EQ(c.eval("document.getElementById('password').value"), "");

    // Start and end a broadcast, then find it in the month's history.
    c.eval("(document.getElementById('start').click(), true)");
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.sessionId !== null"));
    auto session_id = c.eval("window.orvalisConsole.state.sessionId");
    EXPECT_EQ(c.facade->call("get_current_session_id"), session_id);
    std::this_thread::sleep_for(1100ms);  // a broadcast of at least one second
    c.eval("(document.getElementById('end').click(), true)");
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.sessionId === null"));
    auto rows = dev.query("SELECT id, duration FROM sessions");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], session_id);
    ASSERT_TRUE(rows[0]["duration"].is_number_integer()) << rows.dump();
    EXPECT_GE(rows[0]["duration"].get<long long>(), 1);
    EXPECT_TRUE(c.facade->call("get_current_session_id").is_null());

    for (const char* button : {"history", "history_text"}) {
      c.eval("(window.orvalisConsole.state.sessions = null, document.getElementById('" + std::string(button) +
             "').click(), true)");
      ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.sessions !== null")) << button;
      auto list = c.eval("window.orvalisConsole.state.sessions");
      ASSERT_EQ(list.size(), 1u) << button << list.dump();
      EXPECT_EQ(list[0]["id"], session_id);
      EXPECT_EQ(list[0]["duration"], rows[0]["duration"]);
    }

    c.eval("(document.getElementById('devices').click(), true)");
    EXPECT_TRUE(c.wait_js("Array.isArray(window.orvalisConsole.state.devices)", 20000ms));

    // Logout through the control clears the program's login and the page's stored token.
    c.eval("(document.getElementById('logout').click(), true)");
    EXPECT_TRUE(c.wait_js("window.orvalisConsole.state.user === null && localStorage.getItem('orvalis.token') === null"));
    EXPECT_TRUE(wait_until([&] { return !c.facade->auth->is_logged_in(); }));

    c.facade->ws->stop();
    c.host->destroy(c.window);
  });
}

// The development stack's Douyin room driven from the console: the panel connects to the room
// in auto mode, the room's comments show in the panel and the floating window, the status names
// the room while it runs, and the panel's stop leaves it stopped and "未连接".
TEST(DevelopmentStack, ConsoleConnectsToTheStandInRoomAndStopsIt) {
  DevServerProcess dev({"--douyin-port", "0"});
  std::smatch live, push;
  const std::string printed = dev.output();
  ASSERT_TRUE(std::regex_search(printed, live, std::regex(R"(douyin live site (http://127\.0\.0\.1:\d+))"))) << printed;
  ASSERT_TRUE(std::regex_search(printed, push, std::regex(R"(douyin push (ws://127\.0\.0\.1:\d+))"))) << printed;
  const std::string live_origin = live[1], push_origin = push[1];
  testing::run_ui_scenario([&] {
    auto& c = open_console(dev, {}, [&](FacadeConfig& cfg) {
      cfg.douyin_endpoints = {live_origin, push_origin};
      cfg.data_dir = testing::source_dir() / "data";  // the floating window's page
    }, "http://localhost:" + std::to_string(dev.console_port()));  // the origin the room's control routes answer
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.connected", 20000ms));
    c.eval("(document.getElementById('password').value = " + json(DevServerProcess::PASSWORD).dump() +
           ", document.getElementById('login').click(), true)");
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.user !== null"));
    const std::string room = live_origin + "/8800";
    c.eval("(document.getElementById('douyin_stand_in').value = " + json(live_origin).dump() +
           ", document.getElementById('room_url').value = " + json(room).dump() + ", true)");
    EXPECT_EQ(c.eval("document.getElementById('capture_mode').textContent"), "自动(老优先)");

    // The floating window first, then the room.
    c.eval("(document.getElementById('douyin_window_show').click(), true)");
    ASSERT_TRUE(wait_until([&] { return c.facade->danmaku_win->slot_state("douyin").window.has_value(); }, 20000ms));
    const auto floating = *c.facade->danmaku_win->slot_state("douyin").window;
    c.eval("(document.getElementById('danmaku_start').click(), true)");
    ASSERT_TRUE(wait_until([&] { return c.facade->call("get_danmaku_status").value("running", false); }, 20000ms));
    auto status = c.facade->call("get_danmaku_status");
    EXPECT_EQ(status["room_id"], room) << status.dump();
    EXPECT_EQ(status["connection_state"], "running");
    EXPECT_EQ(status["capture_mode"], "auto");

    // The room hears the program's connection before the panel pushes (the status runs from the
    // client's start, a moment before its upgrade).
    auto room_state = [&] {
      net::HttpClient http;
      net::HttpRequest req;
      req.url = live_origin + "/__admin/state";
      req.set_header("Origin", "http://localhost:" + std::to_string(dev.console_port()));
      return http.send(req).body;
    };
    ASSERT_TRUE(wait_until([&] { return room_state().find("\"connections\":1") != std::string::npos; }, 10000ms)) << room_state();
    // The panel's room pushes comments: the panel and the floating window show them.
    for (const char* text : {"主播好呀", "第二句 <b>不加粗</b>"}) {
      c.eval("(document.getElementById('douyin_comment').value = " + json(text).dump() +
             ", document.getElementById('douyin_send').click(), true)");
      const std::string shown = "document.getElementById('comments').textContent.includes(" + json(text).dump() + ")";
      ASSERT_TRUE(c.wait_js(shown, 15000ms)) << text << ": " << c.eval("document.getElementById('result').textContent");
      ASSERT_TRUE(wait_until([&] {
        auto v = testing::comment_window_view(*c.host, floating);
        if (!v.is_object()) return false;
        for (auto& row : v["rows"])
          if (row.size() == 2 && row[1] == text) return true;
        return false;
      }, 15000ms)) << testing::comment_window_view(*c.host, floating).dump();
    }
    EXPECT_EQ(c.eval("document.getElementById('comment_count').textContent"), "2");
    EXPECT_EQ(testing::comment_window_view(*c.host, floating)["bold"], 0);

    c.eval("(document.getElementById('danmaku_stop').click(), true)");
    ASSERT_TRUE(wait_until([&] { return !c.facade->call("get_danmaku_status").value("running", true); }, 10000ms));
    status = c.facade->call("get_danmaku_status");
    EXPECT_EQ(status["connection_state"], "stopped") << status.dump();
    EXPECT_EQ(status["status_text"], "未连接");
    c.eval("(document.getElementById('danmaku_status').click(), true)");
    EXPECT_TRUE(c.wait_js("document.getElementById('danmaku_state').textContent.startsWith('未连接 (stopped)')"))
        << c.eval("document.getElementById('danmaku_state').textContent");

    c.facade->ws->stop();
    c.host->destroy(c.window);
  });
}

// The exit's save request reaches the console in the real window and its answer ends the wait:
// the shell's clock stands still, so nothing but the page's answer can, and the main window
// stays until then.
TEST(DevelopmentStack, ConsoleAnswersTheExitsSaveRequestBeforeTheMainWindowGoes) {
  DevServerProcess dev;
  testing::run_ui_scenario([&] {
    auto& clock = *new ManualClock();  // never destroyed: the shell's threads sleep on it
    std::atomic<int> terminations{0};
    auto& c = open_console(dev, [&](ShellDeps& deps) {
      deps.clock = std::shared_ptr<ManualClock>(&clock, [](ManualClock*) {});
      deps.terminate_process = [&] { ++terminations; };
    });
    ASSERT_TRUE(c.wait_js("window.orvalisConsole.state.connected", 20000ms));
    std::atomic<bool> window_gone{false}, confirmed_before{false};
    log::Capture cap;
    c.host->add_listener(c.window, host::WindowEvent::Closed, [&] {
      confirmed_before = cap.contains("✅ 前端数据保存完成（已确认）");
      window_gone = true;
    });

    c.shell->close_without_confirmation("收到信号 SIGTERM");
    ASSERT_TRUE(wait_until([&] { return window_gone.load(); }, 20000ms)) << cap.text();
    EXPECT_TRUE(confirmed_before) << cap.text();
    EXPECT_TRUE(cap.contains("✅ [关闭保存] 前端已通知保存完成"));
    EXPECT_FALSE(cap.contains("前端数据保存超时"));
    // The rest of the clean-up: its short pause before the last windows go, well inside the
    // watchdog's time.
    bool done = false;
    for (int i = 0; i < 50 && !done; ++i) {
      clock.advance(seconds_d(0.01));
      done = c.shell->wait_cleanup_done(200ms);
    }
    EXPECT_TRUE(done) << cap.text();
    EXPECT_EQ(terminations.load(), 0);
  });
}

}  // namespace
}  // namespace orvalis
