#include "services/danmaku/danmaku_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "peers/local_http_server.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/session_service.h"
#include "support/test_support.h"

namespace orvalis::testing {
namespace {

using namespace std::chrono_literals;

// The comments in a request's body, counted without parsing it: a burst sends thousands, and the
// tests that look into the bodies parse them when they read them. Each comment entry has exactly
// one "created_at" key, and a key's closing quote followed by its colon cannot occur inside a
// string value, where the quote would be escaped.
size_t comments_in(const std::string& body) {
  static const std::string key = "\"created_at\":";
  size_t n = 0;
  for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + key.size())) ++n;
  return n;
}

// The product server's comment endpoint, scripted per test: answers, stalls, counts. Bodies are
// kept as sent and read on demand.
class StoragePeer {
 public:
  StoragePeer() {
    server_.server().Post("/danmaku/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !stalled_; });
      const int status = statuses_.empty() ? 201 : statuses_.front();
      if (!statuses_.empty()) statuses_.erase(statuses_.begin());
      const size_t comments = comments_in(req.body);
      raw_bodies_.push_back(req.body);
      comment_counts_.push_back(comments);
      if (status < 300) {
        stored_bodies_.push_back(raw_bodies_.size() - 1);
        stored_count_ += comments;
      }
      res.status = status;
      res.set_content(R"({"data":{}})", "application/json");
    });
    server_.start();
  }
  ~StoragePeer() {
    release();
    server_.stop();
  }
  std::string url() const { return server_.url(); }
  void answer(std::vector<int> statuses) {
    std::lock_guard lk(mu_);
    statuses_ = std::move(statuses);
  }
  void stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  std::vector<json> bodies() const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& raw : raw_bodies_) out.push_back(json::parse(raw));
    return out;
  }
  std::vector<json> stored() const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (size_t i : stored_bodies_) {
      json body = json::parse(raw_bodies_[i]);
      for (auto& m : body["messages"]) out.push_back(std::move(m));
    }
    return out;
  }
  size_t stored_count() const {
    std::lock_guard lk(mu_);
    return stored_count_;
  }
  size_t requests() const {
    std::lock_guard lk(mu_);
    return raw_bodies_.size();
  }
  // The most comments one request carried.
  size_t largest_request() const {
    std::lock_guard lk(mu_);
    return comment_counts_.empty() ? 0 : *std::max_element(comment_counts_.begin(), comment_counts_.end());
  }

 private:
  LocalHttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::vector<int> statuses_;
  std::vector<std::string> raw_bodies_;
  std::vector<size_t> comment_counts_;  // per request, as counted when it came
  std::vector<size_t> stored_bodies_;   // the requests that were stored
  size_t stored_count_ = 0;
};

// Comment windows that record, and can stall or fail.
class FakeWindows final : public CommentWindows {
 public:
  void add_messages(const std::string& platform, const json& messages) override {
    std::unique_lock lk(mu);
    ++entered;
    cv.wait(lk, [&] { return !stalled; });
    if (fail) throw std::runtime_error("window gone");
    batches.emplace_back(platform, messages);
  }
  void update_status(const std::string& platform, bool connected, const std::string& text) override {
    std::lock_guard lk(mu);
    statuses.push_back({{"platform", platform}, {"connected", connected}, {"text", text}});
  }
  void clear_messages(const std::string& platform) override {
    std::lock_guard lk(mu);
    cleared.push_back(platform);
  }
  void set_display_platform(const std::string&, bool) override {}
  void set_generic_platform(const std::string&) override {}
  std::string generic_platform() const override { return "douyin"; }
  json get_platform_window_status(const std::string&) override {
    return {{"exists", true}, {"visible", true}, {"state", "shown"}, {"status_text", ""}, {"connected", false}};
  }
  void set_stalled(bool s) {
    {
      std::lock_guard lk(mu);
      stalled = s;
    }
    cv.notify_all();
  }
  // Calls that reached the window, the one a stall holds included.
  int entries() {
    std::lock_guard lk(mu);
    return entered;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  int entered = 0;
  std::atomic<bool> fail{false};
  std::vector<std::pair<std::string, json>> batches;
  std::vector<json> statuses;
  std::vector<std::string> cleared;
};

class ThrowingSink final : public EventSink {
 public:
  void broadcast(const std::string&, const json&) override { throw std::runtime_error("socket down"); }
  void broadcast_many(const std::vector<std::pair<std::string, json>>&) override {
    throw std::runtime_error("socket down");
  }
};

// Records every event and counts the comment events as they come: a test that polls the count
// while thousands arrive neither scans them all nor holds the recorder's lock against the fan-out.
// Ordered events are kept as they came and made plain only when read, off the fan-out's path.
class CountingSink final : public EventSink {
 public:
  void broadcast(const std::string& type, const json& data) override {
    {
      std::lock_guard lk(mu_);
      events_.emplace_back(type, ordered_json(data));
    }
    if (type == "danmaku_message") ++comments_;
  }
  void broadcast_many(const std::vector<std::pair<std::string, json>>& events) override {
    std::vector<std::pair<std::string, ordered_json>> ordered;
    ordered.reserve(events.size());
    for (const auto& [type, data] : events) ordered.emplace_back(type, ordered_json(data));
    broadcast_many_ordered(ordered);
  }
  void broadcast_many_ordered(const std::vector<std::pair<std::string, ordered_json>>& events) override {
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      events_.insert(events_.end(), events.begin(), events.end());
    }
    for (const auto& e : events) n += e.first == "danmaku_message";
    comments_ += n;  // after recording: a count seen is a count recorded
  }
  std::vector<json> data_of(const std::string& type) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& [t, d] : events_)
      if (t == type) out.emplace_back(d);
    return out;
  }
  // The ids of the comment events in arrival order, read where they are kept.
  std::vector<std::string> comment_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [t, d] : events_)
      if (t == "danmaku_message") out.push_back(d.at("id").get<std::string>());
    return out;
  }
  size_t comment_count() const { return comments_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::atomic<size_t> comments_{0};
};

CloudDefaults cloud(const std::string& url) {
  CloudDefaults d;
  d.server_url = url;
  return d;
}

struct Rig {
  explicit Rig(bool logged_in = true, EventSink* sink = nullptr)
      : auth(cloud(storage.url()), "device"),
        session(events, auth),
        host(host::FakeWebviewHost::create()),
        danmaku(sink ? *sink : events, auth, session, *host, clock) {
    if (logged_in) auth.set_auth_token("token-1");
    session.set_current_session(7, std::nullopt);
    danmaku.set_danmaku_window_service(&windows);
  }
  std::vector<json> messages() const { return events.data_of("danmaku_message"); }
  // The fan-out interval, the quiet period and the back-offs run on the test clock, which stands
  // still unless moved. This moves it on a step at a time until pred holds: for waits whose
  // outcome does not hang on where the time is cut. A wait that must pass without any time
  // uses wait_until instead.
  bool pass_time_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms,
                       Duration step = 50ms) {
    return wait_until(
        [&] {
          if (pred()) return true;
          clock.advance(step);
          return false;
        },
        limit);
  }
  size_t message_count() const { return events.comment_count(); }
  StoragePeer storage;
  CountingSink events;
  AuthService auth;
  SessionService session;
  std::shared_ptr<host::FakeWebviewHost> host;
  ManualClock clock;
  FakeWindows windows;
  DanmakuService danmaku;
};

// Filled in place: thousands are made per test, and a brace list copies every value once more.
json comment(int i, const std::string& user = "", const std::string& name = "") {
  json c = json::object();
  auto& fields = c.get_ref<json::object_t&>();
  fields.emplace("id", std::to_string(1000 + i));
  fields.emplace("user_id", user.empty() ? std::to_string(50 + i % 3) : user);
  fields.emplace("username", name.empty() ? "观众" + std::to_string(i % 3) : name);
  fields.emplace("content", "第" + std::to_string(i) + "条");
  fields.emplace("timestamp", 1700000000000LL + i);
  fields.emplace("platform", "douyin");
  return c;
}

TEST(DanmakuIntake, NormalisesRecords) {
  Rig rig;
  rig.danmaku._on_danmaku_message({{"id", "1"}, {"user_id", "111111"}, {"username", "甲"}, {"content", "a"}});
  rig.danmaku._on_danmaku_message({{"id", "2"}, {"user_id", "111111"}, {"username", "乙"}, {"content", "b"}});
  rig.danmaku._on_danmaku_message({{"id", "3"}, {"user_id", "111111"}, {"username", "甲"}, {"content", "c"}});
  rig.danmaku._on_danmaku_message({{"id", "4"}, {"user_id", "111111"}, {"content", "d"}});
  rig.danmaku._on_danmaku_message({{"id", ""}, {"user_id", "9"}, {"content", ""}});        // dropped
  rig.danmaku._on_danmaku_message({{"user_id", "9"}, {"content", "no id"}});                 // shown, not stored
  rig.danmaku._on_danmaku_message({{"id", "6"}, {"content", "no user"}});                   // shown, not stored
  rig.danmaku._on_danmaku_message(nullptr);                                                  // dropped
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 6; }));
  auto m = rig.messages();
  const std::string a = "anonymous_" + md5_hex("甲").substr(0, 8);
  EXPECT_EQ(m[0]["user_id"], a);
  EXPECT_EQ(m[1]["user_id"], "anonymous_" + md5_hex("乙").substr(0, 8));
  EXPECT_EQ(m[2]["user_id"], a);
  EXPECT_EQ(m[3]["user_id"], "anonymous_" + md5_hex("匿名").substr(0, 8));
  EXPECT_EQ(m[3]["username"], "匿名");
  EXPECT_EQ(m[4]["content"], "no id");
  EXPECT_EQ(m[5]["platform"], "douyin");
  EXPECT_GT(m[5]["timestamp"].get<std::int64_t>(), 1600000000000LL);  // the intake time, in ms
  EXPECT_FALSE(m[0].contains("_window_display_epoch"));
  EXPECT_EQ(m[0].size(), 9u);
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 4; }));
  EXPECT_EQ(rig.storage.requests(), 1u);  // one request after the quiet period
}

TEST(DanmakuIntake, BurstOf150IsTwoBatchesAndTwoRequests) {
  Rig rig;
  // The worker holds a first comment in a stalled window while the burst queues up.
  rig.windows.set_stalled(true);
  rig.danmaku._on_danmaku_message(comment(-1));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.windows.entries() == 1; }));
  for (int i = 0; i < 150; ++i) rig.danmaku._on_danmaku_message(comment(i));
  rig.windows.set_stalled(false);
  // A full batch and a full store wait for no interval: the first hundred go with the clock
  // still, together with the first comment that waited for its quiet period.
  ASSERT_TRUE(wait_until([&] { return rig.message_count() == 101; }));
  ASSERT_TRUE(wait_until([&] { return rig.danmaku.stats().save_requests == 1; }));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 151; }));
  auto m = rig.messages();
  for (int i = 0; i < 150; ++i) ASSERT_EQ(m[i + 1]["id"], std::to_string(1000 + i));
  {
    std::lock_guard lk(rig.windows.mu);
    ASSERT_EQ(rig.windows.batches.size(), 3u);
    EXPECT_EQ(rig.windows.batches[1].second.size(), 100u);
    EXPECT_EQ(rig.windows.batches[2].second.size(), 50u);
  }
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 151; }));
  auto bodies = rig.storage.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Each viewer's user record goes once per process.
  EXPECT_EQ(bodies[0]["users"].size(), 4u);
  EXPECT_EQ(bodies[1]["users"].size(), 0u);
  EXPECT_EQ(bodies[0]["messages"].size(), 101u);
  EXPECT_EQ(bodies[1]["messages"].size(), 50u);
  const json& first = bodies[0]["messages"][1];
  EXPECT_EQ(first["session_id"], 7);
  EXPECT_EQ(first["timestamp"], 1700000000000LL);
  const std::string created = first["created_at"];
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(created[19], '.');
}

TEST(DanmakuIntake, FullQueueDropsTheOldestAndCounts) {
  Rig rig;
  rig.windows.set_stalled(true);
  log::Capture capture;
  rig.danmaku._on_danmaku_message(comment(0));
  // The worker holds record 0 in the stalled window.
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.windows.entries() == 1; }));
  for (int i = 1; i <= 1001; ++i) rig.danmaku._on_danmaku_message(comment(i));
  EXPECT_EQ(rig.danmaku.stats().fanout_drop_count, 1u);
  EXPECT_EQ(capture.count("[弹幕] fanout 队列已丢弃旧消息: drop_count=1, queue_size=999"), 1u);
  rig.windows.set_stalled(false);
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 1001; }));
  auto m = rig.messages();
  EXPECT_EQ(m[0]["id"], "1000");
  EXPECT_EQ(m[1]["id"], "1002");  // 1001 was the oldest queued when the queue overflowed
  EXPECT_EQ(m.back()["id"], "2001");
}

TEST(DanmakuIntake, FailingSinkCostsNoOtherSinkItsBatch) {
  ThrowingSink sink;
  Rig rig(true, &sink);
  rig.windows.fail = true;
  for (int i = 0; i < 3; ++i) rig.danmaku._on_danmaku_message(comment(i));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 3; }));
  // The worker lives on after the failures.
  rig.windows.fail = false;
  rig.danmaku._on_danmaku_message(comment(3));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 4; }));
  std::lock_guard lk(rig.windows.mu);
  EXPECT_EQ(rig.windows.batches.size(), 1u);
}

TEST(DanmakuStorage, FailedStoreIsRetriedAndUsersCachedOnlyAfterSuccess) {
  Rig rig;
  rig.storage.answer({503, 500});
  for (int i = 0; i < 5; ++i) rig.danmaku._on_danmaku_message(comment(i));
  // Back-offs of 1 s and 2 s: the clock goes in longer steps.
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 5; }, 5000ms, 250ms));
  auto bodies = rig.storage.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The users went again with the retries: they were cached only after the stored request.
  EXPECT_EQ(bodies[2]["users"].size(), 3u);
  ASSERT_EQ(bodies[2]["messages"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bodies[2]["messages"][i]["id"], bodies[0]["messages"][i]["id"]);
  EXPECT_EQ(rig.danmaku.stats().save_failures, 2u);
  // At logout the cache goes: the next account gets the user records again.
  rig.danmaku.clear_user_cache();
  rig.danmaku._on_danmaku_message(comment(9));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.requests() == 4; }));
  EXPECT_EQ(rig.storage.bodies()[3]["users"].size(), 1u);
}

TEST(DanmakuStorage, SessionIdIsTheOneCurrentAtIntake) {
  Rig rig;
  rig.storage.stall();
  for (int i = 0; i < 100; ++i) rig.danmaku._on_danmaku_message(comment(i));  // stored at once, held
  ASSERT_TRUE(wait_until([&] { return rig.danmaku.stats().save_requests == 1; }));
  for (int i = 100; i < 110; ++i) rig.danmaku._on_danmaku_message(comment(i));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.danmaku.stats().save_buffer_size == 10; }));
  rig.session.set_current_session(8, std::nullopt);  // the next broadcast began
  rig.storage.release();
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 110; }));
  for (auto& m : rig.storage.stored()) EXPECT_EQ(m["session_id"], 7);
}

TEST(DanmakuStorage, SlowStorageBurstIsBroadcastInOrderAndBoundedWithACount) {
  Rig rig;
  rig.storage.stall();
  log::Capture capture;
  const int total = 5600;
  for (int i = 0; i < total; ++i) {
    // The intake queue's own bound is not what this is about: the producer lets fan-out keep up.
    if (i % 500 == 0) rig.pass_time_until([&] { return rig.message_count() + 300 >= static_cast<size_t>(i); });
    rig.danmaku._on_danmaku_message(comment(i));
  }
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == static_cast<size_t>(total); }));
  const auto ids = rig.events.comment_ids();
  for (int i = 0; i < total; ++i) ASSERT_EQ(ids[i], std::to_string(1000 + i));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.danmaku.stats().save_buffer_size == DanmakuService::SAVE_BUFFER_MAXSIZE; }));
  const auto dropped = rig.danmaku.stats().save_drop_count;
  EXPECT_GT(dropped, 0u);
  EXPECT_TRUE(capture.contains("[弹幕] 待保存弹幕已丢弃"));
  rig.storage.release();
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() + dropped == static_cast<size_t>(total); }, 10000ms));
  EXPECT_LE(rig.storage.largest_request(), DanmakuService::SAVE_REQUEST_MAX_RECORDS);
}

TEST(DanmakuStorage, NotLoggedInSendsNothing) {
  Rig rig(false);
  rig.danmaku._on_danmaku_message(comment(1));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 1; }));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.danmaku.stats().save_drop_count == 1; }));
  EXPECT_TRUE(rig.storage.bodies().empty());
}

TEST(DanmakuStorage, FlushStoresAtOnce) {
  Rig rig;
  for (int i = 0; i < 30; ++i) rig.danmaku._on_danmaku_message(comment(i));
  rig.danmaku.flush_danmaku_buffer();
  // Whatever the fan-out still held reaches the server by the save worker, nothing twice.
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.storage.stored_count() == 30; }));
  std::set<std::string> ids;
  for (auto& s : rig.storage.stored()) ids.insert(s["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 30u);
}

TEST(DanmakuEpochs, RecordsFromBeforeALogoutSkipTheWindows) {
  Rig rig;
  rig.windows.set_stalled(true);
  rig.danmaku._on_danmaku_message(comment(0));
  // The worker holds record 0 in the stalled window.
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.windows.entries() == 1; }));
  rig.danmaku._on_danmaku_message(comment(1));
  EXPECT_EQ(rig.danmaku.advance_all_window_display_epochs(), (json{{"douyin", 1}, {"wechat", 1}}));
  rig.windows.set_stalled(false);
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 2; }));
  rig.danmaku._on_danmaku_message(comment(2));
  ASSERT_TRUE(rig.pass_time_until([&] { return rig.message_count() == 3; }));
  std::lock_guard lk(rig.windows.mu);
  std::vector<std::string> shown;
  for (auto& [p, batch] : rig.windows.batches)
    for (auto& item : batch) shown.push_back(item["content"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"第0条", "第2条"}));
}

TEST(DanmakuSignature, EvaluatesThePageFunctionWithALimit) {
  Rig rig;
  EXPECT_EQ(rig.danmaku.get_douyin_signature("1", "2"), "");  // no main window
  auto window = rig.host->create_window({});
  rig.danmaku.set_window(window);
  rig.host->set_eval_result(window, "getDouyinSignature", "sig-value");
  log::Capture capture;
  EXPECT_EQ(rig.danmaku.get_douyin_signature("7311", "75123"), "sig-value");
  const std::string stub = md5_hex(signature_stub_text("7311", "75123"));
  EXPECT_TRUE(capture.contains("[抖音签名] MD5: " + stub));
  EXPECT_FALSE(capture.contains("sig-value"));
  auto scripts = rig.host->evaluated_scripts(window);
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), "window.getDouyinSignature(\"" + stub + "\")");
  rig.host->set_eval_result(window, "getDouyinSignature", 42);  // not a text
  EXPECT_EQ(rig.danmaku._get_frontend_signature(stub), "");
  rig.host->set_eval_failure(window, "getDouyinSignature", "TypeError: not a function");
  EXPECT_EQ(rig.danmaku._get_frontend_signature(stub), "");
}

TEST(DanmakuControl, StartWithoutARoomPageAnswersTheLookupMessage) {
  Rig rig;
  auto r = rig.danmaku.start_danmaku("https://example.com/room");
  EXPECT_EQ(r, (json{{"success", false}, {"message", "无法获取直播间信息，请检查 URL"}}));
  EXPECT_EQ(rig.danmaku.connection_state(), "error");
  auto statuses = rig.events.data_of("danmaku_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["connection_state"], "error");
  EXPECT_EQ(rig.danmaku.stop_danmaku(), (json{{"success", true}, {"message", "弹幕未在运行"}}));
  EXPECT_EQ(rig.danmaku.get_danmaku_status()["connection_state"], "stopped");
}

}  // namespace
}  // namespace orvalis::testing
