#pragma once
// The main window's life: creation with the facade, the start hook, page-area calibration,
// the confirmed close and the orderly exit under a watchdog.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frontend_hosting.h"
#include "app/startup.h"
#include "core/clock.h"
#include "core/weak_guard.h"
#include "host/webview_host.h"
#include "platform/os.h"
#include "services/bridge/transcription_api.h"

namespace orvalis {

inline constexpr Duration SAVE_WAIT = std::chrono::milliseconds(50);
inline constexpr int CALIBRATION_MAX_ATTEMPTS = 3;
inline constexpr Duration CALIBRATION_PAUSE = std::chrono::milliseconds(200);
inline constexpr Duration WINDOWS_POST_LOAD_WAIT = std::chrono::seconds(3);
// Longest wait (off the main thread) for the secure socket's first key pair.
inline constexpr Duration TLS_PAIR_WAIT = std::chrono::seconds(10);
// Longest hold behind the main window's first page load of what would compete with it (the
// pre-created windows' pages, the audio device list): a main page that never finishes loading
// does not keep them back for longer.
inline constexpr Duration MAIN_PAGE_LOAD_HOLD = std::chrono::seconds(5);

struct ShellDeps {
  std::shared_ptr<host::WebviewHost> host;
  std::string display_name = "Orvalis";
  Os os = compiled_os();
  // The shell's threads hold it until they end; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Ends the process at once (the watchdog); default: kill this process, else _exit(0).
  std::function<void()> terminate_process;
  // Releases the single-instance guard before a forced end; may be empty.
  std::function<void()> release_single_instance;
};

struct WebviewApp {
  host::WindowId main_window;
  bool http_server = false;
  bool debug = false;
};

class AppShell {
 public:
  AppShell(ShellDeps deps, std::shared_ptr<TranscriptionAPI> facade);

  // Creates the main window on `context`'s address with the facade exposed to its page, and
  // attaches the closing handler.
  WebviewApp create_webview_app(const AppContext& context, const std::string& title, int width, int height);

  // Runs `fn` once the start-up check that runs off the main thread (the queue monitor's) has
  // logged its line, on that thread; at once when there is none.
  void after_startup_checks(std::function<void()> fn);

  // The start hook, run by the UI loop on a thread of its own once the loop runs.
  void on_loaded();
  // When the start-up error page is shown instead of the frontend.
  void set_error_page_shown(bool shown) { error_page_shown_ = shown; }

  void calibrate_window_content_size(const host::WindowId& window, int target_width, int target_height,
                                     int max_attempts = CALIBRATION_MAX_ATTEMPTS);

  // Closing handler of the main window (UI thread): answers at once whether it may close.
  bool on_main_window_closing();
  // The same exit as a confirmed close, without the dialog (a termination signal); `reason` is
  // logged. Does nothing more once the clean-up has begun.
  void close_without_confirmation(const std::string& reason);

  // Replaces the facade's exit steps (tests).
  void set_cleanup_steps(std::vector<ExitStep> steps) { steps_ = std::move(steps); }
  // Starts the clean-up thread once per process; later calls do nothing.
  void start_cleanup();
  // True once the clean-up has finished, waiting (real time) at most `limit`.
  bool wait_cleanup_done(Duration limit) const;

  const std::shared_ptr<TranscriptionAPI>& facade() const { return facade_; }
  std::optional<host::WindowId> main_window() const { return main_window_; }
  // Called with the steady time at which the clean-up began (tests read it).
  std::optional<SteadyTime> cleanup_started_at() const;

 private:
  static bool page_uses_secure_socket(const std::string& url);
  // The closing flag every service watches, with the shutdown flag.
  void raise_app_closing();
  void trust_event_socket_certificate();
  // Loads the pre-created windows' held pages once the main window's page has loaded (or the
  // hold's limit passed).
  void release_precreated_pages_after_main_load();
  void begin_confirmed_exit();
  void destroy_main_window();
  void run_cleanup(SteadyTime started);
  void run_exit_watchdog(SteadyTime started);
  void run_step(const ExitStep& step);

  struct StartupChecks {
    std::mutex mu;
    bool pending = false;
    std::vector<std::function<void()>> waiting;
    void finish();
  };

  ShellDeps deps_;
  std::shared_ptr<Clock> shared_clock_;
  Clock& clock_;
  std::shared_ptr<StartupChecks> startup_checks_ = std::make_shared<StartupChecks>();
  std::shared_ptr<TranscriptionAPI> facade_;
  std::optional<host::WindowId> main_window_;
  std::optional<std::vector<ExitStep>> steps_;
  std::atomic<bool> error_page_shown_{false};
  std::atomic<bool> cleanup_started_{false};
  std::atomic<bool> close_main_after_save_{false};
  std::shared_ptr<Signal> cleanup_done_ = std::make_shared<Signal>();
  // Set at the main window's first page load.
  std::shared_ptr<Signal> main_page_loaded_ = std::make_shared<Signal>();
  mutable std::mutex started_mu_;
  std::optional<SteadyTime> cleanup_started_at_;
  // Last, so it is revoked first: the shell's threads and the window's closing handler reach the
  // shell only through it.
  WeakGuard guard_;
};

// Kills this process at once; when that fails, ends it with status 0.
void terminate_current_process();

}  // namespace orvalis
