#pragma once
// Control of secondary windows from worker threads: time-limited script evaluation, actions on a
// window's browser thread (the hosting form on Windows, the engine's main thread elsewhere),
// native visibility of page windows, bringing a window to the front, destruction with a fast
// path, destroy marks and the closing protocol. DanmakuWindowService, WechatService and
// DouyinService each hold one instance configured with their own texts and limits.
//
// Nothing here waits for the user-interface thread without a limit, and nothing holds a lock
// while it waits.
//
// Threading: any thread; form actions run on the form's thread and main-thread actions on the
// engine's main thread, each waited for within its limit.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/serial_queue.h"
#include "core/json.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "platform/windows_api.h"
#include "platform/windows_forms.h"

namespace orvalis::windows {

using host::WindowId;

// A failed window operation; what() is the text the callers log ("BrowserForm 未就绪", ...).
class WindowOpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page script that raised; what() is the engine's text.
class ScriptFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds as the log lines show them: the shortest text that reads back, always with a
// fraction ("5.0", "0.2", "2.5").
std::string seconds_text(double seconds);

// Off Windows, the window's engine-side view: the host and the window's id.
struct BrowserView {
  host::WebviewHost* host = nullptr;
  WindowId id;
};

// An action for a form's thread. The name appears in the log lines and timeout texts.
struct FormAction {
  std::string name;
  std::function<void(WindowsForm&)> run;
};

// How a waited form action that ran out of time is reported before it is raised.
enum class UiTimeoutReport {
  RaiseOnly,               // comment windows
  Warning,                 // WeChat: one warning line
  WarningWithDiagnostics,  // Douyin: warning with elapsed time, plus posting/done lines
};

struct WindowControlProfile {
  std::string log_prefix;  // "[微信弹幕]", "[抖音弹幕]"; comment windows use one per platform
  std::string ui_prefix;   // prefix of the form-thread lines
  UiTimeoutReport ui_timeout_report = UiTimeoutReport::RaiseOnly;
  std::string main_thread_timeout_text;
  double script_limit = 5.0;        // default limit of script evaluation
  double form_limit = 5.0;          // default limit of waited form actions (and destroy)
  double main_thread_limit = 2.0;   // default limit of main-thread actions
  double fast_destroy_limit = 0.2;  // nominal: a fast destroy does not wait at all
  double close_hide_delay = 0.1;    // a refused close hides the window after this
  int front_attempts = 5;
  double front_interval = 0.05;

  static WindowControlProfile comment_windows();
  static WindowControlProfile wechat();
  static WindowControlProfile douyin();
};

// A script's outcome in a window is the host's own result (value, error, timeout, no window).
using ScriptOutcome = host::EvalResult;

class WindowControl {
 public:
  WindowControl(WindowControlProfile profile, Os os, host::WebviewHost& host, Clock& clock);
  WindowControl(const WindowControl&) = delete;
  WindowControl& operator=(const WindowControl&) = delete;

  // Windows only: the system functions and the hosts' forms.
  void set_windows_layer(WindowsApi* api, WindowsForms* forms);

  Os os() const { return os_; }
  bool is_windows() const { return os_ == Os::Windows; }
  const WindowControlProfile& profile() const { return profile_; }
  host::WebviewHost& host() const { return host_; }
  Clock& clock() const { return clock_; }

  // Evaluates a script and waits at most `timeout` seconds. The caller is free at the limit;
  // a late answer is dropped.
  ScriptOutcome evaluate(const WindowId& window, const std::string& script, double timeout) const;
  // The same for a script run for its effects: an Ok outcome carries no value.
  ScriptOutcome run(const WindowId& window, const std::string& script, double timeout) const;

  // The form hosting a window (Windows only), or none.
  std::shared_ptr<WindowsForm> find_form(const std::optional<WindowId>& window) const;
  // The window's engine view (off Windows, while the host knows the window), or none.
  std::optional<BrowserView> find_browser_view(const std::optional<WindowId>& window) const;

  // Runs an action on the form's thread. wait: at most `timeout` seconds, then WindowOpError;
  // a failure of the action is raised. Not waiting: returns at once, a failure is only logged.
  // Without a form raises "BrowserForm 未就绪".
  std::shared_ptr<WindowsForm> invoke_on_form_thread(const FormAction& action, const std::optional<WindowId>& window,
                                                     double timeout, bool wait) const;
  // Runs an action on the engine's main thread, at most `timeout` seconds (then the profile's
  // timeout text). Without a view raises "Cocoa BrowserView 未就绪".
  BrowserView invoke_on_main_thread(const std::function<void(BrowserView&)>& action,
                                    const std::optional<WindowId>& window, double timeout) const;

  // Page windows: the form's visibility, read on its thread (Windows), or the short snapshots.
  json page_window_snapshot(const std::optional<WindowId>& window) const;
  // Page windows: un-minimise and raise through the form's thread.
  json restore_page_window(const std::optional<WindowId>& window, bool force_on_top) const;

  // Windows: up to front_attempts lookups, each trying the titles in order; the first window
  // found is restored and made foreground. True when one was found. Elsewhere nothing (false).
  // Failures of the system calls are raised.
  bool bring_to_front(const std::vector<std::string>& titles) const;

  // Destroys a window: on Windows through its form's thread (fast: posted, no wait), elsewhere
  // directly. `mark`: record the id as destroy-requested first (page windows).
  void destroy_window(const std::optional<WindowId>& window, bool fast, bool mark);

  void mark_destroy_requested(const WindowId& window);
  bool consume_destroy_requested(const WindowId& window);
  size_t destroy_mark_count() const;

  // The closing protocol: allow when `allow` holds; otherwise refuse and run `hide` on this
  // control's helper queue after close_hide_delay on the clock. Answers at once (closing
  // handlers run on the UI thread). `hide` may run after its owner is gone: pass it guarded.
  bool answer_close(bool allow, std::function<void()> hide) const;

 private:
  WindowControlProfile profile_;
  Os os_;
  host::WebviewHost& host_;
  Clock& clock_;
  std::atomic<WindowsApi*> win_api_{nullptr};
  std::atomic<WindowsForms*> forms_{nullptr};
  std::unique_ptr<SerialQueue> close_hide_;  // stopped first when the control goes

 public:
  // Ids of windows the owning service itself is destroying (consumed by their closing handler).
  std::set<WindowId> _destroy_requested_window_uids;
  mutable std::mutex _destroy_request_lock;
};

}  // namespace orvalis::windows
