/*
 * Takes the program from its arguments to the end of the UI loop and returns the exit status.
 * run_program loads the configuration, lets the single-instance guard turn away a second start,
 * opens the log, applies the `.env` files and then runs main_sequence under the fatal handler. A
 * requested end travels as a ProcessExit exception through that handler back to run_program, which
 * turns it into a status. The guard and the values needed for a relaunch live in one process-wide
 * state that run_program fills before the hooks run.
 */
#include "app/startup.h"

#include <cstdio>
#include <iostream>

#include "app/frontend_hosting.h"
#include "app/logging.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/system.h"
#include "services/audio/transcription_client.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

std::string stack_trace() {
  std::string out = "Stack trace:";
  for (auto& frame : current_stack_frames(64)) {
    out += "\n  ";
    out += frame;
  }
  return out;
}

// Call this straight after the failing call, because another system call may overwrite the last
// error code.
std::string error_with_code(const char* call, WindowsApi& api) {
  return std::string(call) + " 失败 (错误码 " + std::to_string(api.GetLastError()) + ")";
}

}  // namespace

// Nothing is acquired until a check runs. The api and locks pointers are borrowed and must outlive
// the guard, and lock_dir is called afresh each time the folder is needed.
SingleInstanceGuard::SingleInstanceGuard(Os os, WindowsApi* api, AppIdentity identity, InstanceLocks* locks,
                                         std::function<fs::path()> lock_dir)
    : os_(os), api_(api), identity_(std::move(identity)), locks_(locks), lock_dir_(std::move(lock_dir)) {}

// A lock already held by this guard answers false at once, which is how ensure passes after a
// successful preflight. A null result from try_acquire is read as held by another process.
bool SingleInstanceGuard::lock_held_elsewhere() {
  if (lock_) return false;
  lock_ = locks_->try_acquire(lock_dir_());
  return lock_ == nullptr;
}

// Without a held lock the callback is dropped, so this has to come after a check that acquired the
// lock.
void SingleInstanceGuard::serve_activation(std::function<void()> bring_to_front) {
  if (lock_) lock_->serve_activation(std::move(bring_to_front));
}

// CreateMutexW also returns a valid handle when the name already exists; only the last error tells
// the two cases apart. No other system call may come between the creation and that test.
bool SingleInstanceGuard::open_mutex() {
  WinHandle h = api_->CreateMutexW(false, identity_.windows_mutex_name);
  if (h == 0) throw std::runtime_error(error_with_code("CreateMutexW", *api_));
  handle_ = h;  // held for the life of the process
  return api_->GetLastError() == ERROR_ALREADY_EXISTS;
}

// The window is found by its title, so the main window's title must equal display_name. Restoring
// comes first because bringing a minimised window to the foreground does not unminimise it.
bool SingleInstanceGuard::activate_existing_window() {
  WinHwnd hwnd = api_->FindWindowW(identity_.display_name);
  if (hwnd == 0) return false;
  api_->ShowWindow(hwnd, SW_RESTORE);
  api_->SetForegroundWindow(hwnd);
  return true;
}

void SingleInstanceGuard::preflight() {
  if (uses_lock()) {
    try {
      if (!lock_held_elsewhere()) return;
      // The answer is ignored: this start ends even when the running instance does not respond
      // within the limit.
      locks_->request_activation(lock_dir_(), INSTANCE_ACTIVATION_LIMIT);
    } catch (const std::exception&) {
      return;  // a broken guard never blocks the start
    }
    // Thrown outside the try block on purpose: ProcessExit derives from std::exception, so the
    // handler above would swallow it and the second instance would carry on.
    throw ProcessExit(0);
  }
  if (os_ != Os::Windows || !api_) return;
  try {
    if (!open_mutex()) return;
    activate_existing_window();
  } catch (const std::exception&) {
    return;  // a broken guard never blocks the start
  }
  throw ProcessExit(0);
}

// Normally this only confirms and logs what preflight acquired. It does a real check when
// preflight ended in an error and left nothing held. As there, ProcessExit is thrown outside the
// try blocks so that their handlers cannot catch it.
void SingleInstanceGuard::ensure() {
  if (uses_lock()) {
    try {
      if (!lock_held_elsewhere()) {
        log::info("✅ 单例检查通过，继续启动");
        return;
      }
      log::warning("⚠️ 检测到已有实例在运行，尝试激活窗口...");
      if (locks_->request_activation(lock_dir_(), INSTANCE_ACTIVATION_LIMIT)) log::info("✅ 已激活现有窗口");
      else log::warning("⚠️ 未找到窗口，但检测到实例在运行");
    } catch (const std::exception& e) {
      log::error("单例检查失败: {}", e.what());
      return;
    }
    throw ProcessExit(0);
  }
  if (os_ != Os::Windows || !api_) return;
  // The handle comes from preflight. Creating the mutex again in this process would report
  // ERROR_ALREADY_EXISTS, and the program would take itself for a second instance.
  if (handle_ != 0) {
    log::info("✅ 单例检查通过，继续启动");
    return;
  }
  try {
    if (!open_mutex()) {
      log::info("✅ 单例检查通过，继续启动");
      return;
    }
    log::warning("⚠️ 检测到已有实例在运行，尝试激活窗口...");
    if (activate_existing_window()) log::info("✅ 已激活现有窗口");
    else log::warning("⚠️ 未找到窗口，但检测到实例在运行");
  } catch (const std::exception& e) {
    log::error("单例检查失败: {}", e.what());
    return;
  }
  throw ProcessExit(0);
}

void SingleInstanceGuard::release() {
  if (lock_) {
    lock_->release();
    log::info("✅ 已释放单例互斥锁");
    return;
  }
  if (os_ != Os::Windows || !api_ || handle_ == 0) return;
  WinHandle h = handle_;
  // Cleared before the close, so a failed CloseHandle is logged once and a repeated release does
  // nothing.
  handle_ = 0;
  try {
    if (!api_->CloseHandle(h)) throw std::runtime_error(error_with_code("CloseHandle", *api_));
    log::info("✅ 已释放单例互斥锁");
  } catch (const std::exception& e) {
    log::error("释放单例互斥锁失败: {}", e.what());
  }
}

void relaunch_process(const RelaunchRequest& req, const std::string& reason) {
  EnvMap env = req.environment;
  // The mark goes into the copy only; this process's own environment stays unchanged.
  env.insert_or_assign(CERT_RESTART_ENV, std::string(1, '1'));
  // The executable is the whole program: there is no separate entry script to pass.
  std::vector<std::string> argv{req.executable.string()};
  argv.insert(argv.end(), req.arguments.begin(), req.arguments.end());
  // Must precede the start of the child, whose own check would otherwise find this process's lock
  // or mutex and end at once.
  if (req.guard) req.guard->release();
  log::info("🔄 准备重启应用: {}", reason);
  log::flush();  // before the new process writes to the same terminal
  if (req.os == Os::Windows) {
    // A missing API object and a refused start both become an exception, so returning normally
    // means that the child was started.
    if (!req.windows || !req.windows->start_process_without_console(argv, env, req.working_dir.string()))
      throw std::runtime_error("无法启动新进程: " + argv[0]);
    return;
  }
  spawn_detached(argv, env, req.working_dir);
}

StartupState& startup_state() {
  static StartupState* s = new StartupState();  // lives to the end of the process
  return *s;
}

// Does nothing until run_program has created the guard. Despite the name, this and the wrappers
// below also serve the lock used off Windows, since the guard chooses the mechanism itself.
void preflight_single_instance_windows() {
  auto& st = startup_state();
  if (st.guard) st.guard->preflight();
}

void ensure_single_instance_windows() {
  auto& st = startup_state();
  if (st.guard) st.guard->ensure();
}

void release_single_instance_windows() {
  auto& st = startup_state();
  if (st.guard) st.guard->release();
}

void serve_single_instance_activation(std::function<void()> bring_to_front) {
  auto& st = startup_state();
  if (st.guard) st.guard->serve_activation(std::move(bring_to_front));
}

// Returns after starting the successor; the caller still has to end this process. In a packaged
// run the directory passed on is the home folder once main_sequence has switched to it.
void relaunch_current_process(const std::string& reason) {
  auto& st = startup_state();
  RelaunchRequest req;
  req.os = st.os;
  req.windows = st.windows;
  req.executable = current_executable_path();
  req.arguments = st.arguments.empty() ? current_process_arguments() : st.arguments;
  req.environment = current_environment();
  req.working_dir = current_working_directory();
  req.guard = st.guard ? &*st.guard : nullptr;
  relaunch_process(req, reason);
}

int run_with_fatal_handler(const std::function<void()>& fn) {
  auto report = [](const std::string& error) {
    std::string trace = stack_trace();
    log::error("致命错误: {}\n{}", error, trace);
    std::cout << "致命错误: " << error << std::endl;
    std::cerr << trace << std::endl;
    log::flush();
  };
  try {
    fn();
    return 0;
  } catch (const ProcessExit&) {
    // This handler has to stand before the std::exception one, which would also match ProcessExit
    // and report a requested end as a fatal error.
    throw;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("未知错误");
  }
  return 1;
}

namespace {

void main_sequence(StartupHooks& hooks, const Settings& s, const AppIdentity& id, const PathContext& paths) {
  auto& st = startup_state();
  // Runs before any window is created; a ProcessExit from here skips the rest of the sequence.
  ensure_single_instance_windows();
  if (s.packaged) {
    fs::current_path(paths.home);
    log::info("工作目录: {}", paths.home.string());
  }
  // Runs after the directory change, so a relaunch started here inherits the new directory. A
  // returned page replaces the main window, but the UI loop below still runs to show it, with
  // developer tools off.
  if (hooks.prepare_secure_socket) st.startup_error_page = hooks.prepare_secure_socket();
  bool developer_tools = false;
  if (st.startup_error_page) {
    log::error("❌ 启动前置检查失败，显示阻塞错误页");
    ErrorWindowRequest window;
    window.title = id.display_name;
    window.html = *st.startup_error_page;
    if (hooks.show_error_window) hooks.show_error_window(window);
  } else if (hooks.build_main_window) {
    developer_tools = hooks.build_main_window();
  }
  if (hooks.log_startup_complete) hooks.log_startup_complete();
  else log::info("应用启动完成");
  if (hooks.run_ui_loop) hooks.run_ui_loop(developer_tools);
  else log::info("未接入界面循环，启动序列到此结束");
}

}  // namespace

int run_program(int argc, char** argv, StartupHooks& hooks) {
  auto& st = startup_state();
  st.os = hooks.os;
  st.windows = hooks.windows;
  st.arguments.clear();
  for (int i = 1; i < argc; ++i) st.arguments.emplace_back(argv[i]);

  // Configuration and identity first: a bad value stops everything before any log or window.
  Settings s;
  try {
    s = hooks.settings_source ? load_settings(*hooks.settings_source) : load_settings();
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
  // Installed before the guard and the hooks, so their calls to settings() see this record instead
  // of triggering a second load. The local s is a separate copy.
  install_settings(s);
  const AppIdentity id = s.identity();
  const PathContext paths = hooks.paths.value_or(PathContext::from_environment(hooks.os, current_environment()));

  try {
    // A second start goes no further than this, and writes no log.
    st.guard.emplace(hooks.os, hooks.windows, id, hooks.instance_locks, [paths, name = id.app_storage_name] {
      return runtime_data_dir_for(paths, name);
    });
    preflight_single_instance_windows();

    // The log. A folder that cannot be created ends the start (the error reaches the caller).
    LoggingOptions lo;
    // Worked out before main_sequence changes the working directory, so the directory passed here
    // is the one the program was started in.
    lo.dir = log_dir_for(paths, id.app_storage_name, s.packaged, current_working_directory());
    lo.display_name = id.display_name;
    lo.environment = s.environment();
    lo.packaged = s.packaged;
    st.log_file_path = setup_logging(lo);

    // The .env files reach the process environment before the bridge guard creates the webview
    // host: its library threads read the environment, and setenv is not safe against that. The
    // import lines are still logged after the guard, in their usual place.
    const auto env_files = apply_env_files(s);
    st.frontend_mode = get_desktop_frontend_mode();
    // The recognition client's log threshold, read once with the .env files applied.
    const auto asr_debug = environment_variable("ORVALIS_ASR_DEBUG");
    asr_log().set_level(asr_debug_requested(asr_debug ? asr_debug->c_str() : nullptr) ? log::Level::Debug
                                                                                        : log::Level::Info);
    if (hooks.install_bridge_guard) hooks.install_bridge_guard();
    log_env_files_imported(env_files);
    // Ordinary errors inside the sequence come back as status 1. Those thrown earlier in this
    // block, such as a log folder that cannot be created, leave run_program as exceptions.
    int status = run_with_fatal_handler([&] { main_sequence(hooks, s, id, paths); });
    log::flush();
    return status;
  } catch (const ProcessExit& e) {
    log::flush();
    // Reached from the early check as well as from inside the sequence; a second start ends here
    // with status 0.
    return e.status();
  }
}

}  // namespace orvalis
