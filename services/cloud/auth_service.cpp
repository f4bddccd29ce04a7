/*
 * Keeps the login state, the cloud configuration record and the recognition settings behind one
 * mutex and updates them from the server's answers. A login or a changed token is stored first;
 * the configuration fetch follows, because it reads the token back through make_request. Requests
 * are built from a copy of the state, and the lock is released before anything is sent or the
 * listener is called. A failed request ends as a log line or as a JSON answer with success false.
 */
#include "services/cloud/auth_service.h"

#include "core/log.h"

namespace orvalis {

namespace {

constexpr Duration LOGIN_TIMEOUT = std::chrono::seconds(60);
constexpr Duration CONFIG_TIMEOUT = std::chrono::seconds(60);
constexpr Duration LAST_LOGIN_TIMEOUT = std::chrono::seconds(60);
// logout_from_server clears the local state whatever the server answers, so the two logout limits
// only bound how long the caller waits for the logout record.
constexpr Duration LOGOUT_TIMEOUT = std::chrono::seconds(1);
constexpr Duration LOGOUT_SHUTDOWN_TIMEOUT = std::chrono::milliseconds(200);

// Keys of the configuration answer and the record entries they fill.
const std::pair<const char*, const char*> CONFIG_KEYS[] = {
    {"DIFY_API_URL", "dify_url"},
    {"DIFY_BACKGROUND_WORKFLOW_TOKEN", "dify_background_workflow_token"},
    {"DIFY_QUESTION_WORKFLOW_TOKEN", "dify_question_workflow_token"},
    {"DIFY_ANSWER_WORKFLOW_TOKEN", "dify_answer_workflow_token"},
    {"DIFY_DANMAKU_WORKFLOW_TOKEN", "dify_danmaku_workflow_token"},
    {"DIFY_AI_QA_WORKFLOW_TOKEN", "dify_ai_qa_workflow_token"},
};

// Null and {} both count as "no user given". {"id": 7} counts as a user.
bool non_empty_user(const json& u) { return !u.is_null() && !(u.is_object() && u.empty()); }

// Strings come out without quotes, null as empty text and other values as their JSON text: 12
// gives "12", true gives "true".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The first key that is neither missing, null nor an empty string wins: {"name": "", "account":
// "li"} gives "li".
std::string display_name(const json& user) {
  if (!user.is_object()) return "";
  for (auto* key : {"name", "account"}) {
    auto it = user.find(key);
    if (it != user.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) return text_of(*it);
  }
  return "";
}

// For log lines only: a null id stays visible there, where text_of would print nothing.
std::string id_text(const json& id) { return id.is_null() ? "None" : text_of(id); }

}  // namespace

// The body reads defaults_ and device_id_ because the parameters have already been moved from. A
// null lifecycle is replaced by a fresh one, since set_shutdown_in_progress and is_shutting_down
// dereference it without a check.
AuthService::AuthService(CloudDefaults defaults, std::string device_id, std::shared_ptr<Lifecycle> lifecycle)
    : defaults_(std::move(defaults)),
      device_id_(std::move(device_id)),
      lifecycle_(lifecycle ? std::move(lifecycle) : Lifecycle::create()) {
  state_.server_url = defaults_.server_url;
  config_ = initial_config();
  recognition_ = {defaults_.volcengine_api_key, defaults_.volcengine_asr_url};
}

// Reads only const members and takes no lock, so set_auth_token can call it while holding mu_.
json AuthService::initial_config() const {
  return {
      {"dify_url", defaults_.dify_api_url},
      {"dify_key", defaults_.dify_api_key},
      {"dify_user", device_id_},
      {"dify_background_workflow_token", defaults_.dify_background_workflow_token},
      {"dify_question_workflow_token", defaults_.dify_question_workflow_token},
      {"dify_answer_workflow_token", defaults_.dify_answer_workflow_token},
      {"dify_danmaku_workflow_token", ""},
      {"dify_ai_qa_workflow_token", ""},
      {"auto_bg_extract_interval", 0},
      {"auto_q_extract_interval", 0},
  };
}

// mu_ is not recursive, so neither this nor the getters built on it may be called with mu_ held.
// The fields of one snapshot belong together; two separate getter calls may fall on either side of
// a login.
AuthService::State AuthService::snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::string AuthService::server_url() const { return snapshot().server_url; }
std::optional<std::string> AuthService::server_token() const { return snapshot().token; }
json AuthService::current_user() const { return snapshot().user; }
json AuthService::login_log_id() const { return snapshot().login_log_id; }

json AuthService::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

// A missing key and a null value both give empty text. Numbers come back as text, so the initial
// auto_bg_extract_interval reads "0".
std::string AuthService::config_value(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = config_.find(key);
  return it == config_.end() ? std::string() : text_of(*it);
}

RecognitionSettings AuthService::recognition_settings() const {
  std::lock_guard lk(mu_);
  return recognition_;
}

// The callers copy the listener under the lock and call it afterwards, so a call already under way
// can still reach the previous one after this returns.
void AuthService::set_recognition_listener(
    std::function<void(const std::string&, const std::optional<std::string>&)> fn) {
  std::lock_guard lk(mu_);
  recognition_listener_ = std::move(fn);
}

// A non-empty argument is enough by itself and is not compared with the stored token. An empty or
// absent one falls back to the stored token. The server is not asked.
bool AuthService::is_logged_in(const std::optional<std::string>& token) const {
  if (token && !token->empty()) return true;
  auto stored = server_token();
  return stored && !stored->empty();
}

// The stored token is used only when no argument is given; an empty string is taken as it is.
net::Headers AuthService::get_auth_headers(const std::optional<std::string>& token) const {
  std::string t = token ? *token : server_token().value_or("");
  return {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}, {"X-Device-ID", device_id_}};
}

net::HttpRequest AuthService::make_request(const std::string& method, const std::string& path, const json& body,
                                           Duration timeout) const {
  auto s = snapshot();
  net::HttpRequest req;
  req.method = method;
  req.url = net::join_url(s.server_url, path);
  // Passing a string, even an empty one, keeps get_auth_headers from reading the stored token a
  // second time. URL and token therefore come from the same snapshot, even if a login happens in
  // between.
  req.headers = get_auth_headers(s.token.value_or(""));
  req.timeout = timeout;
  // A null body sends no body at all, while json::object() sends "{}". Invalid UTF-8 is replaced,
  // because a strict dump would throw.
  if (!body.is_null()) req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return req;
}

// Only reports: the stored token and user stay as they are. Without a broadcaster there is just
// the log line.
void AuthService::handle_auth_error(EventSink* broadcaster) {
  log::warning("[认证] 检测到 401 错误，账号可能被禁用或 token 无效");
  if (broadcaster) broadcaster->broadcast("account_disabled", {{"message", "账号已被禁用或登录已失效"}});
}

// Builds its own request, because make_request would use the stored server and attach the stored
// token. The state changes only after token and user have passed their checks, so a failed login
// leaves the earlier one in place. The configuration fetch runs before the answer is returned, but
// its failure does not make the login fail.
json AuthService::login_to_server(const std::string& account, const std::string& password,
                                  const std::optional<std::string>& server_url) {
  try {
    std::string server = server_url && !server_url->empty() ? *server_url : this->server_url();
    net::HttpRequest req;
    req.method = "POST";
    req.url = net::join_url(server, "/auth/login");
    req.timeout = LOGIN_TIMEOUT;
    req.headers = {{"Content-Type", "application/json"}, {"X-Device-ID", device_id_}};
    req.body = json{{"account", account}, {"password", password}}.dump();
    auto resp = http_.send(req);

    if (resp.status != 200 && resp.status != 201) {
      std::string message = "登录失败";
      // The server's message replaces the general text only when it is neither null nor empty. A
      // list such as ["a","b"] is shown as its JSON text.
      if (auto j = resp.try_json(); j && j->is_object() && j->contains("message") && !(*j)["message"].is_null()) {
        auto m = text_of((*j)["message"]);
        if (!m.empty()) message = m;
      }
      log::error("登录失败: {}", message);
      return {{"success", false}, {"error", message}};
    }
    auto answer = resp.json_body();
    // An answer of the wrong shape becomes null here and fails the next check. The exceptions
    // thrown below end in this method's own catch and become the error answer.
    json data = answer.is_object() ? answer.value("data", json()) : json();
    if (!data.is_object()) throw std::runtime_error("服务端未返回登录数据");
    // An answer without a token is no login at all, whatever its status says.
    json token = data.value("token", json());
    if (!token.is_string() || token.get<std::string>().empty()) throw std::runtime_error("服务端未返回 token");
    json user = data.value("user", json());
    if (!user.is_object()) throw std::runtime_error("服务端未返回用户信息");
    json log_id = data.value("loginLogId", json());
    {
      // The block ends the lock before load_cloud_config, which locks mu_ itself and would
      // otherwise deadlock.
      std::lock_guard lk(mu_);
      state_.server_url = server;
      state_.token = token.get<std::string>();
      state_.user = user;
      state_.login_log_id = log_id;
    }
    log::info("登录成功: {}, loginLogId: {}", display_name(user), id_text(log_id));
    load_cloud_config();
    return {{"success", true}, {"token", token}, {"user", user}, {"loginLogId", log_id}};
  } catch (const std::exception& e) {
    log::error("登录失败: {}", e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

// An empty token means logged out: account data and settings return to their initial values. A
// token or user that differs from the stored one triggers a new fetch and a login-time record, so
// repeated syncs of the same login cost no requests.
bool AuthService::set_auth_token(const std::string& token_in, const json& user_info) {
  std::optional<std::string> token;
  if (!token_in.empty()) token = token_in;
  bool changed = false;
  bool cleared = !token;
  std::function<void(const std::string&, const std::optional<std::string>&)> listener;
  RecognitionSettings recognition;
  {
    std::lock_guard lk(mu_);
    // Both comparisons must come before the assignment below. With "a" stored, a call with "a" and
    // no user leaves changed false, since a missing user never counts as a change.
    bool token_changed = token != state_.token;
    bool user_changed = non_empty_user(user_info) && user_info != state_.user;
    changed = token_changed || user_changed;
    state_.token = token;
    if (cleared) {
      // Nobody is logged in any more: forget whose account this was and its secrets.
      state_.user = nullptr;
      state_.login_log_id = nullptr;
      config_ = initial_config();
      recognition_ = {defaults_.volcengine_api_key, defaults_.volcengine_asr_url};
      // Copied under the lock so that the listener can be given the default key and URL after it
      // is released. Otherwise its side would keep the account's key.
      recognition = recognition_;
      listener = recognition_listener_;
    } else if (non_empty_user(user_info)) {
      state_.user = user_info;
    }
  }
  log::info("✅ Token 已同步到后端: {}", token ? "已设置" : "已清除");
  if (cleared) {
    // Called without the lock, so the listener may use this object's getters.
    if (listener) listener(recognition.api_key, recognition.asr_url);
    return true;
  }
  if (non_empty_user(user_info)) log::info("✅ 用户信息已同步: {}", display_name(user_info));
  if (changed) {
    // Both requests run one after the other on the calling thread. The second may replace the
    // login_log_id that a later logout sends.
    load_cloud_config();
    record_last_login();
  } else {
    log::debug("✅ Token 未变化，跳过重复的云端配置加载");
  }
  return true;
}

json AuthService::logout_from_server() {
  // Chosen once, at the start: 200 ms when shutdown has already begun, otherwise 1 s.
  const Duration limit = is_shutting_down() ? LOGOUT_SHUTDOWN_TIMEOUT : LOGOUT_TIMEOUT;
  // Takes mu_ itself, so it must run without the lock. The normal and the failing path share it,
  // so an unreachable server cannot keep the user logged in locally.
  auto clear = [this] {
    std::lock_guard lk(mu_);
    state_.token.reset();
    state_.user = nullptr;
    state_.login_log_id = nullptr;
  };
  try {
    if (!is_logged_in()) {
      log::warning("未登录，无需退出");
      return {{"success", true}, {"message", "未登录"}};
    }
    auto log_id = login_log_id();
    if (!log_id.is_null()) {
      auto req = make_request("POST", "/auth/logout", {{"loginLogId", log_id}}, limit);
      auto resp = http_.send(req);
      // A refusal by the server is only logged and the answer is still success. Only an exception,
      // such as a failed send, gives success false.
      if (resp.ok()) log::info("✅ 退出登录成功, loginLogId: {}", id_text(log_id));
      else log::warning("⚠️ 退出登录失败: {}", resp.status);
    } else {
      log::warning("⚠️ 没有 loginLogId，跳过退出日志提交");
    }
    clear();
    return {{"success", true}, {"message", "退出成功"}};
  } catch (const std::exception& e) {
    log::error("退出登录失败: {}", e.what());
    clear();
    return {{"success", false}, {"error", e.what()}};
  }
}

// The record is written only after an answer has been received and read, so a failed request
// leaves the earlier values in place.
void AuthService::load_cloud_config() {
  if (!is_logged_in()) {
    log::warning("☁️ [配置] 未登录，无法获取云端配置");
    return;
  }
  try {
    auto resp = http_.send(make_request("GET", "/env", nullptr, CONFIG_TIMEOUT));
    if (!resp.ok()) {
      log::error("❌ [配置] 获取云端配置失败: {}", resp.status);
      return;
    }
    auto answer = resp.json_body();
    json data = answer.is_object() ? answer.value("data", json::object()) : json::object();
    if (!data.is_object()) data = json::object();
    // Only the key names are logged, because the values include tokens.
    std::string keys;
    for (auto& [k, v] : data.items()) keys += (keys.empty() ? "" : ", ") + k;
    log::info("☁️ [配置] API 返回: [{}]", keys);

    std::function<void(const std::string&, const std::optional<std::string>&)> listener;
    std::string api_key;
    std::optional<std::string> asr_url;
    {
      std::lock_guard lk(mu_);
      // A key missing from the answer empties its entry instead of keeping the earlier value.
      // Entries outside CONFIG_KEYS, such as dify_key, are not touched by this loop.
      for (auto& [answer_key, record_key] : CONFIG_KEYS)
        config_[record_key] = data.contains(answer_key) ? text_of(data[answer_key]) : std::string();
      if (non_empty_user(state_.user)) {
        std::string uid = state_.user.is_object() && state_.user.contains("id") ? text_of(state_.user["id"]) : "";
        // Device "D1" and user id 42 give "D1-42".
        config_["dify_user"] = device_id_ + "-" + uid;
      }
      api_key = data.contains("VOLCENGINE_API_KEY") ? text_of(data["VOLCENGINE_API_KEY"]) : std::string();
      recognition_.api_key = api_key;
      // Unlike the key, a missing or null URL keeps the earlier one. asr_url then stays empty,
      // which tells the listener that no URL was supplied.
      if (data.contains("VOLCENGINE_ASR_URL") && !data["VOLCENGINE_ASR_URL"].is_null()) {
        asr_url = text_of(data["VOLCENGINE_ASR_URL"]);
        recognition_.asr_url = *asr_url;
      }
      listener = recognition_listener_;
    }
    if (listener) listener(api_key, asr_url);
    log::info("☁️ [配置] 云端配置加载成功");
  } catch (const std::exception& e) {
    log::error("❌ [配置] 获取云端配置失败: {}", e.what());
  }
}

// A returned loginLogId replaces the stored one, which logout_from_server sends later. Without one
// the old id stays. Failures are only logged.
void AuthService::record_last_login() {
  if (!is_logged_in()) return;
  try {
    auto resp = http_.send(make_request("POST", "/auth/last-login", json::object(), LAST_LOGIN_TIMEOUT));
    if (!resp.ok()) {
      log::warning("⚠️ 更新登录时间失败: {}", resp.status);
      return;
    }
    auto answer = resp.try_json().value_or(json::object());
    // Each level is checked first, because value() throws on anything but an object.
    json id = answer.is_object() && answer.contains("data") && answer["data"].is_object()
                  ? answer["data"].value("loginLogId", json())
                  : json();
    if (!id.is_null()) {
      {
        std::lock_guard lk(mu_);
        state_.login_log_id = id;
      }
      log::debug("✅ 最后登录时间已更新, loginLogId: {}", id_text(id));
    } else {
      log::debug("✅ 最后登录时间已更新");
    }
  } catch (const std::exception& e) {
    log::warning("⚠️ 更新登录时间异常: {}", e.what());
  }
}

}  // namespace orvalis
