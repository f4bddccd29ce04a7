// The window creation queue: refusal while closing, three per run, expiry, exactly one callback
// per request, concurrent runs, the immediate trigger through the main page and the monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/threads.h"
#include "host/fake/fake_webview_host.h"
#include "services/danmaku/danmaku_window_service.h"
#include "services/windows/window_queue_monitor.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using host::FakeWebviewHost;

// Collects every callback answer by request id.
struct Answers {
  // Callbacks can arrive from several threads that run the queue at once, so both containers below
  // are touched only under this mutex.
  std::mutex mu;
  // A list per tag instead of a single value, so a second answer to the same request shows up as
  // an extra entry and fails the size checks.
  std::map<std::string, std::vector<std::pair<bool, std::string>>> by_id;
  std::vector<std::string> order;

  // The returned callback keeps its own copy of the tag but points back to this object, which must
  // therefore outlive every request queued with it.
  DanmakuWindowService::WindowCallback make(const std::string& tag) {
    return [this, tag](bool ok, const std::string& error) {
      std::lock_guard lk(mu);
      by_id[tag].emplace_back(ok, error);
      order.push_back(tag);
    };
  }
  // Indexing creates an empty list for an unknown tag, so a request without an answer reads as
  // empty. The result is a copy, usable after the lock is gone.
  std::vector<std::pair<bool, std::string>> of(const std::string& tag) {
    std::lock_guard lk(mu);
    return by_id[tag];
  }
  size_t total() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [k, v] : by_id) n += v.size();
    return n;
  }
};

struct QueueFixture : ::testing::Test {
  // Members are initialised in declaration order, so host and clock must stay above svc, which is
  // constructed from both.
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  ManualClock clock;
  DanmakuWindowService svc{*host, Os::Linux, clock};
  Answers answers;
  std::mutex created_mu;
  std::vector<std::string> created;  // config "name" of each creation, in order

  void SetUp() override {
    for (const char* type : {"danmaku", "overlay", "wechat_backend", "douyin_backend"}) {
      // Each creator records "type:name" instead of opening a window; a config without a name
      // gives "overlay:". The captured type points at a string literal, so it stays valid after
      // the loop.
      svc.set_window_creator(type, [this, type](const json& config) {
        std::lock_guard lk(created_mu);
        created.push_back(std::string(type) + ":" + config.value("name", ""));
      });
    }
  }
  std::vector<std::string> created_now() {
    std::lock_guard lk(created_mu);
    return created;
  }
};

TEST_F(QueueFixture, ClosingRefusesAtOnceAndQueuesNothing) {
  svc.lifecycle()->set_closing(true);
  auto id = svc.queue_window_creation("overlay", json::object(), answers.make("a"));
  EXPECT_FALSE(id.has_value());
  // No run has been started here: the refusal reached the callback inside the queueing call
  // itself.
  EXPECT_EQ(answers.of("a"), (std::vector<std::pair<bool, std::string>>{{false, "App closing"}}));
  EXPECT_TRUE(svc.window_creation_queue_empty());
  EXPECT_EQ(svc.pending_window_callback_count(), 0u);
  // A throwing callback is ignored as well.
  EXPECT_NO_THROW(svc.queue_window_creation("overlay", json::object(), [](bool, const std::string&) {
    throw std::runtime_error("cb");
  }));
}

TEST_F(QueueFixture, RequestIdIsCanonicalUuid) {
  auto id = svc.queue_window_creation("overlay", json::object());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  // In the canonical form 8 hex digits, a dash, 4 digits and a dash come first, 14 characters in
  // all, so index 14 holds the version digit.
  EXPECT_EQ((*id)[14], '4');
}

TEST_F(QueueFixture, FiveRequestsThreeHandledTwoWait) {
  for (int i = 0; i < 5; ++i)
    svc.queue_window_creation("danmaku", json{{"name", std::to_string(i)}}, answers.make(std::to_string(i)));
  svc.process_window_queue();
  EXPECT_EQ(created_now(), (std::vector<std::string>{"danmaku:0", "danmaku:1", "danmaku:2"}));
  // 5 queued minus 3 handled leaves 2, and their callbacks stay pending with them.
  EXPECT_EQ(svc.window_creation_queue_size(), 2u);
  EXPECT_EQ(answers.total(), 3u);
  EXPECT_EQ(svc.pending_window_callback_count(), 2u);

  svc.process_window_queue();
  EXPECT_EQ(created_now().size(), 5u);
  EXPECT_TRUE(svc.window_creation_queue_empty());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answers.of(std::to_string(i)), (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  // The flag has to drop when a run ends, on a run that emptied the queue too.
  EXPECT_FALSE(svc.creation_queue()->window_queue_processing.load());
  svc.process_window_queue();  // empty: quiet
}

TEST_F(QueueFixture, ExpiredRequestTimesOutAndCountsTowardTheThree) {
  svc.queue_window_creation("overlay", json{{"name", "old"}}, answers.make("old"));
  // Time moves only here, so "old" is 6 seconds old when the run starts while b, c and d have age
  // 0.
  clock.advance(seconds_d(6.0));
  for (const char* n : {"b", "c", "d"}) svc.queue_window_creation("overlay", json{{"name", n}}, answers.make(n));
  svc.process_window_queue();
  EXPECT_EQ(answers.of("old"), (std::vector<std::pair<bool, std::string>>{{false, "Timeout"}}));
  // The expired request uses up one of the three places: old, b and c are taken, and d stays as
  // the one request left.
  EXPECT_EQ(created_now(), (std::vector<std::string>{"overlay:b", "overlay:c"}));
  EXPECT_EQ(svc.window_creation_queue_size(), 1u);
  EXPECT_TRUE(answers.of("d").empty());
}

TEST_F(QueueFixture, CreatorFailureIsReportedAndTheRunGoesOn) {
  svc.set_window_creator("wechat_backend", [](const json&) { throw std::runtime_error("拦截器文件不存在"); });
  // A null creator stands for a type that cannot be created. Its request must still get an answer,
  // and the error text must name the type.
  svc.set_window_creator("douyin_backend", nullptr);
  log::Capture cap;
  svc.queue_window_creation("wechat_backend", json::object(), answers.make("w"));
  svc.queue_window_creation("douyin_backend", json::object(), answers.make("d"));
  // Queued last, behind two failures, to show that neither ends the run. Three requests still fit
  // into one run.
  svc.queue_window_creation("overlay", json::object(), answers.make("o"));
  svc.process_window_queue();
  EXPECT_EQ(answers.of("w"), (std::vector<std::pair<bool, std::string>>{{false, "拦截器文件不存在"}}));
  ASSERT_EQ(answers.of("d").size(), 1u);
  EXPECT_FALSE(answers.of("d")[0].first);
  EXPECT_NE(answers.of("d")[0].second.find("douyin_backend"), std::string::npos);
  EXPECT_EQ(answers.of("o"), (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  EXPECT_TRUE(cap.contains("[ERROR] 窗口创建失败: 拦截器文件不存在"));
}

TEST_F(QueueFixture, FailingCallbackAfterSuccessIsLogged) {
  log::Capture cap;
  // The window has already been created when this throws, so the exception must neither escape the
  // run nor keep the next request from its answer.
  svc.queue_window_creation("overlay", json::object(), [](bool, const std::string&) {
    throw std::runtime_error("前端已关闭");
  });
  svc.queue_window_creation("overlay", json::object(), answers.make("next"));
  svc.process_window_queue();
  EXPECT_TRUE(cap.contains("回调失败: 前端已关闭"));
  EXPECT_EQ(answers.of("next").size(), 1u);
}

TEST_F(QueueFixture, ClosingDiscardsEverythingQueued) {
  // Four requests, one more than a normal run handles, yet the single run below must answer them
  // all: discarding on close is not limited to three.
  for (const char* n : {"a", "b", "c", "d"}) svc.queue_window_creation("overlay", json::object(), answers.make(n));
  svc.lifecycle()->set_closing(true);
  svc.process_window_queue();
  for (const char* n : {"a", "b", "c", "d"})
    EXPECT_EQ(answers.of(n), (std::vector<std::pair<bool, std::string>>{{false, "App closing"}}));
  EXPECT_TRUE(created_now().empty());
  EXPECT_TRUE(svc.window_creation_queue_empty());
  EXPECT_EQ(svc.pending_window_callback_count(), 0u);
}

TEST_F(QueueFixture, ConcurrentRunsCreateEachWindowOnce) {
  // The first creator holds its run until the second caller has arrived.
  Signal second_arrived, release;
  // Counts entries into the creator. fetch_add returns the old value, so exactly one call sees 0
  // and blocks, whichever thread makes it.
  std::atomic<int> creations{0};
  svc.set_window_creator("overlay", [&](const json& config) {
    // The wait comes before the lock, so a blocked creator does not hold created_mu. The 5 second
    // limit keeps a missed release from hanging the test.
    if (creations.fetch_add(1) == 0) release.wait_for(5s);
    std::lock_guard lk(created_mu);
    created.push_back(config.value("name", ""));
  });
  for (int i = 0; i < 5; ++i)
    svc.queue_window_creation("overlay", json{{"name", std::to_string(i)}}, answers.make(std::to_string(i)));
  std::thread first([&] { svc.process_window_queue(); });
  // The second thread starts only once the first is inside a creator, which guarantees that a run
  // is in progress by then.
  ASSERT_TRUE(testing::wait_until([&] { return creations.load() == 1; }));
  std::thread second([&] {
    second_arrived.set();
    svc.process_window_queue();
  });
  ASSERT_TRUE(second_arrived.wait_for(5s));
  release.set();
  first.join();
  second.join();
  // Five requests exceed one run's three. If the second call did no work because a run was active,
  // two are still queued and are taken here.
  svc.process_window_queue();
  auto names = created_now();
  // Two threads may have created the windows, so only the set of names is checked, not their
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answers.of(std::to_string(i)).size(), 1u);
}

TEST_F(QueueFixture, ManyThreadsQueueingAndProcessingEndInOneCallbackEach) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Names stay unique because i is below 100: thread 2 with i = 7 gives 207, which no other
        // thread can produce.
        svc.queue_window_creation("danmaku", json{{"name", std::to_string(t * 100 + i)}},
                                  answers.make(std::to_string(t * 100 + i)));
        svc.process_window_queue();
      }
    });
  }
  // All producers must be finished before the queue is drained, otherwise an empty queue would not
  // mean the end.
  for (auto& th : threads) th.join();
  while (!svc.window_creation_queue_empty()) svc.process_window_queue();
  EXPECT_EQ(created_now().size(), size_t(kThreads * kEach));
  EXPECT_EQ(answers.total(), size_t(kThreads * kEach));
  EXPECT_EQ(svc.pending_window_callback_count(), 0u);
}

// The main page as the real one behaves: evaluating the trigger makes the page call the
// facade's process_window_queue through its bridge.
struct MainPage {
  std::shared_ptr<FakeWebviewHost> host;
  host::WindowId main;
  // Page calls still waiting for their answer.
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);

  // Ends the page's calls before the test's objects go.
  void settle() {
    // Removing the handler first stops new page calls from starting; only then can the count of
    // running ones settle at zero.
    host->set_eval_handler(nullptr);
    testing::wait_until([&] { return host->wait_ui_idle() && in_flight->load() == 0; }, std::chrono::seconds(2));
  }

  // The bridge function keeps a reference to svc, so svc must outlive the page's calls; tests call
  // settle() before their locals are destroyed.
  explicit MainPage(std::shared_ptr<FakeWebviewHost> h, DanmakuWindowService& svc) : host(std::move(h)) {
    auto api = std::make_shared<host::ExposedObject>();
    api->def("process_window_queue", [&svc](const json&) {
      svc.process_window_queue();
      return json(nullptr);
    });
    host::WindowOptions o;
    o.title = "main";
    o.html = "<html></html>";
    o.js_api = api;
    main = host->create_window(o);
    // The handler is stored in the host, so a shared pointer captured there would make the host
    // own itself and never be freed.
    std::weak_ptr<FakeWebviewHost> weak = host;
    auto calls = in_flight;
    host->set_eval_handler([weak, id = main, calls](const host::WindowId& w, const std::string& script)
                               -> std::optional<host::EvalResult> {
      if (w != id || script.find("window.orvalis.api.process_window_queue()") == std::string::npos)
        return std::nullopt;
      // Counted before the background call is spawned, so settle() cannot read zero between the
      // evaluation and the start of that call.
      calls->fetch_add(1);
      spawn_background("page-call", [weak, id, calls] {
        // If the host is already gone the call is skipped, but the count still goes down.
        if (auto h = weak.lock()) h->page_call(id, "process_window_queue", json::array());
        calls->fetch_sub(1);
      });
      return host::EvalResult::success(nullptr);
    });
  }
};

// Promptly: the clock stands still, so the monitor's periodic pass never comes; only the main
// page's trigger can create the window.
TEST(WindowQueueTrigger, QueuedFromAWorkerIsCreatedPromptlyThroughTheMainPage) {
  ManualClock clock;
  auto host = FakeWebviewHost::create();
  host->set_clock(clock);
  DanmakuWindowService svc(*host, Os::Linux, clock);
  MainPage page(host, svc);
  // The window must be set before the worker queues its request, since the immediate trigger needs
  // a main page to evaluate in.
  svc.set_window(page.main);
  svc.set_window_creator("overlay", [&](const json&) {
    host::WindowOptions o;
    o.title = "字幕";
    o.html = "<p></p>";
    host->create_window(o);
  });
  Signal done;
  std::atomic<bool> ok{false};
  std::thread worker([&] {
    svc.queue_window_creation("overlay", json::object(), [&](bool s, const std::string&) {
      ok = s;
      done.set();
    });
  });
  worker.join();
  ASSERT_TRUE(done.wait_for(5s));
  EXPECT_TRUE(ok.load());
  // The main window plus the one the creator opened make 2.
  EXPECT_TRUE(testing::wait_until([&] { return host->list_windows().size() == 2; }));
  page.settle();
}

TEST(WindowQueueTrigger, TriggerFailureIsIgnoredAndTheRequestWaits) {
  auto host = FakeWebviewHost::create();
  DanmakuWindowService svc(*host, Os::Linux);
  // A main window without a page bridge: the trigger fails.
  host::WindowOptions o;
  o.title = "main";
  o.html = "<html></html>";
  auto main = host->create_window(o);
  host->set_eval_failure(main, "process_window_queue", "TypeError: undefined is not an object");
  svc.set_window(main);
  EXPECT_TRUE(svc.queue_window_creation("overlay", json::object()).has_value());
  // The count below is read only after the UI work has drained, so the failed trigger has already
  // had its turn.
  EXPECT_TRUE(host->wait_ui_idle());
  EXPECT_EQ(svc.window_creation_queue_size(), 1u);
}

TEST(WindowQueueMonitorTest, WorksOffRequestsThatMissedTheirTrigger) {
  auto host = FakeWebviewHost::create();
  DanmakuWindowService svc(*host, Os::Linux);
  std::atomic<int> created{0};
  svc.set_window_creator("danmaku", [&](const json&) { created++; });
  // Queued before the main page exists: no immediate trigger.
  for (int i = 0; i < 5; ++i) svc.queue_window_creation("danmaku", json{{"platform", "douyin"}});
  MainPage page(host, svc);
  svc.set_window(page.main);

  log::Capture cap;
  WindowQueueMonitor monitor(svc.creation_queue(), *host);
  monitor.start();
  // At three per run, five requests need at least two triggers, so reaching 5 shows that the
  // monitor keeps going after its first pass.
  EXPECT_TRUE(testing::wait_until([&] { return created.load() == 5; }, 3000ms));
  EXPECT_TRUE(svc.creation_queue()->window_processor_running.load());
  EXPECT_TRUE(cap.contains("✅ 窗口创建队列监控器已启动"));
  EXPECT_TRUE(monitor.running());

  // Setting the closing flag alone must end the monitor; stop() is not called here.
  svc.lifecycle()->set_closing(true);
  EXPECT_TRUE(monitor.wait_stopped(2s));
  // Comes after the monitor has stopped, so no further trigger is sent while the page's calls
  // finish.
  page.settle();
}

TEST(WindowQueueMonitorTest, TriggerFailureIsLoggedAtDebugAndTheLoopGoesOn) {
  auto host = FakeWebviewHost::create();
  DanmakuWindowService svc(*host, Os::Linux);
  host::WindowOptions o;
  o.title = "main";
  o.html = "<html></html>";
  auto main = host->create_window(o);
  host->set_eval_failure(main, "process_window_queue", "ReferenceError: orvalis");
  // Queued before the main window is set, so the failures counted below come from the monitor's
  // own passes.
  svc.queue_window_creation("overlay", json::object());
  svc.set_window(main);
  log::Capture cap;
  WindowQueueMonitor monitor(svc.creation_queue(), *host);
  monitor.start();
  // A second logged failure is the proof that the first one did not end the loop.
  EXPECT_TRUE(testing::wait_until([&] { return cap.count("触发窗口队列处理失败: ReferenceError: orvalis") >= 2; }));
  monitor.stop();
  EXPECT_TRUE(monitor.wait_stopped(2s));
}

}  // namespace
}  // namespace orvalis
