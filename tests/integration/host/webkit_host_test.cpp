// The WebKitGTK host for real, under Xvfb: pages served over loopback, the bridge, evaluation
// limits, closing, dialogs and the browser profile.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/signal.h"
#include "host/bridge_dispatcher.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

// Records what the page can see in two stages. The first lines run while the document is parsed,
// so they tell whether the start script and the api were there before the page's own code. The
// calls wait for orvalisready. Each has its own catch, so one failure is recorded and the rest
// still run, and done is set last for the waiting test. ready_events is a counter so that a second
// event would show as 2.
const char* kBridgePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
window.__results = {};
window.__results.early = window.__early === 1;
window.__results.sync_api = !!(window.orvalis && window.orvalis.api && typeof window.orvalis.api.add === 'function');
window.__results.ws_port = new URLSearchParams(location.search).get('ws_port');
window.addEventListener('orvalisready', async function () {
  window.__results.ready_events = (window.__results.ready_events || 0) + 1;
  try { window.__results.sum = await window.orvalis.api.add(2, 3); } catch (e) { window.__results.sum = String(e); }
  try { window.__results.echo = await window.orvalis.api.echo('文本', null, {k: [1]}); } catch (e) { window.__results.echo = String(e); }
  try { await window.orvalis.api.fail('x'); window.__results.fail = 'resolved'; }
  catch (e) { window.__results.fail = {is_error: e instanceof Error, message: e.message, name: e.name, stack: e.stack}; }
  window.__results.done = true;
});
</script></head><body>bridge</body></html>)HTML";

WebKitWebviewHost& the_host() { return orvalis::testing::webkit_test_host(); }
void run_scenario(const std::function<void()>& body) { orvalis::testing::run_ui_scenario(body); }

// A loopback site that serves from construction to destruction. It is declared outside the
// scenario in the tests that use it, so it outlives the windows showing its pages.
struct PageServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  PageServer() {
    server.Get("/bridge", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBridgePage, "text/html; charset=utf-8"); });
    // Reads the stored value before writing it, so a page reports what earlier visits left: null
    // the first time, "v" after that. A storage error is reported as text and cannot pass for
    // either.
    server.Get("/store", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><script>try { window.__stored = localStorage.getItem('k'); localStorage.setItem('k', 'v'); } catch (e) { window.__stored = 'error: ' + e; }</script>",
                      "text/html");
    });
    // Bound before the thread starts, so url() has the real port as soon as the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    // Has to come before the join, since the thread stays in listen_after_bind() until the server
    // is stopped.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

WindowOptions html_window(const std::string& title, const std::string& html) {
  WindowOptions o;
  o.title = title;
  o.html = html;
  return o;
}

// WebKit's web processes are children of the program ("WebKitWebProces", the name cut at 15).
int web_processes() {
  int n = 0;
  for (auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(d.path() / "stat");
    std::string stat;
    // Entries of /proc that are not processes, and processes that end during the walk, have no
    // readable stat line and are passed over.
    if (!std::getline(in, stat)) continue;
    // The name stands in parentheses and may itself hold spaces or parentheses, hence the first
    // "(" and the last ")". In "1234 (WebKitWebProces) S 1200 ..." the scan starts after the ")"
    // and reads state S and parent 1200.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // Counts direct children only, and leaves out zombies, which have ended but have not been
    // reaped yet.
    if (ppid == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") ++n;
  }
  return n;
}

std::shared_ptr<ExposedObject> test_api() {
  auto api = std::make_shared<ExposedObject>();
  api->def("add", [](const json& a) { return json(a.at(0).get<int>() + a.at(1).get<int>()); });
  // Gives back the whole argument array, so the test sees every argument as it came through the
  // bridge.
  api->def("echo", [](const json& a) { return a; });
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception's type and text are what the page later finds as the error's name and message.
  api->def("fail", [](const json&) -> json { throw std::runtime_error("操作失败"); });
  return api;
}

// Takes one page through the whole bridge: start script, synchronous api, ready event, a sum, an
// echo and a thrown error. The page gathers the results itself and the test reads them in one go.
TEST(WebKitHost, PageFindsTheApiCallsItAndGetsErrorRecords) {
  PageServer server;
  run_scenario([&] {
    auto& host = the_host();
    // With no window id the script is not tied to one window, and it is added before the window
    // exists so that the first document already gets it.
    auto early = host.add_document_start_script(std::nullopt, "window.__early = 1;");
    WindowOptions o;
    o.title = "主窗口";
    o.url = server.url("/bridge?ws_port=8765&ws_secure=0");
    o.width = 900;
    o.height = 600;
    o.js_api = test_api();
    auto w = host.create_window(o);
    json r = orvalis::testing::wait_for_page_results(host, w, "window.__results");
    // Removed before the first assertion that can leave the body early; the host is shared, and
    // the script would otherwise stay for later tests.
    host.remove_document_start_script(early);
    ASSERT_TRUE(r.is_object()) << "page never finished";
    EXPECT_EQ(r["early"], true);
    EXPECT_EQ(r["sync_api"], true);
    // A string, not a number, as URLSearchParams hands out text.
    EXPECT_EQ(r["ws_port"], "8765");
    EXPECT_EQ(r["ready_events"], 1);
    EXPECT_EQ(r["sum"], 5);
    // A null in the middle must keep its place, and the nested object must come back as {"k":
    // [1]}.
    EXPECT_EQ(r["echo"], json::array({"文本", nullptr, json{{"k", {1}}}}));
    EXPECT_EQ(r["fail"]["is_error"], true);
    EXPECT_EQ(r["fail"]["message"], "操作失败");
    EXPECT_EQ(r["fail"]["name"], "std::runtime_error");
    // The stack names the api function that failed, which leads back to the call in the page.
    EXPECT_NE(r["fail"]["stack"].get<std::string>().find("fail"), std::string::npos);
    EXPECT_EQ(host.window_title(w), "主窗口");
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

// Covers the outcomes of a waited evaluation: a value, a script error, a timeout and an unknown
// window. The second window is there to show that a page stuck in a loop holds up nobody else.
TEST(WebKitHost, EvaluationFromAWorkerReturnsJsonAndNeverWaitsBeyondItsLimit) {
  run_scenario([&] {
    auto& host = the_host();
    WindowOptions o;
    o.title = "eval";
    o.html = "<p>eval</p>";
    o.html_base_url = "http://127.0.0.1:9/";
    auto w = host.create_window(o);
    auto other = host.create_window(html_window("other", "<p>other</p>"));

    struct Case {
      std::string script;
      json expected;
    } cases[] = {
        {"1 + 2", 3},
        {"({a: [1, 'x'], b: null})", json{{"a", {1, "x"}}, {"b", nullptr}}},
        {"'文本'", "文本"},
        {"undefined", nullptr},
        {"document.querySelector('p').textContent", "eval"},
    };
    // Values come back as JSON, so undefined, which JSON lacks, arrives as null.
    for (auto& c : cases) {
      auto r = host.evaluate_js_sync(w, c.script, 10s);
      ASSERT_TRUE(r.ok()) << c.script << ": " << r.error;
      EXPECT_EQ(r.value, c.expected) << c.script;
    }
    auto thrown = host.evaluate_js_sync(w, "throw new Error('boom')", 10s);
    EXPECT_EQ(thrown.status, EvalResult::Status::Error);
    EXPECT_NE(thrown.error.find("boom"), std::string::npos);

    auto t0 = std::chrono::steady_clock::now();
    auto endless = host.evaluate_js_sync(w, "while (true) {}", 500ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(endless.status, EvalResult::Status::Timeout);
    // The limit given was 500 ms; the wide margin allows for a slow machine while still telling a
    // timeout from a wait that hangs.
    EXPECT_LT(took, 3s);
    // The UI thread and other pages are unaffected by the stuck page.
    EXPECT_NO_THROW(host.run_on_ui_thread([] {}, 2s));
    EXPECT_EQ(host.evaluate_js_sync(other, "document.querySelector('p').textContent", 10s).value, "other");

    // An id that names no window has a status of its own, so callers can tell it from a script
    // that failed or took too long.
    EXPECT_EQ(host.evaluate_js_sync("w0-none", "1", 1s).status, EvalResult::Status::NoWindow);
    // The page is still in its endless loop here, so this also checks that a stuck window can be
    // destroyed.
    host.destroy(w);
    host.destroy(other);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w) && !host.has_window(other); }));
  });
}

// The handler is asked three times: by the first request_close, by destroy, and by the second
// request_close. The first two are refused and the window stays; the third is allowed.
TEST(WebKitHost, ClosingCanBeRefusedAndIsAllowedLater) {
  run_scenario([&] {
    auto& host = the_host();
    auto w = host.create_window(html_window("closing", "<p>c</p>"));
    // Atomic because the handlers use these on the UI thread while the test thread reads and sets
    // them. They are captured by reference, so the window must be gone before the scope ends.
    std::atomic<bool> allow{false};
    std::atomic<int> asked{0}, closed{0};
    host.add_closing_handler(w, [&] {
      ++asked;
      return allow.load();
    });
    host.add_listener(w, WindowEvent::Closed, [&] { ++closed; });
    host.request_close(w);
    // An empty task that is waited for gives the UI thread a turn, so the checks below do not look
    // before the request has been dealt with.
    host.run_on_ui_thread([] {}, 2s);
    EXPECT_TRUE(host.has_window(w));
    EXPECT_EQ(asked, 1);
    host.destroy(w);  // a destroy asks as well
    host.run_on_ui_thread([] {}, 2s);
    EXPECT_TRUE(host.has_window(w));
    allow = true;
    host.request_close(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
    // Polled separately, since the window's absence does not prove that the listener has run yet.
    EXPECT_TRUE(wait_until([&] { return closed == 1; }));
    EXPECT_EQ(asked, 3);
  });
}

// Holds an api call open, destroys its window, and only then lets the call finish. The answer has
// nowhere to go and must end as a debug line, not as an error.
TEST(WebKitHost, AnswerToADestroyedWindowIsDroppedWithADebugLine) {
  run_scenario([&] {
    auto& host = the_host();
    log::Capture cap;
    // The signals are shared and captured by copy, so the api function can still use them if the
    // test body leaves early on a failed assertion.
    auto entered = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    auto finished = std::make_shared<Signal>();
    auto api = std::make_shared<ExposedObject>();
    api->def("slow", [=](const json&) {
      entered->set();
      release->wait_for(10s);
      finished->set();
      return json("late");
    });
    WindowOptions o;
    o.title = "弹幕窗口";
    o.html = "<script>window.orvalis.api.slow();</script>";
    o.js_api = api;
    auto w = host.create_window(o);
    // Without this wait the window could be destroyed before the page had made its call, and there
    // would be no late answer to drop.
    ASSERT_TRUE(entered->wait_for(20s));
    host.destroy(w);
    // The window has to be gone before release is set; otherwise the answer might still be
    // delivered.
    ASSERT_TRUE(wait_until([&] { return !host.has_window(w); }));
    release->set();
    ASSERT_TRUE(finished->wait_for(5s));
    EXPECT_TRUE(wait_until([&] { return cap.contains("丢弃页面调用 slow"); }));
    EXPECT_TRUE(cap.contains("[DEBUG]"));
    // The line also has to carry the window's id, so that a reader of the log can tell which
    // window the answer was for.
    EXPECT_NE(cap.text().find(w), std::string::npos);
    EXPECT_FALSE(cap.contains("[ERROR]"));
  });
}

// confirm_dialog blocks its caller, so a second thread asks while this one plays the user. The
// last case presses nothing and expects the wait to end in UiTimeout.
TEST(WebKitHost, ConfirmDialogAnswersWhatTheUserPressed) {
  run_scenario([&] {
    auto& host = the_host();
    auto w = host.create_window(html_window("dialog", "<p>d</p>"));
    // Retries until a visible dialog is found, as the asking thread may not have got it on screen
    // yet. Returns false if none turns up within the wait.
    auto press = [&](int response) {
      // Acts as the user: finds the message dialog among the toplevels and presses a button.
      return wait_until([&] {
        // Written by the task through a reference; that works because run_on_ui_thread waits for
        // the task before this is read.
        bool pressed = false;
        host.run_on_ui_thread([&] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              gtk_dialog_response(GTK_DIALOG(l->data), response);
              pressed = true;
              break;
            }
          // Frees the list only; the windows in it belong to GTK.
          g_list_free(tops);
        }, 2s);
        return pressed;
      });
    };
    for (auto [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
      std::optional<bool> answer;
      std::thread asker([&] { answer = host.confirm_dialog(w, "确认关闭", "确定要关闭吗？", 10s); });
      EXPECT_TRUE(press(response));
      // The join comes before the comparison, since answer is written by the other thread. It
      // stays empty if no answer was given, and then equals neither true nor false.
      asker.join();
      EXPECT_EQ(answer, expected);
    }
    EXPECT_THROW(host.confirm_dialog(w, "确认关闭", "没人回答", 300ms), UiTimeout);
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

// Three visits to one page show the life of the stored value: the first finds nothing and writes
// it, the second finds "v", and the third, after the removal, finds nothing again.
TEST(WebKitHost, SiteStorageSurvivesWindowsAndIsRemovedForItsDomain) {
  PageServer server;
  run_scenario([&] {
    auto& host = the_host();
    // Opens a window of the site and answers what its page found in localStorage; the window stays.
    auto visit = [&](std::vector<WindowId>& opened) {
      WindowOptions o;
      o.title = "store";
      o.url = server.url("/store");
      o.hidden = true;
      auto w = host.create_window(o);
      // Kept by the caller and destroyed at the end, so the removal is tested with windows of the
      // site still open.
      opened.push_back(w);
      // Returned if the page never gets ready. It is neither "v" nor null, so a timeout cannot
      // pass for either expected result.
      json v = "unset";
      wait_until([&] {
        // The path is checked as well because a blank first document can also be complete. The
        // value is wrapped in an object so that a stored null, {v: null}, differs from the bare
        // null that means not ready yet.
        auto r = host.evaluate_js_sync(w, "document.readyState === 'complete' && location.pathname === '/store' ? {v: window.__stored} : null", 2s);
        if (r.ok() && r.value.is_object()) {
          v = r.value["v"];
          return true;
        }
        std::this_thread::sleep_for(20ms);
        return false;
      }, 20000ms);
      return v;
    };
    std::vector<WindowId> opened;
    visit(opened);                  // the first visit writes the value
    EXPECT_EQ(visit(opened), "v");  // another window of the same site reads it
    // The call that waits is used here, so the removal is over before the next visit opens its
    // page.
    host.remove_website_data_sync({"127.0.0.1"}, 10s);
    EXPECT_TRUE(visit(opened).is_null());  // gone after removal
    host.remove_cookies_sync({"example.invalid"}, 10s);  // nothing matching is fine
    for (auto& w : opened) host.destroy(w);
    // Asks for no windows at all on the shared host, so it also depends on earlier tests having
    // destroyed theirs.
    EXPECT_TRUE(wait_until([&] { return host.list_windows().empty(); }));
  });
}

// Takes a hidden window through load, show, resize and hide. Each change is polled for, since the
// window system applies it some time after the call returns.
TEST(WebKitHost, WindowGeometryAndVisibilityAreTracked) {
  run_scenario([&] {
    auto& host = the_host();
    WindowOptions o;
    o.title = "geometry";
    o.html = "<p>g</p>";
    o.width = 640;
    o.height = 480;
    o.min_size = Size{400, 300};
    // Hidden at first, so the Shown listener is in place before the window is first shown and the
    // count of 1 is exact.
    o.hidden = true;
    auto w = host.create_window(o);
    std::atomic<int> shown{0}, loaded{0};
    host.add_listener(w, WindowEvent::Shown, [&] { ++shown; });
    host.add_listener(w, WindowEvent::Loaded, [&] { ++loaded; });
    // Loading does not wait for the window to be shown; the next line checks that it is still
    // hidden.
    EXPECT_TRUE(wait_until([&] { return loaded >= 1; }, 20000ms));
    EXPECT_FALSE(host.native_visibility(w).visible);
    host.show(w);
    EXPECT_TRUE(wait_until([&] { return host.native_visibility(w).visible && shown == 1; }));
    host.resize(w, 700, 500);
    EXPECT_TRUE(wait_until([&] { return host.window_size(w) == Size{700, 500}; }));
    host.hide(w);
    EXPECT_TRUE(wait_until([&] { return !host.native_visibility(w).visible; }));
    auto list = host.list_windows();
    // Stops here on an empty list, where front() would be undefined behaviour.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().id, w);
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

TEST(WebKitHost, PromisesAreAwaitedAndWindowFunctionsJoinTheApi) {
  run_scenario([&] {
    auto& host = the_host();
    WindowOptions o = html_window("async", "<p>a</p>");
    o.js_api = test_api();
    auto w = host.create_window(o);
    // The page's bridge has to be ready before window.orvalis.api is used below.
    ASSERT_TRUE(wait_until([&] { return host.evaluate_js_sync(w, "!!(window.orvalis && window.orvalis.ready)", 2s).value == true; }, 20000ms));
    auto settle = [&](const std::string& script) {
      // Shared with the callback, which may still come after the 10 s wait has given up and this
      // function has returned.
      auto promise = std::make_shared<std::promise<EvalResult>>();
      host.evaluate_js_async(w, script, [promise](EvalResult r) { promise->set_value(std::move(r)); });
      auto f = promise->get_future();
      if (f.wait_for(10s) != std::future_status::ready) return EvalResult::failure(EvalResult::Status::Timeout, "timeout");
      return f.get();
    };
    auto ok = settle("new Promise(r => setTimeout(() => r({n: 41 + 1}), 10))");
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.value, (json{{"n", 42}}));
    auto rejected = settle("Promise.reject(new Error('nein'))");
    EXPECT_EQ(rejected.status, EvalResult::Status::Error);
    // Just the Error's message, without the "Error:" prefix that converting it to a string would
    // add.
    EXPECT_EQ(rejected.error, "nein");

    // Added while the page is already loaded; the call that follows finds it without a reload,
    // beside the functions given at creation.
    host.expose(w, "own", [](const json& a) { return json("own:" + a.at(0).get<std::string>()); });
    auto own = settle("window.orvalis.api.own('x')");
    ASSERT_TRUE(own.ok()) << own.error;
    EXPECT_EQ(own.value, "own:x");
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

// Opens two windows related to the main one, one with an api of its own and one with none. They
// must share its web process, yet see neither its api nor its start script.
TEST(WebKitHost, RelatedWindowsShareAWebProcessButNotTheBridge) {
  run_scenario([&] {
    auto& host = the_host();
    auto main_api = std::make_shared<ExposedObject>();
    main_api->def("main_only", [](const json&) { return json("main"); });
    WindowOptions mo = html_window("main", "<p>main</p>");
    mo.html_base_url = "http://127.0.0.1:1/";
    mo.js_api = main_api;
    auto main = host.create_window(mo);
    auto main_script = host.add_document_start_script(main, "window.__main_script = 1;");
    // Loaded again because a document start script applies to documents that begin after it was
    // added; the first page may have begun already.
    host.load_html(main, "<p>main, again</p>", "http://127.0.0.1:1/");
    ASSERT_TRUE(wait_until([&] { return host.evaluate_js_sync(main, "window.__main_script === 1 && !!window.orvalis", 2s).value == true; }, 20000ms));
    // Taken once the main page is up and before the related windows exist, as the figure to
    // compare with later.
    const int before = web_processes();
    EXPECT_GE(before, 1);

    auto own_api = std::make_shared<ExposedObject>();
    own_api->def("own", [](const json&) { return json("own"); });
    WindowOptions with_bridge = html_window("related, own bridge", "<p>b</p>");
    with_bridge.js_api = own_api;
    with_bridge.related_to = main;
    auto bridged = host.create_window(with_bridge);
    WindowOptions plain = html_window("related, no bridge", "<p>p</p>");
    plain.related_to = main;
    auto bare = host.create_window(plain);

    ASSERT_TRUE(wait_until([&] { return host.evaluate_js_sync(bridged, "!!(window.orvalis && window.orvalis.ready)", 2s).value == true; }, 20000ms));
    // Lists every name in the api, so the exact match with "own" also proves that main_only did
    // not leak in.
    auto names = host.evaluate_js_sync(bridged, "Object.keys(window.orvalis.api).sort().join(',')", 5s);
    ASSERT_TRUE(names.ok()) << names.error;
    EXPECT_EQ(names.value, "own");
    EXPECT_EQ(host.evaluate_js_sync(bridged, "window.__main_script === undefined", 5s).value, true);

    ASSERT_TRUE(wait_until([&] { return host.evaluate_js_sync(bare, "document.readyState", 2s).value == "complete"; }, 20000ms));
    // Looks for the bridge object, the raw message handler beneath it and the main window's
    // script. typeof gives "undefined" for a missing name instead of throwing, so one string
    // covers all three.
    auto bare_sees = host.evaluate_js_sync(
        bare, "[typeof window.orvalis, typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvalis), typeof window.__main_script].join(',')", 5s);
    ASSERT_TRUE(bare_sees.ok()) << bare_sees.error;
    EXPECT_EQ(bare_sees.value, "undefined,undefined,undefined");

    // The two views run in the main window's web process: none was started for them (earlier
    // tests' processes may still be ending, so the count can only have fallen).
    EXPECT_LE(web_processes(), before);

    // The main page keeps its own bridge.
    auto main_names = host.evaluate_js_sync(main, "Object.keys(window.orvalis.api).join(',')", 5s);
    // Checked after the other two windows were set up, to show that their bridges did not replace
    // or extend this one.
    EXPECT_EQ(main_names.value, "main_only");

    host.remove_document_start_script(main_script);
    for (auto& w : {bare, bridged, main}) host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(main) && !host.has_window(bridged) && !host.has_window(bare); }));
  });
}

// A hidden window made without a page has no page in the web process until it is given one or
// shown: the only loads it reports are the ones asked of it.
TEST(WebKitHost, AHiddenWindowWithoutAPageGetsOneAtItsFirstLoadOrShow) {
  run_scenario([&] {
    auto& host = the_host();
    auto main = host.create_window(html_window("main", "<p>main</p>"));
    // Sets neither html nor a URL, which together with hidden is the case under test.
    auto hidden_empty = [&](const char* title) {
      WindowOptions o;
      o.title = title;
      o.hidden = true;
      o.related_to = main;
      return host.create_window(o);
    };
    auto loaded_later = hidden_empty("loaded later");
    auto shown_later = hidden_empty("shown later");
    std::atomic<int> main_loads{0}, later_loads{0}, shown_loads{0};
    host.add_listener(main, WindowEvent::Loaded, [&] { ++main_loads; });
    host.add_listener(loaded_later, WindowEvent::Loaded, [&] { ++later_loads; });
    host.add_listener(shown_later, WindowEvent::Loaded, [&] { ++shown_loads; });
    // Waits for the main page, so that the web process the other two are related to is known to be
    // running.
    ASSERT_TRUE(wait_until([&] { return main_loads.load() == 1; }, 20000ms));
    ASSERT_EQ(host.evaluate_js_sync(main, "document.body.textContent", 5s).value, "main");

    host.load_html(loaded_later, "<p>later</p>", "");
    ASSERT_TRUE(wait_until([&] { return later_loads.load() >= 1; }, 20000ms));
    EXPECT_EQ(host.evaluate_js_sync(loaded_later, "document.body.textContent", 5s).value, "later");
    // The wait above ends at the first load, which might have been a blank page. By now the text
    // has been read from the wanted page, so an earlier blank load would make this 2.
    EXPECT_EQ(later_loads.load(), 1) << "a blank page was loaded before the one asked for";
    // The other window has been neither loaded nor shown so far, so it must not have reported
    // anything.
    EXPECT_EQ(shown_loads.load(), 0);

    host.show(shown_later);
    ASSERT_TRUE(wait_until([&] { return shown_loads.load() == 1; }, 20000ms));
    // Showing the window without ever giving it a page is what brings in the blank one.
    EXPECT_EQ(host.evaluate_js_sync(shown_later, "location.href", 5s).value, "about:blank");
    for (auto& w : {shown_later, loaded_later, main}) host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(main) && !host.has_window(loaded_later) && !host.has_window(shown_later); }));
  });
}

// An id in related_to that matches no window must not make creation fail: the window still opens
// and loads its page.
TEST(WebKitHost, AWindowRelatedToAGoneOneGetsAProcessOfItsOwn) {
  run_scenario([&] {
    auto& host = the_host();
    WindowOptions o = html_window("alone", "<p>a</p>");
    o.related_to = std::string("w0-gone");
    auto w = host.create_window(o);
    ASSERT_TRUE(wait_until([&] { return host.evaluate_js_sync(w, "document.readyState", 2s).value == "complete"; }, 20000ms));
    EXPECT_GE(web_processes(), 1);
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

}  // namespace
}  // namespace orvalis::host
