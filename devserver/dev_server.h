#pragma once
// The local product server for development and tests: the REST API under /api on one port and
// the development console page on another, backed by one SQLite file.
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "devserver/dev_db.h"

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
  bool console_autofill = false;           // the console may read the account's password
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

 private:
  struct Caller {
    long long user_id = 0;
    json user;
  };

  void open_store();
  void ensure_account();
  void install_api_routes();
  void install_admin_routes();
  void install_console_routes();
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
  httplib::Server api_;
  httplib::Server console_;
  int port_ = 0;
  int frontend_port_ = -1;
  std::thread console_thread_;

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

// The console page (HTML with its script).
extern const char* const CONSOLE_PAGE;

}  // namespace orvalis::devserver
