#pragma once
// The user's preferences: audio and application settings kept in the settings resource of the
// product server (nothing is stored locally), and the window appearance applied to the running
// windows (opacity of every visible window, always-on-top of the main window), the file-open
// dialog and the cloud configuration handed to the frontend.
//
// Threading: every operation may be called from any thread (frontend calls each run on a
// thread of their own); the main window is guarded by its own lock, never held across a wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "host/webview_host.h"
#include "net/http_client.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace orvalis {

class AuthService;

inline constexpr Duration SETTINGS_REQUEST_TIMEOUT = std::chrono::seconds(60);
// The legacy on/off transparency switch: on is this opacity.
inline constexpr int LEGACY_TRANSPARENCY_OPACITY = 15;
// Longest wait for the UI thread to apply an opacity.
inline constexpr Duration OPACITY_UI_LIMIT = std::chrono::seconds(5);
// Longest the file-open dialog waits for the user.
inline constexpr Duration FILE_DIALOG_LIMIT = std::chrono::seconds(600);

// The filters of the file-open dialog, in their order.
const std::vector<host::FileFilter>& settings_file_filters();

class SettingsService {
 public:
  // `windows` is the Windows system layer (Windows branch only; may be null elsewhere).
  SettingsService(std::shared_ptr<AuthService> auth, std::shared_ptr<host::WebviewHost> host, Os os,
                  WindowsApi* windows = nullptr);

  void set_window(std::optional<host::WindowId> window);
  std::optional<host::WindowId> window() const;

  // --- frontend calls ------------------------------------------------------------------------
  json load_config() const;
  void save_config() const {}
  bool save_audio_settings(const std::string& settings_json, const std::optional<std::string>& token = std::nullopt);
  std::string load_audio_settings(const std::optional<std::string>& token = std::nullopt);
  bool save_app_settings(const std::string& settings_json, const std::optional<std::string>& token = std::nullopt);
  std::string load_app_settings(const std::optional<std::string>& token = std::nullopt);
  std::string select_file();
  bool set_window_opacity(const json& value);
  bool set_window_transparency(bool enabled);
  bool set_window_on_top(bool enabled);

  // --- helpers (public for their tests) ------------------------------------------------------
  // The opacity 0..100 of a page value, or nothing with the refusal text in *error. NaN is
  // refused like any non-number; infinities clamp.
  static std::optional<int> _normalize_opacity_value(const json& value, std::string* error = nullptr);
  static int _legacy_transparency_to_opacity(bool enabled) { return enabled ? LEGACY_TRANSPARENCY_OPACITY : 0; }
  // 255 x (1 - opacity / 100), rounded half to even, within 0..255.
  static uint8_t windows_alpha_for(int opacity);
  // Visible top-level windows of process `pid`, in enumeration order; empty on failure.
  static std::vector<WinHwnd> _find_all_process_windows(WindowsApi& api, uint32_t pid);

 private:
  struct Answer {
    int status = 0;
    json body;  // null when the body is not JSON
  };
  Answer send(const std::string& method, const std::optional<std::string>& token, const json& body);
  // PUT /settings: true on 200, else false after the line for the status.
  bool put(const json& body, const std::optional<std::string>& token);
  // GET /settings: the settings object, or none after the line for the status; throws when the
  // answer is not a settings object.
  std::optional<json> fetch(const std::optional<std::string>& token);
  // A load: the login check, the GET, the group's object handed to `shape`, whose result the
  // page gets as JSON text; "{}" on any failure (logged as "☁️ [加载] {failure}: {error}").
  std::string load_group(const std::optional<std::string>& token, const char* group, const char* failure,
                         const std::function<json(const json& group)>& shape);
  // The settings object of a GET answer: its `data`, or the body itself without one.
  static json settings_data(const json& body);
  bool apply_opacity_webkit(int opacity);
  bool apply_opacity_windows(int opacity);

  const std::shared_ptr<AuthService> auth_;
  const std::shared_ptr<host::WebviewHost> host_;
  const Os os_;
  WindowsApi* const windows_;
  net::HttpClient http_;

  mutable std::mutex mu_;
  std::optional<host::WindowId> window_;
};

}  // namespace orvalis
