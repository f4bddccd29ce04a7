#pragma once
// A simulated Windows for tests: several SimulatedWindowsApi "processes" share one
// SimulatedWindowsSystem (named mutexes, top-level windows, the foreground window), so every
// Windows branch of the program runs on Linux.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows_api.h"

namespace orvalis {

inline constexpr uint32_t WIN_ERROR_SUCCESS = 0;
inline constexpr uint32_t WIN_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WIN_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t WIN_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t WIN_ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr int WIN_SW_MINIMIZE = 6;

// Thrown by a simulated call told to fail by raising (as a binding to a missing function would).
class WindowsApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SimWindow {
  std::string title;
  bool visible = true;
  bool minimized = false;
  uint32_t pid = 0;
  uint32_t thread_id = 0;
  long ex_style = 0;
  uint8_t alpha = 255;
  uint32_t color_key = 0;
  uint32_t layered_flags = 0;
  bool layered_attributes_set = false;
};

class SimulatedWindowsSystem {
 public:
  uint32_t new_pid();

  // Top-level windows, in creation order (EnumWindows order).
  WinHwnd add_window(SimWindow w);
  void remove_window(WinHwnd hwnd);
  std::optional<SimWindow> window(WinHwnd hwnd) const;
  void update_window(WinHwnd hwnd, const std::function<void(SimWindow&)>& fn);
  std::vector<WinHwnd> windows() const;
  WinHwnd foreground() const;

  // How many handles are open on a named mutex (0 = it does not exist).
  int mutex_open_count(const std::string& name) const;

 private:
  friend class SimulatedWindowsApi;
  struct Handle {
    uint32_t pid;
    std::string mutex_name;
  };
  mutable std::mutex mu_;
  uint32_t next_pid_ = 1000;
  WinHandle next_handle_ = 0x100;
  WinHwnd next_hwnd_ = 0x10000;
  std::map<std::string, int> mutexes_;
  std::map<WinHandle, Handle> handles_;
  std::vector<std::pair<WinHwnd, SimWindow>> windows_;
  WinHwnd foreground_ = 0;
};

struct StartProcessCall {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string working_dir;
};

class SimulatedWindowsApi final : public WindowsApi {
 public:
  explicit SimulatedWindowsApi(std::shared_ptr<SimulatedWindowsSystem> system);
  SimulatedWindowsApi(std::shared_ptr<SimulatedWindowsSystem> system, uint32_t pid);

  uint32_t pid() const { return pid_; }
  SimulatedWindowsSystem& system() { return *system_; }

  // A window owned by this process.
  WinHwnd create_window(const std::string& title, bool visible = true);
  // The process ends: its handles close and its windows go away.
  void terminate();

  // Failure injection per call name ("CreateMutexW", "ShowWindow", ...). A failing call sets
  // the last error to error_code and returns its failure value, or raises WindowsApiError when
  // `raise` is set. times < 0: every call fails; otherwise the next `times` calls.
  struct Failure {
    uint32_t error_code = WIN_ERROR_ACCESS_DENIED;
    bool raise = false;
    int times = -1;
  };
  void fail(const std::string& call, Failure failure);
  void clear_failures();

  // Every call by name, in order.
  std::vector<std::string> calls() const;
  std::vector<StartProcessCall> started_processes() const;
  std::vector<std::string> opened_files() const;
  std::vector<std::vector<std::string>> certutil_calls() const;

  // The certificate store simulation plugs in here; without one certutil "is not found".
  void set_certutil_handler(std::function<WinProcessResult(const std::vector<std::string>&)> handler);
  void set_start_process_result(bool ok);
  // What verify_file_signature answers for a path (unknown paths: not signed).
  void set_file_signature(const std::string& path, WinSignatureCheck check);
  void set_open_result(bool ok);

  WinHandle CreateMutexW(bool initial_owner, const std::string& name) override;
  uint32_t GetLastError() override;
  bool CloseHandle(WinHandle handle) override;
  WinHwnd FindWindowW(const std::string& title) override;
  bool ShowWindow(WinHwnd hwnd, int cmd) override;
  bool SetForegroundWindow(WinHwnd hwnd) override;
  bool EnumWindows(const std::function<bool(WinHwnd)>& fn) override;
  uint32_t GetWindowThreadProcessId(WinHwnd hwnd, uint32_t* process_id) override;
  bool IsWindowVisible(WinHwnd hwnd) override;
  long GetWindowLongW(WinHwnd hwnd, int index) override;
  long SetWindowLongW(WinHwnd hwnd, int index, long value) override;
  bool SetLayeredWindowAttributes(WinHwnd hwnd, uint32_t color_key, uint8_t alpha, uint32_t flags) override;
  bool start_process_without_console(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& working_dir) override;
  bool open_with_default_action(const std::string& path) override;
  WinProcessResult run_certutil(const std::vector<std::string>& args, Duration limit) override;
  uint32_t GetCurrentProcessId() override { return pid_; }
  WinSignatureCheck verify_file_signature(const std::string& path) override;

 private:
  // Records the call; true when it must fail (last error already set). Raises when told to.
  bool enter(const char* call);
  void set_error(uint32_t e);

  std::shared_ptr<SimulatedWindowsSystem> system_;
  uint32_t pid_;
  mutable std::mutex mu_;
  uint32_t last_error_ = 0;
  std::map<std::string, Failure> failures_;
  std::vector<std::string> calls_;
  std::vector<StartProcessCall> started_;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> certutil_calls_;
  std::function<WinProcessResult(const std::vector<std::string>&)> certutil_;
  std::map<std::string, WinSignatureCheck> signatures_;
  bool start_ok_ = true;
  bool open_ok_ = true;
};

}  // namespace orvalis
