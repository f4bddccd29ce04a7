#pragma once
// An in-memory webview host for unit tests: windows are plain objects, scripts are answered by
// rules the test sets, the UI thread is a real thread whose latency the test sets (or hangs), and
// every operation is recorded. Same threading contract as the real backend.
#include <condition_variable>
#include <map>
#include <memory>

#include "core/awaited.h"
#include "core/serial_queue.h"
#include "core/weak_guard.h"

#include "host/webview_host.h"

namespace orvalis::host {

class FakeWebviewHost final : public WebviewHost {
 public:
  static std::shared_ptr<FakeWebviewHost> create() { return std::shared_ptr<FakeWebviewHost>(new FakeWebviewHost()); }
  ~FakeWebviewHost() override;

  struct WindowState {
    WindowId id;
    WindowOptions options;
    std::string title;
    std::string url;   // current address (load_url, or options.url)
    std::string html;  // current HTML text (load_html, or options.html)
    Size size;
    int x = 0, y = 0;
    bool visible = false;
    bool minimized = false;
    bool on_top = false;
    double opacity = 1.0;
    bool muted = false;
    int loads = 0;  // number of completed page loads
  };
  struct Operation {
    std::string name;  // "create_window", "show", "evaluate_js", "destroy", ...
    WindowId window;
    json detail;
  };

  // --- WebviewHost ----------------------------------------------------------------------------
  WindowId create_window(const WindowOptions& options) override;
  std::vector<WindowInfo> list_windows() const override;
  std::optional<std::string> window_title(const WindowId& id) const override;
  void show(const WindowId& id) override;
  void hide(const WindowId& id) override;
  void restore(const WindowId& id) override;
  void minimize(const WindowId& id) override;
  void resize(const WindowId& id, int width, int height) override;
  void move(const WindowId& id, int x, int y) override;
  void set_on_top(const WindowId& id, bool on_top) override;
  void set_title(const WindowId& id, const std::string& title) override;
  void load_url(const WindowId& id, const std::string& url) override;
  void load_html(const WindowId& id, const std::string& html, const std::string& base_url = {}) override;
  void set_muted(const WindowId& id, bool muted) override;
  void destroy(const WindowId& id) override;
  void request_close(const WindowId& id) override;
  OpacityChange set_visible_windows_opacity(double alpha, Duration limit) override;
  std::optional<Size> window_size(const WindowId& id) const override;
  NativeVisibility native_visibility(const WindowId& id) const override;
  void evaluate_js(const WindowId& id, const std::string& script, EvalCallback done) override;
  ScriptHandle add_document_start_script(const std::optional<WindowId>& window, const std::string& js) override;
  void remove_document_start_script(ScriptHandle handle) override;
  void expose(const WindowId& id, const std::string& name, ExposedObject::Handler handler) override;
  bool is_ui_thread() const override;
  void post_to_ui_thread(std::function<void()> fn) override;
  bool confirm_dialog(const std::optional<WindowId>& parent, const std::string& title, const std::string& message,
                      Duration limit) override;
  std::vector<std::string> open_file_dialog(const std::optional<WindowId>& parent, const FileDialogOptions& options,
                                            Duration limit) override;
  void remove_website_data(const std::vector<std::string>& domains, std::function<void(std::string)> done) override;
  void remove_cookies(const std::vector<std::string>& domains, std::function<void(std::string)> done) override;
  void list_cookies(CookieListCallback done) override;
  void delete_cookie(const Cookie& cookie, std::function<void(std::string)> done) override;
  void allow_tls_certificate_for_localhost(const std::filesystem::path& pem_file) override;
  void set_developer_tools(bool enabled) override;
  void run_ui_loop(std::function<void()> on_started) override;
  void quit() override;
  bool answer_call(const WindowId& id, const std::string& call_id, const CallAnswer& answer) override;

  // --- the simulated UI thread ----------------------------------------------------------------
  void set_ui_latency(Duration latency);  // added before every UI task (on the host's clock)
  void set_ui_hung(bool hung);            // hung: no UI task runs until released
  // Waits (real time, up to limit) until every task queued so far has run.
  bool wait_ui_idle(Duration limit = std::chrono::seconds(5));

  // --- scripts --------------------------------------------------------------------------------
  // Rules, newest first, window-specific before global; the first whose substring occurs in the
  // script answers. Unmatched scripts answer null. A handler, when set, is asked before the rules
  // (nullopt: fall through to the rules).
  void set_eval_result(const std::optional<WindowId>& window, const std::string& substring, json value);
  void set_eval_failure(const std::optional<WindowId>& window, const std::string& substring, std::string error);
  // Scripts matching never answer (the page is stuck in it), so waits reach their limits.
  void set_eval_hang(const std::optional<WindowId>& window, const std::string& substring);
  void set_eval_handler(std::function<std::optional<EvalResult>(const WindowId&, const std::string&)> handler);
  std::vector<std::string> evaluated_scripts(const WindowId& id) const;
  // Scripts a newly loaded document of this window would get, in order (the bridge first).
  std::vector<std::string> document_start_scripts(const WindowId& id) const;

  // --- events ---------------------------------------------------------------------------------
  // Windows load automatically (Loaded raised after creation and every load) unless switched off.
  void set_auto_load(bool on);
  // Raises an event as the native side would, updating the window's state (on the UI thread).
  void fire(const WindowId& id, WindowEvent event);
  // The user clicks the close button; true when the window went away (waits for the UI thread).
  bool user_close(const WindowId& id, Duration limit = std::chrono::seconds(5));

  // --- page calls -----------------------------------------------------------------------------
  // Calls like the page would (window.orvalis.api.<name>(...args)) and waits at most `limit` (on
  // the host's clock) for the answer the page would get; nullopt when none came.
  std::optional<CallAnswer> page_call(const WindowId& id, const std::string& name, json args,
                                      Duration limit = std::chrono::seconds(5));

  // --- dialogs and profile ----------------------------------------------------------------
  // Answer of the confirmation dialog: true (OK), false (cancel), nullopt (the user never answers).
  void set_confirm_answer(std::function<std::optional<bool>(const std::string& title, const std::string& message)> fn);
  void set_file_dialog_answer(std::vector<std::string> paths);
  void set_profile_failure(std::string error);  // website-data and cookie operations fail
  // The profile's cookies (list_cookies answers them; delete_cookie removes the match).
  void set_cookies(std::vector<Cookie> cookies);
  std::vector<Cookie> cookies() const;
  std::optional<std::filesystem::path> allowed_certificate() const;
  bool developer_tools() const;

  // --- inspection ---------------------------------------------------------------------------
  std::optional<WindowState> window_state(const WindowId& id) const;
  std::vector<Operation> operations() const;
  std::vector<Operation> operations_named(const std::string& name) const;
  void clear_operations();

 private:
  FakeWebviewHost();
  struct EvalRule {
    std::optional<WindowId> window;
    std::string substring;
    enum Kind { Value, Failure, Hang } kind;
    json value;
    std::string error;
  };
  struct StartScript {
    ScriptHandle handle;
    std::optional<WindowId> window;
    std::string js;
  };
  void record(std::string name, const WindowId& window, json detail = nullptr);
  // Queues work for one existing window; runs with the window state under the lock.
  void window_task(const std::string& op, const WindowId& id, json detail, std::function<void(WindowState&)> fn,
                   std::optional<WindowEvent> then = std::nullopt);
  void finish_load(const WindowId& id);
  void destroy_on_ui(const WindowId& id, const char* why);
  void check_loop_end_locked();

  mutable std::mutex mu_;
  bool stopping_ = false;
  Duration latency_{0};
  Signal stop_;

  std::map<std::uint64_t, WindowState> windows_;  // by creation order
  std::uint64_t next_seq_ = 1;
  std::vector<Operation> ops_;
  std::vector<EvalRule> rules_;
  std::function<std::optional<EvalResult>(const WindowId&, const std::string&)> eval_handler_;
  std::map<WindowId, std::vector<std::string>> evaluated_;
  std::vector<StartScript> start_scripts_;
  ScriptHandle next_script_ = 1;
  bool auto_load_ = true;
  std::map<std::string, std::shared_ptr<Awaited<CallAnswer>>> pending_calls_;
  std::function<std::optional<bool>(const std::string&, const std::string&)> confirm_;
  std::vector<std::string> file_answer_;
  std::string profile_failure_;
  std::vector<Cookie> cookies_;
  std::optional<std::filesystem::path> certificate_;
  bool devtools_ = false;
  bool loop_quit_ = false;
  bool had_window_ = false;
  std::condition_variable loop_cv_;
  // The simulated UI thread; its tasks reach this object only through the guard.
  WeakGuard guard_;
  std::unique_ptr<SerialQueue> ui_;
};

}  // namespace orvalis::host
