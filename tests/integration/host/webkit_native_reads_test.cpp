// What the host reads of a page without asking it for a value: scripts run for their effects,
// the document's origin and the page area, each checked against the page's own answer. None of
// them may start this process's script engine (the UI process of a bare WebKit window has none).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "host/webkitgtk/webkit_webview_host.h"
#include "support/test_support.h"
#include "support/webkit_test_host.h"

namespace orvalis::host {
namespace {

using namespace std::chrono_literals;
using orvalis::testing::wait_until;

WebKitWebviewHost& the_host() { return orvalis::testing::webkit_test_host(); }
void run_scenario(const std::function<void()>& body) { orvalis::testing::run_ui_scenario(body); }

struct Server {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Server() {
    server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>page</title><p>page</p>", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
  }
  void start() { thread = std::thread([this] { server.listen_after_bind(); }); }
  ~Server() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Waits until the window shows a document whose text is `text`.
bool shows(WebviewHost& host, const WindowId& w, const std::string& text) {
  return wait_until([&] {
    auto r = host.evaluate_js_sync(w, "document.body ? document.body.textContent : ''", 2s);
    return r.ok() && r.value == text;
  }, 20s);
}

// The window's view, found by its (unique) title. UI thread.
WebKitWebView* view_titled(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* win = GTK_WINDOW(l->data);
    if (!gtk_window_get_title(win) || title != gtk_window_get_title(win)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

TEST(WebKitNativeReads, ScriptsRunForTheirEffectsReportOnlySuccessOrTheEngineError) {
  run_scenario([&] {
    auto& host = the_host();
    WindowOptions o;
    o.title = "effects";
    o.html = "<p>effects</p>";
    o.html_base_url = "http://127.0.0.1:9/";
    auto w = host.create_window(o);
    ASSERT_TRUE(shows(host, w, "effects"));
    struct Case {
      std::string script;
      bool ok;
      std::string error_part;  // in the engine's text
      json effect;             // window.__n afterwards
    } cases[] = {
        {"window.__n = 1", true, "", 1},
        {"window.__n = 2;", true, "", 2},
        {"window.__n = 3 // a closing comment", true, "", 3},
        {"window.__n = {a: [4]}; window.__n", true, "", json{{"a", {4}}}},
        {"window.__n = 5; 'a value nobody reads'", true, "", 5},
        {"window.__n = 6; throw new Error('boom')", false, "Error: boom", 6},
        {"window.__n = 7; noSuchFunction()", false, "ReferenceError", 7},
        {"window.__n = (", false, "SyntaxError", 7},
    };
    for (const auto& c : cases) {
      auto r = host.run_js_sync(w, c.script, 10s);
      EXPECT_EQ(r.ok(), c.ok) << c.script << ": " << r.error;
      if (c.ok) EXPECT_TRUE(r.value.is_null()) << c.script;
      else EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.script << ": " << r.error;
      EXPECT_EQ(host.evaluate_js_sync(w, "window.__n", 10s).value, c.effect) << c.script;
    }
    EXPECT_EQ(host.run_js_sync("w0-none", "1", 1s).status, EvalResult::Status::NoWindow);
    // A page stuck in a script leaves the caller at its limit.
    EXPECT_EQ(host.run_js_sync(w, "while (true) {}", 300ms).status, EvalResult::Status::Timeout);
    host.destroy(w);
    EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
  });
}

TEST(WebKitNativeReads, OriginIsTheDocumentsOwnAfterRedirectsAndForOpaqueDocuments) {
  Server target;
  target.start();
  Server redirector;
  const std::string to = target.origin() + "/page";
  redirector.server.Get("/go", [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  redirector.start();
  run_scenario([&] {
    auto& host = the_host();
    struct Case {
      std::string name;
      std::string url;
      std::string html, base;
      std::string expected;
    } cases[] = {
        {"redirected", redirector.origin() + "/go", "", "", target.origin()},
        {"direct", target.origin() + "/page?x=1#f", "", "", target.origin()},
        {"html with a base", "", "<p>page</p>", "https://Example.TEST:443/a/b", "https://example.test"},
        {"html without a base", "", "<p>page</p>", "", "null"},
        {"data address", "data:text/html,<p>page</p>", "", "", "null"},
    };
    for (const auto& c : cases) {
      WindowOptions o;
      o.title = c.name;
      o.url = c.url;
      o.html = c.html;
      o.html_base_url = c.base;
      auto w = host.create_window(o);
      ASSERT_TRUE(shows(host, w, "page")) << c.name;
      auto native = host.page_origin(w, 5s);
      ASSERT_TRUE(native.ok()) << c.name << ": " << native.error;
      EXPECT_EQ(native.value, c.expected) << c.name;
      // What the page says of itself, which the native reading replaces.
      EXPECT_EQ(native.value, host.evaluate_js_sync(w, "location.origin", 5s).value) << c.name;
      host.destroy(w);
      EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
    }
    EXPECT_EQ(host.page_origin("w0-none", 1s).status, EvalResult::Status::NoWindow);
  });
}

TEST(WebKitNativeReads, PageAreaIsWhatThePageMeasuresAtEveryZoom) {
  run_scenario([&] {
    auto& host = the_host();
    struct Case {
      int width, height;
      double zoom;
      bool shown = true;
    } cases[] = {{900, 600, 1.0},         {1037, 611, 1.0}, {1000, 700, 1.25}, {1001, 703, 1.5},
                 {800, 600, 2.0},         {999, 601, 0.8},  {900, 600, 1.0, false}};
    for (const auto& c : cases) {
      const std::string title = "area " + std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                                std::to_string(c.zoom) + (c.shown ? "" : " never shown");
      WindowOptions o;
      o.title = title;
      o.html = "<p>page</p>";
      o.width = c.width;
      o.height = c.height;
      auto w = host.create_window(o);
      if (c.shown) host.show(w);
      ASSERT_TRUE(shows(host, w, "page")) << title;
      host.run_on_ui_thread([&] {
        if (auto* view = view_titled(title)) webkit_web_view_set_zoom_level(view, c.zoom);
      }, 5s);
      // The page learns a new size or zoom a moment after the view has it.
      json page, native;
      bool same = wait_until([&] {
        auto p = host.evaluate_js_sync(w, "({innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio})", 5s);
        auto n = host.page_area(w, 5s);
        if (!p.ok() || !n.ok()) return false;
        page = p.value;
        native = n.value;
        return page["devicePixelRatio"] == native["devicePixelRatio"] && page["innerWidth"] == native["innerWidth"] &&
               page["innerHeight"] == native["innerHeight"];
      }, 10s);
      EXPECT_TRUE(same) << title << ": page " << page.dump() << ", native " << native.dump();
      // Xvfb's screen has a scale of one; the zoom does not change the ratio.
      EXPECT_EQ(native["devicePixelRatio"], 1) << title;
      // The outer size is the window's, as the host reports it.
      auto size = host.window_size(w);
      ASSERT_TRUE(size);
      EXPECT_EQ(native["outerWidth"], size->width) << title;
      EXPECT_EQ(native["outerHeight"], size->height) << title;
      host.destroy(w);
      EXPECT_TRUE(wait_until([&] { return !host.has_window(w); }));
    }
    EXPECT_EQ(host.page_area("w0-none", 1s).status, EvalResult::Status::NoWindow);
  });
}

// The script engine's options can be set only until this process's first engine starts (a write
// after that crashes): a process whose options stay writable made none. Run in a fresh process.
TEST(WebKitNativeReadsDeathTest, NoneOfThemStartsAScriptEngineInThisProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Server server;
        server.start();
        run_scenario([&] {
          auto& host = the_host();
          WindowOptions o;
          o.title = "engine";
          o.url = server.origin() + "/page";
          auto w = host.create_window(o);
          host.show(w);
          // Until the page is there the script throws: an error carries no value either.
          bool loaded = wait_until([&] { return host.run_js_sync(w, "document.title === 'page' || noSuchFunction()", 2s).ok(); }, 20s);
          if (!loaded) std::_Exit(3);
          if (host.run_js_sync(w, "document.body.textContent = 'changed'", 5s).status != EvalResult::Status::Ok) std::_Exit(4);
          if (host.page_origin(w, 5s).value != server.origin()) std::_Exit(5);
          auto area = host.page_area(w, 5s);
          if (!area.ok() || area.value["innerWidth"].get<int>() <= 0) std::_Exit(6);
          host.destroy(w);
          wait_until([&] { return !host.has_window(w); });
        });
        jsc_options_set_boolean("useJIT", FALSE);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvalis::host
