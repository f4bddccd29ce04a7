/*
 * Runs scripts and window actions under time limits, and hides the difference between a Windows
 * form thread and a macOS main thread. On Windows an action is posted to the form's own thread and
 * the caller waits on a shared signal; elsewhere the work goes through the webview host. Snapshot,
 * restore and destroy on Windows are all built on that one posting path, so they share its timeout
 * and error behaviour. Destroy marks connect a destroy request with the close event that follows
 * it, and refused closes are hidden later from a serial queue.
 */
#include "services/windows/window_control.h"

#include <chrono>
#include <exception>

#include "core/best_effort.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/strings.h"
#include "core/threads.h"

namespace orvalis::windows {

namespace {

// An exception_ptr can only be read by rethrowing it. The pointer must not be null, since
// rethrowing a null one is undefined.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

std::string seconds_text(double seconds) {
  std::string s = fmt::format("{}", seconds);
  // Text made only of digits and a minus sign gets ".0", so 5.0 reads "5.0" however fmt prints it,
  // while "0.5", "1e-05" and "inf" contain other characters and stay as they are.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

WindowControlProfile WindowControlProfile::comment_windows() {
  WindowControlProfile p;
  p.log_prefix = "";
  p.ui_prefix = "[弹幕窗口]";
  // With RaiseOnly a timeout writes no log line here; the caller learns of it only from the
  // WindowOpError.
  p.ui_timeout_report = UiTimeoutReport::RaiseOnly;
  p.main_thread_timeout_text = "等待 macOS Cocoa 主线程超时";
  p.script_limit = 3.0;
  return p;
}

WindowControlProfile WindowControlProfile::wechat() {
  WindowControlProfile p;
  p.log_prefix = "[微信弹幕]";
  p.ui_prefix = "[微信监听]";
  p.ui_timeout_report = UiTimeoutReport::Warning;
  p.main_thread_timeout_text = "等待 macOS WKWebView 主线程超时";
  p.script_limit = 5.0;
  return p;
}

WindowControlProfile WindowControlProfile::douyin() {
  WindowControlProfile p;
  p.log_prefix = "[抖音弹幕]";
  p.ui_prefix = "[抖音弹幕]";
  // Besides the timeout warning with elapsed time, this setting logs the start and the posting or
  // completion of form actions that go through BeginInvoke.
  p.ui_timeout_report = UiTimeoutReport::WarningWithDiagnostics;
  p.main_thread_timeout_text = "等待 macOS WKWebView 主线程超时";
  p.script_limit = 5.0;
  return p;
}

WindowControl::WindowControl(WindowControlProfile profile, Os os, host::WebviewHost& host, Clock& clock)
    : profile_(std::move(profile)),
      os_(os),
      host_(host),
      clock_(clock),
      close_hide_(std::make_unique<SerialQueue>("window-close-hide", clock)) {}

void WindowControl::set_windows_layer(WindowsApi* api, WindowsForms* forms) {
  // Either pointer may be null. Users load it once into a local and test that copy, so a change in
  // between cannot slip past the test: find_form then finds nothing, restore skips the API steps,
  // and bring_to_front raises.
  win_api_.store(api);
  forms_.store(forms);
}

// Standard exceptions from the host become an Error outcome, so callers have one place to look,
// the status.
ScriptOutcome WindowControl::evaluate(const WindowId& window, const std::string& script, double timeout) const {
  try {
    // The host evaluates asynchronously and keeps the request alive on its own; this thread only
    // waits for the answer, at most the limit.
    return host_.evaluate_js_sync(window, script, seconds_d(timeout));
  } catch (const std::exception& e) {
    return ScriptOutcome::failure(ScriptOutcome::Status::Error, e.what());
  }
}

ScriptOutcome WindowControl::run(const WindowId& window, const std::string& script, double timeout) const {
  try {
    return host_.run_js_sync(window, script, seconds_d(timeout));
  } catch (const std::exception& e) {
    return ScriptOutcome::failure(ScriptOutcome::Status::Error, e.what());
  }
}

// Null covers several cases alike: not Windows, no id, no forms layer, or no form for the id.
// Callers that need a form must check for it.
std::shared_ptr<WindowsForm> WindowControl::find_form(const std::optional<WindowId>& window) const {
  if (!is_windows() || !window || window->empty()) return nullptr;
  auto* forms = forms_.load();
  if (!forms) return nullptr;
  return forms->find_form(*window);
}

// The counterpart of find_form for the other systems. The view holds a plain pointer to the host,
// so it must not outlive it.
std::optional<BrowserView> WindowControl::find_browser_view(const std::optional<WindowId>& window) const {
  if (is_windows() || !window || window->empty()) return std::nullopt;
  if (!host_.has_window(*window)) return std::nullopt;
  return BrowserView{&host_, *window};
}

// Runs the action on the form's thread and returns the form. It raises when there is no form, when
// the limit passes, or with the action's own exception if the caller waited.
std::shared_ptr<WindowsForm> WindowControl::invoke_on_form_thread(const FormAction& action,
                                                                  const std::optional<WindowId>& window,
                                                                  double timeout, bool wait) const {
  auto form = find_form(window);
  if (!form) throw WindowOpError("BrowserForm 未就绪");
  // Already on the form's thread the action runs at once, even with `wait` false. Posting and then
  // waiting here would block the very thread that has to run it. Its exceptions go straight to the
  // caller.
  if (!form->InvokeRequired()) {
    action.run(*form);
    return form;
  }

  // Shared by the caller and the posted action, so an action that runs after the caller gave up
  // touches nothing that is gone.
  struct State {
    Signal done;
    std::mutex mu;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  const bool diagnostics = profile_.ui_timeout_report == UiTimeoutReport::WarningWithDiagnostics;
  const std::string prefix = profile_.ui_prefix;
  if (diagnostics) {
    log::info("{}[DIAG] form.BeginInvoke 开始 action={} thread={}", prefix, action.name, current_thread_name());
  }
  const auto started = clock_.now();
  // The posted action holds the form weakly, so a queued action does not keep a released form
  // alive; it fails with an error instead.
  std::weak_ptr<WindowsForm> weak = form;
  form->BeginInvoke([state, weak, run = action.run, name = action.name, prefix, wait] {
    try {
      auto f = weak.lock();
      if (!f) throw WindowOpError("BrowserForm 已释放");
      run(*f);
    } catch (...) {
      auto e = std::current_exception();
      // Without a wait nobody reads state->error, so the log line is the only trace of the
      // failure.
      if (!wait) log::warning("{} UI 线程异步动作执行失败 action={} error={}", prefix, name, error_text(e));
      std::lock_guard lk(state->mu);
      state->error = e;
    }
    // Set after the catch block, so a failed action wakes the waiter too instead of letting it run
    // into the limit.
    state->done.set();
  });

  if (!wait) {
    if (diagnostics) log::info("{}[DIAG] form.BeginInvoke 已投递 action={}", prefix, action.name);
    return form;
  }
  // Passing the limit does not cancel the action: it stays posted and may still run after the
  // exception below has reached the caller.
  if (!clock_.wait(state->done, seconds_d(timeout))) {
    switch (profile_.ui_timeout_report) {
      case UiTimeoutReport::RaiseOnly:
        break;
      case UiTimeoutReport::Warning:
        log::warning("{} form.BeginInvoke 超时 action={} timeout={:.1f}s — UI 线程可能繁忙", prefix, action.name, timeout);
        break;
      case UiTimeoutReport::WarningWithDiagnostics:
        log::warning("{} form.BeginInvoke 超时 action={} timeout={:.1f}s elapsed={:.2f}s — UI 线程可能繁忙", prefix,
                     action.name, timeout, clock_.seconds_since(started));
        break;
    }
    throw WindowOpError(fmt::format("form.BeginInvoke 超时: {} ({}s)", action.name, seconds_text(timeout)));
  }
  if (diagnostics) {
    log::info("{}[DIAG] form.BeginInvoke 完成 action={} 耗时={:.2f}s", prefix, action.name, clock_.seconds_since(started));
  }
  std::exception_ptr error;
  {
    std::lock_guard lk(state->mu);
    error = state->error;
  }
  if (error) std::rethrow_exception(error);
  return form;
}

BrowserView WindowControl::invoke_on_main_thread(const std::function<void(BrowserView&)>& action,
                                                 const std::optional<WindowId>& window, double timeout) const {
  auto view = find_browser_view(window);
  if (!view) throw WindowOpError("Cocoa BrowserView 未就绪");
  // The action may still run after the limit: it owns copies of everything it uses.
  auto shared_view = std::make_shared<BrowserView>(*view);
  try {
    // Only the host's UiTimeout is turned into a WindowOpError with the profile's text; other
    // exceptions pass through unchanged.
    host_.run_on_ui_thread([shared_view, fn = action] { fn(*shared_view); }, seconds_d(timeout));
  } catch (const host::UiTimeout&) {
    throw WindowOpError(profile_.main_thread_timeout_text);
  }
  return *view;
}

// Without a usable form it answers with "available" false and no state fields. With one, it raises
// like invoke_on_form_thread if the form's thread does not answer in time.
json WindowControl::page_window_snapshot(const std::optional<WindowId>& window) const {
  if (!is_windows()) return json{{"available", false}, {"platform", std::string(os_name(os_))}};
  const bool has_window = window && !window->empty();
  if (!has_window) return json{{"available", false}, {"has_window", false}, {"form_ready", false}};
  auto form = find_form(window);
  if (!form) return json{{"available", false}, {"has_window", true}, {"form_ready", false}};

  // The result and its mutex are shared with the action, because a late action may still write
  // them after this call has raised.
  auto snap = std::make_shared<json>();
  auto mu = std::make_shared<std::mutex>();
  invoke_on_form_thread(
      {"inspect_window_state",
       [snap, mu](WindowsForm& f) {
         // Each property is read on its own, so one failing getter leaves its field null or
         // "unknown" and the rest still arrive.
         json s{{"available", true}, {"has_window", true}, {"form_ready", true}};
         try {
           s["visible"] = f.Visible();
         } catch (...) {
           s["visible"] = nullptr;
         }
         std::string state = "unknown";
         best_effort("读取窗口状态失败", [&] { state = f.WindowState(); });
         s["window_state"] = state;
         // A state of "Minimized" is lowercased and matches; the fallback "unknown" does not, so
         // an unreadable state counts as not minimized.
         s["is_minimized"] = to_lower(state).find("minimized") != std::string::npos;
         try {
           WinHwnd h = f.Handle();
           s["hwnd"] = h ? json(static_cast<std::int64_t>(h)) : json(nullptr);
         } catch (...) {
           s["hwnd"] = nullptr;
         }
         std::lock_guard lk(*mu);
         *snap = std::move(s);
       }},
      window, profile_.form_limit, true);
  std::lock_guard lk(*mu);
  return *snap;
}

json WindowControl::restore_page_window(const std::optional<WindowId>& window, bool force_on_top) const {
  json before = page_window_snapshot(window);
  // "after" starts as a copy of "before", so the early return still gives a complete result.
  json result{{"attempted", false}, {"restored", false}, {"before", before}, {"after", before}};
  if (!is_windows() || !before.value("available", false)) return result;
  result["attempted"] = true;
  WindowsApi* api = win_api_.load();
  invoke_on_form_thread({"restore_window",
                         [api, force_on_top](WindowsForm& f) {
                           // Stays 0 if the handle cannot be read; the two API steps are then
                           // skipped and the form's own methods still run.
                           WinHwnd h = 0;
                           // Each step on its own: a form that refuses one may still accept the next.
                           best_effort("读取窗口句柄失败", [&] { h = f.Handle(); });
                           best_effort("恢复窗口失败", [&] {
                             if (h && api) api->ShowWindow(h, WIN_SW_RESTORE);
                           });
                           best_effort("显示窗口失败", [&] { f.Show(); });
                           best_effort("前置窗口失败", [&] { f.BringToFront(); });
                           best_effort("激活窗口失败", [&] { f.Activate(); });
                           best_effort("设为前台窗口失败", [&] {
                             if (force_on_top && h && api) api->SetForegroundWindow(h);
                           });
                         }},
                        window, profile_.form_limit, true);
  // The restore action was waited for, so this second snapshot is taken once its steps have run.
  json after = page_window_snapshot(window);
  result["after"] = after;
  // True only for a change from minimized to not minimized. A window that was merely hidden is
  // shown by the steps above but still gives false.
  result["restored"] = before.value("is_minimized", false) && !after.value("is_minimized", false);
  return result;
}

// Tries the titles in order and stops at the first window found, so earlier titles win. With two
// titles and front_attempts 3 it makes at most six lookups and sleeps twice, on the caller's
// thread.
bool WindowControl::bring_to_front(const std::vector<std::string>& titles) const {
  if (!is_windows()) return false;
  WindowsApi* api = win_api_.load();
  if (!api) throw WindowOpError("WindowsApi 未就绪");
  for (int attempt = 0; attempt < profile_.front_attempts; ++attempt) {
    for (const auto& title : titles) {
      WinHwnd h = api->FindWindowW(title);
      if (h) {
        api->ShowWindow(h, WIN_SW_RESTORE);
        api->SetForegroundWindow(h);
        return true;
      }
    }
    // No sleep after the last attempt, as nothing would be looked up afterwards.
    if (attempt + 1 < profile_.front_attempts) clock_.sleep_for(seconds_d(profile_.front_interval));
  }
  return false;
}

void WindowControl::destroy_window(const std::optional<WindowId>& window, bool fast, bool mark) {
  if (!window || window->empty()) return;
  // The mark has to be in place before the destroy starts, because the closing handler may run
  // during it and would otherwise refuse the close.
  if (mark) mark_destroy_requested(*window);
  if (is_windows()) {
    // The form's thread may run this after we are gone: it holds the host weakly.
    std::weak_ptr<host::WebviewHost> weak_host = host_.weak_from_this();
    FormAction act{"destroy_window", [weak_host, id = *window](WindowsForm&) {
                     if (auto h = weak_host.lock()) h->destroy(id);
                   }};
    // A fast destroy is only posted, so the caller does not wait for a busy form thread and a
    // later failure is just logged. Both branches still raise at once when the form cannot be
    // found.
    if (fast) {
      invoke_on_form_thread(act, window, profile_.fast_destroy_limit, false);
    } else {
      invoke_on_form_thread(act, window, profile_.form_limit, true);
    }
    return;
  }
  // The host queues the destroy to its UI thread and returns at once.
  host_.destroy(*window);
}

void WindowControl::mark_destroy_requested(const WindowId& window) {
  if (window.empty()) return;
  std::lock_guard lk(_destroy_request_lock);
  // A set, so marking the same window twice still allows one close.
  _destroy_requested_window_uids.insert(window);
}

bool WindowControl::consume_destroy_requested(const WindowId& window) {
  std::lock_guard lk(_destroy_request_lock);
  // Looking up and removing are one step under the lock, so of two closing events for one mark
  // only one gets true.
  return _destroy_requested_window_uids.erase(window) > 0;
}

size_t WindowControl::destroy_mark_count() const {
  std::lock_guard lk(_destroy_request_lock);
  return _destroy_requested_window_uids.size();
}

// Returns without waiting for the hide, so the thread that asks is not held up. When the close is
// allowed, `hide` is dropped; when it is refused with an empty `hide`, the window simply stays.
bool WindowControl::answer_close(bool allow, std::function<void()> hide) const {
  if (allow) return true;
  if (hide) close_hide_->post_delayed(seconds_d(profile_.close_hide_delay), std::move(hide));
  return false;
}

}  // namespace orvalis::windows
