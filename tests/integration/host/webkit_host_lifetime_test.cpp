// A WebKitGTK host destroyed while work for it waits: queued tasks, window operations and
// callbacks are dropped, never run against the gone host, and its windows go with it. A second
// host beside the shared one, on the same UI thread and loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"
#include "support/x11_windows.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

std::shared_ptr<WebKitWebviewHost> second_host() {
  WebKitHostOptions o;
  o.hardware_acceleration = false;
  return WebKitWebviewHost::create(o);
}

// Everything a caller can leave queued for the UI thread, each counted when it runs.
struct Counters {
  std::atomic<int> tasks{0};
  std::atomic<int> evaluations{0};
  std::atomic<int> profile{0};
};

void queue_work(WebKitWebviewHost& host, const WindowId& window, Counters& seen, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    host.post_to_ui_thread([&seen] { ++seen.tasks; });
    host.set_title(window, "lifetime " + std::to_string(i));
    host.resize(window, 300 + i % 50, 200);
    host.evaluate_js(window, "1 + 1", [&seen](EvalResult) { ++seen.evaluations; });
    if (i % 50 == 0) {
      host.add_document_start_script(window, "window.__n = 1;");
      host.list_cookies([&seen](std::vector<Cookie>, std::string) { ++seen.profile; });
      host.remove_cookies({"example.invalid"}, [&seen](std::string) { ++seen.profile; });
    }
  }
}

// Polls the display at a pace it can take (each look runs the X tools).
bool shows(const std::string& title, bool expected) {
  return wait_until(
      [&] {
        if ((orvalis::testing::x_map_state(title) == "IsViewable") == expected) return true;
        std::this_thread::sleep_for(20ms);
        return false;
      },
      10s);
}

// Turns the shared loop twice from a worker: idle work queued before (the gone host's drains
// and its teardown) has been dispatched by then.
void turn_loop() {
  auto& shared = orvalis::testing::webkit_test_host();
  for (int i = 0; i < 2; ++i) shared.run_on_ui_thread([] {}, seconds_d(10.0));
}

TEST(WebKitHostLifetime, WorkQueuedFromWorkersBeforeTheHostGoesNeverRuns) {
  Counters seen;
  auto host = second_host();
  WindowOptions o;
  o.title = "lifetime-queued";
  o.html = "<p>queued</p>";
  // The loop is not running: every call from the workers waits in the host's queue.
  const WindowId window = host->create_window(o);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) workers.emplace_back([&] { queue_work(*host, window, seen, 500); });
  for (auto& w : workers) w.join();
  host.reset();  // on the UI thread, with all of it still queued

  orvalis::testing::run_ui_scenario(turn_loop);
  EXPECT_EQ(seen.tasks.load(), 0);
  EXPECT_EQ(seen.evaluations.load(), 0);
  EXPECT_EQ(seen.profile.load(), 0);
  EXPECT_EQ(orvalis::testing::x_map_state("lifetime-queued"), "");
}

TEST(WebKitHostLifetime, HostDroppedOnAWorkerTakesItsWindowAndDropsWhatWaits) {
  Counters seen;
  std::atomic<int> events{0};
  auto host = second_host();
  orvalis::testing::run_ui_scenario([&] {
    WindowOptions o;
    o.title = "lifetime-live";
    o.html = "<p>live</p>";
    const WindowId window = host->create_window(o);
    auto r = host->evaluate_js_sync(window, "6 * 7", seconds_d(20.0));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, 42);
    ASSERT_TRUE(shows("lifetime-live", true));
    for (auto e : {WindowEvent::Closed, WindowEvent::Shown, WindowEvent::Loaded})
      host->add_listener(window, e, [&events] { ++events; });

    // The UI thread is held in a task of the shared host while this worker queues work for the
    // second one and lets it go; none of that work may run once the UI thread is free.
    auto entered = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    orvalis::testing::webkit_test_host().post_to_ui_thread([entered, release] {
      entered->set();
      release->wait_for(20s);
    });
    ASSERT_TRUE(entered->wait_for(20s));
    queue_work(*host, window, seen, 500);
    host->load_html(window, "<p>again</p>");
    host.reset();  // the last reference, on this worker
    release->set();

    turn_loop();
    EXPECT_TRUE(shows("lifetime-live", false));
    EXPECT_EQ(orvalis::testing::x_map_state("lifetime-live"), "");
  });
  EXPECT_EQ(seen.tasks.load(), 0);
  EXPECT_EQ(seen.evaluations.load(), 0);
  EXPECT_EQ(seen.profile.load(), 0);
  EXPECT_EQ(events.load(), 0);
}

// A waited dialog goes with its parent window before anyone answers: the wait times out and the
// clean-up it queues finds nothing left to destroy. The host waits on a clock of the test's, whose
// limit passes only once the dialog is gone.
TEST(WebKitHostLifetime, ADialogGoneWithItsWindowIsNotDestroyedAgainAfterTheWait) {
  // Destroying a freed widget shows as GTK's type check failing (the memory is GLib's own).
  static std::atomic<int> criticals{0};
  criticals = 0;
  const guint handler = g_log_set_handler(
      "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      +[](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++criticals; }, nullptr);
  ManualClock clock;
  auto host = second_host();
  host->set_clock(clock);
  orvalis::testing::run_ui_scenario([&] {
    WindowOptions o;
    o.title = "lifetime-dialog";
    o.html = "<p>parent</p>";
    const WindowId w = host->create_window(o);
    // Counted through the shared host, whose waits are on the system clock.
    auto dialogs = [] {
      int n = 0;
      orvalis::testing::webkit_test_host().run_on_ui_thread([&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
        g_list_free(tops);
      }, seconds_d(5.0));
      return n;
    };
    std::atomic<bool> timed_out{false};
    std::thread asker([&] {
      try {
        host->confirm_dialog(w, "确认", "窗口先走了", 1500ms);
      } catch (const UiTimeout&) {
        timed_out = true;
      }
    });
    EXPECT_TRUE(wait_until([&] { return dialogs() == 1; }, 5s));
    host->destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host->has_window(w); }, 5s));
    EXPECT_EQ(dialogs(), 0);
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1500ms);  // whatever failed above, so that the asker ends
    asker.join();
    EXPECT_TRUE(timed_out.load());
    turn_loop();  // runs the clean-up the timed-out wait queued
    host.reset();
    turn_loop();  // and the host's teardown
  });
  g_log_remove_handler("Gtk", handler);
  EXPECT_EQ(criticals.load(), 0);
}

}  // namespace
}  // namespace orvalis::host
