#pragma once
// The real webview host on Linux: GTK 3 windows with WebKitGTK 4.1 views.
//
// Construct it on the main thread, which becomes the UI thread; every GTK and WebKit call runs
// there. Calls from other threads are queued in order to the main loop (an idle source, never
// g_main_context_invoke, which would run the work on the caller's thread whenever the loop is not
// running yet) and the blocking forms wait with their limits. Page calls arrive through a script
// message handler with reply ("orvalis"); the reply is kept until the answer comes.
//
// The last reference may go on any thread (a page call's thread holds one): from then on nothing
// queued for the host runs, its signal handlers do nothing, and its windows and engine objects
// are destroyed on the UI thread at the loop's next turn, without events.
#include <filesystem>
#include <memory>

#include "host/webview_host.h"

namespace orvalis::host {

struct WebKitHostOptions {
  // Persistent profile (site data, caches, cookies) under this folder, so logins survive restarts.
  // The caller passes the runtime data folder; empty: an ephemeral profile.
  std::filesystem::path storage_dir;
  // False: WebKit never uses GPU compositing (tests under Xvfb, snapshots right after load).
  bool hardware_acceleration = true;
};

class WebKitWebviewHost final : public WebviewHost {
 public:
  // Initialises GTK on the calling thread; throws HostError when no display can be opened.
  static std::shared_ptr<WebKitWebviewHost> create(const WebKitHostOptions& options);
  ~WebKitWebviewHost() override;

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
  // Without a value to read, no script engine starts in this process (see the .cpp).
  void run_js(const WindowId& id, const std::string& script, EvalCallback done) override;
  // Read from the view itself: neither starts a script engine in this process.
  EvalResult page_origin(const WindowId& id, Duration limit) override;
  EvalResult page_area(const WindowId& id, Duration limit) override;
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

  struct Impl;

 private:
  explicit WebKitWebviewHost(const WebKitHostOptions& options);
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace orvalis::host
