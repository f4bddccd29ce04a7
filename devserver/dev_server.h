#pragma once
// The local product server for development and tests: the REST API under /api on one port and
// the development console page on another, backed by one SQLite file.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "devserver/dev_db.h"
#include "devserver/guarded_server.h"

namespace orvalis::devserver {

// A rule that makes matching API requests slow, fail with a status, or lose their connection.
struct Fault {
  std::string method;       // empty: any
  std::string path_prefix;  // relative to /api; empty: any
  int delay_ms = 0;
  int status = 0;           // 0: answer normally (after the delay)
  bool drop = false;        // close the connection instead of answering
  int remaining = -1;       // requests left to affect; -1: unlimited
};

struct Options {
  std::string db_path;
  std::string host = "127.0.0.1";
  int port = 3005;           // 0: any free port
  int frontend_port = 5173;  // 0: any free port, -1: no console
  std::string account;
  std::string password;
  std::map<std::string, std::string> env;  // what GET /env answers
  json releases;                           // the release list answered under data.Response
  std::string files_dir;                   // served under /files (installers for the updater)
  std::string console_dir;                 // the console's files (index.html, console.css, js/)
  bool console_autofill = false;           // the console may read the account's password
  long long token_max_age_s = 7 * 24 * 3600;  // a token older than this answers 401
  size_t body_limit = 16 * 1024 * 1024;    // larger bodies are refused before they are read
  ConnectionLimits limits;
  std::optional<Fault> fault;
};

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();

  // Binds both ports; throws when a port is taken.
  void bind();
  // Serves until stop(); returns when both servers ended.
  void run();
  void stop();

  int port() const { return port_; }
  int frontend_port() const { return frontend_port_; }
  const std::string& account() const { return options_.account; }
  // The file (0600, beside the database) holding the token that /__admin requests must carry in
  // X-Admin-Token. A new token is made at every start.
  const std::filesystem::path& admin_token_file() const { return admin_token_file_; }

 private:
  struct Caller {
    long long user_id = 0;
    json user;
  };

  void open_store();
  void write_admin_token();
  bool admin_allowed(const httplib::Request& req, httplib::Response& res) const;
  // Checks that must pass before a request's body is read: JSON type, size, admin token, login.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res);
  // A route whose statements run as one transaction, committed when it answers below 400.
  httplib::Server::Handler in_tx(httplib::Server::Handler handler);
  // Routes of a logged-in caller, in one transaction; a request without a valid token gets 401,
  // and one whose body is not a JSON object 400, before the handler runs.
  using CallerHandler = std::function<void(const httplib::Request&, httplib::Response&, const Caller&)>;
  using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const Caller&, json& body)>;
  httplib::Server::Handler signed_in(CallerHandler handler);
  httplib::Server::Handler signed_in_with_body(BodyHandler handler);
  // The caller of a bearer token, or nothing with the message to answer.
  std::optional<Caller> caller_of(const std::string& token, std::string& message);
  void ensure_account();
  void install_api_routes();
  void install_admin_routes();
  void install_console_routes();
  void install_request_log(httplib::Server& server, const char* name);
  void record_status(const httplib::Request& req, const httplib::Response& res);
  httplib::Server::HandlerResponse apply_fault(const httplib::Request& req, httplib::Response& res);
  // The logged-in caller of a request, or nothing after answering 401.
  std::optional<Caller> authenticate(const httplib::Request& req, httplib::Response& res);
  json user_record(const json& row) const;
  // Whether the row `id` of `table` (one of the server's own table names) belongs to the user.
  bool owns(const char* table, const json& id, long long user_id) const;
  // A viewer row as the API answers it (is_finished as a boolean).
  static json viewer_json(json row);
  std::string issue_token(long long user_id);

  Options options_;
  std::unique_ptr<Db> db_;
  GuardedServer api_;
  GuardedServer console_;
  std::string admin_token_;
  std::filesystem::path admin_token_file_;
  int port_ = 0;
  int frontend_port_ = -1;
  std::thread console_thread_;
  std::filesystem::path console_dir_;
  std::filesystem::path files_dir_;
  std::mutex output_mu_;

  std::mutex state_mu_;
  std::vector<Fault> faults_;
  json request_log_ = json::array();
  long long request_seq_ = 0;
  std::map<const void*, long long> pending_requests_;
  json releases_;
};

std::string iso_utc_now();
std::string hash_password(const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);

}  // namespace orvalis::devserver
