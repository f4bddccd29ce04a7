/*
 * Starts the devserver binary as a child process, learns its ports from what it prints, and then
 * drives it over HTTP and through its database file. The constructor polls the child's output file
 * until both addresses show, then reads the admin token that admin_call sends with each request.
 * The fault, request log, env and user helpers go through admin_call, while exec and query open a
 * SQLite connection of their own per call. stop ends the child, from the destructor or after a
 * failed start.
 */
#include "support/devserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "net/http_client.h"

namespace orvalis::testing {

namespace {

sqlite3* open_database(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite can give back a handle even when opening fails, so it is closed before the throw.
    sqlite3_close(db);
    throw std::runtime_error("cannot open the devserver database");
  }
  // The server works on the same file, so a lock is waited out for up to 5000 ms instead of
  // failing at once.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

DevServerProcess::DevServerProcess(std::vector<std::string> extra, std::map<std::string, std::string> env) {
  db_path_ = dir_.path() / "devserver.db";
  out_path_ = dir_.path() / "devserver.out";
  auto binary = binary_dir() / "orvalis-devserver";
  std::vector<std::string> args = {binary.string(), "--db", db_path_.string(), "--port", "0", "--frontend-port", "0",
                                   "--account", ACCOUNT, "--password", PASSWORD};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers go into the strings of args, so args must be complete before this loop and stay
  // unchanged until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The account comes from the arguments only, never from the developer's environment.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("ORVALIS_DEV_", 0) == 0) continue;
    // A name set in env is left out of the inherited entries, so the child never sees it twice:
    // with TZ in env, an inherited "TZ=UTC" is dropped here.
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    env_store.push_back(kv);
  }
  for (auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);

  // The argument and environment arrays are built before the fork, so the child only has to open,
  // redirect and exec, without allocating memory.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the test program.
    _exit(127);
  }
  std::regex api(R"(API http://127\.0\.0\.1:(\d+)/api)"), console(R"(console http://127\.0\.0\.1:(\d+)/)");
  bool ready = wait_until(
      [&] {
        auto text = output();
        std::smatch m1, m2;
        if (std::regex_search(text, m1, api) && std::regex_search(text, m2, console) &&
            text.find("admin token in ") != std::string::npos && text.find("password") != std::string::npos) {
          port_ = std::stoi(m1[1]);
          console_port_ = std::stoi(m2[1]);
          return true;
        }
        int status = 0;
        // A child that has already exited ends the wait too, with port_ still 0, which the check
        // below takes as a failed start.
        return waitpid(pid_, &status, WNOHANG) == pid_;
      },
      std::chrono::seconds(20));
  if (!ready || port_ == 0) {
    auto text = output();
    // The destructor does not run when the constructor throws, so the child has to be ended here.
    stop();
    throw std::runtime_error("orvalis-devserver did not start: " + text);
  }
  admin_token_ = read_file(db_path_.string() + ".admin-token");
  while (!admin_token_.empty() && (admin_token_.back() == '\n' || admin_token_.back() == '\r')) admin_token_.pop_back();
}

// Throws on a refused call, so helpers that ignore the result still fail the test. A null body
// sends no JSON, and an answer without "data" gives null.
json DevServerProcess::admin_call(const std::string& method, const std::string& path, const json& body) const {
  net::HttpClient client;
  net::HttpRequest req;
  req.method = method;
  req.url = admin_url() + path;
  req.timeout = std::chrono::seconds(10);
  req.set_header("X-Admin-Token", admin_token_);
  if (!body.is_null()) req.set_json(body);
  auto resp = client.send(req);
  if (!resp.ok()) throw std::runtime_error("admin call failed: " + req.url + " " + std::to_string(resp.status) + " " + resp.body);
  return resp.json_body().value("data", json());
}

DevServerProcess::~DevServerProcess() { stop(); }

void DevServerProcess::stop() {
  // The guard matters because kill with 0 or -1 would signal a whole group of processes; pid_
  // becomes -1 below, so a second stop does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string DevServerProcess::output() const { return read_file(out_path_); }

void DevServerProcess::add_fault(const json& rule) const { admin_call("POST", "/faults", rule); }
void DevServerProcess::clear_faults() const { admin_call("DELETE", "/faults"); }
json DevServerProcess::requests() const { return admin_call("GET", "/requests"); }
void DevServerProcess::clear_requests() const { admin_call("DELETE", "/requests"); }
void DevServerProcess::set_env(const json& values) const { admin_call("PUT", "/env", values); }
void DevServerProcess::add_user(const std::string& account, const std::string& password) const {
  admin_call("POST", "/users", {{"account", account}, {"password", password}});
}
void DevServerProcess::set_disabled(const std::string& account, bool disabled) const {
  admin_call("POST", "/users/disabled", {{"account", account}, {"disabled", disabled}});
}

int DevServerProcess::count_requests(const std::string& method, const std::string& path) const {
  int n = 0;
  for (auto& r : requests())
    if (r.value("method", "") == method && r.value("path", "") == path) ++n;
  return n;
}

void DevServerProcess::exec(const std::string& sql) const {
  sqlite3* db = open_database(db_path_, SQLITE_OPEN_READWRITE);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before SQLite's buffer is freed.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("statement failed: " + msg);
}

json DevServerProcess::query(const std::string& sql) const {
  sqlite3* db = open_database(db_path_, SQLITE_OPEN_READONLY);
  json rows = json::array();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("bad query: " + msg);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    json row = json::object();
    // Values are keyed by column name, so two columns with the same name would leave only the
    // later one; give them aliases.
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const char* name = sqlite3_column_name(st, c);
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row[name] = static_cast<long long>(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, c); break;
        case SQLITE_NULL: row[name] = nullptr; break;
        default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace orvalis::testing
