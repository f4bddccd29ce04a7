/*
 * Runs the actions of simulated forms one after another on one queue and answers property reads
 * from plain fields. BeginInvoke and run_on_form_thread both go through Thread::post, which
 * applies the latency, honours a stop and counts what ran. Show, Activate and the setters instead
 * act at once on the caller's thread, under the form's own mutex. The registry hands its one
 * Thread to each form it makes, so hang, release and set_latency reach them all together.
 */
#include "platform/simulated_windows_forms.h"

#include "core/log.h"
#include "core/serial_queue.h"
#include "core/signal.h"

namespace orvalis {

// The shared form thread. It lives as long as someone holds it (the registry or a form), so a
// late BeginInvoke never touches freed state; its actions hold only the shared busy state.
struct SimulatedWindowsForm::Thread {
  struct Busy {
    std::atomic<Duration::rep> latency{0};
    std::atomic<int> actions_run{0};
    Signal stopping;
  };
  std::shared_ptr<Busy> busy = std::make_shared<Busy>();
  SerialQueue queue{"sim-form-ui"};

  void post(std::function<void()> fn) {
    // Captures busy rather than the Thread: the Thread owns the queue, so an action holding it
    // would keep its own queue alive.
    queue.post([busy = busy, fn = std::move(fn)] {
      // Read when the action starts, so a new latency also reaches actions already queued. If a
      // stop cuts the wait short, fn is dropped and not counted.
      const Duration latency{busy->latency.load()};
      // A busy thread: the wait can be cut short by a stop.
      if (latency.count() > 0 && busy->stopping.wait_for(latency)) return;
      // Exceptions end here so that one failing action cannot take down the thread all forms
      // share; it still counts as run.
      try {
        fn();
      } catch (const std::exception& e) {
        log::warning("模拟窗体线程动作异常: {}", e.what());
      } catch (...) {
        log::warning("模拟窗体线程动作异常");
      }
      busy->actions_run.fetch_add(1);
    });
  }
};

SimulatedWindowsForm::SimulatedWindowsForm(std::string window_id, WinHwnd handle, std::shared_ptr<Thread> thread)
    : window_id_(std::move(window_id)), thread_(std::move(thread)), handle_(handle) {}

bool SimulatedWindowsForm::InvokeRequired() const { return !thread_->queue.on_queue_thread(); }

void SimulatedWindowsForm::BeginInvoke(std::function<void()> fn) { thread_->post(std::move(fn)); }

bool SimulatedWindowsForm::Visible() const {
  std::lock_guard lk(mu_);
  // Checked on each read, so a test can make one property throw while the others still answer.
  if (unreadable_visible_) throw WindowsFormError("Visible 不可读");
  return visible_;
}

std::string SimulatedWindowsForm::WindowState() const {
  std::lock_guard lk(mu_);
  if (unreadable_state_) throw WindowsFormError("WindowState 不可读");
  return window_state_;
}

WinHwnd SimulatedWindowsForm::Handle() const {
  std::lock_guard lk(mu_);
  if (unreadable_handle_) throw WindowsFormError("Handle 不可读");
  return handle_;
}

void SimulatedCoreWebView2::CallDevToolsProtocolMethodAsync(const std::string& method, const std::string& params_json,
                                                             std::function<void(std::string)> done) {
  // Copied out under the lock and reported after it is released, so done may call back into this
  // object. An empty error means success, and a failing call is recorded too.
  std::string error;
  {
    std::lock_guard lk(mu_);
    calls_.push_back({method, params_json});
    if (auto it = failures_.find(method); it != failures_.end()) error = it->second;
  }
  if (done) done(error);
}

std::vector<SimulatedCoreWebView2::Call> SimulatedCoreWebView2::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void SimulatedCoreWebView2::set_failure(const std::string& method, std::string error) {
  std::lock_guard lk(mu_);
  if (error.empty()) failures_.erase(method);
  else failures_[method] = std::move(error);
}

std::shared_ptr<CoreWebView2> SimulatedWindowsForm::web_view() const {
  std::lock_guard lk(mu_);
  return web_view_;
}

void SimulatedWindowsForm::set_web_view(std::shared_ptr<SimulatedCoreWebView2> view) {
  std::lock_guard lk(mu_);
  web_view_ = std::move(view);
}

void SimulatedWindowsForm::Show() {
  std::lock_guard lk(mu_);
  ++calls_.show;
  visible_ = true;
}

void SimulatedWindowsForm::BringToFront() {
  std::lock_guard lk(mu_);
  ++calls_.bring_to_front;
}

void SimulatedWindowsForm::Activate() {
  std::lock_guard lk(mu_);
  ++calls_.activate;
}

void SimulatedWindowsForm::set_visible(bool v) {
  std::lock_guard lk(mu_);
  visible_ = v;
}

void SimulatedWindowsForm::set_window_state(std::string state) {
  std::lock_guard lk(mu_);
  window_state_ = std::move(state);
}

void SimulatedWindowsForm::set_handle(WinHwnd h) {
  std::lock_guard lk(mu_);
  handle_ = h;
}

void SimulatedWindowsForm::set_unreadable(bool visible, bool window_state, bool handle) {
  std::lock_guard lk(mu_);
  unreadable_visible_ = visible;
  unreadable_state_ = window_state;
  unreadable_handle_ = handle;
}

SimulatedWindowsForm::Calls SimulatedWindowsForm::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

SimulatedWindowsForms::SimulatedWindowsForms() : thread_(std::make_shared<Thread>()) {}

SimulatedWindowsForms::~SimulatedWindowsForms() {
  // Must come before the queue stops: it wakes an action that is waiting out its latency, which
  // would otherwise hold up the stop.
  thread_->busy->stopping.set();
  thread_->queue.stop();
}

std::shared_ptr<WindowsForm> SimulatedWindowsForms::find_form(const std::string& window_id) const {
  return form(window_id);
}

std::shared_ptr<SimulatedWindowsForm> SimulatedWindowsForms::add_form(const std::string& window_id, WinHwnd handle) {
  std::lock_guard lk(mu_);
  // The counter moves before it is used, so the first made-up handle is 0x10010 + 0x10 = 0x10020.
  // A handle given by the caller leaves the counter alone.
  if (handle == 0) handle = next_handle_ += 0x10;
  std::shared_ptr<SimulatedWindowsForm> f(new SimulatedWindowsForm(window_id, handle, thread_));
  // A repeated window_id replaces the registered form; whoever holds the old one can go on using
  // it.
  forms_[window_id] = f;
  return f;
}

void SimulatedWindowsForms::remove_form(const std::string& window_id) {
  std::lock_guard lk(mu_);
  forms_.erase(window_id);
}

std::shared_ptr<SimulatedWindowsForm> SimulatedWindowsForms::form(const std::string& window_id) const {
  std::lock_guard lk(mu_);
  auto it = forms_.find(window_id);
  return it == forms_.end() ? nullptr : it->second;
}

void SimulatedWindowsForms::hang() { thread_->queue.pause(); }

void SimulatedWindowsForms::release() { thread_->queue.resume(); }

void SimulatedWindowsForms::set_latency(Duration d) { thread_->busy->latency.store(d.count()); }

int SimulatedWindowsForms::actions_run() const { return thread_->busy->actions_run.load(); }

bool SimulatedWindowsForms::run_on_form_thread(std::function<void()> fn, Duration limit) {
  // Shared with the action, which may still run after the wait has timed out; whatever fn refers
  // to must live that long too.
  auto done = std::make_shared<Signal>();
  thread_->post([fn = std::move(fn), done] {
    // Signals from a destructor so that a throwing fn also ends the wait, and the result is then
    // true. An action dropped by a stop never gets here, so its caller waits out the limit and
    // gets false.
    struct Set {
      Signal& s;
      ~Set() { s.set(); }
    } set{*done};
    fn();
  });
  return done->wait_for(limit);
}

}  // namespace orvalis
