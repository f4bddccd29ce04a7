#pragma once
// The Windows interface where there is no Windows: code that only calls it on its Windows
// branches can hold a reference on every system; a call that reaches it is a fault.
#include <stdexcept>

#include "platform/windows_api.h"

namespace orvalis {

class NoWindowsApi final : public WindowsApi {
 public:
  static NoWindowsApi& instance() {
    static NoWindowsApi* api = new NoWindowsApi();
    return *api;
  }
  WinHandle CreateMutexW(bool, const std::string&) override { fail(); }
  uint32_t GetLastError() override { fail(); }
  bool CloseHandle(WinHandle) override { fail(); }
  WinHwnd FindWindowW(const std::string&) override { fail(); }
  bool ShowWindow(WinHwnd, int) override { fail(); }
  bool SetForegroundWindow(WinHwnd) override { fail(); }
  bool EnumWindows(const std::function<bool(WinHwnd)>&) override { fail(); }
  uint32_t GetWindowThreadProcessId(WinHwnd, uint32_t*) override { fail(); }
  bool IsWindowVisible(WinHwnd) override { fail(); }
  long GetWindowLongW(WinHwnd, int) override { fail(); }
  long SetWindowLongW(WinHwnd, int, long) override { fail(); }
  bool SetLayeredWindowAttributes(WinHwnd, uint32_t, uint8_t, uint32_t) override { fail(); }
  bool start_process_without_console(const std::vector<std::string>&, const std::map<std::string, std::string>&,
                                     const std::string&) override {
    fail();
  }
  bool open_with_default_action(const std::string&) override { fail(); }
  WinProcessResult run_certutil(const std::vector<std::string>&, Duration) override { fail(); }

 private:
  NoWindowsApi() = default;
  [[noreturn]] static void fail() { throw std::logic_error("Windows system functions are not available here"); }
};

}  // namespace orvalis
