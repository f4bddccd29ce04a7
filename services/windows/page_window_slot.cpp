/*
 * Ties one page window's cached id and state to a WindowControl, which does the actual window
 * work. Calls made without a window fall back to the cached page window, and the results or
 * exceptions of the control pass back to the caller, except where a failure is turned into a
 * report line. A user's close is refused at first and answered later by a delayed hide, while a
 * destroy by the service leaves a mark that lets the close through. Page workers ask this class
 * whether they should go on, by sequence number and window id.
 */
#include "services/windows/page_window_slot.h"

#include <fmt/format.h>

namespace orvalis::windows {

PageWindowSlot::PageWindowSlot(PageWindowProfile profile, host::WebviewHost& host, Os os, Clock& clock,
                               std::shared_ptr<Lifecycle> lifecycle)
    : host_(host),
      lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()),
      profile_(std::move(profile)),
      control_(profile_.control, os, host, clock) {
  // Calling an empty std::function throws, so a profile without a writer gets one that does
  // nothing and the report calls below need no check.
  if (!profile_.report) profile_.report = [](log::Level, const std::string&, const std::string&) {};
}

// The delayed hide captures a raw `this`, so its guard is revoked before the members it uses are
// destroyed.
PageWindowSlot::~PageWindowSlot() { guard_.revoke(); }

void PageWindowSlot::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(state_lock_);
  main_window_ = std::move(window);
}

std::optional<host::WindowId> PageWindowSlot::main_window() const {
  std::lock_guard lk(state_lock_);
  return main_window_;
}

std::optional<host::WindowId> PageWindowSlot::page_window() const {
  std::lock_guard lk(state_lock_);
  return page_window_;
}

// Id and state change under one lock, so set_state_if_current cannot match the new id and then
// have its state overwritten by the old one.
void PageWindowSlot::set_page_window(std::optional<host::WindowId> window, std::string state) {
  std::lock_guard lk(state_lock_);
  page_window_ = std::move(window);
  page_window_state_ = std::move(state);
}

std::string PageWindowSlot::window_state() const {
  std::lock_guard lk(state_lock_);
  return page_window_state_;
}

bool PageWindowSlot::set_state_if_current(const host::WindowId& window, std::string state) {
  std::lock_guard lk(state_lock_);
  // An empty optional differs from every id, so this also returns false when there is no page
  // window.
  if (page_window_ != window) return false;
  page_window_state_ = std::move(state);
  return true;
}

// Only a missing value falls back; an empty id string counts as given and is passed on.
// page_window() takes state_lock_, which is not recursive, so this must not be called with the
// lock held.
std::optional<host::WindowId> PageWindowSlot::or_page_window(std::optional<host::WindowId> window) const {
  return window ? window : page_window();
}

std::optional<json> PageWindowSlot::_safe_evaluate_js(const std::optional<host::WindowId>& window,
                                                      const std::string& script, double timeout,
                                                      const std::string& label) {
  if (!window) return std::nullopt;
  auto outcome = control_.evaluate(*window, script, timeout);
  using Status = ScriptOutcome::Status;
  switch (outcome.status) {
    case Status::Ok:
      return std::move(outcome.value);
    case Status::NoWindow:
      return std::nullopt;
    case Status::Timeout: {
      // With label "room" and a limit of 3.0 the line reads "evaluate_js 超时 (room) (3.0s)".
      std::string tag = label.empty() ? "" : " (" + label + ")";
      profile_.report(log::Level::Warning,
                      fmt::format("evaluate_js 超时{} ({}s)，可能 UI 线程已阻塞", tag, seconds_text(timeout)), "");
      return std::nullopt;
    }
    // A script that failed leaves the switch and raises, so callers can tell it from a missing
    // window or a timeout, which both give no value.
    case Status::Error:
      break;
  }
  throw ScriptFailure(outcome.error);
}

std::shared_ptr<WindowsForm> PageWindowSlot::_invoke_on_windows_browser_ui_thread(
    const FormAction& action, std::optional<host::WindowId> window, double timeout, bool wait) {
  return control_.invoke_on_form_thread(action, or_page_window(std::move(window)), timeout, wait);
}

BrowserView PageWindowSlot::invoke_on_main_thread(const std::function<void(BrowserView&)>& action,
                                                  std::optional<host::WindowId> window, double timeout) {
  return control_.invoke_on_main_thread(action, or_page_window(std::move(window)), timeout);
}

std::shared_ptr<WindowsForm> PageWindowSlot::_get_windows_browser_form(std::optional<host::WindowId> window) const {
  return control_.find_form(or_page_window(std::move(window)));
}

std::optional<BrowserView> PageWindowSlot::_get_macos_browser_view(std::optional<host::WindowId> window) const {
  return control_.find_browser_view(or_page_window(std::move(window)));
}

json PageWindowSlot::_get_windows_backend_window_snapshot(std::optional<host::WindowId> window) {
  return control_.page_window_snapshot(or_page_window(std::move(window)));
}

json PageWindowSlot::_restore_windows_backend_window(std::optional<host::WindowId> window, bool force_on_top) {
  return control_.restore_page_window(or_page_window(std::move(window)), force_on_top);
}

void PageWindowSlot::_bring_backend_window_to_front() {
  if (!page_window()) return;
  try {
    control_.bring_to_front({profile_.title});
  } catch (const std::exception& e) {
    profile_.report(log::Level::Debug, profile_.front_failed, e.what());
  }
}

void PageWindowSlot::_destroy_window_ref(const std::optional<host::WindowId>& window, bool fast) {
  control_.destroy_window(window, _should_use_fast_window_cleanup(fast), true);
}

bool PageWindowSlot::on_page_window_closing(const host::WindowId& window) {
  // The mark is looked up last, so it is used up only when neither flag has already allowed the
  // close.
  bool allow = lifecycle_->closing() || _destroying_window.load() || _consume_window_destroy_requested(window);
  return control_.answer_close(allow, guard_.bind([this, window] { hide_after_user_close(window); }));
}

void PageWindowSlot::hide_after_user_close(const host::WindowId& window) {
  try {
    host_.hide(window);
    // Reached only if the hide did not throw, and ignored if another page window took the slot
    // during the delay.
    set_state_if_current(window, "hidden");
  } catch (const std::exception& e) {
    profile_.report(log::Level::Warning, profile_.hide_failed, e.what());
  }
}

bool PageWindowSlot::_is_runtime_active(std::optional<std::int64_t> seq, const std::optional<host::WindowId>& window_ref,
                                        bool require_window) const {
  const bool stopped = profile_.worker_stop == PageWindowProfile::WorkerStop::AppClosing ? lifecycle_->closing()
                                                                                         : _destroying_window.load();
  if (stopped || !_monitor_requested.load()) return false;
  // A worker started with seq 3 stops as soon as _next_loaded_seq() has returned 4. Without a seq
  // this check is skipped.
  if (seq && *seq != _loaded_event_seq.load()) return false;
  if (!require_window) return true;
  auto current = page_window();
  if (!current) return false;
  if (window_ref && *window_ref != *current) return false;
  return true;
}

}  // namespace orvalis::windows
