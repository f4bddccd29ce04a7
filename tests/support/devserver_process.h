#pragma once
// Runs the built orvalis-devserver on free loopback ports with a fresh SQLite file, and ends
// it (by its pid) when the object goes away.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/test_support.h"

namespace orvalis::testing {

class DevServerProcess {
 public:
  static constexpr const char* ACCOUNT = "host@example.test";
  static constexpr const char* PASSWORD = "dev-password-1";

  // extra: more command-line arguments (faults, --env ...); env: variables set for the process
  // on top of the test's own environment (TZ ...).
  explicit DevServerProcess(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int port() const { return port_; }
  int console_port() const { return console_port_; }
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string admin_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/__admin"; }
  const std::filesystem::path& db_path() const { return db_path_; }
  pid_t pid() const { return pid_; }
  // Everything the process printed so far.
  std::string output() const;

  // The admin token the process wrote beside its database.
  const std::string& admin_token() const { return admin_token_; }

  // Admin calls (loopback, with the admin token): fault rules, request log.
  void add_fault(const json& rule) const;
  void clear_faults() const;
  json requests() const;               // [{method, path, status}]
  int count_requests(const std::string& method, const std::string& path) const;
  void clear_requests() const;
  void set_env(const json& values) const;
  void add_user(const std::string& account, const std::string& password) const;
  void set_disabled(const std::string& account, bool disabled) const;
  // One row set from the SQLite file (read-only connection).
  json query(const std::string& sql) const;
  // Runs one statement on the SQLite file (rows the API cannot make, such as past start times).
  void exec(const std::string& sql) const;

 private:
  void stop();
  json admin_call(const std::string& method, const std::string& path, const json& body = nullptr) const;
  TempDir dir_;
  std::string admin_token_;
  std::filesystem::path db_path_;
  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  int console_port_ = 0;
};

}  // namespace orvalis::testing
