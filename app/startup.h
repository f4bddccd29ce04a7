#pragma once
// The program's entry: the fixed start-up order, the single-instance guard (Windows), the
// controlled self-relaunch and the fatal handler. The main window, the facade and the UI loop
// are plugged in through StartupHooks by the shell that owns them.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "app/identity.h"
#include "app/settings.h"
#include "platform/instance_lock.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/windows_api.h"

namespace orvalis {

inline constexpr const char* CERT_RESTART_ENV = "CORVANE_CERT_RESTARTED";
inline constexpr int TARGET_CONTENT_WIDTH = 1300;
inline constexpr int TARGET_CONTENT_HEIGHT = 800;
inline constexpr const char* STARTUP_WINDOW_BACKGROUND = "#f7f2ef";
inline constexpr Duration EXIT_FORCE_TIMEOUT_SECONDS = std::chrono::seconds(1);
inline constexpr uint32_t ERROR_ALREADY_EXISTS = WIN_ERROR_ALREADY_EXISTS;
inline constexpr int SW_RESTORE = WIN_SW_RESTORE;

// An end of the process that was asked for (a second instance, the controlled relaunch). It is
// no error: the fatal handler lets it through and the entry returns its status.
class ProcessExit : public std::exception {
 public:
  explicit ProcessExit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "process exit requested"; }

 private:
  int status_;
};

// Longest wait of a second start for the running instance's answer (off Windows).
inline constexpr std::chrono::milliseconds INSTANCE_ACTIVATION_LIMIT{3000};

// The single-instance guard: the named mutex and the window search on Windows; elsewhere, when
// given `locks`, a lock in `lock_dir` (the runtime data folder) and an activation request to the
// holder. Without either every operation does nothing.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(Os os, WindowsApi* api, AppIdentity identity, InstanceLocks* locks = nullptr,
                      std::function<std::filesystem::path()> lock_dir = {});

  // Before any log exists: throws ProcessExit(0) when another instance runs (after bringing its
  // window back); any failing system call lets the start go on.
  void preflight();
  // The second check, with log lines; throws ProcessExit(0) when another instance runs.
  void ensure();
  // Closes the held handle (if any) and forgets it.
  void release();
  bool holds_handle() const { return handle_ != 0 || lock_ != nullptr; }
  // Off Windows: later starts' requests call `bring_to_front` (on a background thread).
  void serve_activation(std::function<void()> bring_to_front);

 private:
  bool uses_lock() const { return os_ != Os::Windows && locks_ && lock_dir_; }
  // Off Windows: true when another process holds the lock. Throws on a failure.
  bool lock_held_elsewhere();

  // True when another instance holds the mutex. Throws on a failing call.
  bool open_mutex();
  // True when the running instance's window was found (and restored).
  bool activate_existing_window();

  Os os_;
  WindowsApi* api_;
  AppIdentity identity_;
  WinHandle handle_ = 0;
  InstanceLocks* locks_ = nullptr;
  std::function<std::filesystem::path()> lock_dir_;
  std::unique_ptr<InstanceLock> lock_;
};

struct RelaunchRequest {
  Os os = compiled_os();
  WindowsApi* windows = nullptr;                  // used on Windows
  std::filesystem::path executable;               // the program itself
  std::vector<std::string> arguments;             // as this process got them, without the program
  EnvMap environment;                             // copied; the restart mark is added
  std::filesystem::path working_dir;
  SingleInstanceGuard* guard = nullptr;           // released before the child starts
};

// Starts the new copy and returns; the caller ends this process (throw ProcessExit(0)).
// Throws when the child cannot be started.
void relaunch_process(const RelaunchRequest& request, const std::string& reason);

// The window that shows the blocking start-up error page instead of the frontend.
struct ErrorWindowRequest {
  std::string title;
  std::string html;
  int width = 860;
  int height = 640;
  bool resizable = true;
  int min_width = 760;
  int min_height = 540;
  std::string background = STARTUP_WINDOW_BACKGROUND;
  bool developer_tools = false;
};

// What the start-up order needs from the parts built later (frontend hosting, main window,
// facade, UI loop). An empty hook is skipped.
struct StartupHooks {
  Os os = compiled_os();
  WindowsApi* windows = nullptr;                 // required when os is Windows
  std::optional<SettingsSource> settings_source; // default: the running program's
  std::optional<PathContext> paths;              // default: the running process's
  InstanceLocks* instance_locks = nullptr;       // the guard off Windows; none: no guard there

  // Before any webview host exists, once the .env files are in the environment.
  std::function<void()> install_bridge_guard;
  // Before any window: a secure event socket that cannot be prepared answers the error page.
  std::function<std::optional<std::string>()> prepare_secure_socket;
  // With an error page, in place of the main window.
  std::function<void(const ErrorWindowRequest&)> show_error_window;
  // Without an error page; answers whether the developer tools are on.
  std::function<bool()> build_main_window;
  // Runs until the last window has closed.
  std::function<void(bool developer_tools)> run_ui_loop;
  // Logs "应用启动完成" once the start-up checks have logged theirs (default: at once).
  std::function<void()> log_startup_complete;
};

// Process-wide start-up state, owned by the entry.
struct StartupState {
  Os os = compiled_os();
  WindowsApi* windows = nullptr;
  std::optional<SingleInstanceGuard> guard;
  std::filesystem::path log_file_path;
  std::string frontend_mode = "remote";  // resolved once, with the .env files applied
  std::optional<std::string> startup_error_page;
  std::vector<std::string> arguments;  // without the program; empty: read from the process
};
StartupState& startup_state();

void preflight_single_instance_windows();
void ensure_single_instance_windows();
void release_single_instance_windows();
// Off Windows: what a later start's request does in the running instance.
void serve_single_instance_activation(std::function<void()> bring_to_front);
// Relaunches the running program (same executable, arguments, working directory; copied
// environment with CORVANE_CERT_RESTARTED=1).
void relaunch_current_process(const std::string& reason);

// Runs fn; an escaping error is logged as "致命错误: {error}" with a stack trace, the text printed
// to standard output and the trace to standard error, and answers status 1. ProcessExit passes.
int run_with_fatal_handler(const std::function<void()>& fn);

// The whole start-up order. Answers the process's exit status: non-zero after a configuration
// error (its message on standard error, nothing else started), 0 after a second start or when
// the UI loop returned.
int run_program(int argc, char** argv, StartupHooks& hooks);

}  // namespace orvalis
