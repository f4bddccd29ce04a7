#pragma once
// The process-wide configuration record, built once at start-up from the `.env` files beside the
// program and the process environment, validated, then read-only (except the two recognition
// values that the cloud configuration replaces after login).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/identity.h"
#include "platform/process.h"

namespace orvalis {

// Origin of the product server and of the hosted frontend in production (a deployment value).
inline constexpr std::string_view PRODUCTION_ORIGIN = "https://app.orvalis.example";
inline constexpr std::string_view DEFAULT_VOLCENGINE_ASR_URL = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel";
inline constexpr std::string_view DEFAULT_DIFY_API_URL = "https://api.dify.ai/v1";
inline constexpr int DEFAULT_WS_PORT = 8765;

// Overrides of the layout detection, read from the process environment (tests, unusual installs).
inline constexpr const char* PACKAGED_OVERRIDE_ENV = "ORVALIS_PACKAGED";         // "1" or "0"
inline constexpr const char* RESOURCE_DIR_OVERRIDE_ENV = "ORVALIS_RESOURCE_DIR";  // a directory

// A configuration value that breaks a rule. what() is the rule's message, shown to the user.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the program runs from and where the files shipped with it are.
//
// Packaged: the executable sits in <prefix>/bin and the install step put the shipped files in
// <prefix>/share/orvalis (its data/ and assets/ folders); that directory is the resource
// directory. Otherwise the program runs from its build tree and the resource directory is the
// source tree it was built from. ORVALIS_PACKAGED=1/0 forces the answer; ORVALIS_RESOURCE_DIR
// names the resource directory (default: the one the detection found, or for a forced packaged
// run without a directory, <executable dir>/../share/orvalis).
struct RuntimeLayout {
  bool packaged = false;
  std::filesystem::path resource_dir;
};

RuntimeLayout detect_runtime_layout(const EnvMap& env, const std::filesystem::path& executable,
                                    const std::filesystem::path& source_dir);
// The running program's layout, detected once.
const RuntimeLayout& runtime_layout();

struct Settings {
  std::optional<std::string> app_env;
  std::string server_url;
  std::string frontend_url;
  std::optional<bool> show_debug_buttons;
  std::string ws_scheme = "auto";
  // After start-up read these two through volcengine_settings(): login replaces them.
  std::string volcengine_api_key;
  std::string volcengine_asr_url = std::string(DEFAULT_VOLCENGINE_ASR_URL);
  std::string dify_api_url = std::string(DEFAULT_DIFY_API_URL);
  std::string dify_api_key;
  std::string dify_background_workflow_token;
  std::string dify_question_workflow_token;
  std::string dify_answer_workflow_token;
  int ws_port = DEFAULT_WS_PORT;
  // The Douyin live site and push service (ORVALIS_DOUYIN_LIVE_ORIGIN, ORVALIS_DOUYIN_PUSH_ORIGIN).
  std::string douyin_live_origin = "https://live.douyin.com";
  std::string douyin_push_origin = "wss://webcast5-ws-web-lf.douyin.com";
  // The WeChat Channels live console (ORVALIS_WECHAT_ORIGIN).
  std::string wechat_origin = "https://channels.weixin.qq.com";

  bool packaged = false;
  std::filesystem::path resource_dir;

  // app_env when set; otherwise production when packaged, development when not.
  std::string environment() const;
  bool is_prod() const;
  bool should_show_debug_buttons() const;
  // The base `.env` if it exists, then ".env.{environment}" if it exists (loading order).
  std::vector<std::filesystem::path> env_file_paths() const;
  AppIdentity identity() const;

  // "ws" or "wss" for the local event socket.
  std::string resolve_ws_scheme(const std::optional<std::string>& frontend_url = std::nullopt,
                                const std::optional<std::string>& frontend_mode = std::nullopt) const;
  bool should_use_secure_websocket(const std::optional<std::string>& frontend_url = std::nullopt,
                                   const std::optional<std::string>& frontend_mode = std::nullopt) const;
};

struct SettingsSource {
  RuntimeLayout layout;
  EnvMap env;  // the process environment
};

// Builds and validates the record; throws SettingsError with the rule's message.
Settings load_settings(const SettingsSource& source);
// From the running program's layout and process environment.
Settings load_settings();

std::filesystem::path get_base_env_file_path(const std::filesystem::path& resource_dir);
std::filesystem::path get_base_env_file_path();
std::filesystem::path get_env_file_path(std::string_view app_env, const std::filesystem::path& resource_dir);
std::filesystem::path get_env_file_path(std::string_view app_env);

// The process-wide record. Loaded at first use unless installed before (start-up installs it);
// a failed load throws SettingsError.
const Settings& settings();
void install_settings(Settings s);

struct VolcengineSettings {
  std::string api_key;
  std::string asr_url;
};
VolcengineSettings volcengine_settings();
// The cloud configuration's recognition key, and its URL when it supplies one.
void replace_volcengine_settings(std::string api_key, std::optional<std::string> asr_url);

// Against the process-wide record.
std::string resolve_ws_scheme(const std::optional<std::string>& frontend_url = std::nullopt,
                              const std::optional<std::string>& frontend_mode = std::nullopt);
bool should_use_secure_websocket(const std::optional<std::string>& frontend_url = std::nullopt,
                                 const std::optional<std::string>& frontend_mode = std::nullopt);

// Copies the variables of every file in env_file_paths, in order, into the process environment,
// replacing existing ones, and logs what it loaded. Returns the files loaded.
std::vector<std::filesystem::path> import_env_files(const Settings& s);
// The two halves of import_env_files: setenv is not safe while other threads read the
// environment, so start-up applies the files before any library thread exists and logs later.
std::vector<std::filesystem::path> apply_env_files(const Settings& s);
void log_env_files_imported(const std::vector<std::filesystem::path>& files);

}  // namespace orvalis
