#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "host/bridge_dispatcher.h"
#include "host/fake/fake_webview_host.h"
#include "support/test_support.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

struct FakeHostTest : ::testing::Test {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  std::shared_ptr<ExposedObject> api = std::make_shared<ExposedObject>();

  WindowId open(const std::string& title = "w", bool hidden = false) {
    WindowOptions o;
    o.title = title;
    o.html = "<p>x</p>";
    o.hidden = hidden;
    o.js_api = api;
    return host->create_window(o);
  }
};

// --- page calls through the system's dispatcher ------------------------------------------------

TEST_F(FakeHostTest, PageCallsPassPositionalArgumentsAndGetTheResult) {
  ASSERT_TRUE(install_bridge_guard(*host));
  api->def("add", [](const json& a) { return json(a.at(0).get<int>() + a.at(1).get<int>()); });
  api->def("echo", [](const json& a) { return a; });
  auto w = open();

  struct Case {
    std::string name;
    json args;
    json expected;
  } cases[] = {
      {"add", json::array({2, 3}), 5},
      {"echo", json::array(), json::array()},
      {"echo", json::array({"文本", nullptr, json{{"k", 1}}}), json::array({"文本", nullptr, json{{"k", 1}}})},
  };
  for (auto& c : cases) {
    auto answer = host->page_call(w, c.name, c.args);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, c.expected) << c.name;
  }
}

TEST_F(FakeHostTest, AFailingCallAnswersTheErrorRecord) {
  install_bridge_guard(*host);
  api->def("boom", [](const json&) -> json { throw std::invalid_argument("参数无效"); });
  api->def("wrong_type", [](const json& a) { return json(a.at(0).get<int>()); });
  auto w = open();

  auto a = host->page_call(w, "boom", json::array());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error["message"], "参数无效");
  EXPECT_EQ(a->error["name"], "std::invalid_argument");
  EXPECT_NE(a->error["stack"].get<std::string>().find("boom"), std::string::npos);

  auto b = host->page_call(w, "wrong_type", json::array({"x"}));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->ok);
  EXPECT_NE(b->error["name"].get<std::string>().find("type_error"), std::string::npos);
}

TEST_F(FakeHostTest, CallsRunConcurrentlyOffTheUiThread) {
  install_bridge_guard(*host);
  std::atomic<int> inside{0}, peak{0};
  std::atomic<bool> on_ui{false};
  api->def("slow", [&](const json&) {
    if (host->is_ui_thread()) on_ui = true;
    int now = ++inside;
    peak = std::max(peak.load(), now);
    wait_until([&] { return peak.load() >= 3; }, 2000ms);
    --inside;
    return json(true);
  });
  auto w = open();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      if (auto a = host->page_call(w, "slow", json::array()); a && a->ok) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(peak, 3);
  EXPECT_FALSE(on_ui);
}

TEST_F(FakeHostTest, AnswerForADestroyedWindowIsDroppedWithADebugLine) {
  install_bridge_guard(*host);
  ManualClock clock;  // the caller's wait ends when the test moves it
  host->set_clock(clock);
  log::Capture cap;
  auto entered = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  auto finished = std::make_shared<Signal>();
  api->def("slow", [entered, release, finished](const json&) {
    entered->set();
    release->wait_for(5s);
    finished->set();
    return json("late");
  });
  auto w = open("secondary");
  std::optional<CallAnswer> answer;
  std::thread caller([&] { answer = host->page_call(w, "slow", json::array(), 3s); });
  ASSERT_TRUE(entered->wait_for(5s));
  host->destroy(w);
  ASSERT_TRUE(wait_until([&] { return !host->has_window(w); }));
  release->set();
  ASSERT_TRUE(finished->wait_for(5s));
  ASSERT_TRUE(wait_until([&] { return cap.contains("丢弃页面调用 slow"); }));
  clock.advance(3s);
  caller.join();
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(cap.contains("[DEBUG]"));
  EXPECT_FALSE(cap.contains("[ERROR]"));
  EXPECT_NE(cap.text().find(w), std::string::npos);
}

TEST_F(FakeHostTest, HostOwnDispatcherReportsADroppedAnswerAsAnError) {
  ManualClock clock;
  host->set_clock(clock);
  log::Capture cap;
  auto entered = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  api->def("slow", [entered, release](const json&) {
    entered->set();
    release->wait_for(5s);
    return json(1);
  });
  auto w = open();
  std::thread caller([&] { host->page_call(w, "slow", json::array(), 3s); });
  ASSERT_TRUE(entered->wait_for(5s));
  host->destroy(w);
  ASSERT_TRUE(wait_until([&] { return !host->has_window(w); }));
  release->set();
  EXPECT_TRUE(wait_until([&] { return cap.contains("[ERROR]"); }));
  clock.advance(3s);
  caller.join();
}

TEST_F(FakeHostTest, WindowFunctionsComeBeforeTheObjectAndUnknownNamesAreAnsweredWithAnError) {
  install_bridge_guard(*host);
  api->def("who", [](const json&) { return json("object"); });
  auto w = open();
  auto other = open("other");
  host->expose(w, "who", [](const json&) { return json("window"); });
  EXPECT_EQ(host->page_call(w, "who", json::array())->value, "window");
  EXPECT_EQ(host->page_call(other, "who", json::array())->value, "object");

  log::Capture cap;
  auto missing = host->page_call(w, "missing", json::array(), 5s);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->error["message"], "页面调用的函数不存在: missing");
  EXPECT_TRUE(cap.contains("[ERROR] 页面调用的函数不存在: missing (window="));

  // A long name is cut in the answer and the log.
  auto long_name = host->page_call(w, std::string(100'000, 'n'), json::array(), 5s);
  ASSERT_TRUE(long_name.has_value());
  EXPECT_EQ(long_name->error["message"], "页面调用的函数不存在: " + std::string(100, 'n') + "…");
  EXPECT_FALSE(cap.contains(std::string(101, 'n')));
}

TEST_F(FakeHostTest, HostInternalCallsMoveTheWindowAndDeliverCallbacksOnce) {
  install_bridge_guard(*host);
  auto w = open();
  ASSERT_TRUE(host->page_call(w, kMoveWindowCall, json::array({120, 45})));
  ASSERT_TRUE(wait_until([&] { return host->window_state(w)->x == 120 && host->window_state(w)->y == 45; }));

  std::vector<json> got;
  std::mutex mu;
  auto id = host->register_async_callback([&](const json& v) {
    std::lock_guard lk(mu);
    got.push_back(v);
  });
  log::Capture cap;
  host->page_call(w, kAsyncCallbackCall, json::array({id, R"({"a":[1,2]})"}));
  host->page_call(w, kAsyncCallbackCall, json::array({id, R"({"a":[1,2]})"}));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"a", {1, 2}}}));
  EXPECT_EQ(cap.count("[ERROR]"), 1u);  // the second delivery finds nothing to call
}

TEST_F(FakeHostTest, GuardInstallsOnce) {
  log::Capture cap;
  EXPECT_TRUE(install_bridge_guard(*host));
  auto first = host->call_dispatcher();
  EXPECT_TRUE(install_bridge_guard(*host));
  EXPECT_EQ(host->call_dispatcher(), first);
  EXPECT_TRUE(host->_corvane_js_bridge_guard_installed);
  EXPECT_EQ(cap.count("[INFO]"), 1u);
}

// --- evaluation and the UI thread --------------------------------------------------------------

TEST_F(FakeHostTest, EvaluationAnswersByRuleAndNeverWaitsBeyondItsLimit) {
  auto w = open();
  host->set_eval_result(std::nullopt, "innerWidth", json{{"innerWidth", 1290}});
  host->set_eval_result(w, "title", "窗口");
  host->set_eval_failure(std::nullopt, "throw", "Error: boom");
  host->set_eval_hang(std::nullopt, "while(true)");

  auto r = host->evaluate_js_sync(w, "({innerWidth: innerWidth})", 2s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value["innerWidth"], 1290);
  EXPECT_EQ(host->evaluate_js_sync(w, "document.title", 2s).value, "窗口");
  EXPECT_TRUE(host->evaluate_js_sync(w, "1+1", 2s).value.is_null());
  auto f = host->evaluate_js_sync(w, "throw new Error('boom')", 2s);
  EXPECT_EQ(f.status, EvalResult::Status::Error);
  EXPECT_EQ(f.error, "Error: boom");

  auto t0 = std::chrono::steady_clock::now();
  auto h = host->evaluate_js_sync(w, "while(true){}", 100ms);
  EXPECT_EQ(h.status, EvalResult::Status::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(host->evaluate_js_sync(w, "document.title", 2s).ok());  // a later call still works

  EXPECT_EQ(host->evaluate_js_sync("nope", "1", 1s).status, EvalResult::Status::NoWindow);
}

TEST_F(FakeHostTest, HungUiThreadTimesOutEveryWaitedOperation) {
  auto w = open();
  ASSERT_TRUE(host->wait_ui_idle());
  host->set_ui_hung(true);
  EXPECT_EQ(host->evaluate_js_sync(w, "1", 100ms).status, EvalResult::Status::Timeout);
  EXPECT_THROW(host->run_on_ui_thread([] {}, 100ms), UiTimeout);
  EXPECT_THROW(host->confirm_dialog(w, "t", "m", 100ms), UiTimeout);
  // Fire-and-forget operations return at once even now.
  auto t0 = std::chrono::steady_clock::now();
  host->destroy(w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  host->set_ui_hung(false);
  EXPECT_TRUE(wait_until([&] { return !host->has_window(w); }));
}

TEST_F(FakeHostTest, LatencyDelaysButDoesNotBreakUiWork) {
  auto w = open();
  host->set_ui_latency(150ms);
  EXPECT_EQ(host->evaluate_js_sync(w, "1", 50ms).status, EvalResult::Status::Timeout);
  EXPECT_TRUE(host->evaluate_js_sync(w, "1", 3s).ok());
}

TEST_F(FakeHostTest, RunOnUiThreadRunsThereAndRethrows) {
  std::atomic<bool> there{false};
  host->run_on_ui_thread([&] { there = host->is_ui_thread(); }, 2s);
  EXPECT_TRUE(there);
  EXPECT_THROW(host->run_on_ui_thread([] { throw std::runtime_error("x"); }, 2s), std::runtime_error);
  // Nested use from the UI thread runs inline instead of waiting for itself.
  int depth = 0;
  host->run_on_ui_thread([&] { host->run_on_ui_thread([&] { depth = 2; }, 1s); }, 2s);
  EXPECT_EQ(depth, 2);
  EXPECT_FALSE(host->is_ui_thread());
}

// --- windows and events ------------------------------------------------------------------------

TEST_F(FakeHostTest, ClosingHandlersCanRefuseAndClosedIsRaisedOnce) {
  auto w = open();
  std::atomic<bool> allow{false};
  std::atomic<int> asked{0}, closed{0};
  std::atomic<bool> handler_on_ui{false};
  host->add_closing_handler(w, [&] {
    ++asked;
    handler_on_ui = host->is_ui_thread();
    return allow.load();
  });
  host->add_listener(w, WindowEvent::Closed, [&] { ++closed; });
  EXPECT_FALSE(host->user_close(w));
  EXPECT_TRUE(host->has_window(w));
  host->destroy(w);
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->has_window(w));  // destroy asks too
  allow = true;
  EXPECT_TRUE(host->user_close(w));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(handler_on_ui);
  EXPECT_TRUE(wait_until([&] { return closed == 1; }));
}

TEST_F(FakeHostTest, ListenersRunOffTheUiThreadAndVisibilityFollowsTheWindow) {
  host->set_auto_load(false);  // loads are fired by the test only, after the listeners exist
  auto w = open("main", true);
  std::atomic<int> loaded{0}, shown{0}, minimized{0}, restored{0};
  std::atomic<bool> off_ui{true};
  // The count goes last: once the test sees it, the listener touches nothing of the fixture.
  host->add_listener(w, WindowEvent::Loaded, [&] {
    if (host->is_ui_thread()) off_ui = false;
    ++loaded;
  });
  host->add_listener(w, WindowEvent::Shown, [&] { ++shown; });
  host->add_listener(w, WindowEvent::Minimized, [&] { ++minimized; });
  host->add_listener(w, WindowEvent::Restored, [&] { ++restored; });
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->native_visibility(w).visible);

  host->show(w);
  host->minimize(w);
  ASSERT_TRUE(host->wait_ui_idle());
  auto v = host->native_visibility(w);
  EXPECT_TRUE(v.available);
  EXPECT_TRUE(v.minimized);
  EXPECT_FALSE(v.visible);
  host->restore(w);
  host->fire(w, WindowEvent::Loaded);
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->native_visibility(w).visible);
  EXPECT_TRUE(wait_until([&] { return shown == 1 && minimized == 1 && restored == 1 && loaded == 1; }));
  EXPECT_EQ(host->window_state(w)->loads, 1);
  EXPECT_TRUE(off_ui);
  EXPECT_FALSE(host->native_visibility("gone").available);
}

TEST_F(FakeHostTest, WindowsAreListedNewestFirstAndRecorded) {
  auto a = open("a"), b = open("b"), c = open("c");
  EXPECT_NE(a, b);
  auto list = host->list_windows();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "c");
  EXPECT_EQ(list[2].id, a);
  host->resize(b, 1310, 820);
  host->set_on_top(b, true);
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_EQ(*host->window_size(b), (Size{1310, 820}));
  EXPECT_TRUE(host->window_state(b)->on_top);
  auto resizes = host->operations_named("resize");
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].window, b);
  EXPECT_EQ(resizes[0].detail["width"], 1310);
  (void)c;
}

TEST_F(FakeHostTest, DocumentStartScriptsPutTheBridgeFirst) {
  api->def("ping", [](const json&) { return json("pong"); });
  auto w = open();
  WindowOptions plain;
  plain.url = "about:blank";
  auto p = host->create_window(plain);
  auto all = host->add_document_start_script(std::nullopt, "window.A=1;");
  host->add_document_start_script(w, "window.B=1;");
  auto scripts = host->document_start_scripts(w);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_NE(scripts[0].find("\"ping\""), std::string::npos);
  EXPECT_NE(scripts[0].find("orvalisready"), std::string::npos);
  EXPECT_EQ(scripts[1], "window.A=1;");
  EXPECT_EQ(host->document_start_scripts(p), std::vector<std::string>{"window.A=1;"});
  host->remove_document_start_script(all);
  EXPECT_TRUE(host->document_start_scripts(p).empty());
}

TEST_F(FakeHostTest, DialogsAndProfileOperations) {
  auto w = open();
  host->set_confirm_answer([](const std::string& title, const std::string&) -> std::optional<bool> { return title == "确认关闭"; });
  EXPECT_TRUE(host->confirm_dialog(w, "确认关闭", "确定?", 1s));
  EXPECT_FALSE(host->confirm_dialog(w, "other", "m", 1s));
  host->set_confirm_answer([](const std::string&, const std::string&) { return std::nullopt; });
  EXPECT_THROW(host->confirm_dialog(w, "t", "m", 100ms), UiTimeout);

  host->set_file_dialog_answer({"/tmp/a.wav", "/tmp/b.wav"});
  EXPECT_EQ(host->open_file_dialog(w, {"选择", {{"音频", {"*.wav"}}}, false}, 1s), std::vector<std::string>{"/tmp/a.wav"});

  host->remove_website_data_sync({"douyin.com"}, 1s);
  host->remove_cookies_sync({"douyin.com"}, 1s);
  EXPECT_EQ(host->operations_named("remove_cookies").at(0).detail["domains"][0], "douyin.com");
  host->set_profile_failure("磁盘错误");
  EXPECT_THROW(host->remove_cookies_sync({"x.com"}, 1s), HostError);

  EXPECT_THROW(host->allow_tls_certificate_for_localhost("/nonexistent.pem"), HostError);
}

TEST_F(FakeHostTest, LoopEndsWhenTheLastWindowGoesOrOnQuit) {
  auto w = open();
  std::atomic<bool> started{false}, done{false};
  std::thread loop([&] {
    host->run_ui_loop([&] { started = true; });
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_FALSE(done);
  host->destroy(w);
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  loop.join();

  open();
  std::thread loop2([&] { host->run_ui_loop(nullptr); });
  host->quit();
  loop2.join();
}

}  // namespace
}  // namespace orvalis::host
