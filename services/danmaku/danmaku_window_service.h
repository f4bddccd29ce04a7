#pragma once
// The floating live-comment windows (one per platform).
//
// Each platform has a slot: its window, cached visibility and state, the latest comments and the
// status line, so that a window created late or shown again is filled at once with what it
// missed. Slot fields sit under danmaku_window_lock, which is never held across a page script or
// a window operation; one show or hide per slot runs at a time (its transition mark). It also
// offers the named operations of the window creation queue (services/windows) through which
// every secondary window is created.
//
// Threading: any thread; window actions run through the window control within their limits.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "host/webview_host.h"
#include "core/weak_guard.h"
#include "platform/os.h"
#include "services/common/event_sink.h"
#include "services/windows/comment_windows.h"
#include "services/windows/window_control.h"
#include "services/windows/window_creation_queue.h"

namespace orvalis {

class DanmakuWindowService final : public CommentWindows {
 public:
  static constexpr const char* PLATFORM_DOUYIN = "douyin";
  static constexpr const char* PLATFORM_WECHAT = "wechat";
  static constexpr size_t MAX_MESSAGES = 200;
  static constexpr const char* PAGE_FILE_NAME = "danmaku_overlay.html";
  static constexpr int WINDOW_WIDTH = 800;
  static constexpr int WINDOW_HEIGHT = 600;
  static constexpr int PRECREATED_WIDTH = 400;
  static constexpr int PRECREATED_HEIGHT = 450;

  using WindowCallback = windows::WindowCreationQueue::WindowCallback;
  using WindowCreator = windows::WindowCreationQueue::WindowCreator;
  static constexpr int MAX_WINDOWS_PER_RUN = windows::WindowCreationQueue::MAX_WINDOWS_PER_RUN;
  static constexpr double WINDOW_REQUEST_EXPIRY = windows::WindowCreationQueue::WINDOW_REQUEST_EXPIRY;
  static constexpr double EVAL_WINDOW_TIMEOUT = 3.0;

  // `lifecycle` is the process's exit state (a fresh one when none is given).
  DanmakuWindowService(host::WebviewHost& host, Os os, Clock& clock = system_clock(),
                       std::shared_ptr<Lifecycle> lifecycle = nullptr);
  ~DanmakuWindowService() override;
  DanmakuWindowService(const DanmakuWindowService&) = delete;
  DanmakuWindowService& operator=(const DanmakuWindowService&) = delete;

  // --- wiring --------------------------------------------------------------------------------
  // Where window events go; none: nowhere (tests of the queue alone).
  void set_event_sink(EventSink* ws);
  // The object each comment window exposes to its page (the facade's call index).
  void set_js_api(std::shared_ptr<host::ExposedObject> api);
  // The folder holding danmaku_overlay.html, and the debug switch handed to the page.
  void set_page_source(std::filesystem::path data_dir, bool show_debug);
  std::filesystem::path page_path() const;

  void set_windows_layer(WindowsApi* api, WindowsForms* forms) { control_.set_windows_layer(api, forms); }
  // The main window (the facade's window propagation).
  void set_window(std::optional<host::WindowId> window) { queue_->set_window(std::move(window)); }
  std::optional<host::WindowId> window() const { return queue_->window(); }

  // --- window creation queue (kept in services/windows; these are its named operations) -----
  // Shared: the shell's queue monitor holds it weakly.
  const std::shared_ptr<windows::WindowCreationQueue>& creation_queue() const { return queue_; }
  void set_window_creator(const std::string& window_type, WindowCreator creator) {
    queue_->set_window_creator(window_type, std::move(creator));
  }
  std::optional<std::string> queue_window_creation(const std::string& window_type, const json& config,
                                                   WindowCallback callback = {}) {
    return queue_->queue_window_creation(window_type, config, std::move(callback));
  }
  // Also the frontend call of the same name (answered with null).
  void process_window_queue() { queue_->process_window_queue(); }
  void _clear_window_creation_queue() { queue_->_clear_window_creation_queue(); }
  bool window_creation_queue_empty() const { return queue_->window_creation_queue_empty(); }
  size_t window_creation_queue_size() const { return queue_->window_creation_queue_size(); }
  size_t pending_window_callback_count() const { return queue_->pending_window_callback_count(); }

  // --- comment-window slots ------------------------------------------------------------------
  struct SlotState {
    std::optional<host::WindowId> window;
    bool visible = false;
    std::string state = "not_created";
  };
  // Exactly "wechat" is wechat; anything else is douyin.
  static std::string _normalize_platform(const std::string& platform);
  // A window made elsewhere becomes the platform's window.
  void attach_window(const std::string& platform, const host::WindowId& window, bool visible = false,
                     std::optional<std::string> state = std::nullopt);
  SlotState slot_state(const std::string& platform) const;
  // The cached comments of a platform, oldest first.
  std::vector<json> cached_messages(const std::string& platform) const;
  // That window's closing handler: the slot becomes hidden when it still holds the window.
  bool mark_window_hidden(const std::string& platform, const std::optional<host::WindowId>& window = std::nullopt);

  // --- show, hide, toggle (each answers {success, platform, visible, message}) ----------------
  json show_platform_window(const std::string& platform);
  json hide_platform_window(const std::string& platform, const std::string& reason = "hide");
  json toggle_platform_window(const std::string& platform);
  bool set_platform(const std::string& platform, bool clear_messages = false);
  bool set_generic_platform_value(const std::string& platform);
  std::string get_generic_platform() const;
  std::string display_platform() const;

  // --- contents ------------------------------------------------------------------------------
  bool add_messages_to(const json& messages, const std::optional<std::string>& platform = std::nullopt);
  bool add_message(const std::string& username, const std::string& content,
                   const std::optional<std::string>& platform = std::nullopt);
  void update_status_of(bool connected, const std::string& text = "",
                        const std::optional<std::string>& platform = std::nullopt);
  bool clear_messages_of(const std::optional<std::string>& platform = std::nullopt);
  bool clear_platform_cache(const std::string& platform);
  bool clear_all_platform_caches();

  // --- CommentWindows ------------------------------------------------------------------------
  void add_messages(const std::string& platform, const json& messages) override { add_messages_to(messages, platform); }
  void update_status(const std::string& platform, bool connected, const std::string& text) override {
    update_status_of(connected, text, platform);
  }
  void clear_messages(const std::string& platform) override { clear_messages_of(platform); }
  void set_display_platform(const std::string& platform, bool clear) override { set_platform(platform, clear); }
  void set_generic_platform(const std::string& platform) override { set_generic_platform_value(platform); }
  std::string generic_platform() const override { return get_generic_platform(); }
  json get_platform_window_status(const std::string& platform) override;

  // --- creation and destruction --------------------------------------------------------------
  // The page text with the globals inserted after its first <head>; throws when the file is missing.
  std::string build_page_html(const std::string& platform) const;
  // The queue's creator of window type "danmaku" (config {platform, hidden}).
  host::WindowId create_danmaku_window_sync(const json& config);
  // Platforms other than Windows: the hidden Douyin window whose close only hides it. None when
  // the page file is missing or the creation failed (logged). `related_to` (the main window):
  // the window joins that window's web process instead of starting one. `hold_page`: the window
  // is made without its page, which load_held_page() or the first show loads, so that it does not
  // compete with the main window's page while that one loads.
  std::optional<host::WindowId> precreate_douyin_window(std::optional<host::WindowId> related_to = std::nullopt,
                                                        bool hold_page = false);
  // Loads the page the pre-created window was made without; nothing when none is held.
  void load_held_page();
  bool page_held() const;
  void destroy_all_windows(bool app_closing = true);

  // --- window operations ---------------------------------------------------------------------
  bool _eval_window(const std::string& platform, const std::string& script, bool require_visible);
  std::shared_ptr<WindowsForm> _invoke_on_windows_browser_ui_thread(const windows::FormAction& action,
                                                                    const std::optional<host::WindowId>& window,
                                                                    double timeout = 5.0, bool wait = true);
  void _invoke_on_macos_browser_thread(const std::function<void(windows::BrowserView&)>& action,
                                       const std::optional<host::WindowId>& window, double timeout = 2.0);
  std::shared_ptr<WindowsForm> _get_windows_browser_form(const std::optional<host::WindowId>& window) const;
  std::optional<windows::BrowserView> _get_macos_browser_view(const std::optional<host::WindowId>& window) const;
  json _get_native_visibility_snapshot(const std::string& platform);
  void _bring_to_front(const std::string& platform);
  void _destroy_window_ref(const std::optional<host::WindowId>& window, bool fast = false);
  bool _should_use_fast_window_cleanup(bool fast) const { return fast || lifecycle_->closing(); }

  static std::string _window_title(const std::string& platform);
  static std::string _platform_label(const std::string& platform);
  static std::string _default_status_text(const std::string& platform);
  // A text for between double quotes in a script.
  static std::string _escape_js(const std::string& text);

  windows::WindowControl& control() { return control_; }
  // The exit state this service watches.
  const std::shared_ptr<Lifecycle>& lifecycle() const { return lifecycle_; }
  bool app_closing() const { return lifecycle_->closing(); }

  std::atomic<bool> _destroying_all_windows{false};

 private:
  struct Slot : SlotState {
    std::string platform;
    std::optional<host::WindowId> native_events_bound_uid;
    std::deque<json> messages;  // {username, content}
    bool status_connected = false;
    std::string status_text;
    // Under transition_lock only.
    std::unique_ptr<std::mutex> transition_lock = std::make_unique<std::mutex>();
    bool transition_in_progress = false;
    std::optional<bool> target_visible;
  };
  Slot* slot(const std::string& platform);
  const Slot* slot(const std::string& platform) const;
  json window_result(bool success, const std::string& platform, bool visible, const std::string& message) const;
  json _reconcile_platform_visibility(const std::string& platform);
  // Makes the platform the display platform and reconciles its slot with the native window.
  void _address(const std::string& platform);
  host::WindowOptions window_options(const std::string& platform, const std::string& html, bool hidden) const;
  json _run_transition(const std::string& platform, bool target_visible, const std::string& reason);
  void _sync_slot_to_window(const std::string& platform);
  void _bind_native_window_events(const std::string& platform, const host::WindowId& window);
  bool _mark_window_visibility(const std::string& platform, const std::optional<host::WindowId>& window, bool visible);
  void set_slot_state(const std::string& platform, const std::string& state);
  void on_ui_thread(const std::function<void(host::WebviewHost&)>& action);
  void broadcast(const std::string& event, const json& data) const;
  void on_creation_done(const std::string& platform, bool success, const std::string& error);
  void take_callback_and_call(const std::string& request_id, bool success, const std::string& error,
                              bool log_failure);

  host::WebviewHost& host_;
  std::shared_ptr<Lifecycle> lifecycle_;
  windows::WindowControl control_;

  std::shared_ptr<windows::WindowCreationQueue> queue_;

  mutable std::mutex danmaku_window_lock;
  Slot douyin_slot_;
  Slot wechat_slot_;
  std::string display_platform_ = PLATFORM_DOUYIN;
  // The page of a pre-created window made without it: (window, page text), until loaded.
  std::optional<std::pair<host::WindowId, std::string>> held_page_;
  std::string generic_platform_ = PLATFORM_DOUYIN;

  mutable std::mutex refs_mu_;
  EventSink* ws_ = nullptr;
  // Weak: the call index holds this service; a strong reference back would keep both alive.
  std::weak_ptr<host::ExposedObject> js_api_;
  std::filesystem::path data_dir_;
  bool show_debug_ = false;

  // Last: helper threads and host listeners reach this object only through it.
  WeakGuard guard_;
};

}  // namespace orvalis
