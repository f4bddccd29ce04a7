/*
 * Stands in for the Windows API with an in-memory title table and one list of recorded calls, both
 * under a single mutex so that code on other threads can call while a test reads. A test first
 * fills the table and may install a ShowWindow hook, then runs the window code, then inspects a
 * copy of the list. Lookups, ShowWindow and SetForegroundWindow are recorded; the remaining
 * overrides return fixed values and leave no trace.
 */
#pragma once
// A WindowsApi double for the window tests: a title table for FindWindowW, and a record of the
// calls (with their times) so tests can count lookups and see restores and foreground changes.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows_api.h"

namespace orvalis::testing {

class RecordingWindowsApi final : public WindowsApi {
 public:
  // Fields a call has no use for keep an empty or zero value: a lookup has no hwnd, and the other
  // two have no title. The time is real steady-clock time, not a test's ManualClock.
  struct Call {
    std::string name;
    std::string title;
    WinHwnd hwnd = 0;
    int cmd = 0;
    std::chrono::steady_clock::time_point at;
  };

  void set_window(const std::string& title, WinHwnd hwnd) {
    std::lock_guard lk(mu_);
    titles_[title] = hwnd;
  }
  // Runs on ShowWindow (lets a test tie SW_RESTORE to a simulated form).
  void on_show_window(std::function<void(WinHwnd, int)> fn) {
    std::lock_guard lk(mu_);
    on_show_ = std::move(fn);
  }
  std::vector<Call> calls(const std::string& name = {}) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (name.empty() || c.name == name) out.push_back(c);
    return out;
  }

  WinHwnd FindWindowW(const std::string& title) override {
    std::lock_guard lk(mu_);
    // Recorded before the search, so a miss counts as a lookup too.
    calls_.push_back({"FindWindowW", title, 0, 0, std::chrono::steady_clock::now()});
    auto it = titles_.find(title);
    return it == titles_.end() ? 0 : it->second;
  }
  bool ShowWindow(WinHwnd hwnd, int cmd) override {
    // The hook is copied out under the lock and run after it is released: a hook that called back
    // into this object would otherwise lock the same non-recursive mutex twice.
    std::function<void(WinHwnd, int)> fn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({"ShowWindow", "", hwnd, cmd, std::chrono::steady_clock::now()});
      fn = on_show_;
    }
    if (fn) fn(hwnd, cmd);
    return true;
  }
  bool SetForegroundWindow(WinHwnd hwnd) override {
    std::lock_guard lk(mu_);
    calls_.push_back({"SetForegroundWindow", "", hwnd, 0, std::chrono::steady_clock::now()});
    return true;
  }

  // Not used by the window machinery.
  WinHandle CreateMutexW(bool, const std::string&) override { return 0; }
  uint32_t GetLastError() override { return 0; }
  bool CloseHandle(WinHandle) override { return false; }
  bool EnumWindows(const std::function<bool(WinHwnd)>&) override { return true; }
  uint32_t GetWindowThreadProcessId(WinHwnd, uint32_t*) override { return 0; }
  bool IsWindowVisible(WinHwnd) override { return false; }
  long GetWindowLongW(WinHwnd, int) override { return 0; }
  long SetWindowLongW(WinHwnd, int, long) override { return 0; }
  bool SetLayeredWindowAttributes(WinHwnd, uint32_t, uint8_t, uint32_t) override { return false; }
  bool start_process_without_console(const std::vector<std::string>&, const std::map<std::string, std::string>&,
                                     const std::string&) override {
    return false;
  }
  bool open_with_default_action(const std::string&) override { return false; }
  WinProcessResult run_certutil(const std::vector<std::string>&, Duration) override { return {}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, WinHwnd> titles_;
  std::vector<Call> calls_;
  std::function<void(WinHwnd, int)> on_show_;
};

}  // namespace orvalis::testing
