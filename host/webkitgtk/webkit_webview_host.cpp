#include "host/webkitgtk/webkit_webview_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/awaited.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threads.h"
#include "host/bridge_script.h"
#include "net/url.h"
#include "platform/private_files.h"

namespace orvalis::host {

namespace {

constexpr const char* kMessageHandler = "orvalis";
constexpr const char* kTransport = "function (m) { return window.webkit.messageHandlers.orvalis.postMessage(m); }";
// What a page may send us in one message or script result.
const JsonLimits kBridgeMessageLimits{8u << 20, 128};

std::string take_gstring(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool domain_matches(const std::string& record_name, const std::vector<std::string>& domains) {
  std::string name = to_lower(record_name);
  auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (auto d : domains) {
    d = to_lower(trim(d));
    while (!d.empty() && d.front() == '.') d.erase(0, 1);
    if (d.empty()) continue;
    // Records are kept per registrable domain, so a sub-domain asks for its whole site.
    if (name == d || ends_with(name, "." + d) || ends_with(d, "." + name)) return true;
  }
  return false;
}

// This process's script engine only turns page messages and script results into values and back;
// pages run in the web process, whose engine keeps its own settings. Without a JIT it creates its
// VM with about 1.5 MiB less resident. The settings freeze with the first VM (a write after that
// crashes), so they are made once, before GTK and WebKit start.
void settle_ui_script_engine() {
  static std::once_flag once;
  std::call_once(once, [] { jsc_options_set_boolean("useJIT", FALSE); });
}

}  // namespace

struct WebKitWebviewHost::Impl {
  struct Entry {  // readable from any thread, under rmu
    WindowId id;
    std::string title;
    Size size;
    bool visible = false;
    bool minimized = false;
    std::set<std::string> pending_calls;
  };
  struct Win {  // UI thread only
    WindowId id;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // made at the first load or show of a window made without a page
    WebKitUserContentManager* ucm = nullptr;
    std::optional<WindowId> related_to;  // whose web process the view joins
    std::string background_color;
    bool muted = false;
    bool bridge = false;
    std::string secret = new_bridge_secret();  // held by this window's bridge script only
    std::vector<std::string> allowed_origins;  // empty: any
    bool refusal_logged = false;               // the first refused message is logged, not a flood
    std::map<std::string, std::pair<WebKitScriptMessageReply*, JSCContext*>> replies;
  };
  struct StartScript {
    ScriptHandle handle;
    std::optional<WindowId> window;
    std::string js;
  };
  // What a signal handler gets: it reaches the host only while the host lives, so a window,
  // view or content manager outliving its host (teardown is deferred to the loop) stays inert.
  struct Ctx {
    std::weak_ptr<WebKitWebviewHost> owner;
    WindowId id;
  };

  // Work for the UI thread. It gets the Impl from the drain, which holds the host for the
  // batch, so no posted task keeps a pointer of its own.
  using Task = std::function<void(Impl&)>;
  // Shared with the idle sources, which may run after the host is gone: they find the owner
  // expired and drop what waits, without running it.
  struct Queue {
    std::mutex mu;
    std::deque<Task> tasks;
    bool scheduled = false;
    std::weak_ptr<WebKitWebviewHost> owner;
    // The scheduled source's hold on the queue, taken back by its drain: the source is handed
    // only the queue's address, read under the lock (nothing of ours crosses GLib unlocked).
    std::shared_ptr<Queue> held;
  };

  WebKitWebviewHost* self;  // the owner; used only while a drain or a handler holds it
  std::thread::id ui_thread;
  WebKitHostOptions options;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::atomic<bool> devtools{false};

  std::shared_ptr<Queue> queue = std::make_shared<Queue>();

  mutable std::mutex rmu;
  std::map<std::uint64_t, Entry> registry;
  std::uint64_t next_seq = 1;
  std::vector<StartScript> start_scripts;
  ScriptHandle next_script = 1;

  std::map<WindowId, std::unique_ptr<Win>> wins;

  // --- UI task queue ---------------------------------------------------------------------------
  static gboolean drain_cb(gpointer p) {
    drain(*static_cast<Queue*>(p));
    return G_SOURCE_REMOVE;
  }
  static void drain(Queue& q) {
    std::shared_ptr<Queue> held;  // keeps `q` until the end
    std::deque<Task> batch;       // destroyed after the host reference, outside the lock
    std::shared_ptr<WebKitWebviewHost> host;
    {
      std::lock_guard lk(q.mu);
      held = std::move(q.held);
      batch.swap(q.tasks);
      q.scheduled = false;
      host = q.owner.lock();
    }
    if (!host) return;
    Impl& impl = *host->impl_;
    for (auto& t : batch) {
      try {
        t(impl);
      } catch (const std::exception& e) {
        log::error("UI 线程任务失败: {}", e.what());
      } catch (...) {
        log::error("UI 线程任务失败: 未知错误");
      }
    }
  }
  void post(Task fn) {
    std::lock_guard lk(queue->mu);
    queue->tasks.push_back(std::move(fn));
    if (!queue->scheduled) {
      queue->scheduled = true;
      queue->held = queue;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, queue.get(), nullptr);
    }
  }
  // The owner has expired, so no task runs after this; what waits is dropped (destroyed here,
  // outside the lock).
  void close_queue() {
    std::deque<Task> dropped;
    std::lock_guard lk(queue->mu);
    dropped.swap(queue->tasks);
  }
  bool on_ui() const { return std::this_thread::get_id() == ui_thread; }
  // The host, which whoever calls this holds (a caller of the host, a drain or a handler).
  std::weak_ptr<WebKitWebviewHost> owner() const {
    return std::static_pointer_cast<WebKitWebviewHost>(self->weak_from_this().lock());
  }
  void run_ui(Task fn) {
    if (on_ui()) fn(*this);
    else post(std::move(fn));
  }
  Win* win(const WindowId& id) {
    auto it = wins.find(id);
    return it == wins.end() ? nullptr : it->second.get();
  }
  template <class F>
  void with_entry(const WindowId& id, F f) {
    std::lock_guard lk(rmu);
    for (auto& [seq, e] : registry)
      if (e.id == id) f(e);
  }
  bool entry_exists(const WindowId& id) const {
    std::lock_guard lk(rmu);
    for (auto& [seq, e] : registry)
      if (e.id == id) return true;
    return false;
  }

  template <class Fn>
  void connect(gpointer object, const char* signal, Fn handler, const WindowId& id) {
    g_signal_connect_data(object, signal, G_CALLBACK(handler), new Ctx{owner(), id},
                          [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
  }

  // --- windows ---------------------------------------------------------------------------------
  void create_on_ui(const WindowId& id, const WindowOptions& o) {
    auto w = std::make_unique<Win>();
    w->id = id;
    w->ucm = webkit_user_content_manager_new();
    w->related_to = o.related_to;
    w->background_color = o.background_color;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, o.title.c_str());
    gtk_window_set_default_size(gw, o.width, o.height);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_keep_above(gw, o.on_top);
    if (o.min_size) {
      GdkGeometry g{};
      g.min_width = o.min_size->width;
      g.min_height = o.min_size->height;
      gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }

    connect(w->window, "delete-event", +[](GtkWidget*, GdkEvent*, Ctx* c) -> gboolean {
      // A window whose host is gone stays until the deferred teardown destroys it.
      auto h = c->owner.lock();
      return h && h->ask_closing(c->id) ? FALSE : TRUE;
    }, id);
    connect(w->window, "destroy", +[](GtkWidget*, Ctx* c) {
      if (auto h = c->owner.lock()) h->impl_->cleanup(c->id);
    }, id);
    connect(w->window, "show", +[](GtkWidget*, Ctx* c) {
      auto h = c->owner.lock();
      if (!h) return;
      h->impl_->with_entry(c->id, [](Entry& e) { e.visible = true; });
      h->emit(c->id, WindowEvent::Shown);
    }, id);
    connect(w->window, "hide", +[](GtkWidget*, Ctx* c) {
      if (auto h = c->owner.lock()) h->impl_->with_entry(c->id, [](Entry& e) { e.visible = false; });
    }, id);
    connect(w->window, "configure-event", +[](GtkWidget* widget, GdkEvent*, Ctx* c) -> gboolean {
      auto h = c->owner.lock();
      if (!h) return FALSE;
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
      h->impl_->with_entry(c->id, [&](Entry& e) { e.size = Size{width, height}; });
      return FALSE;
    }, id);
    connect(w->window, "window-state-event", +[](GtkWidget*, GdkEventWindowState* ev, Ctx* c) -> gboolean {
      auto h = c->owner.lock();
      if (h && (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) {
        bool minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        h->impl_->with_entry(c->id, [&](Entry& e) { e.minimized = minimized; });
        h->emit(c->id, minimized ? WindowEvent::Minimized : WindowEvent::Restored);
      }
      return FALSE;
    }, id);

    w->bridge = o.js_api != nullptr;
    w->allowed_origins = o.allowed_origins;
    Win* raw = w.get();
    wins[id] = std::move(w);
    if (raw->bridge) install_message_handler(raw);
    rebuild_scripts(raw);

    // A hidden window made without a page gets its view when it is first loaded or shown. A view
    // makes a page in the web process at once, and two made beside the main window's first page
    // cost that page's load about 10 ms of the web process's time at start-up.
    if (!o.url.empty()) webkit_web_view_load_uri(view_of(raw), o.url.c_str());
    else if (!o.html.empty())
      webkit_web_view_load_html(view_of(raw), o.html.c_str(), o.html_base_url.empty() ? nullptr : o.html_base_url.c_str());
    else if (!o.hidden) shown_view_of(raw);

    if (!o.hidden) {
      gtk_widget_show_all(raw->window);
      gtk_window_present(gw);
    }
  }

  // The window's view, made now if it has none yet.
  WebKitWebView* view_of(Win* w) {
    if (w->view) return w->view;
    // Settings are given at construction: changing the acceleration policy of a view whose web
    // process already runs another page ends that process.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devtools.load());
    if (!options.hardware_acceleration)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view shares its web process and context; its own content manager keeps the
    // message handler and scripts of each page apart (webkit_web_view_new_with_related_view would
    // share the related view's, bridge included).
    Win* related = w->related_to ? win(*w->related_to) : nullptr;
    if (related && related->view)
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view, "user-content-manager",
                                             w->ucm, "settings", settings, nullptr));
    else
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, w->background_color.c_str())) webkit_web_view_set_background_color(w->view, &colour);
    if (w->muted) webkit_web_view_set_is_muted(w->view, TRUE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    connect(w->view, "decide-policy", +[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, Ctx* c) -> gboolean {
      // Navigation actions do not tell the main frame from an iframe; the response of the main
      // frame's main resource does, and arrives before anything of the document is shown.
      if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
      auto* decision = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
      auto h = c->owner.lock();
      // A window whose host is gone shows nothing new.
      if (h && h->impl_->top_level_origin_allowed(c->id, uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(d);
      return TRUE;
    }, w->id);
    connect(w->view, "load-changed", +[](WebKitWebView*, WebKitLoadEvent event, Ctx* c) {
      if (event != WEBKIT_LOAD_FINISHED) return;
      if (auto h = c->owner.lock()) h->emit(c->id, WindowEvent::Loaded);
    }, w->id);
    connect(w->view, "web-process-terminated", +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, Ctx* c) {
      log::warning("网页进程已结束 window={} reason={}", c->id, static_cast<int>(reason));
    }, w->id);
    gtk_widget_show(GTK_WIDGET(w->view));
    return w->view;
  }

  // The view of a window about to be shown or scripted: one made for it now shows a blank
  // document, as a window made without a page always did.
  WebKitWebView* shown_view_of(Win* w) {
    if (w->view) return w->view;
    webkit_web_view_load_uri(view_of(w), "about:blank");
    return w->view;
  }

  void install_message_handler(Win* w) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kMessageHandler, nullptr);
    connect(w->ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Ctx* c) -> gboolean {
              auto h = c->owner.lock();
              if (!h) return FALSE;  // unanswered: the engine rejects the page's call
              h->impl_->on_page_message(c->id, value, reply);
              return TRUE;
            }, w->id);
    w->bridge = true;
  }

  // The bridge first, then every start script for this window, in the order they were added.
  void rebuild_scripts(Win* w) {
    webkit_user_content_manager_remove_all_scripts(w->ucm);
    auto add = [&](const std::string& js) {
      WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->ucm, s);
      webkit_user_script_unref(s);
    };
    if (w->bridge) add(build_bridge_script(self->api_names(w->id), kTransport, w->secret, w->allowed_origins));
    std::vector<std::string> scripts;
    {
      std::lock_guard lk(rmu);
      for (auto& s : start_scripts)
        if (!s.window || *s.window == w->id) scripts.push_back(s.js);
    }
    for (auto& js : scripts) add(js);
  }

  bool shows_allowed_origin(const Win* w) const {
    if (w->allowed_origins.empty()) return true;
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri && net::origin_in(uri, w->allowed_origins);
  }

  // Whether the window may show a document from this address at the top level; refusals are logged.
  bool top_level_origin_allowed(const WindowId& id, const std::string& target) {
    Win* w = win(id);
    if (!w || w->allowed_origins.empty()) return true;
    if (target == "about:blank" || net::origin_in(target, w->allowed_origins)) return true;
    log::warning("已拒绝窗口 {} 导航到非允许来源: {}", id, net::url_origin(target).value_or(cut_for_log(target, 80)));
    return false;
  }

  void on_page_message(const WindowId& id, JSCValue* value, WebKitScriptMessageReply* reply) {
    Win* w = win(id);
    if (!w) return;
    auto parsed = parse_outside_json(take_gstring(jsc_value_to_string(value)), kBridgeMessageLimits);
    if (!parsed) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    json& message = *parsed;
    // Only the bridge script of this window's own document holds the secret: frames it was not
    // injected into, and documents of origins the window may not show, get nothing.
    if (!bridge_secret_matches(message, w->secret) || !shows_allowed_origin(w)) {
      if (!w->refusal_logged) {
        w->refusal_logged = true;
        log::warning("已拒绝窗口 {} 中不是来自桥接脚本的页面调用", id);
      }
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    PageCall call{id, message["name"].get<std::string>(), message.value("args", json::array()), self->new_call_id()};
    if (!call.args.is_array()) call.args = json::array();
    webkit_script_message_reply_ref(reply);
    JSCContext* js_context = jsc_value_get_context(value);
    g_object_ref(js_context);
    w->replies[call.call_id] = {reply, js_context};
    with_entry(id, [&](Entry& e) { e.pending_calls.insert(call.call_id); });
    self->dispatch_page_call(std::move(call));
  }

  void deliver_answer(const WindowId& id, const std::string& call_id, const std::string& text) {
    Win* w = win(id);
    if (!w) return;
    auto it = w->replies.find(call_id);
    if (it == w->replies.end()) return;
    auto [reply, js_context] = it->second;
    w->replies.erase(it);
    JSCValue* v = jsc_value_new_string(js_context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js_context);
  }

  // What a window holds of the engine beside its widgets: the unanswered page calls (their
  // replies go unanswered) and the content manager. While its view still lives.
  static void release(Win& w) {
    for (auto& [call_id, r] : w.replies) {
      webkit_script_message_reply_unref(r.first);
      g_object_unref(r.second);
    }
    w.replies.clear();
    g_object_unref(w.ucm);
    w.ucm = nullptr;
  }

  void cleanup(const WindowId& id) {
    auto it = wins.find(id);
    if (it == wins.end()) return;
    std::unique_ptr<Win> w = std::move(it->second);
    wins.erase(it);
    release(*w);
    bool none_left;
    {
      std::lock_guard lk(rmu);
      for (auto e = registry.begin(); e != registry.end(); ++e)
        if (e->second.id == id) {
          registry.erase(e);
          break;
        }
      none_left = registry.empty();
    }
    self->emit(id, WindowEvent::Closed);
    self->forget_window(id);
    if (none_left && gtk_main_level() > 0) gtk_main_quit();
  }

  // The host is gone: its windows go without events (no one is left to hear them), then the
  // engine objects. UI thread.
  void teardown() {
    // Pairs with close_queue on the thread that let the host go, its last touch of the Impl.
    { std::lock_guard lk(queue->mu); }
    for (auto& [id, w] : wins) {
      release(*w);
      gtk_widget_destroy(w->window);
    }
    wins.clear();
    if (context) g_object_unref(context);
    if (data_manager) g_object_unref(data_manager);
    context = nullptr;
    data_manager = nullptr;
  }

  void destroy_on_ui(const WindowId& id) {
    Win* w = win(id);
    if (!w) return;
    if (!self->ask_closing(id)) {
      log::debug("窗口关闭被拒绝 window={}", id);
      return;
    }
    gtk_widget_destroy(w->window);  // "destroy" runs cleanup
  }

  // --- profile ---------------------------------------------------------------------------------
  struct DataOp {
    std::vector<std::string> domains;
    WebKitWebsiteDataTypes types;
    std::function<void(std::string)> done;
    GList* records = nullptr;
  };
  void remove_data(const std::vector<std::string>& domains, WebKitWebsiteDataTypes types, std::function<void(std::string)> done) {
    // The operation is made by the task: a task dropped with its host leaves nothing behind.
    run_ui([domains, types, done = std::move(done)](Impl& impl) mutable {
      auto* op = new DataOp{std::move(domains), types, std::move(done)};
      webkit_website_data_manager_fetch(impl.data_manager, op->types, nullptr, +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* op = static_cast<DataOp*>(p);
        GError* err = nullptr;
        GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &err);
        if (err) {
          std::string msg = err->message;
          g_error_free(err);
          op->done(msg);
          delete op;
          return;
        }
        GList* chosen = nullptr;
        for (GList* l = records; l; l = l->next) {
          auto* data = static_cast<WebKitWebsiteData*>(l->data);
          if (domain_matches(webkit_website_data_get_name(data), op->domains)) chosen = g_list_prepend(chosen, data);
        }
        op->records = records;
        if (!chosen) {
          g_list_free_full(records, (GDestroyNotify)webkit_website_data_unref);
          op->done("");
          delete op;
          return;
        }
        webkit_website_data_manager_remove(WEBKIT_WEBSITE_DATA_MANAGER(src), op->types, chosen, nullptr,
                                           +[](GObject* src, GAsyncResult* res, gpointer p) {
                                             auto* op = static_cast<DataOp*>(p);
                                             GError* err = nullptr;
                                             webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, &err);
                                             std::string msg = err ? err->message : "";
                                             if (err) g_error_free(err);
                                             g_list_free_full(op->records, (GDestroyNotify)webkit_website_data_unref);
                                             op->done(msg);
                                             delete op;
                                           }, op);
        g_list_free(chosen);
      }, op);
    });
  }
};

// --- construction ------------------------------------------------------------------------------

std::shared_ptr<WebKitWebviewHost> WebKitWebviewHost::create(const WebKitHostOptions& options) {
  settle_ui_script_engine();
  if (!gtk_init_check(nullptr, nullptr)) throw HostError("无法初始化 GTK（没有可用的显示）");
  std::shared_ptr<WebKitWebviewHost> host(new WebKitWebviewHost(options));
  host->impl_->queue->owner = host;
  return host;
}

WebKitWebviewHost::WebKitWebviewHost(const WebKitHostOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->ui_thread = std::this_thread::get_id();
  impl_->options = options;
  if (options.storage_dir.empty()) {
    impl_->data_manager = webkit_website_data_manager_new_ephemeral();
  } else {
    auto base = options.storage_dir / "webkit";
    // Cookies and site storage hold logins: the folders are private, and files an earlier run
    // left readable are made private too.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    make_tree_private(options.storage_dir);
    impl_->data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (base / "data").c_str(), "base-cache-directory",
        (base / "cache").c_str(), nullptr));
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(impl_->data_manager);
  if (!options.storage_dir.empty()) {
    auto cookies = options.storage_dir / "webkit" / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(impl_->context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
}

WebKitWebviewHost::~WebKitWebviewHost() {
  // Tasks still queued are dropped, and every handler already finds its owner gone.
  impl_->close_queue();
  // The windows and engine objects go on the UI thread, at the loop's next turn: the last
  // reference may drop on a worker, or inside a handler of the very window to destroy.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        static_cast<Impl*>(p)->teardown();
        return G_SOURCE_REMOVE;
      },
      impl_.release(), +[](gpointer p) { delete static_cast<Impl*>(p); });
}

// --- windows -----------------------------------------------------------------------------------

WindowId WebKitWebviewHost::create_window(const WindowOptions& options) {
  if (!options.url.empty() && !options.html.empty()) throw HostError("窗口只能有一个内容来源 (url 或 html)");
  WindowId id = new_window_id();
  register_exposed(id, options.js_api);
  {
    std::lock_guard lk(impl_->rmu);
    impl_->registry[impl_->next_seq++] = Impl::Entry{id, options.title, Size{options.width, options.height}, false, false, {}};
  }
  impl_->run_ui([id, options](Impl& impl) { impl.create_on_ui(id, options); });
  return id;
}

std::vector<WindowInfo> WebKitWebviewHost::list_windows() const {
  std::lock_guard lk(impl_->rmu);
  std::vector<WindowInfo> out;
  for (auto it = impl_->registry.rbegin(); it != impl_->registry.rend(); ++it) out.push_back({it->second.id, it->second.title});
  return out;
}

std::optional<std::string> WebKitWebviewHost::window_title(const WindowId& id) const {
  std::lock_guard lk(impl_->rmu);
  for (auto& [seq, e] : impl_->registry)
    if (e.id == id) return e.title;
  return std::nullopt;
}

#define ORVALIS_ON_WINDOW(id, body)         \
  impl_->run_ui([id](Impl& impl) {          \
    if (Impl::Win* w = impl.win(id)) {      \
      body;                                 \
    }                                       \
  })

void WebKitWebviewHost::show(const WindowId& id) {
  ORVALIS_ON_WINDOW(id, impl.shown_view_of(w); gtk_widget_show_all(w->window); gtk_window_present(GTK_WINDOW(w->window)));
}
void WebKitWebviewHost::hide(const WindowId& id) { ORVALIS_ON_WINDOW(id, gtk_widget_hide(w->window)); }
void WebKitWebviewHost::restore(const WindowId& id) {
  ORVALIS_ON_WINDOW(id, impl.shown_view_of(w); gtk_window_deiconify(GTK_WINDOW(w->window));
                    gtk_widget_show_all(w->window); gtk_window_present(GTK_WINDOW(w->window)));
}
void WebKitWebviewHost::minimize(const WindowId& id) { ORVALIS_ON_WINDOW(id, gtk_window_iconify(GTK_WINDOW(w->window))); }
void WebKitWebviewHost::resize(const WindowId& id, int width, int height) {
  impl_->run_ui([id, width, height](Impl& impl) {
    if (auto* w = impl.win(id)) gtk_window_resize(GTK_WINDOW(w->window), std::max(width, 1), std::max(height, 1));
  });
}
void WebKitWebviewHost::move(const WindowId& id, int x, int y) {
  impl_->run_ui([id, x, y](Impl& impl) {
    if (auto* w = impl.win(id)) gtk_window_move(GTK_WINDOW(w->window), x, y);
  });
}
void WebKitWebviewHost::set_on_top(const WindowId& id, bool on_top) {
  impl_->run_ui([id, on_top](Impl& impl) {
    if (auto* w = impl.win(id)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on_top);
  });
}
void WebKitWebviewHost::set_title(const WindowId& id, const std::string& title) {
  impl_->with_entry(id, [&](Impl::Entry& e) { e.title = title; });
  impl_->run_ui([id, title](Impl& impl) {
    if (auto* w = impl.win(id)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  });
}
void WebKitWebviewHost::load_url(const WindowId& id, const std::string& url) {
  impl_->run_ui([id, url](Impl& impl) {
    if (auto* w = impl.win(id)) webkit_web_view_load_uri(impl.view_of(w), url.c_str());
  });
}
void WebKitWebviewHost::load_html(const WindowId& id, const std::string& html, const std::string& base_url) {
  impl_->run_ui([id, html, base_url](Impl& impl) {
    if (auto* w = impl.win(id))
      webkit_web_view_load_html(impl.view_of(w), html.c_str(), base_url.empty() ? nullptr : base_url.c_str());
  });
}
void WebKitWebviewHost::set_muted(const WindowId& id, bool muted) {
  impl_->run_ui([id, muted](Impl& impl) {
    auto* w = impl.win(id);
    if (!w) return;
    w->muted = muted;
    if (w->view) webkit_web_view_set_is_muted(w->view, muted);
  });
}
void WebKitWebviewHost::destroy(const WindowId& id) {
  impl_->run_ui([id](Impl& impl) { impl.destroy_on_ui(id); });
}
void WebKitWebviewHost::request_close(const WindowId& id) {
  impl_->run_ui([id](Impl& impl) {
    Impl::Win* w = impl.win(id);
    if (!w) return;
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) {  // never shown: nothing the user could click, but honour the request alike
      impl.destroy_on_ui(id);
      return;
    }
    // The same event the close button sends: delete-event handlers decide, GTK destroys.
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(native));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  });
}

#undef ORVALIS_ON_WINDOW

std::optional<Size> WebKitWebviewHost::window_size(const WindowId& id) const {
  std::lock_guard lk(impl_->rmu);
  for (auto& [seq, e] : impl_->registry)
    if (e.id == id) return e.size;
  return std::nullopt;
}

OpacityChange WebKitWebviewHost::set_visible_windows_opacity(double alpha, Duration limit) {
  alpha = std::clamp(alpha, 0.0, 1.0);
  auto result = std::make_shared<OpacityChange>();
  // Shared with the UI task, which may run after a timed-out wait.
  run_on_ui_thread(
      [owner = impl_->owner(), alpha, result] {
        auto host = owner.lock();
        if (!host) return;
        OpacityChange r;
        for (auto& [id, w] : host->impl_->wins) {
          ++r.windows;
          GtkWidget* widget = w->window;
          if (!gtk_widget_get_visible(widget)) continue;
          GdkWindow* native = gtk_widget_get_window(widget);
          if (native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED)) continue;
          // GTK hands the value to the window manager as _NET_WM_WINDOW_OPACITY.
          gtk_widget_set_opacity(widget, alpha);
          ++r.changed;
        }
        *result = r;
      },
      limit);
  return *result;
}

NativeVisibility WebKitWebviewHost::native_visibility(const WindowId& id) const {
  std::lock_guard lk(impl_->rmu);
  for (auto& [seq, e] : impl_->registry)
    if (e.id == id) return NativeVisibility{true, e.visible && !e.minimized, e.minimized};
  return {};
}

// --- scripts -----------------------------------------------------------------------------------

void WebKitWebviewHost::evaluate_js(const WindowId& id, const std::string& script, EvalCallback done) {
  if (!impl_->entry_exists(id)) {
    done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口不存在: " + id));
    return;
  }
  impl_->run_ui([id, script, done = std::move(done)](Impl& impl) mutable {
    Impl::Win* w = impl.win(id);
    if (!w) return done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口已销毁: " + id));
    // Owned by the pending request; the engine answers every request, late or not.
    auto* pending = new EvalCallback(std::move(done));
    webkit_web_view_evaluate_javascript(
        impl.shown_view_of(w), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<EvalCallback> cb(static_cast<EvalCallback*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            (*cb)(EvalResult::failure(EvalResult::Status::Error, msg));
            return;
          }
          json value;
          if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
            std::string text = take_gstring(jsc_value_to_json(v, 0));
            // Nothing when not representable as JSON (a function, a cycle) or beyond the limits.
            if (!text.empty()) value = parse_outside_json(text, kBridgeMessageLimits).value_or(nullptr);
          }
          g_object_unref(v);
          (*cb)(EvalResult::success(std::move(value)));
        },
        pending);
  });
}

// Any value a script hands back is made a JSCValue here, and the first one starts this process's
// script engine (about 5 MiB resident), also when no callback asks for it. A completion value
// that cannot leave the page is answered as INVALID_RESULT without one, so the script ends on a
// function: success is that answer, a thrown error stays SCRIPT_FAILED with the engine's text.
void WebKitWebviewHost::run_js(const WindowId& id, const std::string& script, EvalCallback done) {
  if (!impl_->entry_exists(id)) {
    done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口不存在: " + id));
    return;
  }
  // On a line of its own, after a trailing line comment or a statement left open.
  std::string effects_only = script + "\n;(function () {});";
  impl_->run_ui([id, effects_only = std::move(effects_only), done = std::move(done)](Impl& impl) mutable {
    Impl::Win* w = impl.win(id);
    if (!w) return done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口已销毁: " + id));
    auto* pending = new EvalCallback(std::move(done));
    webkit_web_view_evaluate_javascript(
        impl.shown_view_of(w), effects_only.c_str(), static_cast<gssize>(effects_only.size()), nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<EvalCallback> cb(static_cast<EvalCallback*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) {  // not expected: the value is dropped all the same
            g_object_unref(v);
            return (*cb)(EvalResult::success(nullptr));
          }
          if (g_error_matches(err, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
            g_error_free(err);
            return (*cb)(EvalResult::success(nullptr));
          }
          std::string msg = err ? err->message : "unknown error";
          if (err) g_error_free(err);
          (*cb)(EvalResult::failure(EvalResult::Status::Error, msg));
        },
        pending);
  });
}

namespace {
// Runs `read` on the UI thread for a window's view, waiting at most `limit`.
EvalResult read_view(WebKitWebviewHost& host, WebKitWebviewHost::Impl& impl, const WindowId& id, Duration limit,
                     std::function<json(GtkWidget* window, WebKitWebView* view)> read);
}  // namespace

EvalResult WebKitWebviewHost::page_origin(const WindowId& id, Duration limit) {
  return read_view(*this, *impl_, id, limit, [](GtkWidget*, WebKitWebView* view) {
    // After a load, the committed address: redirects followed, about:blank before any load.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return json(document_origin(uri && *uri ? uri : "about:blank"));
  });
}

EvalResult WebKitWebviewHost::page_area(const WindowId& id, Duration limit) {
  return read_view(*this, *impl_, id, limit, [](GtkWidget* window, WebKitWebView* view) {
    // The page's viewport follows the view's allocation; CSS pixels are that over the page zoom
    // (cut to whole pixels, as the page's own figures are). The page's devicePixelRatio is the
    // screen's scale alone: WebKitGTK's page zoom leaves it at that.
    const double zoom = view ? webkit_web_view_get_zoom_level(view) : 1.0;
    const int scale = gtk_widget_get_scale_factor(view ? GTK_WIDGET(view) : window);
    auto css = [zoom](int px) { return zoom > 0 ? static_cast<int>(px / zoom) : px; };
    int outer_w = 0, outer_h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &outer_w, &outer_h);
    // A view never shown has a placeholder allocation of 1x1, and a window not yet given its
    // view has none: neither page has an area yet.
    const bool sized = view && gtk_widget_get_realized(GTK_WIDGET(view));
    return json{{"innerWidth", sized ? css(gtk_widget_get_allocated_width(GTK_WIDGET(view))) : 0},
                {"innerHeight", sized ? css(gtk_widget_get_allocated_height(GTK_WIDGET(view))) : 0},
                {"outerWidth", outer_w},
                {"outerHeight", outer_h},
                {"devicePixelRatio", scale}};
  });
}

namespace {
EvalResult read_view(WebKitWebviewHost& host, WebKitWebviewHost::Impl& impl, const WindowId& id, Duration limit,
                     std::function<json(GtkWidget* window, WebKitWebView* view)> read) {
  if (!impl.entry_exists(id)) return EvalResult::failure(EvalResult::Status::NoWindow, "窗口不存在: " + id);
  // Shared with the UI task, which may run after a timed-out wait.
  auto out = std::make_shared<std::optional<json>>();
  try {
    host.run_on_ui_thread(
        // Posted tasks run only while the host lives, and its Impl with it.
        [ip = &impl, id, out, read = std::move(read)] {
          if (auto* w = ip->win(id)) *out = read(w->window, w->view);
        },
        limit);
  } catch (const UiTimeout&) {
    return EvalResult::failure(EvalResult::Status::Timeout, "UI 线程执行超时");
  }
  if (!*out) return EvalResult::failure(EvalResult::Status::NoWindow, "窗口已销毁: " + id);
  return EvalResult::success(std::move(**out));
}
}  // namespace

ScriptHandle WebKitWebviewHost::add_document_start_script(const std::optional<WindowId>& window, const std::string& js) {
  ScriptHandle handle;
  {
    std::lock_guard lk(impl_->rmu);
    handle = impl_->next_script++;
    impl_->start_scripts.push_back({handle, window, js});
  }
  impl_->run_ui([window](Impl& impl) {
    for (auto& [id, w] : impl.wins)
      if (!window || *window == id) impl.rebuild_scripts(w.get());
  });
  return handle;
}

void WebKitWebviewHost::remove_document_start_script(ScriptHandle handle) {
  std::optional<WindowId> window;
  {
    std::lock_guard lk(impl_->rmu);
    auto& v = impl_->start_scripts;
    auto it = std::find_if(v.begin(), v.end(), [&](auto& s) { return s.handle == handle; });
    if (it == v.end()) return;
    window = it->window;
    v.erase(it);
  }
  impl_->run_ui([window](Impl& impl) {
    for (auto& [id, w] : impl.wins)
      if (!window || *window == id) impl.rebuild_scripts(w.get());
  });
}

void WebKitWebviewHost::expose(const WindowId& id, const std::string& name, ExposedObject::Handler handler) {
  add_window_function(id, name, std::move(handler));
  impl_->run_ui([id, name](Impl& impl) {
    Impl::Win* w = impl.win(id);
    if (!w) return;
    if (!w->bridge) impl.install_message_handler(w);
    impl.rebuild_scripts(w);
    std::string now = "if (window.orvalis) { window.orvalis._add(" + json(name).dump() + "); } else { " +
                      build_bridge_script(impl.self->api_names(id), kTransport, w->secret, w->allowed_origins) +
                      " }\n;(function () {});";  // no value to hand back (see run_js)
    // A window without its view yet gets the bridge from its start scripts when the view comes.
    if (w->view)
      webkit_web_view_evaluate_javascript(w->view, now.c_str(), static_cast<gssize>(now.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}

// --- UI thread ---------------------------------------------------------------------------------

bool WebKitWebviewHost::is_ui_thread() const { return impl_->on_ui(); }

void WebKitWebviewHost::post_to_ui_thread(std::function<void()> fn) {
  impl_->post([fn = std::move(fn)](Impl&) { fn(); });
}

// --- dialogs -----------------------------------------------------------------------------------

namespace {
template <class T>
struct DialogState {
  Awaited<T> answered;
  GtkWidget* dialog = nullptr;  // UI thread only; cleared when the dialog is destroyed
  void answer(T v) { answered.set(std::move(v)); }
};

template <class T>
void connect_response(GtkWidget* dialog, std::shared_ptr<DialogState<T>> st, T (*read)(GtkWidget*, int)) {
  struct Data {
    std::shared_ptr<DialogState<T>> st;
    T (*read)(GtkWidget*, int);
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkWidget* d, int response, Data* data) {
                          data->st->answer(data->read(d, response));
                          gtk_widget_destroy(d);
                        }),
                        new Data{st, read}, [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags(0));
  // A dialog also goes with its parent window: a timed-out wait must not destroy it again. The
  // state outlives the signal, held by the handler above until the dialog's handlers go.
  g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &st->dialog);
}

template <class T>
T wait_dialog(WebKitWebviewHost::Impl* impl, Clock& clock, std::shared_ptr<DialogState<T>> st, Duration limit,
              const char* what) {
  if (!st->answered.wait(clock, limit)) {
    impl->post([st](WebKitWebviewHost::Impl&) {
      if (st->dialog) gtk_widget_destroy(st->dialog);  // clears st->dialog
    });
    throw UiTimeout(std::string(what) + "超时");
  }
  return st->answered.take();
}
}  // namespace

bool WebKitWebviewHost::confirm_dialog(const std::optional<WindowId>& parent, const std::string& title,
                                       const std::string& message, Duration limit) {
  if (is_ui_thread()) throw HostError("确认对话框不能在 UI 线程上等待");
  auto st = std::make_shared<DialogState<bool>>();
  impl_->post([st, parent, title, message](Impl& impl) {
    Impl::Win* w = parent ? impl.win(*parent) : nullptr;
    GtkWidget* d = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr,
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    st->dialog = d;
    connect_response<bool>(d, st, +[](GtkWidget*, int response) { return response == GTK_RESPONSE_OK; });
    gtk_widget_show_all(d);
  });
  return wait_dialog(impl_.get(), clock(), st, limit, "确认对话框");
}

std::vector<std::string> WebKitWebviewHost::open_file_dialog(const std::optional<WindowId>& parent,
                                                             const FileDialogOptions& options, Duration limit) {
  if (is_ui_thread()) throw HostError("文件对话框不能在 UI 线程上等待");
  auto st = std::make_shared<DialogState<std::vector<std::string>>>();
  impl_->post([st, parent, options](Impl& impl) {
    Impl::Win* w = parent ? impl.win(*parent) : nullptr;
    GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), options.allow_multiple);
    for (auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
    }
    st->dialog = d;
    connect_response<std::vector<std::string>>(d, st, +[](GtkWidget* d, int response) {
      std::vector<std::string> paths;
      if (response != GTK_RESPONSE_ACCEPT) return paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* l = files; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
      g_slist_free_full(files, g_free);
      return paths;
    });
    gtk_widget_show_all(d);
  });
  return wait_dialog(impl_.get(), clock(), st, limit, "文件对话框");
}

// --- profile -----------------------------------------------------------------------------------

void WebKitWebviewHost::remove_website_data(const std::vector<std::string>& domains, std::function<void(std::string)> done) {
  impl_->remove_data(domains, WEBKIT_WEBSITE_DATA_ALL, std::move(done));
}

void WebKitWebviewHost::remove_cookies(const std::vector<std::string>& domains, std::function<void(std::string)> done) {
  impl_->remove_data(domains, WEBKIT_WEBSITE_DATA_COOKIES, std::move(done));
}

void WebKitWebviewHost::list_cookies(CookieListCallback done) {
  impl_->run_ui([done = std::move(done)](Impl& impl) mutable {
    auto* op = new CookieListCallback(std::move(done));
    WebKitCookieManager* cm = webkit_web_context_get_cookie_manager(impl.context);
    webkit_cookie_manager_get_all_cookies(cm, nullptr, +[](GObject* src, GAsyncResult* res, gpointer p) {
      std::unique_ptr<CookieListCallback> done(static_cast<CookieListCallback*>(p));
      GError* err = nullptr;
      GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, &err);
      if (err) {
        std::string msg = err->message;
        g_error_free(err);
        (*done)({}, msg);
        return;
      }
      std::vector<Cookie> out;
      for (GList* l = list; l; l = l->next) {
        auto* c = static_cast<SoupCookie*>(l->data);
        auto text = [](const char* v) { return std::string(v ? v : ""); };
        out.push_back({text(soup_cookie_get_name(c)), text(soup_cookie_get_value(c)), text(soup_cookie_get_domain(c)),
                       text(soup_cookie_get_path(c))});
      }
      g_list_free_full(list, (GDestroyNotify)soup_cookie_free);
      (*done)(std::move(out), "");
    }, op);
  });
}

void WebKitWebviewHost::delete_cookie(const Cookie& cookie, std::function<void(std::string)> done) {
  impl_->run_ui([done = std::move(done), cookie](Impl& impl) mutable {
    auto* op = new std::function<void(std::string)>(std::move(done));
    WebKitCookieManager* cm = webkit_web_context_get_cookie_manager(impl.context);
    SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                    cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
    webkit_cookie_manager_delete_cookie(cm, c, nullptr, +[](GObject* src, GAsyncResult* res, gpointer p) {
      std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(p));
      GError* err = nullptr;
      webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &err);
      std::string msg = err ? err->message : "";
      if (err) g_error_free(err);
      (*done)(msg);
    }, op);
    soup_cookie_free(c);
  });
}

void WebKitWebviewHost::allow_tls_certificate_for_localhost(const std::filesystem::path& pem_file) {
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(pem_file.c_str(), &err);
  if (!cert) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    throw HostError("无法读取证书 " + pem_file.string() + ": " + msg);
  }
  // Released with the task, also when it is dropped with the host.
  std::shared_ptr<GTlsCertificate> owned(cert, [](GTlsCertificate* c) { g_object_unref(c); });
  impl_->run_ui([owned](Impl& impl) {
    webkit_web_context_allow_tls_certificate_for_host(impl.context, owned.get(), "localhost");
  });
}

void WebKitWebviewHost::set_developer_tools(bool enabled) {
  impl_->devtools = enabled;
  impl_->run_ui([enabled](Impl& impl) {
    for (auto& [id, w] : impl.wins)
      if (w->view) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), enabled);
  });
}

// --- loop --------------------------------------------------------------------------------------

void WebKitWebviewHost::run_ui_loop(std::function<void()> on_started) {
  if (!is_ui_thread()) throw HostError("UI 循环必须在创建宿主的线程上运行");
  if (on_started)
    impl_->post([fn = std::move(on_started)](Impl&) mutable { spawn_background("UiLoopStarted", std::move(fn)); });
  gtk_main();
}

void WebKitWebviewHost::quit() {
  impl_->post([](Impl&) {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool WebKitWebviewHost::answer_call(const WindowId& id, const std::string& call_id, const CallAnswer& answer) {
  bool known = false;
  impl_->with_entry(id, [&](Impl::Entry& e) { known = e.pending_calls.erase(call_id) > 0; });
  if (!known) return false;
  std::string text = encode_answer_text(answer.ok, (answer.ok ? answer.value : answer.error)
                                                       .dump(-1, ' ', false, json::error_handler_t::replace));
  impl_->run_ui([id, call_id, text](Impl& impl) { impl.deliver_answer(id, call_id, text); });
  return true;
}

}  // namespace orvalis::host
