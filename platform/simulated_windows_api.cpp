/*
 * Simulates the Windows calls the program uses, for several processes on one desktop. A
 * SimulatedWindowsSystem holds what processes share: windows, handles, named mutexes and the
 * foreground window. Each SimulatedWindowsApi acts as one process, with its own pid, last error,
 * planned failures and record of calls. The simulated calls pass through enter first, which
 * records them and may make them fail, and only then touch the shared state. System and process
 * each have their own mutex.
 */
#include "platform/simulated_windows_api.h"

#include <algorithm>

namespace orvalis {

uint32_t SimulatedWindowsSystem::new_pid() {
  std::lock_guard lk(mu_);
  // Yields the value after the increment, so ids are multiples of 4 apart.
  return next_pid_ += 4;
}

WinHwnd SimulatedWindowsSystem::add_window(SimWindow w) {
  std::lock_guard lk(mu_);
  WinHwnd h = next_hwnd_ += 0x10;
  // Zero asks for a derived id: pid 100 gets thread 101, which cannot equal another id from
  // new_pid because those are 4 apart.
  if (w.thread_id == 0) w.thread_id = w.pid + 1;
  windows_.emplace_back(h, std::move(w));
  return h;
}

void SimulatedWindowsSystem::remove_window(WinHwnd hwnd) {
  std::lock_guard lk(mu_);
  std::erase_if(windows_, [&](auto& e) { return e.first == hwnd; });
  // Keeps foreground_ from naming a window that is gone.
  if (foreground_ == hwnd) foreground_ = 0;
}

// Returns a copy, so changing the result has no effect on the system; update_window does that.
std::optional<SimWindow> SimulatedWindowsSystem::window(WinHwnd hwnd) const {
  std::lock_guard lk(mu_);
  for (auto& [h, w] : windows_)
    if (h == hwnd) return w;
  return std::nullopt;
}

// fn runs with mu_ held; the callers below pass plain field changes and check the handle first. An
// unknown handle does nothing.
void SimulatedWindowsSystem::update_window(WinHwnd hwnd, const std::function<void(SimWindow&)>& fn) {
  std::lock_guard lk(mu_);
  for (auto& [h, w] : windows_)
    if (h == hwnd) fn(w);
}

std::vector<WinHwnd> SimulatedWindowsSystem::windows() const {
  std::lock_guard lk(mu_);
  std::vector<WinHwnd> out;
  for (auto& [h, w] : windows_) out.push_back(h);
  return out;
}

WinHwnd SimulatedWindowsSystem::foreground() const {
  std::lock_guard lk(mu_);
  return foreground_;
}

// Counts open handles to the name across all processes; 0 once the last is closed.
int SimulatedWindowsSystem::mutex_open_count(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = mutexes_.find(name);
  return it == mutexes_.end() ? 0 : it->second;
}

SimulatedWindowsApi::SimulatedWindowsApi(std::shared_ptr<SimulatedWindowsSystem> system)
    : SimulatedWindowsApi(system, system->new_pid()) {}

// A given pid lets two objects act as the same process.
SimulatedWindowsApi::SimulatedWindowsApi(std::shared_ptr<SimulatedWindowsSystem> system, uint32_t pid)
    : system_(std::move(system)), pid_(pid) {}

WinHwnd SimulatedWindowsApi::create_window(const std::string& title, bool visible) {
  SimWindow w;
  w.title = title;
  w.visible = visible;
  w.pid = pid_;
  return system_->add_window(std::move(w));
}

// Does what the end of a process does: its handles and windows disappear. Other processes keep a
// mutex name alive; with one handle each in two processes, the count drops from 2 to 1 and the
// name stays.
void SimulatedWindowsApi::terminate() {
  auto& s = *system_;
  std::lock_guard lk(s.mu_);
  for (auto it = s.handles_.begin(); it != s.handles_.end();) {
    if (it->second.pid != pid_) {
      ++it;
      continue;
    }
    // Unnamed mutexes have a handle but no entry in mutexes_.
    if (!it->second.mutex_name.empty()) {
      auto m = s.mutexes_.find(it->second.mutex_name);
      if (m != s.mutexes_.end() && --m->second <= 0) s.mutexes_.erase(m);
    }
    it = s.handles_.erase(it);
  }
  std::erase_if(s.windows_, [&](auto& e) {
    if (e.second.pid != pid_) return false;
    if (s.foreground_ == e.first) s.foreground_ = 0;
    return true;
  });
}

// call must be spelled exactly as the method passes it to enter, such as "ShowWindow". A second
// plan for the same call replaces the first.
void SimulatedWindowsApi::fail(const std::string& call, Failure failure) {
  std::lock_guard lk(mu_);
  failures_[call] = failure;
}

void SimulatedWindowsApi::clear_failures() {
  std::lock_guard lk(mu_);
  failures_.clear();
}

std::vector<std::string> SimulatedWindowsApi::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<StartProcessCall> SimulatedWindowsApi::started_processes() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::vector<std::string> SimulatedWindowsApi::opened_files() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::vector<std::vector<std::string>> SimulatedWindowsApi::certutil_calls() const {
  std::lock_guard lk(mu_);
  return certutil_calls_;
}

void SimulatedWindowsApi::set_certutil_handler(std::function<WinProcessResult(const std::vector<std::string>&)> h) {
  std::lock_guard lk(mu_);
  certutil_ = std::move(h);
}

// Changes only the returned result; the start is recorded either way.
void SimulatedWindowsApi::set_start_process_result(bool ok) {
  std::lock_guard lk(mu_);
  start_ok_ = ok;
}

void SimulatedWindowsApi::set_open_result(bool ok) {
  std::lock_guard lk(mu_);
  open_ok_ = ok;
}

void SimulatedWindowsApi::set_error(uint32_t e) {
  std::lock_guard lk(mu_);
  last_error_ = e;
}

// True tells the caller to return its failure value. A positive times counts down: with 2, two
// calls fail (2 to 1, 1 to 0) and the third goes through. A negative value fails without end. The
// lock is released on return, so callers can take mu_ again.
bool SimulatedWindowsApi::enter(const char* call) {
  std::lock_guard lk(mu_);
  // Recorded before the failure check, so failed calls appear too.
  calls_.emplace_back(call);
  auto it = failures_.find(call);
  if (it == failures_.end()) return false;
  Failure f = it->second;
  if (f.times == 0) return false;
  if (it->second.times > 0) --it->second.times;
  // Set before the throw, so the code can be read after either kind of failure.
  last_error_ = f.error_code;
  if (f.raise) throw WindowsApiError(std::string(call) + " failed (error " + std::to_string(f.error_code) + ")");
  return true;
}

// The initial owner flag is ignored; only the existence of the name is modelled.
WinHandle SimulatedWindowsApi::CreateMutexW(bool, const std::string& name) {
  if (enter("CreateMutexW")) return 0;
  auto& s = *system_;
  uint32_t err = WIN_ERROR_SUCCESS;
  WinHandle h;
  {
    std::lock_guard lk(s.mu_);
    h = s.next_handle_ += 4;
    if (!name.empty()) {
      int& count = s.mutexes_[name];
      // An existing name still yields a valid handle, as on Windows. Only the last error tells a
      // second instance apart, so the caller must read it before making another call that sets it.
      if (count > 0) err = WIN_ERROR_ALREADY_EXISTS;
      ++count;
    }
    s.handles_[h] = {pid_, name};
  }
  // Success also overwrites the previous error, or an old ALREADY_EXISTS could be mistaken for
  // this call's result.
  set_error(err);
  return h;
}

uint32_t SimulatedWindowsApi::GetLastError() {
  // A failure planned for this call acts through last_error_, which enter has just set. Reading
  // does not clear the value.
  if (enter("GetLastError")) {
    std::lock_guard lk(mu_);
    return last_error_;
  }
  std::lock_guard lk(mu_);
  return last_error_;
}

bool SimulatedWindowsApi::CloseHandle(WinHandle handle) {
  if (enter("CloseHandle")) return false;
  auto& s = *system_;
  {
    std::lock_guard lk(s.mu_);
    auto it = s.handles_.find(handle);
    // A handle opened by another pid is refused like an unknown one.
    if (it != s.handles_.end() && it->second.pid == pid_) {
      if (!it->second.mutex_name.empty()) {
        auto m = s.mutexes_.find(it->second.mutex_name);
        // The name vanishes with its last handle, so the next CreateMutexW sees it as new.
        if (m != s.mutexes_.end() && --m->second <= 0) s.mutexes_.erase(m);
      }
      s.handles_.erase(it);
      return true;
    }
  }
  set_error(WIN_ERROR_INVALID_HANDLE);
  return false;
}

// Needs the exact title, ignores visibility and owner, and returns the earliest created match.
WinHwnd SimulatedWindowsApi::FindWindowW(const std::string& title) {
  if (enter("FindWindowW")) return 0;
  auto& s = *system_;
  std::lock_guard lk(s.mu_);
  for (auto& [h, w] : s.windows_)
    if (w.title == title) return h;
  return 0;
}

// Returns whether the window was visible before, not whether the call worked. False can mean
// hidden or unknown; only the unknown case sets an error here.
bool SimulatedWindowsApi::ShowWindow(WinHwnd hwnd, int cmd) {
  if (enter("ShowWindow")) return false;
  auto& s = *system_;
  bool found = false, was_visible = false;
  {
    std::lock_guard lk(s.mu_);
    for (auto& [h, w] : s.windows_) {
      if (h != hwnd) continue;
      found = true;
      was_visible = w.visible;
      switch (cmd) {
        case WIN_SW_HIDE: w.visible = false; break;
        // A minimized window still counts as visible.
        case WIN_SW_MINIMIZE: w.minimized = true; w.visible = true; break;
        case WIN_SW_RESTORE: w.minimized = false; w.visible = true; break;
        // Other commands show the window but leave its minimized state alone.
        default: w.visible = true; break;
      }
    }
  }
  if (!found) set_error(WIN_ERROR_INVALID_WINDOW_HANDLE);
  return was_visible;
}

bool SimulatedWindowsApi::SetForegroundWindow(WinHwnd hwnd) {
  if (enter("SetForegroundWindow")) return false;
  auto& s = *system_;
  std::lock_guard lk(s.mu_);
  for (auto& [h, w] : s.windows_) {
    if (h == hwnd) {
      s.foreground_ = hwnd;
      return true;
    }
  }
  return false;
}

bool SimulatedWindowsApi::EnumWindows(const std::function<bool(WinHwnd)>& fn) {
  if (enter("EnumWindows")) return false;
  // Walks a copy of the handles with no lock held, so fn may call back into the API. A window
  // removed meanwhile is still passed on.
  for (WinHwnd h : system_->windows())
    if (!fn(h)) break;
  // Stopping early through fn also counts as success.
  return true;
}

uint32_t SimulatedWindowsApi::GetWindowThreadProcessId(WinHwnd hwnd, uint32_t* process_id) {
  if (enter("GetWindowThreadProcessId")) return 0;
  auto w = system_->window(hwnd);
  if (!w) {
    set_error(WIN_ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Written only on success, and the caller may pass null.
  if (process_id) *process_id = w->pid;
  return w->thread_id;
}

bool SimulatedWindowsApi::IsWindowVisible(WinHwnd hwnd) {
  if (enter("IsWindowVisible")) return false;
  auto w = system_->window(hwnd);
  return w && w->visible;
}

long SimulatedWindowsApi::GetWindowLongW(WinHwnd hwnd, int index) {
  if (enter("GetWindowLongW")) return 0;
  auto w = system_->window(hwnd);
  if (!w) {
    set_error(WIN_ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The extended style is the only window value kept.
  if (index != WIN_GWL_EXSTYLE) {
    set_error(WIN_ERROR_INVALID_PARAMETER);
    return 0;
  }
  return w->ex_style;
}

long SimulatedWindowsApi::SetWindowLongW(WinHwnd hwnd, int index, long value) {
  if (enter("SetWindowLongW")) return 0;
  if (index != WIN_GWL_EXSTYLE || !system_->window(hwnd)) {
    // A wrong index takes precedence over an unknown window when both apply.
    set_error(index != WIN_GWL_EXSTYLE ? WIN_ERROR_INVALID_PARAMETER : WIN_ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  long previous = 0;
  system_->update_window(hwnd, [&](SimWindow& w) {
    previous = w.ex_style;
    w.ex_style = value;
  });
  // 0 can be a genuine former style, so it does not prove failure by itself.
  return previous;
}

bool SimulatedWindowsApi::SetLayeredWindowAttributes(WinHwnd hwnd, uint32_t color_key, uint8_t alpha, uint32_t flags) {
  if (enter("SetLayeredWindowAttributes")) return false;
  auto w = system_->window(hwnd);
  if (!w) {
    set_error(WIN_ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // The style must therefore be set through SetWindowLongW or at creation before this call.
  if (!(w->ex_style & WIN_WS_EX_LAYERED)) {  // only layered windows take attributes
    set_error(WIN_ERROR_INVALID_PARAMETER);
    return false;
  }
  system_->update_window(hwnd, [&](SimWindow& sw) {
    sw.color_key = color_key;
    sw.layered_flags = flags;
    // The colour key and flags are stored on each success, while alpha keeps its old value unless
    // the flag asks for it.
    if (flags & WIN_LWA_ALPHA) sw.alpha = alpha;
    sw.layered_attributes_set = true;
  });
  return true;
}

bool SimulatedWindowsApi::start_process_without_console(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        const std::string& working_dir) {
  // A planned failure returns before anything is added to started_.
  if (enter("start_process_without_console")) return false;
  std::lock_guard lk(mu_);
  started_.push_back({argv, env, working_dir});
  return start_ok_;
}

bool SimulatedWindowsApi::open_with_default_action(const std::string& path) {
  if (enter("open_with_default_action")) return false;
  std::lock_guard lk(mu_);
  opened_.push_back(path);
  return open_ok_;
}

// The time limit is ignored. Without a handler the answer is the same as for a missing certutil,
// but the arguments are still recorded.
WinProcessResult SimulatedWindowsApi::run_certutil(const std::vector<std::string>& args, Duration) {
  if (enter("run_certutil")) return WinProcessResult{-1, "certutil failed to start"};
  std::function<WinProcessResult(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lk(mu_);
    certutil_calls_.push_back(args);
    // Copied out so that the handler runs without mu_ and may use this object or replace itself.
    handler = certutil_;
  }
  if (!handler) return WinProcessResult{-1, "certutil: not found"};
  return handler(args);
}

}  // namespace orvalis

namespace orvalis {

// Setting the same path again replaces its result.
void SimulatedWindowsApi::set_file_signature(const std::string& path, WinSignatureCheck check) {
  std::lock_guard lk(mu_);
  signatures_[path] = std::move(check);
}

WinSignatureCheck SimulatedWindowsApi::verify_file_signature(const std::string& path) {
  if (enter("verify_file_signature")) return WinSignatureCheck{false, {}, "WinVerifyTrust failed"};
  std::lock_guard lk(mu_);
  auto it = signatures_.find(path);
  // A path without a configured result counts as unsigned; paths are compared literally.
  if (it == signatures_.end()) return WinSignatureCheck{false, {}, "文件没有数字签名"};
  return it->second;
}

}  // namespace orvalis
