// A page call from the page's side: from `window.orvalis.api.ping(i)` until its Promise settles,
// through the real WebKitGTK host, the bridge script and the system's dispatcher (a pool thread
// runs the handler, the answer goes back through the UI thread), against a bare WebKit script
// message handler that answers on the UI thread at once, in one process, rounds alternating.
// Calls are sent at a steady rate (the page sends those due at each timer turn) and timed with
// performance.now(); both pages are served cross-origin isolated, so it resolves to 20 µs rather
// than 1 ms. Run it on a display:
//   xvfb-run -a build/bench/bench/bench_page_roundtrip [rounds] [calls per round] [calls per second]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/awaited.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signal.h"
#include "host/bridge_dispatcher.h"
#include "host/webkitgtk/webkit_webview_host.h"

namespace {

using namespace orvalis;
using namespace std::chrono_literals;

// `call(i)` sends call i and returns its Promise; `report(json_text)` hands the result back.
std::string page(const std::string& call, const std::string& report, int calls, int rate) {
  // The call and report texts are pasted in as JavaScript expressions, so each must evaluate to a
  // function. Nothing here starts main(): ours() and bare() each insert their own start by
  // searching for "async function main" or "</script>", so those two texts must stay findable.
  // tick() works from elapsed time, not from a count of turns, so a late timer catches up: at rate
  // 1000, 2.5 ms after the start, floor(2.5) + 1 = 3 calls are due. The percentile is an index
  // into the sorted times: with 2000 calls, p99 is entry 1980.
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
const call = )HTML" + call + R"HTML(;
const report = )HTML" + report + R"HTML(;
// What a stalled run reports instead of its times, so a lost call is told from a page that never started.
const progress = {stalled: true, started: false, warm: false, sent: 0, done: 0, finished: false};
// A run is stalled once no call has come back for 10 s, however long it was asked to be.
let lastDone = -1;
const watch = setInterval(() => {
  if (progress.finished) return clearInterval(watch);
  if (progress.done === lastDone) { clearInterval(watch); report(JSON.stringify(progress)); }
  lastDone = progress.done;
}, 10000);
function run(n, rate) {
  const lat = new Array(n);
  let sent = 0, done = 0;
  progress.started = true;
  const t0 = performance.now();
  return new Promise(resolve => {
    function tick() {
      const due = Math.min(n, Math.floor((performance.now() - t0) * rate / 1000) + 1);
      while (sent < due) {
        const i = sent++;
        const s = performance.now();
        ++progress.sent;
        call(i).then(() => { ++progress.done; lat[i] = performance.now() - s; if (++done === n) resolve(lat); });
      }
      if (sent < n) setTimeout(tick, 0);
    }
    tick();
  });
}
async function main() {
  await run(200, )HTML" + std::to_string(rate) + R"HTML();  // warm-up
  progress.warm = true;
  const lat = (await run()HTML" + std::to_string(calls) + ", " + std::to_string(rate) + R"HTML()).sort((a, b) => a - b);
  const at = p => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  const mean = lat.reduce((a, b) => a + b, 0) / lat.length;
  progress.finished = true;
  report(JSON.stringify({p50: at(0.5), p99: at(0.99), max: lat[lat.length - 1], mean: mean,
                         isolated: self.crossOriginIsolated === true}));
}
)HTML" + "</script></head><body>bench</body></html>";
}

// Times are in milliseconds, the unit of the page's performance.now().
struct Result {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  bool isolated = false;  // performance.now() at 20 µs instead of 1 ms
};

// Serves the pages cross-origin isolated, which is what lets performance.now() resolve finer
// than a millisecond.
class PageServer {
 public:
  // The driver thread stores pages while the server's threads read them, hence the lock. Both
  // sides reuse one path for all their rounds, so each call replaces the page of the round before.
  void set(const std::string& path, std::string html) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(html);
  }
  // Reads port_ without the lock: it is set once, in the constructor, and does not change
  // afterwards.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  PageServer() {
    // The pattern takes a slash and one word, and the lookup uses the whole path, so the keys of
    // pages_ carry the slash, as in "/ours".
    server_.Get(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      // The browser isolates a page only when both headers are present; with one missing,
      // crossOriginIsolated is false and the timer stays coarse.
      res.set_header("Cross-Origin-Opener-Policy", "same-origin");
      res.set_header("Cross-Origin-Embedder-Policy", "require-corp");
      res.set_content(it->second, "text/html; charset=utf-8");
    });
    // Binding comes before the thread starts, so port_ is known and url() works as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    // stop() makes listen_after_bind() return; joining first would wait for a loop that nobody
    // ends. The join also has to finish before the members go, because the handler uses mu_ and
    // pages_.
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
};

std::optional<Result> parse_result(const std::string& text) {
  Result r;
  auto j = parse_outside_json(text, JsonLimits{1u << 16, 4});
  // The stall report must be caught before the figures are read: it has no p50 or p99, so it would
  // otherwise pass as a round with times of 0. Its text is printed because the sent and done
  // counts show how far the page got.
  if (j && j->is_object() && j->value("stalled", false)) {
    std::fprintf(stderr, "the page stalled: %s\n", text.c_str());
    return std::nullopt;
  }
  if (j && j->is_object()) {
    r.p50 = j->value("p50", 0.0);
    r.p99 = j->value("p99", 0.0);
    r.max = j->value("max", 0.0);
    r.mean = j->value("mean", 0.0);
    r.isolated = j->value("isolated", false);
  }
  return r;
}

// One round through the system's host; the page reports through its own api.
std::optional<Result> ours(host::WebKitWebviewHost& host, PageServer& pages, int calls, int rate) {
  // Shared with the report handler, which may still run after this function has given up waiting.
  auto reported = std::make_shared<Awaited<std::string>>();
  auto api = std::make_shared<host::ExposedObject>();
  // Echoes its arguments, so the time measured is that of the trip and not of any work in the
  // handler.
  api->def("ping", [](const json& args) { return args; });
  api->def("report", [reported](const json& args) {
    // Anything but a string becomes an empty one, so set() is still called and the wait below ends
    // at once instead of running to its limit.
    reported->set(args.empty() || !args.at(0).is_string() ? std::string() : args.at(0).get<std::string>());
    return json(nullptr);
  });
  std::string html = page("i => window.orvalis.api.ping(i)", "t => window.orvalis.api.report(t)", calls, rate);
  // The bridge announces itself once ready; the page starts then.
  html.insert(html.find("async function main"), "window.addEventListener('orvalisready', () => main());\n");
  // The page must be stored before the window is created, since the window loads its address.
  pages.set("/ours", html);
  host::WindowOptions o;
  o.title = "ours";
  o.url = pages.url("/ours");
  o.js_api = api;
  auto w = host.create_window(o);
  // The whole run has to fit in this limit, warm-up included: the defaults need (200 + 2000) /
  // 1000 = 2.2 s. A page whose calls never come back reports the stall at its second 10 s check,
  // about 20 s in, so the limit is reached only when the report itself does not arrive.
  const bool reported_in_time = reported->wait(system_clock(), seconds_d(60));
  // Done on a timeout too, so that no page of this round keeps running beside the next one.
  host.destroy(w);
  if (!reported_in_time) return std::nullopt;
  return parse_result(reported->take());
}

// One round through a bare view whose handler answers on the UI thread.
struct Bare {
  std::shared_ptr<Awaited<std::string>> reported = std::make_shared<Awaited<std::string>>();
  GtkWidget* window = nullptr;
};

std::optional<Result> bare(host::WebKitWebviewHost& host, PageServer& pages, int calls, int rate) {
  auto b = std::make_shared<Bare>();
  // postMessage returns a Promise here because the handlers are registered with a reply, so the
  // same page script can time both sides.
  std::string html = page("i => window.webkit.messageHandlers.bare.postMessage(i)",
                          "t => window.webkit.messageHandlers.report.postMessage(t)", calls, rate);
  // There is no bridge to wait for, so main() runs as the script's last statement.
  html.insert(html.find("</script>"), "main();\n");
  pages.set("/bare", html);
  // This function runs on the driver thread, while GTK and WebKit objects may be used only on the
  // UI thread.
  host.run_on_ui_thread([&] {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "report", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       // Sends the same value back, the counterpart of ping on the other side.
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::report",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       // The string is a new allocation that the caller frees; set() is given its
                       // text before that.
                       char* s = jsc_value_to_string(value);
                       static_cast<Bare*>(data)->reported->set(s ? s : "");
                       g_free(s);
                       // The page's report call is a Promise as well, so it gets a null answer.
                       // The reference made here is released once the reply has been given the
                       // value.
                       JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, null);
                       g_object_unref(null);
                       return TRUE;
                     }),
                     b.get());
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager, so the one from its creation is dropped and
    // the manager goes with the view.
    g_object_unref(ucm);
    // Matches hardware_acceleration = false in main(), so that both sides draw in the same way.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    b->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(b->window), 800, 600);
    gtk_container_add(GTK_CONTAINER(b->window), view);
    // Loading comes after the handlers are connected, because the page starts sending as soon as
    // its script runs.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), pages.url("/bare").c_str());
    gtk_widget_show_all(b->window);
  }, seconds_d(10));
  const bool reported_in_time = b->reported->wait(system_clock(), seconds_d(60));
  // The window goes on the UI thread; the report handler's data outlives it there.
  host.run_on_ui_thread([b] { gtk_widget_destroy(b->window); }, seconds_d(10));
  if (!reported_in_time) return std::nullopt;
  return parse_result(b->reported->take());
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// The main thread is the UI thread and stays in the loop, so the rounds, which block while they
// wait for a page, run on a thread of their own. Exit code 2 means there was no display, 1 that a
// round failed.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: run it under xvfb-run -a\n");
    return 2;
  }
  log::set_stderr_enabled(false);
  host::WebKitHostOptions options;
  options.hardware_acceleration = false;
  auto host = host::WebKitWebviewHost::create(options);
  host::install_bridge_guard(*host);
  // A window kept open so the loop outlives each round's windows.
  host::WindowOptions keep;
  keep.title = "keep";
  keep.html = "<p>keep</p>";
  keep.hidden = true;
  host->create_window(keep);

  PageServer pages;
  std::atomic<bool> failed{false};
  // Only the driver fills these, and they are read after join(), so they need no lock.
  std::vector<double> ours_p99, bare_p99, ours_p50, bare_p50, ours_mean, bare_mean;
  std::thread driver([&] {
    std::printf("%d calls per round at %d calls per second, times in ms\n", calls, rate);
    // Even rounds run ours first and odd rounds bare first, so a drift in the machine's speed does
    // not always favour the same side.
    for (int i = 0; i < rounds && !failed; ++i)
      for (bool our_side : {i % 2 == 0, i % 2 != 0}) {
        auto r = our_side ? ours(*host, pages, calls, rate) : bare(*host, pages, calls, rate);
        if (!r) {
          std::fprintf(stderr, "%s: the page did not report\n", our_side ? "ours" : "bare");
          // The break leaves only the inner loop; this flag ends the outer one and sets the exit
          // code.
          failed = true;
          break;
        }
        (our_side ? ours_p99 : bare_p99).push_back(r->p99);
        (our_side ? ours_p50 : bare_p50).push_back(r->p50);
        (our_side ? ours_mean : bare_mean).push_back(r->mean);
        std::printf("%-5s mean %6.3f  p50 %6.3f  p99 %6.3f  max %7.3f%s\n", our_side ? "ours" : "bare", r->mean, r->p50,
                    r->p99, r->max, r->isolated ? "" : "  (timer at 1 ms: the page is not cross-origin isolated)");
        // Shows each row as its round ends, even when the output goes to a pipe or a file.
        std::fflush(stdout);
      }
    // Reached after a failed round too; without it run_ui_loop() would not return and the join
    // would never be reached.
    host->quit();
  });
  host->run_ui_loop(nullptr);
  driver.join();
  if (failed) return 1;
  // The median of each round's own p99, not a p99 over all calls, so one disturbed round does not
  // decide the result.
  const double op99 = median(ours_p99), bp99 = median(bare_p99);
  // These are times, so a ratio above 1 means ours is slower: 0.6 ms against 0.4 ms prints 1.50
  // and +0.200. A bare median of 0 prints a ratio of 0 instead of dividing by it.
  std::printf("\nmedian of rounds     %8s %8s %8s %10s\n", "ours", "bare", "ratio", "difference");
  std::printf("mean (ms)            %8.3f %8.3f %8.2f %+10.3f\n", median(ours_mean), median(bare_mean),
              median(bare_mean) > 0 ? median(ours_mean) / median(bare_mean) : 0, median(ours_mean) - median(bare_mean));
  std::printf("p50 (ms)             %8.3f %8.3f %8.2f %+10.3f\n", median(ours_p50), median(bare_p50),
              median(bare_p50) > 0 ? median(ours_p50) / median(bare_p50) : 0, median(ours_p50) - median(bare_p50));
  std::printf("p99 (ms)             %8.3f %8.3f %8.2f %+10.3f\n", op99, bp99, bp99 > 0 ? op99 / bp99 : 0, op99 - bp99);
  return 0;
}
