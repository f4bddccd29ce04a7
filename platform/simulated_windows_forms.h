#pragma once
// Forms as Windows would host them, simulated on Linux: every form of one registry shares one
// form thread (as the forms of one Windows Forms application do). The thread can be slowed down
// or hung to reproduce a busy user interface; nothing here waits without a limit.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/windows_forms.h"

namespace orvalis {

class SimulatedWindowsForms;

// A WebView2 that records the DevTools calls it gets and answers them on the calling thread.
class SimulatedCoreWebView2 final : public CoreWebView2 {
 public:
  struct Call {
    std::string method;
    std::string params_json;
  };
  void CallDevToolsProtocolMethodAsync(const std::string& method, const std::string& params_json,
                                       std::function<void(std::string error)> done) override;
  std::vector<Call> calls() const;
  // Calls of this method fail with `error` (empty: succeed again).
  void set_failure(const std::string& method, std::string error);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> failures_;
};

class SimulatedWindowsForm final : public WindowsForm {
 public:
  struct Calls {
    int show = 0;
    int bring_to_front = 0;
    int activate = 0;
  };

  std::shared_ptr<CoreWebView2> web_view() const override;
  bool InvokeRequired() const override;
  void BeginInvoke(std::function<void()> fn) override;
  bool Visible() const override;
  std::string WindowState() const override;
  WinHwnd Handle() const override;
  void Show() override;
  void BringToFront() override;
  void Activate() override;

  // Test controls.
  void set_web_view(std::shared_ptr<SimulatedCoreWebView2> view);
  void set_visible(bool v);
  void set_window_state(std::string state);
  void set_handle(WinHwnd h);
  // Makes the reads throw, as an unreadable property would.
  void set_unreadable(bool visible, bool window_state, bool handle);
  Calls calls() const;
  const std::string& window_id() const { return window_id_; }

 private:
  friend class SimulatedWindowsForms;
  struct Thread;
  SimulatedWindowsForm(std::string window_id, WinHwnd handle, std::shared_ptr<Thread> thread);

  std::string window_id_;
  std::shared_ptr<Thread> thread_;
  mutable std::mutex mu_;
  std::shared_ptr<SimulatedCoreWebView2> web_view_;
  bool visible_ = false;
  std::string window_state_ = "Normal";
  WinHwnd handle_ = 0;
  bool unreadable_visible_ = false;
  bool unreadable_state_ = false;
  bool unreadable_handle_ = false;
  Calls calls_;
};

class SimulatedWindowsForms final : public WindowsForms {
 public:
  SimulatedWindowsForms();
  ~SimulatedWindowsForms() override;
  SimulatedWindowsForms(const SimulatedWindowsForms&) = delete;
  SimulatedWindowsForms& operator=(const SimulatedWindowsForms&) = delete;

  std::shared_ptr<WindowsForm> find_form(const std::string& window_id) const override;

  // Registers a form for a window (handle 0: a fresh one is made up).
  std::shared_ptr<SimulatedWindowsForm> add_form(const std::string& window_id, WinHwnd handle = 0);
  void remove_form(const std::string& window_id);
  std::shared_ptr<SimulatedWindowsForm> form(const std::string& window_id) const;

  // The form thread stops taking work until release() (or destruction).
  void hang();
  void release();
  // Each action waits this long before it runs (a busy thread).
  void set_latency(Duration d);
  // Actions run so far.
  int actions_run() const;
  // Runs fn on the form thread and waits at most `limit`; false when it did not finish.
  bool run_on_form_thread(std::function<void()> fn, Duration limit);

 private:
  using Thread = SimulatedWindowsForm::Thread;
  std::shared_ptr<Thread> thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SimulatedWindowsForm>> forms_;
  WinHwnd next_handle_ = 0x10010;
};

}  // namespace orvalis
