// The page health watchdog as timelines on a manual clock: one pass every 10 seconds, the
// recoveries each pass starts, their limits and the reset on a new comment.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "host/fake/fake_webview_host.h"
#include "services/douyin/douyin_service.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using host::FakeWebviewHost;

// The pending room, the page snapshots and the answer for window.location.href share this address,
// so the window counts as being in the right room.
const std::string kRoom = "https://live.douyin.com/123456";

// Drives one service by hand against the fake host. The eval handler plays the page and counts
// pulses and reloads, the clock moves only when a test advances it, and run() calls the watchdog
// pass itself and sorts the emitted statuses by second.
struct Timeline {
  std::shared_ptr<FakeWebviewHost> host = FakeWebviewHost::create();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  ManualClock clock;
  std::unique_ptr<DouyinService> dy;
  host::WindowId window;
  std::mutex mu;
  json page_answer;  // what the page's collector answers
  int keepalive_calls = 0;
  int reloads = 0;

  explicit Timeline(json page) : page_answer(std::move(page)) {
    host->set_auto_load(false);
    host->set_eval_handler([this](const host::WindowId&, const std::string& script) -> std::optional<host::EvalResult> {
      // The handler shares the answer and the counters with the test, hence the lock.
      std::lock_guard lk(mu);
      if (script.find("__douyin_page_state__") != std::string::npos) return host::EvalResult::success(page_answer);
      if (script.find("__douyin_keepalive__") != std::string::npos) {
        ++keepalive_calls;
        return host::EvalResult::success(true);
      }
      // A reload is only counted and then falls through to nullopt, so the handler gives no answer
      // of its own for it.
      if (script.find("location.reload()") != std::string::npos) ++reloads;
      if (script == "window.location.href") return host::EvalResult::success(kRoom);
      return std::nullopt;
    });
    dy = std::make_unique<DouyinService>(*host, Os::Linux, clock);
    dy->set_event_sink(events);
    host::WindowOptions o;
    o.title = DouyinService::DOUYIN_WINDOW_TITLE;
    o.hidden = true;
    window = host->create_window(o);
    dy->set_douyin_window(window, "hidden");
    // The monitor's flags are set directly, so the passes see a running monitor without the normal
    // start.
    dy->_monitor_requested = true;
    dy->douyin_monitor_running = true;
    dy->set_pending_room_url(kRoom);
    // The first snapshot arrives as if the page had pushed it, so the pass at second 0 already has
    // a page to judge.
    dy->_consume_page_state(page_answer, "page_push");
  }
  // The service goes first: mu and page_answer are declared after it and would otherwise be
  // destroyed before it, while the handler still uses them.
  ~Timeline() { dy.reset(); }

  // Runs passes every 10 s up to `until` (seconds from now); the statuses each pass emitted.
  std::map<int, std::vector<std::string>> run(int until, std::function<void(int)> before_pass = {}) {
    // Seconds without a status get no entry, so an empty map means that every pass was silent.
    std::map<int, std::vector<std::string>> out;
    for (int t = 0; t <= until; t += 10) {
      // The first pass runs at the current time without an advance, so run(20) makes three passes:
      // at 0, 10 and 20.
      if (t) clock.advance(seconds_d(10));
      if (before_pass) before_pass(t);
      // Counted after before_pass, so events raised by that callback are not credited to the pass.
      size_t seen = events->data_of("douyin_hook_status").size();
      dy->_state_watchdog_pass();
      auto all = events->data_of("douyin_hook_status");
      for (size_t i = seen; i < all.size(); ++i) {
        std::string s = all[i]["status"];
        if (all[i].contains("recovery_stage") && s == "recovering") s += ":" + all[i]["recovery_stage"].get<std::string>();
        out[t].push_back(s);
      }
    }
    return out;
  }
  int reload_count() {
    std::lock_guard lk(mu);
    return reloads;
  }
};

json patched(json base, const json& patch) {
  // A merge patch goes into nested objects and keeps the keys it does not name; a null would
  // remove a key.
  base.merge_patch(patch);
  return base;
}

json hooked_page() {
  return {{"bridge_ready", true},
          {"ws_hooked", true},
          {"last_ws_message_at_ms", 1},
          {"page", {{"ready_state", "complete"}, {"url", kRoom}, {"title", "直播间"}, {"body_child_count", 3}}}};
}

TEST(DouyinWatchdog, ASilentStreamClimbsTheLadderUpToItsLimitAndANewCommentEndsIt) {
  Timeline tl(hooked_page());
  // Silence is measured from a comment, so this one starts the timeline at second 0.
  tl.dy->_note_comment_received("1");
  auto seen = tl.run(380);
  // Each step is reached at a pass: a light pulse after 90 silent seconds, a wake pulse at 150,
  // then refreshes at 180, 240 and 300, 60 seconds apart.
  const std::map<int, std::vector<std::string>> expected = {
      {90, {"stale", "recovering:keepalive_light"}},
      {150, {"recovering:keepalive_wake"}},
      {180, {"recovering:refreshing"}},
      {240, {"recovering:refreshing"}},
      {300, {"recovering:refreshing"}},
      // the third refresh's cool-down, then at every pass
      {360, {"stale_failed"}},
      {370, {"stale_failed"}},
      {380, {"stale_failed"}},
  };
  EXPECT_EQ(seen, expected);
  // One light and one wake pulse; the refreshes add none.
  EXPECT_EQ(tl.keepalive_calls, 2);
  EXPECT_EQ(tl.dy->counters().stale_refresh_count, 3);
  EXPECT_EQ(tl.dy->counters().recovery_stage, "refresh_exhausted");

  // The recovery is reported by the comment itself, with no pass in between, and it puts the stage
  // back to idle.
  tl.dy->_note_comment_received("2");
  auto last = tl.events->data_of("douyin_hook_status").back();
  EXPECT_EQ(last["status"], "hooked");
  EXPECT_EQ(last["message"], "停流恢复成功，已重新收到弹幕");
  EXPECT_EQ(last["recovery_stage"], "idle");
  EXPECT_EQ(last["last_message_age_sec"], 0.0);
  for (const char* key : {"keepalive_status", "capture_mode", "capture_mode_label"}) EXPECT_TRUE(last.contains(key));
  // The silence counts anew from comment 2: at 80 seconds it is still below the 90 at which the
  // first run turned stale.
  EXPECT_TRUE(tl.run(80).empty());
}

TEST(DouyinWatchdog, NoCommentYetOrALoginNeededMeansNoRecovery) {
  {
    Timeline tl(hooked_page());
    // 400 seconds would be enough for the whole ladder, which ended at 360 in the test above.
    EXPECT_TRUE(tl.run(400).empty());  // a room that never got a comment is not silent
  }
  {
    // Hooked, but the page asks for a login: the login is never decided, so nothing is pulsed.
    Timeline tl(patched(hooked_page(), {{"need_login", true}}));
    // With a comment noted the silence does count, so the login request alone must hold back the
    // pulses.
    tl.dy->_note_comment_received("1");
    EXPECT_TRUE(tl.run(300).empty());
    EXPECT_EQ(tl.keepalive_calls, 0);
  }
}

TEST(DouyinWatchdog, AStuckStartScreenIsReloadedAtMostTwice) {
  json page = {{"bridge_ready", true},
               {"page",
                {{"ready_state", "complete"},
                 {"url", kRoom},
                 {"title", "抖音直播"},
                 {"body_child_count", 2},
                 {"loading_visible", true},
                 {"loading_text", "正在启动"}}}};
  Timeline tl(page);
  auto seen = tl.run(200);
  // The reloads come 30 seconds apart and the failure 30 seconds after the second. Unlike
  // stale_failed it is reported once: the passes from 90 to 200 add nothing.
  const std::map<int, std::vector<std::string>> expected = {
      {20, {"startup_stuck"}}, {50, {"startup_stuck"}}, {80, {"startup_stuck_failed"}}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(tl.reload_count(), 2);
  auto stuck = tl.events->data_of("douyin_hook_status");
  EXPECT_EQ(stuck[0]["loading_text"], "正在启动");
  EXPECT_EQ(stuck[1]["refresh_count"], 2);
}

TEST(DouyinWatchdog, AnErrorPageIsReloadedAfterThreeSightingsAndAHookedSocketClearsTheCounts) {
  json page = {{"bridge_ready", true},
               {"page", {{"ready_state", "complete"}, {"url", kRoom}, {"title", "ERR_CONNECTION_REFUSED"},
                         {"body_child_count", 1}}}};
  Timeline tl(page);
  // Three passes are three sightings, and only the third one reloads.
  tl.run(20);
  EXPECT_EQ(tl.reload_count(), 1);
  EXPECT_EQ(tl.dy->counters().page_watchdog_refresh_count, 1);
  // The error title stays in the snapshot, so only the hooked socket can account for the count
  // going back to 0.
  tl.dy->_consume_page_state(patched(page, {{"ws_hooked", true}}), "page_push");
  tl.dy->_maybe_refresh_unhealthy_page(tl.dy->_get_last_page_state());
  EXPECT_EQ(tl.dy->counters().page_watchdog_refresh_count, 0);
}

TEST(DouyinWatchdog, ProbesFollowTheAgeOfTheLastSnapshot) {
  Timeline tl(hooked_page());
  // Forgets the snapshot consumed by the constructor; otherwise the wait for a first one could not
  // be tested.
  tl.dy->_reset_page_state_tracking();
  EXPECT_FALSE(tl.dy->_should_probe_page_state());
  tl.clock.advance(seconds_d(5));
  // Five seconds without a first snapshot are enough to ask for one, while an existing snapshot is
  // probed again here at an age of 60 seconds.
  EXPECT_EQ(tl.dy->_should_probe_page_state(), "await_initial_state");
  tl.dy->_consume_page_state(hooked_page(), "page_push");
  EXPECT_FALSE(tl.dy->_should_probe_page_state());
  tl.clock.advance(seconds_d(60));
  EXPECT_EQ(tl.dy->_should_probe_page_state(), "stale_page_state");
  // The page was last seen hooked, so the healthy interval applies even though that snapshot is
  // now due for a probe.
  EXPECT_EQ(tl.dy->_get_state_watchdog_interval(), DouyinService::STATE_WATCHDOG_HEALTHY_INTERVAL_SECONDS);
}

}  // namespace
}  // namespace orvalis
