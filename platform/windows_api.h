#pragma once
// The Windows system functions the program relies on, behind an interface of our own.
// On Linux only the simulation (simulated_windows_api.h) implements it; a real Win32
// implementation would live in platform/windows/. Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"

namespace orvalis {

using WinHandle = std::uintptr_t;  // 0 = none
using WinHwnd = std::uintptr_t;    // 0 = none

inline constexpr uint32_t WIN_ERROR_ALREADY_EXISTS = 183;
inline constexpr int WIN_SW_HIDE = 0;
inline constexpr int WIN_SW_SHOW = 5;
inline constexpr int WIN_SW_RESTORE = 9;
inline constexpr int WIN_GWL_EXSTYLE = -20;
inline constexpr long WIN_WS_EX_LAYERED = 0x00080000;
inline constexpr uint32_t WIN_LWA_ALPHA = 0x2;

// The outcome of checking a file's Authenticode signature (WinVerifyTrust).
struct WinSignatureCheck {
  bool valid = false;   // a trusted, unrevoked signature over the whole file
  std::string signer;   // the signing certificate's subject name when valid
  std::string error;    // why it is not valid
};

struct WinProcessResult {
  int exit_code = -1;
  std::string output;  // standard output and error, as text
};

class WindowsApi {
 public:
  virtual ~WindowsApi() = default;

  virtual WinHandle CreateMutexW(bool initial_owner, const std::string& name) = 0;
  virtual uint32_t GetLastError() = 0;
  virtual bool CloseHandle(WinHandle handle) = 0;

  // Top-level window by exact title (class name not used by the program).
  virtual WinHwnd FindWindowW(const std::string& title) = 0;
  virtual bool ShowWindow(WinHwnd hwnd, int cmd) = 0;
  virtual bool SetForegroundWindow(WinHwnd hwnd) = 0;
  // Calls fn for each top-level window until it returns false.
  virtual bool EnumWindows(const std::function<bool(WinHwnd)>& fn) = 0;
  virtual uint32_t GetWindowThreadProcessId(WinHwnd hwnd, uint32_t* process_id) = 0;
  virtual bool IsWindowVisible(WinHwnd hwnd) = 0;
  virtual long GetWindowLongW(WinHwnd hwnd, int index) = 0;
  virtual long SetWindowLongW(WinHwnd hwnd, int index, long value) = 0;
  virtual bool SetLayeredWindowAttributes(WinHwnd hwnd, uint32_t color_key, uint8_t alpha, uint32_t flags) = 0;

  // Starts a process without a console window and without waiting for it.
  virtual bool start_process_without_console(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env,
                                             const std::string& working_dir) = 0;
  // Opens a file with its default action (ShellExecute "open").
  virtual bool open_with_default_action(const std::string& path) = 0;
  // The calling process's id (GetCurrentProcessId).
  virtual uint32_t GetCurrentProcessId();
  // Checks the file's code signature; where no check exists, nothing is valid.
  virtual WinSignatureCheck verify_file_signature(const std::string& path) {
    return WinSignatureCheck{false, {}, "signature check not available"};
  }
  // Runs certutil with the given arguments and waits for it (up to limit).
  virtual WinProcessResult run_certutil(const std::vector<std::string>& args, Duration limit) = 0;
};

}  // namespace orvalis
