/*
 * Builds the validated configuration record and holds the process-wide copy of it. load_settings
 * merges the base file, one environment file and the process environment into a map keyed by
 * upper-case names, where a later source overwrites an earlier one; it then converts and checks
 * the values and fills in the addresses that depend on the environment. The process-wide accessors
 * share one pointer and one non-recursive mutex, so none of them may be called while that mutex is
 * held. apply_env_files is a separate step: it reads the files again and copies every variable in
 * them, not just the record's keys, into the process environment.
 */
#include "app/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/env_file.h"
#include "core/log.h"
#include "core/strings.h"
#include "services/douyin/douyin_endpoints.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Keys of the record, upper case.
constexpr std::string_view FIELD_KEYS[] = {
    "APP_ENV", "SERVER_URL", "FRONTEND_URL", "SHOW_DEBUG_BUTTONS", "WS_SCHEME",
    "VOLCENGINE_API_KEY", "VOLCENGINE_ASR_URL", "DIFY_API_URL", "DIFY_API_KEY",
    "DIFY_BACKGROUND_WORKFLOW_TOKEN", "DIFY_QUESTION_WORKFLOW_TOKEN", "DIFY_ANSWER_WORKFLOW_TOKEN",
    "WS_PORT", "ORVALIS_DOUYIN_LIVE_ORIGIN", "ORVALIS_DOUYIN_PUSH_ORIGIN",
    "ORVALIS_WECHAT_ORIGIN"};

// The comparison is exact, so the caller must pass an upper-case name. A key missing from
// FIELD_KEYS is dropped from the files and never looked up in the process environment, so a new
// setting has to be added there as well as in load_settings.
bool is_field_key(const std::string& upper) {
  for (auto k : FIELD_KEYS)
    if (k == upper) return true;
  return false;
}

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A directory that happens to be named `.env` gives false, and so does a file whose status cannot
// be read.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The exact upper-case name wins; only without it does the first variable that matches in another
// case count. With both `WS_PORT` and `ws_port` set, the value of `WS_PORT` is returned.
std::optional<std::string> lookup_icase(const EnvMap& env, std::string_view upper_key) {
  if (auto it = env.find(std::string(upper_key)); it != env.end()) return it->second;
  for (auto& [k, v] : env)
    if (to_upper(k) == upper_key) return v;
  return std::nullopt;
}

// Blank text gives no answer instead of false, which leaves the choice to
// should_show_debug_buttons. " OFF " becomes "off" and gives false.
std::optional<bool> parse_show_debug_buttons(const std::string& raw) {
  std::string v = trim_lower(raw);
  if (v.empty()) return std::nullopt;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return true;  // 1/true/yes/on, and any other non-empty text
}

// Blank text is an error here and does not fall back to the default port. "+8765" gives 8765,
// "80a" fails as not an integer, and "0" or "70000" fails the range check.
int parse_ws_port(const std::string& raw) {
  std::string v = trim(raw);
  const char* b = v.data();
  const char* e = v.data() + v.size();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (b != e && *b == '+') ++b;
  long long port = 0;
  auto [ptr, ec] = std::from_chars(b, e, port);
  // Digits too many for a long long still form an integer, so that case is let through here and
  // gets the range message below.
  if (b == e || ptr != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw SettingsError("WS_PORT must be an integer, got \"" + raw + "\"");
  }
  // A TCP port: anything else would be wrapped into some other port by the socket layer.
  if (ec == std::errc::result_out_of_range || port < 1 || port > 65535) {
    throw SettingsError("WS_PORT must be between 1 and 65535, got \"" + raw + "\"");
  }
  return static_cast<int>(port);
}

std::string scheme_of(const std::string& url) {
  std::string u = trim(url);
  auto colon = u.find(':');
  if (colon == std::string::npos) return {};
  return to_lower(u.substr(0, colon));
}

std::mutex& global_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Never destroyed: detached threads may read it while the process ends.
Settings* g_settings = nullptr;

}  // namespace

// For /opt/x/bin/app the shipped files are expected in /opt/x/share/orvalis. Both the folder name
// "bin" and that directory are required, so a build tree that merely has a bin folder is not taken
// for an installation.
RuntimeLayout detect_runtime_layout(const EnvMap& env, const fs::path& executable, const fs::path& source_dir) {
  RuntimeLayout layout;
  const fs::path prefix_share = executable.parent_path().parent_path() / "share" / "orvalis";
  const bool installed = executable.parent_path().filename() == "bin" && dir_exists(prefix_share);

  // Stays empty when the override is absent or its text is not recognised; the detected answer
  // then stands.
  std::optional<bool> forced;
  if (auto it = env.find(PACKAGED_OVERRIDE_ENV); it != env.end()) {
    std::string v = trim_lower(it->second);
    if (v == "1" || v == "true" || v == "yes" || v == "on") forced = true;
    else if (v == "0" || v == "false" || v == "no" || v == "off") forced = false;
  }
  layout.packaged = forced.value_or(installed);
  // This override changes only the directory, never the packaged flag, and the path is taken
  // without checking that it exists.
  if (auto it = env.find(RESOURCE_DIR_OVERRIDE_ENV); it != env.end() && !trim(it->second).empty()) {
    layout.resource_dir = fs::path(trim(it->second));
  } else {
    layout.resource_dir = layout.packaged ? prefix_share : source_dir;
  }
  return layout;
}

// Detection runs at the first call only, so later changes to the override variables have no effect
// on the result.
const RuntimeLayout& runtime_layout() {
  static const RuntimeLayout* layout =
      new RuntimeLayout(detect_runtime_layout(current_environment(), current_executable_path(), ORVALIS_SOURCE_DIR));
  return *layout;
}

std::string Settings::environment() const {
  if (app_env) return *app_env;
  return packaged ? "production" : "development";
}

bool Settings::is_prod() const { return environment() == "production"; }

// An explicit setting wins even in production. Without one the buttons show in development and
// also in staging, because is_prod is true for production alone.
bool Settings::should_show_debug_buttons() const {
  if (show_debug_buttons) return *show_debug_buttons;
  return !is_prod();
}

std::vector<fs::path> Settings::env_file_paths() const {
  std::vector<fs::path> out;
  fs::path base = get_base_env_file_path(resource_dir);
  if (file_exists(base)) out.push_back(base);
  // This uses the record's final environment, whereas load_settings picks its file from the base
  // file alone. With APP_ENV=staging set only in the process environment of an unpackaged run, the
  // record is filled from `.env.development`, but this list names `.env.staging`.
  fs::path env_file = get_env_file_path(environment(), resource_dir);
  if (file_exists(env_file) && env_file != base) out.push_back(env_file);
  return out;
}

AppIdentity Settings::identity() const { return get_app_identity(environment()); }

// The first rule that applies decides: an explicit ws or wss setting, then local mode, then the
// scheme of the URL. With "auto", an https URL gives "wss", yet the same URL in local mode gives
// "ws". A missing or empty url falls back to frontend_url.
std::string Settings::resolve_ws_scheme(const std::optional<std::string>& url,
                                        const std::optional<std::string>& mode) const {
  if (ws_scheme == "ws" || ws_scheme == "wss") return ws_scheme;
  if (mode && trim_lower(*mode) == "local") return "ws";
  const std::string& target = (url && !url->empty()) ? *url : frontend_url;
  return scheme_of(target) == "https" ? "wss" : "ws";
}

bool Settings::should_use_secure_websocket(const std::optional<std::string>& url,
                                           const std::optional<std::string>& mode) const {
  return resolve_ws_scheme(url, mode) == "wss";
}

fs::path get_base_env_file_path(const fs::path& resource_dir) { return resource_dir / ".env"; }
fs::path get_base_env_file_path() { return get_base_env_file_path(runtime_layout().resource_dir); }
fs::path get_env_file_path(std::string_view app_env, const fs::path& resource_dir) {
  return resource_dir / (".env." + std::string(app_env));
}
fs::path get_env_file_path(std::string_view app_env) { return get_env_file_path(app_env, runtime_layout().resource_dir); }

Settings load_settings(const SettingsSource& source) {
  const fs::path& dir = source.layout.resource_dir;
  const fs::path base = get_base_env_file_path(dir);

  // Only the base file's APP_ENV picks the environment file whose values fill the record.
  std::vector<fs::path> files;
  std::string file_env;
  if (file_exists(base)) {
    files.push_back(base);
    for (auto& [k, v] : read_env_file(base))
      if (to_upper(k) == "APP_ENV") file_env = trim_lower(v);
  }
  // The process environment's APP_ENV is not consulted for this choice, though it can still
  // override the record's app_env further down.
  if (file_env.empty()) file_env = source.layout.packaged ? "production" : "development";
  // The name has not been validated yet. An unknown one merely points at a file that probably does
  // not exist; the APP_ENV check below judges the merged value.
  const fs::path env_file = get_env_file_path(file_env, dir);
  if (file_exists(env_file) && env_file != base) files.push_back(env_file);

  // Highest precedence last: files in order, then the process environment.
  std::map<std::string, std::string> values;
  for (auto& f : files)
    for (auto& [k, v] : read_env_file(f)) {
      // Folding the case makes `ws_port` and `WS_PORT` one entry. If the base file says 9000, the
      // environment file 9001 and the process environment 9002, the port is 9002. An empty value
      // also overwrites an earlier one.
      std::string key = to_upper(k);
      if (is_field_key(key)) values[key] = v;
    }
  for (auto key : FIELD_KEYS)
    if (auto v = lookup_icase(source.env, key)) values[std::string(key)] = *v;

  auto get = [&](std::string_view key) -> std::optional<std::string> {
    if (auto it = values.find(std::string(key)); it != values.end()) return it->second;
    return std::nullopt;
  };

  Settings s;
  s.packaged = source.layout.packaged;
  s.resource_dir = dir;

  // An empty value counts as unset, but one made only of spaces passes this test, trims to nothing
  // and is rejected.
  if (auto v = get("APP_ENV"); v && !v->empty()) {
    std::string env = trim_lower(*v);
    if (env != "development" && env != "staging" && env != "production")
      throw SettingsError("APP_ENV must be one of: development, staging, production");
    s.app_env = env;
  }
  if (auto v = get("SERVER_URL")) s.server_url = *v;
  if (auto v = get("FRONTEND_URL")) s.frontend_url = *v;
  if (auto v = get("SHOW_DEBUG_BUTTONS")) s.show_debug_buttons = parse_show_debug_buttons(*v);
  if (auto v = get("WS_SCHEME")) {
    std::string scheme = trim_lower(*v);
    if (scheme != "auto" && scheme != "ws" && scheme != "wss")
      throw SettingsError("WS_SCHEME must be one of: auto, ws, wss");
    s.ws_scheme = scheme;
  }
  // For these plain text fields an absent key keeps the default, while a key present with an empty
  // value replaces the default with an empty string.
  if (auto v = get("VOLCENGINE_API_KEY")) s.volcengine_api_key = *v;
  if (auto v = get("VOLCENGINE_ASR_URL")) s.volcengine_asr_url = *v;
  if (auto v = get("DIFY_API_URL")) s.dify_api_url = *v;
  if (auto v = get("DIFY_API_KEY")) s.dify_api_key = *v;
  if (auto v = get("DIFY_BACKGROUND_WORKFLOW_TOKEN")) s.dify_background_workflow_token = *v;
  if (auto v = get("DIFY_QUESTION_WORKFLOW_TOKEN")) s.dify_question_workflow_token = *v;
  if (auto v = get("DIFY_ANSWER_WORKFLOW_TOKEN")) s.dify_answer_workflow_token = *v;
  if (auto v = get("WS_PORT")) s.ws_port = parse_ws_port(*v);
  // Stand-ins of the Douyin live site and push service (development stack, tests).
  auto origin = [&](const char* key, std::vector<std::string_view> schemes, std::string& field) {
    // A blank value keeps the built-in origin. Otherwise the field receives the parsed form, not
    // the raw text, and a value that does not parse with one of the given schemes stops the load.
    auto v = get(key);
    if (!v || trim(*v).empty()) return;
    auto parsed = douyin::parse_origin(*v, schemes);
    if (!parsed) throw SettingsError(std::string(key) + " must be scheme://host[:port], got \"" + *v + "\"");
    field = *parsed;
    log::info("[配置] {}={}", key, field);
  };
  origin(douyin::LIVE_ORIGIN_ENV, {"http", "https"}, s.douyin_live_origin);
  origin(douyin::PUSH_ORIGIN_ENV, {"ws", "wss"}, s.douyin_push_origin);
  origin("ORVALIS_WECHAT_ORIGIN", {"http", "https"}, s.wechat_origin);

  // Computed only after app_env and packaged are set, since environment() depends on both. Staging
  // has no default addresses, while the other two environments fill in each address that is still
  // empty.
  const std::string env = s.environment();
  if (env == "staging") {
    if (s.server_url.empty() || s.frontend_url.empty())
      throw SettingsError("APP_ENV=staging requires explicit SERVER_URL and FRONTEND_URL");
  } else if (env == "production") {
    // Appended in place: GCC 12's -O2 array-bounds check misreads a temporary string's concatenation.
    if (s.server_url.empty()) s.server_url.assign(PRODUCTION_ORIGIN).append("/api");
    if (s.frontend_url.empty()) s.frontend_url.assign(PRODUCTION_ORIGIN).append("/desktop/");
  } else {
    if (s.server_url.empty()) s.server_url = "http://localhost:3005/api";
    if (s.frontend_url.empty()) s.frontend_url = "http://localhost:5173";
  }
  return s;
}

Settings load_settings() { return load_settings(SettingsSource{runtime_layout(), current_environment()}); }

// The lock covers the load, so threads racing for the first use build a single record. When the
// load throws, the pointer stays null and the next call tries again. load_settings must not call
// settings(), or it would lock the same mutex twice.
const Settings& settings() {
  std::lock_guard lk(global_mu());
  if (!g_settings) g_settings = new Settings(load_settings());
  return *g_settings;
}

// A reference taken before this call still points at the earlier record and does not see the new
// values.
void install_settings(Settings s) {
  std::lock_guard lk(global_mu());
  // The previous record is kept alive on purpose: references handed out stay valid.
  g_settings = new Settings(std::move(s));
}

VolcengineSettings volcengine_settings() {
  // settings() takes the mutex itself, so it has to return before the lock below is taken; the
  // other order would deadlock. The strings are returned as copies, so a later replacement cannot
  // change them under the caller.
  const Settings& s = settings();
  std::lock_guard lk(global_mu());
  return {s.volcengine_api_key, s.volcengine_asr_url};
}

// The key is replaced even by an empty one, while a missing or empty URL keeps the current
// address.
void replace_volcengine_settings(std::string api_key, std::optional<std::string> asr_url) {
  // Casting away const is valid because the record was created as a non-const object. The
  // reference is fetched before locking, as in volcengine_settings.
  Settings& s = const_cast<Settings&>(settings());
  std::lock_guard lk(global_mu());
  s.volcengine_api_key = std::move(api_key);
  if (asr_url && !asr_url->empty()) s.volcengine_asr_url = std::move(*asr_url);
}

std::string resolve_ws_scheme(const std::optional<std::string>& frontend_url,
                              const std::optional<std::string>& frontend_mode) {
  return settings().resolve_ws_scheme(frontend_url, frontend_mode);
}

bool should_use_secure_websocket(const std::optional<std::string>& frontend_url,
                                 const std::optional<std::string>& frontend_mode) {
  return settings().should_use_secure_websocket(frontend_url, frontend_mode);
}

// File values replace existing variables here, the reverse of the precedence in load_settings.
// Load the record first: afterwards the process environment already holds the files' values, and
// an original value that should have won is gone.
std::vector<fs::path> apply_env_files(const Settings& s) {
  auto files = s.env_file_paths();
  for (auto& f : files)
    for (auto& [k, v] : read_env_file(f)) set_environment_variable(k, v);
  return files;
}

void log_env_files_imported(const std::vector<fs::path>& files) {
  for (auto& f : files) log::info("环境变量加载成功: {}", f.string());
  if (files.empty()) log::info("未找到可加载的 .env 文件，使用进程环境变量和默认配置");
}

std::vector<fs::path> import_env_files(const Settings& s) {
  auto files = apply_env_files(s);
  log_env_files_imported(files);
  return files;
}

}  // namespace orvalis
