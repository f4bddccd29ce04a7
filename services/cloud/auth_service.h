#pragma once
// The account on the product server: bearer token, login and logout, login-time records, the
// cloud configuration (workflow endpoint and tokens, recognition key) and the shutdown flag
// that shortens every server request while the program exits.
//
// Threading: any thread; the login state is copied out under its lock before any request, and
// no lock is held across the network.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/lifecycle.h"
#include "net/http_client.h"
#include "services/common/event_sink.h"

namespace orvalis {

// The deployment values AuthService starts from (taken from the configuration record).
struct CloudDefaults {
  std::string server_url{};
  std::string dify_api_url{};
  std::string dify_api_key{};
  std::string dify_background_workflow_token{};
  std::string dify_question_workflow_token{};
  std::string dify_answer_workflow_token{};
  std::string volcengine_api_key{};
  std::string volcengine_asr_url{};
};

struct RecognitionSettings {
  std::string api_key;
  std::string asr_url;
};

class AuthService {
 public:
  // device_id: computed once by the caller (compute_device_id()). `lifecycle` carries the
  // shutdown flag (a fresh one when none is given).
  AuthService(CloudDefaults defaults, std::string device_id, std::shared_ptr<Lifecycle> lifecycle = nullptr);

  // Frontend calls and operations.
  bool set_auth_token(const std::string& token, const json& user_info = nullptr);
  json login_to_server(const std::string& account, const std::string& password,
                       const std::optional<std::string>& server_url = std::nullopt);
  json logout_from_server();
  void handle_auth_error(EventSink* broadcaster = nullptr);
  net::Headers get_auth_headers(const std::optional<std::string>& token = std::nullopt) const;
  bool is_logged_in(const std::optional<std::string>& token = std::nullopt) const;
  void set_shutdown_in_progress(bool value) { lifecycle_->set_shutting_down(value); }
  bool is_shutting_down() const { return lifecycle_->shutting_down(); }

  // The cloud configuration record (`load_config` answers it whole).
  json config() const;
  std::string config_value(const std::string& key) const;
  // The recognition key and URL as the last configuration fetch left them.
  RecognitionSettings recognition_settings() const;
  // Told whenever the recognition key or URL change (the facade mirrors them into the
  // configuration record): key, and the URL when the answer supplied one.
  void set_recognition_listener(std::function<void(const std::string& api_key, const std::optional<std::string>& asr_url)> fn);

  std::string server_url() const;
  std::optional<std::string> server_token() const;
  json current_user() const;   // null when none
  json login_log_id() const;   // null when none
  const std::string& device_id() const { return device_id_; }

  // An authenticated request on the current server: server_url + path, the auth headers
  // (with the stored token) and, when given, the JSON body.
  net::HttpRequest make_request(const std::string& method, const std::string& path, const json& body,
                                Duration timeout) const;
  net::HttpClient& http() { return http_; }

  // The configuration fetch and the login-time record (run by login and token sync).
  void load_cloud_config();
  void record_last_login();

 private:
  struct State {
    std::string server_url;
    std::optional<std::string> token;
    json user;          // null when none
    json login_log_id;  // null when none
  };
  json initial_config() const;
  State snapshot() const;

  const CloudDefaults defaults_;
  const std::string device_id_;
  net::HttpClient http_;
  const std::shared_ptr<Lifecycle> lifecycle_;

  mutable std::mutex mu_;
  State state_;
  json config_;
  RecognitionSettings recognition_;
  std::function<void(const std::string&, const std::optional<std::string>&)> recognition_listener_;
};

}  // namespace orvalis
