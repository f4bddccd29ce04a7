/*
 * Moves audio and application settings between the page and the server's /settings resource, and
 * applies opacity and always-on-top to the running windows. Saves check the login, wrap the page's
 * JSON in a group ("audio" or "app") and go through put; loads go through load_group, which
 * fetches, picks the group and lets a shaping function unpack it. Both meet in send, which builds
 * the one HTTP request. Inside the operations' try blocks helpers may throw, since the operation
 * logs the error and answers false, "{}" or an empty string. The window id is the state guarded by
 * the mutex, and callers work on a copy of it.
 */
#include "services/settings/settings_service.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/strings.h"
#include "services/cloud/auth_service.h"

namespace orvalis {

namespace {

constexpr const char* kOpacityRefusal = "透明度值必须是 0-100 的数字";

// What this service writes: non-ASCII escaped, invalid UTF-8 replaced.
std::string stored_text(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }
// What the frontend gets back: characters kept as they are.
std::string page_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty token counts as no token, so the login check and the request headers see a single form
// of "not given".
std::optional<std::string> given_token(const std::optional<std::string>& token) {
  if (token && !token->empty()) return token;
  return std::nullopt;
}

// The keys of an object as the log shows a list: ['theme', 'fontSize'].
std::string key_list(const json& object) {
  std::string out = "[";
  bool first = true;
  for (auto& [k, v] : object.items()) {
    // Keys come from the page or the server and can be of any length, so each is cut before it
    // reaches the log.
    out += (first ? "'" : ", '") + cut_for_log(k, 80) + "'";
    first = false;
  }
  return out + "]";
}

// A page value read as a number, as a lenient reader of the page's JSON would: numbers, and
// texts holding exactly one number (blanks around it allowed).
std::optional<double> as_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // strtod also reads exponents, "inf" and "nan". A number too large for a double, such as
  // "1e999", becomes infinity, which the opacity code clamps to 100.
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be used up: with "50%" the parse stops at the percent sign, so the value
  // is refused rather than read as 50.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Hexadecimal forms are not numbers to the page.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  return d;
}

}  // namespace

// Built once on first use and kept for the rest of the run, so the returned reference stays valid.
const std::vector<host::FileFilter>& settings_file_filters() {
  static const std::vector<host::FileFilter> filters = {
      {"视频文件 (*.mp4;*.mov;*.avi;*.mkv)", {"*.mp4", "*.mov", "*.avi", "*.mkv"}},
      {"音频文件 (*.wav;*.mp3;*.m4a)", {"*.wav", "*.mp3", "*.m4a"}},
      {"所有文件 (*.*)", {"*.*"}},
  };
  return filters;
}

SettingsService::SettingsService(std::shared_ptr<AuthService> auth, std::shared_ptr<host::WebviewHost> host, Os os,
                                 WindowsApi* windows)
    : auth_(std::move(auth)), host_(std::move(host)), os_(os), windows_(windows) {}

void SettingsService::set_window(std::optional<host::WindowId> window) {
  std::lock_guard lk(mu_);
  window_ = std::move(window);
}

// Returns a copy, so select_file and set_window_on_top can call the host after the lock is
// released.
std::optional<host::WindowId> SettingsService::window() const {
  std::lock_guard lk(mu_);
  return window_;
}

json SettingsService::load_config() const { return auth_->config(); }

SettingsService::Answer SettingsService::send(const std::string& method, const std::optional<std::string>& token,
                                              const json& body) {
  net::HttpRequest req;
  req.method = method;
  req.url = net::join_url(auth_->server_url(), "/settings");
  req.headers = auth_->get_auth_headers(token);
  req.timeout = SETTINGS_REQUEST_TIMEOUT;
  // A null body means a request without a body, which is how fetch sends its GET.
  if (!body.is_null()) req.body = stored_text(body);
  auto resp = http_.send(req);
  // An answer that is not JSON becomes null here. put never looks at it, but after a 200 a fetch
  // passes it to settings_data, which throws.
  return Answer{resp.status, parse_outside_json(resp.body).value_or(json())};
}

bool SettingsService::put(const json& body, const std::optional<std::string>& token) {
  auto answer = send("PUT", token, body);
  // Only 200 counts as saved; another success code such as 204 would be logged as a failure.
  if (answer.status == 200) return true;
  if (answer.status == 401) log::warning("☁️ [保存] Token 失效");
  else log::error("☁️ [保存] 保存失败: {}", answer.status);
  return false;
}

std::optional<json> SettingsService::fetch(const std::optional<std::string>& token) {
  auto answer = send("GET", token, nullptr);
  if (answer.status == 401) {
    log::warning("☁️ [加载] Token 失效");
    return std::nullopt;
  }
  if (answer.status != 200) {
    log::error("☁️ [加载] 加载失败: {}", answer.status);
    return std::nullopt;
  }
  // No value means the status was bad and already logged; a 200 with the wrong shape throws
  // instead, and load_group logs that one.
  return settings_data(answer.body);
}

// Accepts a wrapped or a bare answer: {"data": {"app": {}}} and {"app": {}} both give {"app": {}}.
// A null data gives an empty object, as for a user with nothing stored, while data of another type
// throws.
json SettingsService::settings_data(const json& body) {
  if (!body.is_object()) throw std::runtime_error("设置应答不是对象");
  if (body.contains("data")) {
    const json& d = body["data"];
    if (d.is_null()) return json::object();
    if (!d.is_object()) throw std::runtime_error("设置应答的 data 不是对象");
    return d;
  }
  return body;
}

// --- audio -----------------------------------------------------------------------------------

bool SettingsService::save_audio_settings(const std::string& settings_json, const std::optional<std::string>& token) {
  auto t = given_token(token);
  if (!auth_->is_logged_in(t)) {
    log::debug("☁️ [保存] 未登录，无法保存音频设置");
    return false;
  }
  try {
    auto parsed = parse_outside_json(settings_json);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("音频设置不是 JSON 对象");
    const json& s = *parsed;
    // Each field is stored as JSON text, not as nested JSON: {"a": 1} is sent as the string
    // {"a":1}. A missing or null field is sent as the text {}.
    auto field = [&](const char* key) {
      auto it = s.find(key);
      return stored_text(it == s.end() || it->is_null() ? json::object() : *it);
    };
    // Both fields go out on every save, so one left out by the page is written as empty rather
    // than skipped.
    json body = {{"audio", {{"selectedDevices", field("selectedDevices")}, {"speakerNames", field("speakerNames")}}}};
    // put has already logged the status, so nothing is added here.
    if (!put(body, t)) return false;
    log::info("☁️ [保存] 音频设置已保存到云端");
    return true;
  } catch (const std::exception& e) {
    log::error("保存音频设置失败: {}", e.what());
    return false;
  }
}

std::string SettingsService::load_group(const std::optional<std::string>& token, const char* group, const char* failure,
                                        const std::function<json(const json& group)>& shape) {
  auto t = given_token(token);
  if (!auth_->is_logged_in(t)) {
    log::debug("☁️ [加载] 未登录，返回空设置");
    return "{}";
  }
  try {
    auto fetched = fetch(t);
    if (!fetched) return "{}";
    json g = fetched->value(group, json::object());
    // value() falls back to the default only when the key is missing; a group stored as null comes
    // through as null and is made an empty object here.
    if (g.is_null()) g = json::object();
    if (!g.is_object()) throw std::runtime_error(std::string(group) + " 不是对象");
    // shape runs inside the try, so a loader may throw on bad content and the page still gets
    // "{}".
    return page_text(shape(g));
  } catch (const std::exception& e) {
    log::error("☁️ [加载] {}: {}", failure, e.what());
    return "{}";
  }
}

std::string SettingsService::load_audio_settings(const std::optional<std::string>& token) {
  return load_group(token, "audio", "加载音频设置失败", [](const json& audio) {
    // Undoes the text encoding of the save. The server's entry is an object with a "value":
    // {"value": "[1,2]"} gives the array [1,2]. A missing entry, a null value or an empty text
    // gives an empty object, and a value that is not text is passed on as it is.
    auto entry_value = [&](const char* key) -> json {
      auto it = audio.find(key);
      if (it == audio.end() || it->is_null()) return json::object();
      if (!it->is_object()) throw std::runtime_error(std::string(key) + " 不是对象");
      json v = it->value("value", json());
      if (v.is_null()) return json::object();
      if (!v.is_string()) return v;
      const auto& text = v.get_ref<const std::string&>();
      if (text.empty()) return json::object();
      auto parsed = parse_outside_json(text);
      // Stricter than the application settings: one entry with unreadable text fails the whole
      // load, so the page gets "{}" and not half of the audio settings.
      if (!parsed) throw std::runtime_error(std::string(key) + " 不是有效的 JSON");
      return *parsed;
    };
    json out = {{"selectedDevices", entry_value("selectedDevices")}, {"speakerNames", entry_value("speakerNames")}};
    log::info("☁️ [加载] 从云端加载音频设置");
    return out;
  });
}

// --- application -----------------------------------------------------------------------------

bool SettingsService::save_app_settings(const std::string& settings_json, const std::optional<std::string>& token) {
  auto t = given_token(token);
  if (!auth_->is_logged_in(t)) {
    log::debug("☁️ [保存] 未登录，无法保存应用设置");
    return false;
  }
  try {
    auto parsed = parse_outside_json(settings_json);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("应用设置不是 JSON 对象");
    json app = json::object();
    // Text is kept as it is and everything else becomes JSON text: {"theme": "dark", "fontSize":
    // 14} is sent as {"theme": "dark", "fontSize": "14"}.
    for (auto& [key, value] : parsed->items()) app[key] = value.is_string() ? value : json(stored_text(value));
    if (!put(json{{"app", app}}, t)) return false;
    // Logs the keys only; the values stay out of the log.
    log::info("☁️ [保存] 应用设置已保存到云端: {}", key_list(app));
    return true;
  } catch (const std::exception& e) {
    log::error("保存应用设置失败: {}", e.what());
    return false;
  }
}

std::string SettingsService::load_app_settings(const std::optional<std::string>& token) {
  return load_group(token, "app", "加载应用设置失败", [](const json& app) {
    json out = json::object();
    for (auto& [key, entry] : app.items()) {
      // An entry may be an object holding "value" or the bare value itself. An object without
      // "value" is treated as null.
      json v = entry.is_object() ? entry.value("value", json()) : entry;
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
        // The key is kept with null, so the page can still see that the setting exists.
        out[key] = nullptr;
      } else if (v.is_string()) {
        auto parsed = parse_outside_json(v.get_ref<const std::string&>());
        // Text that parses as JSON is handed over parsed, so "14" becomes the number 14. Text that
        // does not, such as dark, stays text, and one such entry does not fail the load.
        out[key] = parsed ? *parsed : v;
      } else {
        out[key] = v;
      }
    }
    log::info("☁️ [加载] 从云端加载应用设置: {}", key_list(out));
    return out;
  });
}

// --- dialog ----------------------------------------------------------------------------------

std::string SettingsService::select_file() {
  // Copied before the dialog opens, since the dialog may wait for up to ten minutes and set_window
  // must not block for that long.
  auto w = window();
  if (!w) {
    log::error("窗口未初始化");
    return "";
  }
  try {
    host::FileDialogOptions options;
    options.filters = settings_file_filters();
    options.allow_multiple = false;
    auto paths = host_->open_file_dialog(w, options, FILE_DIALOG_LIMIT);
    // An empty list gives the empty string, the same answer as a failure, so the page cannot tell
    // the two apart.
    return paths.empty() ? std::string() : paths.front();
  } catch (const std::exception& e) {
    log::error("文件选择失败: {}", e.what());
    return "";
  }
}

// --- appearance ------------------------------------------------------------------------------

std::optional<int> SettingsService::_normalize_opacity_value(const json& value, std::string* error) {
  auto refuse = [&]() -> std::optional<int> {
    if (error) *error = kOpacityRefusal;
    return std::nullopt;
  };
  if (value.is_null() || value.is_boolean()) return refuse();
  auto number = as_number(value);
  // NaN, which the text "nan" yields, has to be caught before the clamp: clamp would let it
  // through, and converting it to int is undefined.
  if (!number || std::isnan(*number)) return refuse();
  // Clamping comes before the conversion, so the int is in range whatever the input: -5 gives 0
  // and 150 gives 100.
  double clamped = std::clamp(*number, 0.0, 100.0);
  // The default rounding mode rounds halves to the even neighbour.
  return static_cast<int>(std::nearbyint(clamped));
}

// The value counts how see-through the window is: 0 gives alpha 255 (solid) and 100 gives 0
// (invisible). For 15 it is 255 x 0.85 = 216.75, so 217. The clamp keeps the cast in range for an
// opacity outside 0..100: 120 gives -51, so 0.
uint8_t SettingsService::windows_alpha_for(int opacity) {
  double alpha = std::nearbyint(255.0 * (1.0 - static_cast<double>(opacity) / 100.0));
  return static_cast<uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

std::vector<WinHwnd> SettingsService::_find_all_process_windows(WindowsApi& api, uint32_t pid) {
  std::vector<WinHwnd> found;
  try {
    api.EnumWindows([&](WinHwnd hwnd) {
      // Starts at 0, so a lookup that fills in nothing does not match this program's id.
      uint32_t owner = 0;
      api.GetWindowThreadProcessId(hwnd, &owner);
      if (owner == pid && api.IsWindowVisible(hwnd)) found.push_back(hwnd);
      // True asks the enumeration to go on; false would end it at this window.
      return true;
    });
  } catch (const std::exception& e) {
    log::error("[Windows] 查找窗口失败: {}", e.what());
    // Windows found before the failure are dropped too, and apply_opacity_windows then reports
    // that none was found.
    return {};
  }
  return found;
}

bool SettingsService::set_window_opacity(const json& value) {
  std::string refusal;
  auto opacity = _normalize_opacity_value(value, &refusal);
  if (!opacity) {
    log::error("设置窗口透明度失败: {}", refusal);
    return false;
  }
  if (os_ == Os::Windows) return apply_opacity_windows(*opacity);
  // macOS and Linux take the engine's own window alpha.
  return apply_opacity_webkit(*opacity);
}

bool SettingsService::apply_opacity_webkit(int opacity) {
  // The engine's alpha runs the other way from the page's value: 0 gives 1.0 (solid) and 30 gives
  // 0.7.
  double alpha = std::clamp(1.0 - opacity / 100.0, 0.0, 1.0);
  try {
    auto change = host_->set_visible_windows_opacity(alpha, OPACITY_UI_LIMIT);
    log::info("🔍 [macOS] 找到 {} 个窗口", change.windows);
    log::info("✅ [macOS] 窗口透明度已设置: {}, alpha={:.2f}, 影响 {} 个窗口", opacity, alpha, change.changed);
    // One changed window is enough for success; finding windows without changing one is a failure.
    return change.changed > 0;
  } catch (const std::exception& e) {
    log::error("设置窗口透明度失败: {}", e.what());
    return false;
  }
}

bool SettingsService::apply_opacity_windows(int opacity) {
  try {
    // The system layer may be null, so this check comes before the first use; the throw ends in
    // the outer catch as a logged false.
    if (!windows_) throw std::runtime_error("Windows 系统接口不可用");
    const uint8_t alpha = windows_alpha_for(opacity);
    auto windows = _find_all_process_windows(*windows_, windows_->GetCurrentProcessId());
    if (windows.empty()) {
      log::error("[Windows] 未找到任何窗口");
      return false;
    }
    log::info("🔍 [Windows] 找到 {} 个窗口", windows.size());
    int changed = 0;
    for (WinHwnd hwnd : windows) {
      // Caught per window, so one that closes during the loop does not stop the others from being
      // changed.
      try {
        long style = windows_->GetWindowLongW(hwnd, WIN_GWL_EXSTYLE);
        // The layered style must be on before the alpha call can work. It is added to the style
        // just read, so the window's other extended bits survive.
        windows_->SetWindowLongW(hwnd, WIN_GWL_EXSTYLE, style | WIN_WS_EX_LAYERED);
        // The 0 is a colour key, which is ignored because only the alpha flag is passed.
        if (windows_->SetLayeredWindowAttributes(hwnd, 0, alpha, WIN_LWA_ALPHA)) {
          ++changed;
        } else {
          log::warning("[Windows] 设置窗口 {} 透明度失败: {}", hwnd, windows_->GetLastError());
        }
      } catch (const std::exception& e) {
        log::warning("[Windows] 设置窗口 {} 透明度失败: {}", hwnd, e.what());
      }
    }
    log::info("✅ [Windows] 窗口透明度已设置: {}, alpha={}, 影响 {} 个窗口", opacity, static_cast<int>(alpha), changed);
    return changed > 0;
  } catch (const std::exception& e) {
    log::error("[Windows] 设置透明度失败: {}", e.what());
    return false;
  }
}

// On becomes opacity 15, which is alpha 217 on Windows; off becomes 0, which makes the windows
// solid again.
bool SettingsService::set_window_transparency(bool enabled) {
  return set_window_opacity(_legacy_transparency_to_opacity(enabled));
}

bool SettingsService::set_window_on_top(bool enabled) {
  // The switch is stored as the text "true" or "false" under window_on_top, which
  // load_app_settings parses back to a boolean. With a login, the window changes only once that
  // request has ended.
  try {
    // Saved first and whatever the outcome: the switch applies even without a login.
    save_app_settings(json{{"window_on_top", enabled}}.dump());
    auto w = window();
    if (!w) {
      log::warning("⚠️ 窗口对象未初始化");
      return false;
    }
    host_->set_on_top(*w, enabled);
    log::info("✅ 主窗口置顶设置: {}", enabled ? "启用" : "禁用");
    return true;
  } catch (const std::exception& e) {
    log::error("设置窗口置顶失败: {}", e.what());
    return false;
  }
}

}  // namespace orvalis
