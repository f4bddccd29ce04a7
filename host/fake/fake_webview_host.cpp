/*
 * Simulates a webview host in memory: windows are records in a map, and a serial queue plays the
 * UI thread. Requests are logged in ops_ on the caller's thread, then usually posted to that
 * queue, where window state changes and events go out. Test controls decide how scripts, dialogs
 * and profile requests are answered and how slow the UI thread is. mu_ guards the shared state,
 * and events and callbacks are sent after it is released, since they may call back into the host.
 */
#include "host/fake/fake_webview_host.h"

#include <algorithm>

#include "core/awaited.h"
#include "core/log.h"
#include "core/threads.h"
#include "host/bridge_script.h"

namespace orvalis::host {

namespace {
// Scripts built here cannot reach the host through their transport; page_call() stands for a call
// from the page.
constexpr const char* kFakeTransport = "function (m) { return Promise.reject(new Error('fake host')); }";
}

FakeWebviewHost::FakeWebviewHost() : ui_(std::make_unique<SerialQueue>("FakeUiThread")) {}

FakeWebviewHost::~FakeWebviewHost() {
  {
    // Set under the lock so that run_ui_loop cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Wakes a task that is sleeping out its latency. Such a task holds a pin, so the revoke below
  // would otherwise wait for the full delay.
  stop_.set();
  loop_cv_.notify_all();
  // No task starts after this, and one running elsewhere ends before the members go. The last
  // owner may be a task running on the UI thread itself: that one is not waited for.
  guard_.revoke();
  ui_->stop();
}

bool FakeWebviewHost::is_ui_thread() const { return ui_->on_queue_thread(); }

void FakeWebviewHost::post_to_ui_thread(std::function<void()> fn) {
  ui_->post([this, ref = guard_.ref(), fn = std::move(fn)] {
    // A task still queued when the guard is revoked gets no pin and returns before touching any
    // member. The pin is held until the task ends.
    auto pin = ref.pin();
    if (!pin) return;
    Duration latency;
    {
      std::lock_guard lk(mu_);
      // Read when the task runs, not when it was posted, so a changed latency also applies to
      // tasks already queued.
      latency = latency_;
    }
    // Latency is interruptible by shutdown.
    if (latency > Duration::zero() && clock().sleep_for(latency, &stop_)) return;
    try {
      // Exceptions are caught per task and logged, so one failing task does not take the UI thread
      // down with it.
      fn();
    } catch (const std::exception& e) {
      log::error("UI 线程任务失败: {}", e.what());
    } catch (...) {
      log::error("UI 线程任务失败: 未知错误");
    }
  });
}

void FakeWebviewHost::set_ui_latency(Duration latency) {
  std::lock_guard lk(mu_);
  latency_ = latency;
}

void FakeWebviewHost::set_ui_hung(bool hung) {
  if (hung) ui_->pause();
  else ui_->resume();
}

bool FakeWebviewHost::wait_ui_idle(Duration limit) {
  // The UI thread cannot wait for a task queued behind the one it is running.
  if (is_ui_thread()) return false;
  auto done = std::make_shared<Signal>();
  // The marker runs after everything posted before it. Work that those tasks post in turn lands
  // behind the marker and is not waited for. The signal is shared because the marker may run after
  // the wait has timed out.
  post_to_ui_thread([done] { done->set(); });
  return done->wait_for(limit);
}

void FakeWebviewHost::record(std::string name, const WindowId& window, json detail) {
  // Takes mu_ itself; code that already holds the lock appends to ops_ directly.
  std::lock_guard lk(mu_);
  ops_.push_back(Operation{std::move(name), window, std::move(detail)});
}

// --- windows -----------------------------------------------------------------------------------

WindowId FakeWebviewHost::create_window(const WindowOptions& options) {
  // Both sources at once are refused, while neither is fine and gives an empty window.
  if (!options.url.empty() && !options.html.empty()) throw HostError("窗口只能有一个内容来源 (url 或 html)");
  WindowId id = new_window_id();
  // Registered before the window is listed or loaded, so a Loaded listener already finds the
  // page's functions.
  register_exposed(id, options.js_api);
  WindowState st;
  st.id = id;
  st.options = options;
  // The stored options, and the copies window_state() hands out, carry no pointer to the page
  // object.
  st.options.js_api = nullptr;
  st.title = options.title;
  st.url = options.url;
  st.html = options.html;
  st.size = Size{options.width, options.height};
  st.visible = !options.hidden;
  st.on_top = options.on_top;
  {
    std::lock_guard lk(mu_);
    // Keys grow with each window, so walking the map gives creation order.
    windows_[next_seq_++] = st;
    had_window_ = true;
    ops_.push_back(Operation{"create_window", id,
                             json{{"title", options.title}, {"url", options.url}, {"html", !options.html.empty()},
                                  {"width", options.width}, {"height", options.height}, {"hidden", options.hidden},
                                  {"on_top", options.on_top}, {"resizable", options.resizable},
                                  {"js_api", options.js_api != nullptr},
                                  {"related_to", options.related_to ? json(*options.related_to) : json(nullptr)}}});
  }
  // Posted even when the caller is on the UI thread, so these events do not fire inside the
  // caller's own stack. Shown comes before Loaded, and a hidden window gets Loaded alone.
  post_to_ui_thread([this, id, hidden = options.hidden] {
    if (!hidden) emit(id, WindowEvent::Shown);
    finish_load(id);
  });
  return id;
}

void FakeWebviewHost::finish_load(const WindowId& id) {
  {
    std::lock_guard lk(mu_);
    // With automatic loading off, neither the counter nor the event moves, and a test sends Loaded
    // itself through fire().
    if (!auto_load_) return;
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& p) { return p.second.id == id; });
    // The window may have been destroyed while this load was queued; then no event goes out.
    if (it == windows_.end()) return;
    it->second.loads++;
  }
  emit(id, WindowEvent::Loaded);
}

std::vector<WindowInfo> FakeWebviewHost::list_windows() const {
  std::lock_guard lk(mu_);
  std::vector<WindowInfo> out;
  // Newest window first.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) out.push_back(WindowInfo{it->second.id, it->second.title});
  return out;
}

std::optional<std::string> FakeWebviewHost::window_title(const WindowId& id) const {
  auto st = window_state(id);
  if (!st) return std::nullopt;
  return st->title;
}

std::optional<FakeWebviewHost::WindowState> FakeWebviewHost::window_state(const WindowId& id) const {
  // Returns a copy, so the caller can read it without the lock, but it does not follow later
  // changes.
  std::lock_guard lk(mu_);
  for (auto& [seq, w] : windows_)
    if (w.id == id) return w;
  return std::nullopt;
}

void FakeWebviewHost::window_task(const std::string& op, const WindowId& id, json detail,
                                  std::function<void(WindowState&)> fn, std::optional<WindowEvent> then) {
  // The request is recorded even if the window does not exist; the change and its event are then
  // skipped.
  record(op, id, std::move(detail));
  auto work = [this, id, fn = std::move(fn), then] {
    bool found = false;
    {
      std::lock_guard lk(mu_);
      for (auto& [seq, w] : windows_)
        if (w.id == id) {
          // Runs with mu_ held, so `fn` may touch the given state but must not call the host.
          fn(w);
          found = true;
        }
    }
    if (found && then) emit(id, *then);
  };
  // On the UI thread the change happens before this returns, so a callback sees its own effect at
  // once. From other threads it waits its turn in the queue.
  if (is_ui_thread()) work();
  else post_to_ui_thread(std::move(work));
}

void FakeWebviewHost::show(const WindowId& id) {
  window_task("show", id, nullptr, [](WindowState& w) { w.visible = true; }, WindowEvent::Shown);
}
void FakeWebviewHost::hide(const WindowId& id) {
  window_task("hide", id, nullptr, [](WindowState& w) { w.visible = false; });
}
void FakeWebviewHost::restore(const WindowId& id) {
  // Also shows a window that was hidden before it was minimized.
  window_task("restore", id, nullptr, [](WindowState& w) { w.minimized = false; w.visible = true; }, WindowEvent::Restored);
}
void FakeWebviewHost::minimize(const WindowId& id) {
  // `visible` stays as it was; native_visibility() and the opacity change take both flags into
  // account.
  window_task("minimize", id, nullptr, [](WindowState& w) { w.minimized = true; }, WindowEvent::Minimized);
}
void FakeWebviewHost::resize(const WindowId& id, int width, int height) {
  window_task("resize", id, json{{"width", width}, {"height", height}}, [width, height](WindowState& w) {
    // Each side is raised to the minimum on its own: with a minimum of 400 x 300, a request for
    // 200 x 500 gives 400 x 500. Without a minimum the floor is 0.
    int mw = w.options.min_size ? w.options.min_size->width : 0, mh = w.options.min_size ? w.options.min_size->height : 0;
    w.size = Size{std::max(width, mw), std::max(height, mh)};
  });
}
void FakeWebviewHost::move(const WindowId& id, int x, int y) {
  window_task("move", id, json{{"x", x}, {"y", y}}, [x, y](WindowState& w) { w.x = x; w.y = y; });
}
void FakeWebviewHost::set_on_top(const WindowId& id, bool on_top) {
  window_task("set_on_top", id, json{{"on_top", on_top}}, [on_top](WindowState& w) { w.on_top = on_top; });
}
void FakeWebviewHost::set_title(const WindowId& id, const std::string& title) {
  window_task("set_title", id, json{{"title", title}}, [title](WindowState& w) { w.title = title; });
}
void FakeWebviewHost::set_muted(const WindowId& id, bool muted) {
  window_task("set_muted", id, json{{"muted", muted}}, [muted](WindowState& w) { w.muted = muted; });
}
void FakeWebviewHost::load_url(const WindowId& id, const std::string& url) {
  // A window shows one source at a time, so the old html is dropped here, and load_html puts its
  // base URL in place of the old url.
  window_task("load_url", id, json{{"url", url}}, [url](WindowState& w) { w.url = url; w.html.clear(); });
  // A separate task behind the state change, so Loaded listeners already see the new address.
  post_to_ui_thread([this, id] { finish_load(id); });
}
void FakeWebviewHost::load_html(const WindowId& id, const std::string& html, const std::string& base_url) {
  window_task("load_html", id, json{{"base_url", base_url}, {"length", html.size()}},
              [html, base_url](WindowState& w) { w.html = html; w.url = base_url; });
  post_to_ui_thread([this, id] { finish_load(id); });
}

void FakeWebviewHost::destroy_on_ui(const WindowId& id, const char* why) {
  // A second request for the same window ends here, without asking again or sending another
  // Closed.
  if (!window_state(id)) return;
  if (!ask_closing(id)) {
    // `why` changes nothing but this name: "destroy_refused" or "close_refused". The window stays
    // open.
    record(std::string(why) + "_refused", id);
    return;
  }
  {
    std::lock_guard lk(mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it->second.id == id) {
        windows_.erase(it);
        break;
      }
    ops_.push_back(Operation{"destroyed", id, nullptr});
  }
  // Closed goes out once the window is out of the map but before its registrations are forgotten.
  // The loop check comes last, so losing the last window ends the loop after the Closed listeners
  // have run.
  emit(id, WindowEvent::Closed);
  forget_window(id);
  std::lock_guard lk(mu_);
  check_loop_end_locked();
}

void FakeWebviewHost::destroy(const WindowId& id) {
  record("destroy", id);
  if (is_ui_thread()) destroy_on_ui(id, "destroy");
  else post_to_ui_thread([this, id] { destroy_on_ui(id, "destroy"); });
}

void FakeWebviewHost::request_close(const WindowId& id) {
  record("request_close", id);
  if (is_ui_thread()) destroy_on_ui(id, "close");
  else post_to_ui_thread([this, id] { destroy_on_ui(id, "close"); });
}

bool FakeWebviewHost::user_close(const WindowId& id, Duration limit) {
  request_close(id);
  wait_ui_idle(limit);
  // True also for a window that never existed. False means that closing was refused or not
  // finished within the limit. On the UI thread the close is carried out directly, so the check
  // holds there without a wait.
  return !window_state(id).has_value();
}

std::optional<Size> FakeWebviewHost::window_size(const WindowId& id) const {
  auto st = window_state(id);
  if (!st) return std::nullopt;
  return st->size;
}

OpacityChange FakeWebviewHost::set_visible_windows_opacity(double alpha, Duration limit) {
  // Clamped before recording, so 1.7 appears in the log as 1.0.
  alpha = std::clamp(alpha, 0.0, 1.0);
  record("set_visible_windows_opacity", "", json{{"alpha", alpha}});
  auto result = std::make_shared<OpacityChange>();
  // The result is shared: a task that runs after a timed-out wait writes into it harmlessly.
  run_on_ui_thread(
      [this, alpha, result] {
        std::lock_guard lk(mu_);
        OpacityChange r;
        for (auto& [seq, w] : windows_) {
          // Counts all windows, while `changed` counts those actually on screen: of three windows,
          // one hidden and one minimized, the result is 3 and 1.
          ++r.windows;
          if (!w.visible || w.minimized) continue;
          w.opacity = alpha;
          ++r.changed;
        }
        *result = r;
      },
      limit);
  return *result;
}

NativeVisibility FakeWebviewHost::native_visibility(const WindowId& id) const {
  auto st = window_state(id);
  // An unknown window gives the default value instead of an error.
  if (!st) return {};
  return NativeVisibility{true, st->visible && !st->minimized, st->minimized};
}

void FakeWebviewHost::fire(const WindowId& id, WindowEvent event) {
  record(std::string("fire_") + window_event_name(event), id);
  post_to_ui_thread([this, id, event] {
    {
      std::lock_guard lk(mu_);
      for (auto& [seq, w] : windows_) {
        if (w.id != id) continue;
        // Updates the state first, so a listener that queries the window finds it matching the
        // event. Other events change nothing: firing Closed leaves the window in place, and
        // user_close() is the way to remove it.
        if (event == WindowEvent::Minimized) w.minimized = true;
        if (event == WindowEvent::Restored) w.minimized = false, w.visible = true;
        if (event == WindowEvent::Shown) w.visible = true;
        if (event == WindowEvent::Loaded) w.loads++;
      }
    }
    // Sent even if no window has this id, unlike the events of window_task.
    emit(id, event);
  });
}

void FakeWebviewHost::set_auto_load(bool on) {
  std::lock_guard lk(mu_);
  auto_load_ = on;
}

// --- scripts -----------------------------------------------------------------------------------

void FakeWebviewHost::set_eval_result(const std::optional<WindowId>& window, const std::string& substring, json value) {
  std::lock_guard lk(mu_);
  // New rules go to the front, so among rules of equal scope the latest one that matches wins. The
  // failure and hang rules below are added the same way.
  rules_.insert(rules_.begin(), EvalRule{window, substring, EvalRule::Value, std::move(value), {}});
}
void FakeWebviewHost::set_eval_failure(const std::optional<WindowId>& window, const std::string& substring, std::string error) {
  std::lock_guard lk(mu_);
  rules_.insert(rules_.begin(), EvalRule{window, substring, EvalRule::Failure, nullptr, std::move(error)});
}
void FakeWebviewHost::set_eval_hang(const std::optional<WindowId>& window, const std::string& substring) {
  std::lock_guard lk(mu_);
  rules_.insert(rules_.begin(), EvalRule{window, substring, EvalRule::Hang, nullptr, {}});
}
void FakeWebviewHost::set_eval_handler(std::function<std::optional<EvalResult>(const WindowId&, const std::string&)> handler) {
  std::lock_guard lk(mu_);
  eval_handler_ = std::move(handler);
}

std::vector<std::string> FakeWebviewHost::evaluated_scripts(const WindowId& id) const {
  std::lock_guard lk(mu_);
  auto it = evaluated_.find(id);
  // Lists scripts that reached an existing window; a request for a missing one appears in the
  // operations alone.
  return it == evaluated_.end() ? std::vector<std::string>{} : it->second;
}

void FakeWebviewHost::evaluate_js(const WindowId& id, const std::string& script, EvalCallback done) {
  record("evaluate_js", id, json{{"script", script}});
  if (!window_state(id)) {
    // Here `done` runs on the caller's thread before evaluate_js returns; the answers below come
    // on the UI thread.
    done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口不存在: " + id));
    return;
  }
  post_to_ui_thread([this, id, script, done = std::move(done)] {
    std::function<std::optional<EvalResult>(const WindowId&, const std::string&)> handler;
    std::optional<EvalRule> rule;
    bool gone = false;
    {
      std::lock_guard lk(mu_);
      // Looked up again, because the window may have gone between the request and this task.
      bool exists = std::any_of(windows_.begin(), windows_.end(), [&](auto& p) { return p.second.id == id; });
      if (!exists) {
        gone = true;
      } else {
        evaluated_[id].push_back(script);
        handler = eval_handler_;
        // Rules for this window are tried before rules for any window, whatever their age. The
        // match is copied, so it stays valid once the lock is released.
        auto pick = [&](bool specific) {
          for (auto& r : rules_)
            if ((specific ? r.window == id : !r.window) && script.find(r.substring) != std::string::npos) return std::optional(r);
          return std::optional<EvalRule>();
        };
        rule = pick(true);
        if (!rule) rule = pick(false);
      }
    }
    // Answers go out after the lock: callbacks may call back into the host.
    if (gone) return done(EvalResult::failure(EvalResult::Status::NoWindow, "窗口已销毁: " + id));
    // The handler has precedence over the rules. When it returns nothing the rules decide, and
    // with no matching rule the script succeeds with null.
    if (handler)
      if (auto r = handler(id, script)) {
        done(std::move(*r));
        return;
      }
    if (!rule) return done(EvalResult::success(nullptr));
    switch (rule->kind) {
      case EvalRule::Value: return done(EvalResult::success(rule->value));
      case EvalRule::Failure: return done(EvalResult::failure(EvalResult::Status::Error, rule->error));
      case EvalRule::Hang: return;  // never answers, like a page stuck in an endless loop
    }
  });
}

ScriptHandle FakeWebviewHost::add_document_start_script(const std::optional<WindowId>& window, const std::string& js) {
  record("add_document_start_script", window.value_or(""), json{{"all", !window.has_value()}, {"length", js.size()}});
  std::lock_guard lk(mu_);
  // The handle is the key for removal; each script gets the next number. A script without a window
  // applies to all of them.
  auto h = next_script_++;
  start_scripts_.push_back(StartScript{h, window, js});
  return h;
}

void FakeWebviewHost::remove_document_start_script(ScriptHandle handle) {
  record("remove_document_start_script", "", json{{"handle", handle}});
  std::lock_guard lk(mu_);
  std::erase_if(start_scripts_, [&](auto& s) { return s.handle == handle; });
}

std::vector<std::string> FakeWebviewHost::document_start_scripts(const WindowId& id) const {
  std::vector<std::string> out;
  // The bridge comes first, so the added scripts can rely on window.orvalis, and they follow in
  // the order they were added.
  if (exposed_object(id)) out.push_back(build_bridge_script(api_names(id), kFakeTransport));
  std::lock_guard lk(mu_);
  for (auto& s : start_scripts_)
    if (!s.window || *s.window == id) out.push_back(s.js);
  return out;
}

void FakeWebviewHost::expose(const WindowId& id, const std::string& name, ExposedObject::Handler handler) {
  record("expose", id, json{{"name", name}});
  add_window_function(id, name, std::move(handler));
}

// --- page calls --------------------------------------------------------------------------------

std::optional<CallAnswer> FakeWebviewHost::page_call(const WindowId& id, const std::string& name, json args, Duration limit) {
  auto answer = std::make_shared<Awaited<CallAnswer>>();
  // A single value becomes a one-element list: 5 turns into [5]. An array is taken as the argument
  // list itself.
  PageCall call{id, name, args.is_array() ? std::move(args) : json::array({std::move(args)}), new_call_id()};
  {
    std::lock_guard lk(mu_);
    // Registered before the call is posted, so even an immediate answer finds its waiter.
    pending_calls_[call.call_id] = answer;
    ops_.push_back(Operation{"page_call", id, json{{"name", name}, {"call_id", call.call_id}}});
  }
  post_to_ui_thread([this, call = std::move(call)]() mutable { dispatch_page_call(std::move(call)); });
  // The task that dispatches the call needs the UI thread, so calling this from there just runs
  // into the limit. After a timeout the entry stays pending, and a late answer still counts as
  // delivered.
  if (!answer->wait(clock(), limit)) return std::nullopt;
  return answer->take();
}

bool FakeWebviewHost::answer_call(const WindowId& id, const std::string& call_id, const CallAnswer& answer) {
  std::shared_ptr<Awaited<CallAnswer>> waiter;
  {
    std::lock_guard lk(mu_);
    bool exists = std::any_of(windows_.begin(), windows_.end(), [&](auto& p) { return p.second.id == id; });
    auto it = pending_calls_.find(call_id);
    if (it == pending_calls_.end()) return false;
    waiter = it->second;
    // Each call can be answered once; a second answer finds no entry and returns false.
    pending_calls_.erase(it);
    ops_.push_back(Operation{"answer_call", id, json{{"call_id", call_id}, {"ok", answer.ok}, {"delivered", exists}}});
    // The window has gone: the call is used up and recorded as not delivered, but the waiter is
    // not woken, so page_call runs to its limit.
    if (!exists) return false;
  }
  waiter->set(answer);
  return true;
}

// --- dialogs and profile -----------------------------------------------------------------------

void FakeWebviewHost::set_confirm_answer(std::function<std::optional<bool>(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(mu_);
  confirm_ = std::move(fn);
}

bool FakeWebviewHost::confirm_dialog(const std::optional<WindowId>& parent, const std::string& title,
                                     const std::string& message, Duration limit) {
  record("confirm_dialog", parent.value_or(""), json{{"title", title}, {"message", message}});
  // The answer comes from a task on the UI thread, which could not run while that thread waits
  // here. The attempt has already been recorded.
  if (is_ui_thread()) throw HostError("确认对话框不能在 UI 线程上等待");
  auto pressed = std::make_shared<Awaited<bool>>();
  post_to_ui_thread([this, pressed, title, message] {
    std::function<std::optional<bool>(const std::string&, const std::string&)> fn;
    {
      std::lock_guard lk(mu_);
      fn = confirm_;
    }
    // Without a function the dialog is confirmed. A function that returns nothing plays a user who
    // presses no button, which ends in the timeout below.
    auto answer = fn ? fn(title, message) : std::optional<bool>(true);
    if (answer) pressed->set(*answer);
  });
  if (!pressed->wait(clock(), limit)) throw UiTimeout("确认对话框超时");
  return pressed->take();
}

void FakeWebviewHost::set_file_dialog_answer(std::vector<std::string> paths) {
  std::lock_guard lk(mu_);
  file_answer_ = std::move(paths);
}

std::vector<std::string> FakeWebviewHost::open_file_dialog(const std::optional<WindowId>& parent,
                                                           const FileDialogOptions& options, Duration limit) {
  json filters = json::array();
  for (auto& f : options.filters) filters.push_back(json{{"name", f.name}, {"patterns", f.patterns}});
  record("open_file_dialog", parent.value_or(""),
         json{{"title", options.title}, {"filters", filters}, {"allow_multiple", options.allow_multiple}});
  if (is_ui_thread()) throw HostError("文件对话框不能在 UI 线程上等待");
  auto chosen = std::make_shared<Awaited<std::vector<std::string>>>();
  post_to_ui_thread([this, chosen, multiple = options.allow_multiple] {
    std::lock_guard lk(mu_);
    auto paths = file_answer_;
    // With single selection, an answer of three paths is cut to the first.
    if (!multiple && paths.size() > 1) paths.resize(1);
    chosen->set(paths);
  });
  if (!chosen->wait(clock(), limit)) throw UiTimeout("文件对话框超时");
  return chosen->take();
}

void FakeWebviewHost::set_profile_failure(std::string error) {
  std::lock_guard lk(mu_);
  // An empty text means success. It is read when the request runs on the UI thread and serves
  // website data, cookie removal and cookie listing alike.
  profile_failure_ = std::move(error);
}

void FakeWebviewHost::remove_website_data(const std::vector<std::string>& domains, std::function<void(std::string)> done) {
  record("remove_website_data", "", json{{"domains", domains}});
  post_to_ui_thread([this, done = std::move(done)] {
    std::string error;
    {
      std::lock_guard lk(mu_);
      error = profile_failure_;
    }
    done(error);
  });
}

void FakeWebviewHost::remove_cookies(const std::vector<std::string>& domains, std::function<void(std::string)> done) {
  // The request is recorded and answered, but cookies_ is left as it is; delete_cookie() is what
  // takes entries out.
  record("remove_cookies", "", json{{"domains", domains}});
  post_to_ui_thread([this, done = std::move(done)] {
    std::string error;
    {
      std::lock_guard lk(mu_);
      error = profile_failure_;
    }
    done(error);
  });
}

void FakeWebviewHost::set_cookies(std::vector<Cookie> cookies) {
  std::lock_guard lk(mu_);
  cookies_ = std::move(cookies);
}

std::vector<Cookie> FakeWebviewHost::cookies() const {
  std::lock_guard lk(mu_);
  return cookies_;
}

void FakeWebviewHost::list_cookies(CookieListCallback done) {
  record("list_cookies", "");
  post_to_ui_thread([this, done = std::move(done)] {
    std::vector<Cookie> list;
    std::string error;
    {
      std::lock_guard lk(mu_);
      error = profile_failure_;
      // On failure the callback gets an empty list together with the error.
      if (error.empty()) list = cookies_;
    }
    done(std::move(list), error);
  });
}

void FakeWebviewHost::delete_cookie(const Cookie& cookie, std::function<void(std::string)> done) {
  // The value stays out of the record: it is a secret.
  record("delete_cookie", "", json{{"name", cookie.name}, {"domain", cookie.domain}, {"path", cookie.path}});
  post_to_ui_thread([this, cookie, done = std::move(done)] {
    {
      std::lock_guard lk(mu_);
      // Name, domain and path together identify a cookie, so one of the same name on another path
      // stays. Finding no match is still reported as success.
      std::erase_if(cookies_, [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
      });
    }
    done("");
  });
}

void FakeWebviewHost::allow_tls_certificate_for_localhost(const std::filesystem::path& pem_file) {
  record("allow_tls_certificate_for_localhost", "", json{{"path", pem_file.string()}});
  // Checked after recording, so a refused attempt is visible in the operations while the earlier
  // certificate stays in force.
  if (!std::filesystem::is_regular_file(pem_file)) throw HostError("证书文件不存在: " + pem_file.string());
  std::lock_guard lk(mu_);
  certificate_ = pem_file;
}

std::optional<std::filesystem::path> FakeWebviewHost::allowed_certificate() const {
  std::lock_guard lk(mu_);
  return certificate_;
}

void FakeWebviewHost::set_developer_tools(bool enabled) {
  record("set_developer_tools", "", json{{"enabled", enabled}});
  std::lock_guard lk(mu_);
  devtools_ = enabled;
}

bool FakeWebviewHost::developer_tools() const {
  std::lock_guard lk(mu_);
  return devtools_;
}

// --- loop --------------------------------------------------------------------------------------

void FakeWebviewHost::check_loop_end_locked() {
  // Before the first window exists an empty map does not end the loop.
  if (had_window_ && windows_.empty()) loop_quit_ = true;
  loop_cv_.notify_all();
}

void FakeWebviewHost::run_ui_loop(std::function<void()> on_started) {
  record("run_ui_loop", "");
  // Runs on a thread of its own because this one is about to block, and the callback may well
  // create the windows that keep the loop alive.
  if (on_started) spawn_background("UiLoopStarted", std::move(on_started));
  std::unique_lock lk(mu_);
  // If all windows were closed before the loop began, it ends at once instead of waiting for a
  // close that will not come.
  check_loop_end_locked();
  // The simulated loop lives until quit() or the last window went; it is a test's program life.
  loop_cv_.wait(lk, [&] { return loop_quit_ || stopping_; });
  // Consumes the request, so the next run starts fresh. A quit() made before the loop starts is
  // kept and ends that run immediately.
  loop_quit_ = false;
}

void FakeWebviewHost::quit() {
  record("quit", "");
  std::lock_guard lk(mu_);
  loop_quit_ = true;
  loop_cv_.notify_all();
}

std::vector<FakeWebviewHost::Operation> FakeWebviewHost::operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}

std::vector<FakeWebviewHost::Operation> FakeWebviewHost::operations_named(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<Operation> out;
  for (auto& o : ops_)
    if (o.name == name) out.push_back(o);
  return out;
}

void FakeWebviewHost::clear_operations() {
  std::lock_guard lk(mu_);
  // Clears the log alone; windows, rules and evaluated scripts are kept.
  ops_.clear();
}

}  // namespace orvalis::host
