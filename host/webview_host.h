#pragma once
// The webview host: native windows showing web pages, driven from any thread.
//
// Threading model (every backend honours it):
// - One user-interface (UI) thread owns every window. In the real backend it is the thread that
//   constructed the host and later calls run_ui_loop(); in the fake it is a simulated thread.
// - Every operation may be called from any thread. Window operations that return nothing
//   (show, hide, destroy, ...) are queued to the UI thread in call order and return at once;
//   called on the UI thread they run inline. To wait for one with a limit, wrap it:
//       host.run_on_ui_thread([&] { host.show(id); }, seconds_d(5.0));
// - Nothing here waits without a limit. Blocking forms take the limit and throw UiTimeout when it
//   passes; the work they started stays valid and finishes (or is dropped) on its own later.
// - Never hold a lock of your own while calling a blocking form: the UI thread may need it.
// - Event listeners (loaded, shown, ...) run on a fresh background thread per event, so they may
//   use the blocking forms. Closing handlers run ON the UI thread and must answer at once.
//
// Page calls: a window created with an ExposedObject gets, at document start, the bridge
// `window.orvalis.api.<name>(...args)` (see host/bridge_script.h). Each call reaches the host's
// CallDispatcher (install the system's with install_bridge_guard, host/bridge_dispatcher.h), which
// runs the handler on a thread of its own and answers the page through answer_call().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace orvalis::host {

// Unique per window and never reused within a process ("w<seq>-<uuid prefix>").
using WindowId = std::string;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Failures of host operations (no such window, called where it cannot run, engine errors).
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The UI thread did not carry out a waited request within its limit.
class UiTimeout : public HostError {
 public:
  using HostError::HostError;
};

// ---------------------------------------------------------------------------------------------
// Objects whose operations page scripts may call.

// A table: operation name -> handler taking the positional JSON arguments (always an array,
// possibly shorter than the handler expects) and answering JSON. A handler that throws makes the
// page's Promise reject with the error record {message, name, stack}.
// Complete the table before creating the window that exposes it: the page's `window.orvalis.api`
// lists the names known when the window is created. Thread-safe.
class ExposedObject {
 public:
  using Handler = std::function<json(const json& args)>;

  ExposedObject& def(std::string name, Handler handler);
  std::optional<Handler> find(const std::string& name) const;
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;  // sorted
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Handler> handlers_;
};

// One call from a page, as the backend hands it to the dispatcher.
struct PageCall {
  WindowId window;
  std::string name;
  json args = json::array();  // positional
  std::string call_id;        // unique per call; answer_call() takes it back
};

// What the calling page receives: a value, or an error record {message, name, stack}.
struct CallAnswer {
  bool ok = true;
  json value;  // ok
  json error;  // !ok: {"message":..., "name":..., "stack":...}
  static CallAnswer success(json v) { return CallAnswer{true, std::move(v), nullptr}; }
  static CallAnswer failure(std::string message, std::string name, std::string stack);
};

// Host-internal call names (sent by the bridge script itself, never listed in the api):
// moves the calling window, args [x, y].
inline constexpr const char* kMoveWindowCall = "__orvalis_move_window__";
// delivers the value of an asynchronous host operation, args [callback_id, json_text].
inline constexpr const char* kAsyncCallbackCall = "__orvalis_async_callback__";

class WebviewHost;

// Turns page calls into work and answers. Runs on the UI thread: dispatch() must return at once.
class CallDispatcher {
 public:
  virtual ~CallDispatcher() = default;
  virtual void dispatch(WebviewHost& host, PageCall call) = 0;
};

// ---------------------------------------------------------------------------------------------
// Windows.

struct WindowOptions {
  std::string title;
  // Exactly one content source: a URL, or an HTML text shown with `html_base_url` as its address
  // (the origin decides storage, cookies and which hosts it may reach; default about:blank).
  std::string url;
  std::string html;
  std::string html_base_url;
  int width = 800;
  int height = 600;
  std::optional<Size> min_size;
  std::string background_color = "#FFFFFF";  // "#rrggbb", shown before the page paints
  bool resizable = true;
  bool on_top = false;
  bool hidden = false;
  // Operations the page may call through window.orvalis.api; none: no bridge in this window.
  std::shared_ptr<ExposedObject> js_api;
  // Origins ("scheme://host[:port]") this window may show at the top level; the bridge is offered
  // to documents of these origins only, and a top-level navigation elsewhere is refused and
  // logged. Empty: any origin.
  std::vector<std::string> allowed_origins;
  // A window of this host whose web process this one joins instead of starting its own (a web
  // process is over 100 MiB). The page still has only its own bridge, scripts and handlers, but it
  // lives and crashes with that window's page: for the program's own pages only, never for a site.
  // Ignored when that window is gone by the time this one is made.
  std::optional<WindowId> related_to;
};

enum class WindowEvent { Loaded, Shown, Minimized, Restored, Closed };
const char* window_event_name(WindowEvent e);

struct WindowInfo {
  WindowId id;
  std::string title;
};

// The window as the windowing system reports it (tracked from native notifications).
struct NativeVisibility {
  bool available = false;  // false: no such window
  bool visible = false;    // mapped and not minimized
  bool minimized = false;
};

// Result of a script evaluation. The value is the script's completion value as JSON
// (undefined -> null). Promises are not awaited (see evaluate_js_async for that).
struct EvalResult {
  enum class Status { Ok, Error, Timeout, NoWindow };
  Status status = Status::Ok;
  json value;         // Ok
  std::string error;  // otherwise: the engine's text ("...: Error: boom"), or why
  bool ok() const { return status == Status::Ok; }
  static EvalResult success(json v) { return {Status::Ok, std::move(v), {}}; }
  static EvalResult failure(Status s, std::string e) { return {s, nullptr, std::move(e)}; }
};
using EvalCallback = std::function<void(EvalResult)>;

struct FileFilter {
  std::string name;                   // "音频文件"
  std::vector<std::string> patterns;  // "*.wav"
};
struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool allow_multiple = false;
};

using ScriptHandle = std::uint64_t;

// What an opacity change touched: every window of the program, and the visible ones changed.
struct OpacityChange {
  size_t windows = 0;
  size_t changed = 0;
};

// One cookie of the browser profile. The value is a secret (sessions): it is kept only so the
// engine can match the cookie when it is deleted, and is never logged.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // as stored, possibly with a leading dot
  std::string path;
};
using CookieListCallback = std::function<void(std::vector<Cookie> cookies, std::string error)>;

// The origin of a document at this address as location.origin writes it: "scheme://host[:port]"
// for http and https (lower-cased, the default port left out), a blob: address's inner origin,
// "null" for every opaque one (about:blank, data:, file:, unparsable text).
std::string document_origin(std::string_view url);

// Backends are created with std::make_shared: call threads keep the host alive while they run.
class WebviewHost : public std::enable_shared_from_this<WebviewHost> {
 public:
  virtual ~WebviewHost() = default;
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  // --- windows ------------------------------------------------------------------------------
  // Any thread. Returns the id at once; the native window appears on the UI thread in order with
  // the operations queued after it. Throws HostError for invalid options.
  virtual WindowId create_window(const WindowOptions& options) = 0;
  // Newest first. Includes windows still being created; excludes destroyed ones.
  virtual std::vector<WindowInfo> list_windows() const = 0;
  bool has_window(const WindowId& id) const;
  virtual std::optional<std::string> window_title(const WindowId& id) const = 0;

  virtual void show(const WindowId& id) = 0;
  virtual void hide(const WindowId& id) = 0;
  virtual void restore(const WindowId& id) = 0;  // un-minimize and show
  virtual void minimize(const WindowId& id) = 0;
  virtual void resize(const WindowId& id, int width, int height) = 0;  // outer size
  virtual void move(const WindowId& id, int x, int y) = 0;
  virtual void set_on_top(const WindowId& id, bool on_top) = 0;
  virtual void set_title(const WindowId& id, const std::string& title) = 0;
  virtual void load_url(const WindowId& id, const std::string& url) = 0;
  virtual void load_html(const WindowId& id, const std::string& html, const std::string& base_url = {}) = 0;
  virtual void set_muted(const WindowId& id, bool muted) = 0;
  // Asks the closing handlers first (as a user's close does); a refusal keeps the window.
  // Then the window goes, Closed is raised, and pending page calls of it are dropped.
  virtual void destroy(const WindowId& id) = 0;
  // Behaves as if the user clicked the window's close button.
  virtual void request_close(const WindowId& id) = 0;

  // Sets the opacity (alpha 0 = invisible .. 1 = opaque, clamped) of every window of the program
  // that is shown at the time of the call; hidden and minimized ones keep theirs. Runs on the UI
  // thread, waited for at most `limit` (UiTimeout after it).
  virtual OpacityChange set_visible_windows_opacity(double alpha, Duration limit) = 0;

  // Outer size as last reported by the windowing system; none for an unknown window.
  virtual std::optional<Size> window_size(const WindowId& id) const = 0;
  virtual NativeVisibility native_visibility(const WindowId& id) const = 0;

  // --- events -------------------------------------------------------------------------------
  using ListenerId = std::uint64_t;
  ListenerId add_listener(const WindowId& id, WindowEvent event, std::function<void()> fn);
  // Called on the UI thread when the window is about to close (user or destroy()); answer false
  // to keep it open. All handlers are asked; any false refuses. A throwing handler allows.
  ListenerId add_closing_handler(const WindowId& id, std::function<bool()> fn);
  void remove_listener(ListenerId listener);

  // --- scripts ------------------------------------------------------------------------------
  // Asynchronous core. `done` runs exactly once, on the UI thread (keep it short); NoWindow when
  // the window does not exist (then possibly on the calling thread).
  virtual void evaluate_js(const WindowId& id, const std::string& script, EvalCallback done) = 0;
  // Blocks the calling worker at most `limit`; Timeout when the UI thread or the page did not
  // answer by then. On the UI thread it cannot wait for itself and answers Error at once.
  EvalResult evaluate_js_sync(const WindowId& id, const std::string& script, Duration limit);
  // Evaluates `script` as an expression that may yield a Promise and calls `done` with the
  // settled value (rejection: Error). Needs the bridge in the window (a window with js_api).
  void evaluate_js_async(const WindowId& id, const std::string& script, EvalCallback done);
  // Runs `script` for its effects: `done` gets Ok with a null value, or the failure evaluate_js
  // would give (a thrown error, no window). The script's value is never carried back, so a
  // backend can spare this process the script engine that would read it. By default evaluate_js.
  virtual void run_js(const WindowId& id, const std::string& script, EvalCallback done);
  // Blocking form, as evaluate_js_sync.
  EvalResult run_js_sync(const WindowId& id, const std::string& script, Duration limit);

  // What the page sees of its window, taken natively where the backend can (the defaults ask the
  // page). Both block the calling worker at most `limit` (Timeout after it), as evaluate_js_sync.
  // The document's origin as location.origin writes it: "scheme://host[:port]", "null" when opaque.
  virtual EvalResult page_origin(const WindowId& id, Duration limit);
  // The page area as an object {innerWidth, innerHeight, outerWidth, outerHeight,
  // devicePixelRatio}: inner in CSS pixels, outer the window's size, as the page's window has them.
  virtual EvalResult page_area(const WindowId& id, Duration limit);

  // Injected before the page's own scripts on every later document load. `window` none: every
  // window, present and future. The bridge script of an exposing window always comes first.
  virtual ScriptHandle add_document_start_script(const std::optional<WindowId>& window, const std::string& js) = 0;
  virtual void remove_document_start_script(ScriptHandle handle) = 0;

  // A function of this window only, looked up before the exposed object's operations. Added to
  // window.orvalis.api of the current page at once and of every later page.
  virtual void expose(const WindowId& id, const std::string& name, ExposedObject::Handler handler) = 0;

  // --- UI thread ----------------------------------------------------------------------------
  virtual bool is_ui_thread() const = 0;
  // Runs fn on the UI thread (inline when already there) and waits at most `limit`. Rethrows
  // fn's exception; throws UiTimeout when the limit passed (fn may still run later).
  void run_on_ui_thread(std::function<void()> fn, Duration limit);
  // Fire and forget; an exception of fn is logged.
  virtual void post_to_ui_thread(std::function<void()> fn) = 0;

  // --- dialogs (from a worker; they wait for the user at most `limit`) -------------------------
  // True for OK. Throws HostError when it cannot be shown, UiTimeout after the limit.
  virtual bool confirm_dialog(const std::optional<WindowId>& parent, const std::string& title,
                              const std::string& message, Duration limit) = 0;
  // Chosen paths; empty when cancelled.
  virtual std::vector<std::string> open_file_dialog(const std::optional<WindowId>& parent,
                                                    const FileDialogOptions& options, Duration limit) = 0;

  // --- browser profile ----------------------------------------------------------------------
  // Site data (storage, caches, cookies...) of every site whose host is one of `domains` or under
  // one of them. `done` gets an empty text on success, else the error (on the UI thread).
  virtual void remove_website_data(const std::vector<std::string>& domains,
                                   std::function<void(std::string error)> done) = 0;
  virtual void remove_cookies(const std::vector<std::string>& domains,
                              std::function<void(std::string error)> done) = 0;
  // Every cookie of the profile (`done` on the UI thread; an error leaves the list empty).
  virtual void list_cookies(CookieListCallback done) = 0;
  // Deletes the one cookie with this name, domain and path.
  virtual void delete_cookie(const Cookie& cookie, std::function<void(std::string error)> done) = 0;
  // Waited forms: throw HostError on failure, UiTimeout after the limit.
  void remove_website_data_sync(const std::vector<std::string>& domains, Duration limit);
  void remove_cookies_sync(const std::vector<std::string>& domains, Duration limit);
  std::vector<Cookie> list_cookies_sync(Duration limit);
  void delete_cookie_sync(const Cookie& cookie, Duration limit);
  // Lets pages accept the certificate in this PEM file when they connect to "localhost" (the local
  // secure event socket). Throws HostError when the file cannot be read.
  virtual void allow_tls_certificate_for_localhost(const std::filesystem::path& pem_file) = 0;
  virtual void set_developer_tools(bool enabled) = 0;

  // --- loop ---------------------------------------------------------------------------------
  // Runs the UI loop on the calling (main) thread until the last window is gone or quit().
  // `on_started` runs on a background thread of its own once the loop runs.
  virtual void run_ui_loop(std::function<void()> on_started) = 0;
  virtual void quit() = 0;  // any thread

  // --- page calls ---------------------------------------------------------------------------
  // Replaces the dispatcher (the host starts with its own, which answers like the system's but
  // logs a dropped answer as an error). Returns false when `d` is null.
  bool set_call_dispatcher(std::shared_ptr<CallDispatcher> d);
  std::shared_ptr<CallDispatcher> call_dispatcher() const;
  // The window's own function, else its exposed object's operation of that name.
  std::optional<ExposedObject::Handler> find_call_handler(const WindowId& id, const std::string& name) const;
  std::shared_ptr<ExposedObject> exposed_object(const WindowId& id) const;
  // Hands an answer to the page that made the call. False when the window is gone (or the call
  // is unknown); the answer is then dropped. Any thread.
  virtual bool answer_call(const WindowId& id, const std::string& call_id, const CallAnswer& answer) = 0;
  // Callbacks of asynchronous host operations, called once by kAsyncCallbackCall and forgotten.
  std::string register_async_callback(std::function<void(const json&)> fn);
  std::optional<std::function<void(const json&)>> take_async_callback(const std::string& callback_id);

  // --- time -----------------------------------------------------------------------------------
  // The clock every blocking form above waits on (the system's unless set). Set it before the
  // host is used; the clock outlives the host.
  void set_clock(Clock& clock) { clock_.store(&clock); }
  Clock& clock() const { return *clock_.load(); }

  // Set once the system's dispatcher is installed on this host (install_bridge_guard).
  std::atomic<bool> _corvane_js_bridge_guard_installed{false};

 protected:
  WebviewHost();
  // For backends: hand a page's call to the dispatcher (on the UI thread).
  void dispatch_page_call(PageCall call);
  // For backends: notify listeners (each on its own background thread) / ask closing handlers.
  void emit(const WindowId& id, WindowEvent event);
  bool ask_closing(const WindowId& id);
  // Bookkeeping shared by backends.
  void register_exposed(const WindowId& id, std::shared_ptr<ExposedObject> object);
  void add_window_function(const WindowId& id, const std::string& name, ExposedObject::Handler handler);
  std::vector<std::string> api_names(const WindowId& id) const;  // object + window functions
  void forget_window(const WindowId& id);  // drops listeners, functions, object
  static WindowId new_window_id();
  std::string new_call_id();

 private:
  struct Listener {
    WindowId window;
    std::optional<WindowEvent> event;  // none: closing handler
    std::function<void()> fn;
    std::function<bool()> closing;
  };
  // The blocking forms: what `start` hands its callback, waited for at most `limit` on a worker.
  // `caller` names the form in the refusal on the UI thread.
  EvalResult wait_for_script(const char* caller, Duration limit, const std::function<void(EvalCallback)>& start);

  mutable std::mutex core_mu_;
  std::uint64_t next_listener_ = 1;
  std::uint64_t next_call_ = 1;
  std::uint64_t next_callback_ = 1;
  std::unordered_map<std::uint64_t, Listener> listeners_;
  std::unordered_map<WindowId, std::shared_ptr<ExposedObject>> objects_;
  std::unordered_map<WindowId, std::shared_ptr<ExposedObject>> functions_;
  std::unordered_map<std::string, std::function<void(const json&)>> async_callbacks_;
  std::shared_ptr<CallDispatcher> dispatcher_;
  std::atomic<Clock*> clock_{&system_clock()};
};

// The dispatcher a host starts with: same lookup and threading as the system's, but an answer
// for a vanished window is an ERROR line.
class HostOwnDispatcher final : public CallDispatcher {
 public:
  void dispatch(WebviewHost& host, PageCall call) override;
};

}  // namespace orvalis::host
