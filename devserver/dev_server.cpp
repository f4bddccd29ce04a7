#include "devserver/dev_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/strings.h"

namespace orvalis::devserver {

namespace {

constexpr int PBKDF2_ITERATIONS = 120000;
constexpr size_t REQUEST_LOG_LIMIT = 10000;
constexpr int MAX_FAULT_DELAY_MS = 120000;

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void ok(httplib::Response& res, const json& data, int status = 200) {
  send_json(res, status, {{"success", true}, {"data", data}});
}

void fail(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"success", false}, {"message", message}});
}

std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return json::object();
  auto j = parse_outside_json(req.body);
  if (!j || !j->is_object()) {
    fail(res, 400, "请求体不是有效的 JSON 对象");
    return std::nullopt;
  }
  return j;
}

std::optional<long long> int_id(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

std::string random_hex(size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return hex_lower(buf);
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex_lower(std::string(reinterpret_cast<char*>(out), sizeof out));
}

std::string pbkdf2_hex(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return hex_lower(std::string(reinterpret_cast<char*>(out), sizeof out));
}

// A value stored as text: texts as they are, anything else as its JSON text.
json as_text_or_null(const json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v;
  return v.dump();
}

json bool_or_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v;
  return nullptr;
}

bool is_loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1";
}

const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL UNIQUE, name TEXT,
  password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS login_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, device_id TEXT, kind TEXT NOT NULL,
  login_at TEXT NOT NULL, logout_at TEXT);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, start_time TEXT NOT NULL,
  end_time TEXT, duration INTEGER);
CREATE TABLE IF NOT EXISTS viewers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, session_id INTEGER, name TEXT,
  background TEXT, is_finished INTEGER NOT NULL DEFAULT 0, final_duration INTEGER NOT NULL DEFAULT 0,
  viewer_type TEXT, current_bg_index INTEGER, created_at TEXT NOT NULL, updated_at TEXT);
CREATE TABLE IF NOT EXISTS transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, viewer_id INTEGER, item_id TEXT,
  timestamp TEXT, speaker TEXT, text TEXT, answer TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bg_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, viewer_id INTEGER, session_id INTEGER,
  timestamp TEXT, content TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS questions (
  id TEXT NOT NULL, user_id INTEGER NOT NULL, session_id INTEGER, viewer_id INTEGER, text TEXT,
  quick_answer TEXT, answer TEXT, view_type TEXT, created_at TEXT NOT NULL, PRIMARY KEY (user_id, id));
CREATE TABLE IF NOT EXISTS danmaku_users (
  owner_id INTEGER NOT NULL, user_id TEXT NOT NULL, user_short_id TEXT, username TEXT, sec_uid TEXT,
  avatar_thumb TEXT, platform TEXT, background TEXT, session_id INTEGER, last_read_time TEXT,
  PRIMARY KEY (owner_id, user_id));
CREATE TABLE IF NOT EXISTS danmaku_messages (
  owner_id INTEGER NOT NULL, id TEXT NOT NULL, user_id TEXT, session_id INTEGER, content TEXT,
  timestamp INTEGER, created_at TEXT, platform TEXT, answer TEXT, PRIMARY KEY (owner_id, id));
CREATE TABLE IF NOT EXISTS settings (
  user_id INTEGER NOT NULL, grp TEXT NOT NULL, key TEXT NOT NULL, value TEXT, updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, grp, key));
CREATE TABLE IF NOT EXISTS migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, migrated_at TEXT NOT NULL,
  payload TEXT NOT NULL, stats TEXT NOT NULL);
)SQL";

const std::vector<std::string> MIGRATION_KEYS = {"sessions",       "viewers",       "questions",
                                                 "transcripts",    "bg_histories",  "danmaku_users",
                                                 "danmaku_messages", "audio_settings", "app_settings"};

}  // namespace

std::string iso_utc_now() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms));
}

std::string hash_password(const std::string& password) {
  auto salt = random_hex(16);
  return fmt::format("pbkdf2_sha256${}${}${}", PBKDF2_ITERATIONS, salt, pbkdf2_hex(password, salt, PBKDF2_ITERATIONS));
}

bool verify_password(const std::string& password, const std::string& stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (...) {
    return false;
  }
  if (iterations <= 0) return false;
  auto computed = pbkdf2_hex(password, parts[2], iterations);
  return computed.size() == parts[3].size() && CRYPTO_memcmp(computed.data(), parts[3].data(), computed.size()) == 0;
}

DevServer::DevServer(Options options) : options_(std::move(options)) {
  releases_ = options_.releases.is_null() ? json{{"ReleasePageList", {{"TotalCount", 0}, {"Releases", json::array()}}}}
                                          : options_.releases;
  if (options_.fault) faults_.push_back(*options_.fault);
  open_store();
  ensure_account();
  install_admin_routes();
  install_api_routes();
  install_console_routes();
}

DevServer::~DevServer() {
  stop();
  if (console_thread_.joinable()) console_thread_.join();
}

void DevServer::open_store() {
  auto parent = std::filesystem::path(options_.db_path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  db_ = std::make_unique<Db>(options_.db_path);
  db_->script(SCHEMA);
}

void DevServer::ensure_account() {
  if (options_.account.empty()) return;
  auto hash = hash_password(options_.password);
  auto existing = db_->one("SELECT id FROM users WHERE account = ?", {options_.account});
  if (existing.is_null()) {
    db_->exec("INSERT INTO users (account, name, password_hash, created_at) VALUES (?, ?, ?, ?)",
              {options_.account, options_.account, hash, iso_utc_now()});
  } else {
    db_->exec("UPDATE users SET password_hash = ?, disabled = 0 WHERE id = ?", {hash, existing["id"]});
  }
}

json DevServer::user_record(const json& row) const {
  return {{"id", row["id"]}, {"account", row["account"]}, {"name", row["name"]}, {"status", row["disabled"] == 1 ? "disabled" : "active"}};
}

bool DevServer::owns(const char* table, const json& id, long long user_id) const {
  return !db_->one(fmt::format("SELECT id FROM {} WHERE id = ? AND user_id = ?", table), {id, user_id}).is_null();
}

json DevServer::viewer_json(json row) {
  row["is_finished"] = row["is_finished"] == 1;
  return row;
}

std::string DevServer::issue_token(long long user_id) {
  auto token = random_hex(32);
  db_->exec("INSERT INTO tokens (token_hash, user_id, created_at) VALUES (?, ?, ?)", {sha256_hex(token), user_id, iso_utc_now()});
  return token;
}

std::optional<DevServer::Caller> DevServer::authenticate(const httplib::Request& req, httplib::Response& res) {
  auto auth = req.get_header_value("Authorization");
  if (!starts_with_icase(auth, "Bearer ")) {
    fail(res, 401, "未登录或登录已失效");
    return std::nullopt;
  }
  auto token = trim(auth.substr(7));
  if (token.empty()) {
    fail(res, 401, "未登录或登录已失效");
    return std::nullopt;
  }
  auto row = db_->one("SELECT u.* FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?", {sha256_hex(token)});
  if (row.is_null()) {
    fail(res, 401, "登录已失效，请重新登录");
    return std::nullopt;
  }
  if (row["disabled"] == 1) {
    fail(res, 401, "账号已被禁用");
    return std::nullopt;
  }
  return Caller{row["id"].get<long long>(), user_record(row)};
}

httplib::Server::HandlerResponse DevServer::apply_fault(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (req.path.rfind("/api/", 0) != 0 && req.path != "/api") return HR::Unhandled;
  std::string rel = req.path.substr(4);
  std::optional<Fault> hit;
  {
    std::lock_guard lk(state_mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && to_upper(it->method) != req.method) continue;
      if (!it->path_prefix.empty() && rel.rfind(it->path_prefix, 0) != 0) continue;
      hit = *it;
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      break;
    }
  }
  if (!hit) return HR::Unhandled;
  if (hit->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(hit->delay_ms, MAX_FAULT_DELAY_MS)));
  if (hit->drop) {
    // Announce a body and close the connection without sending it: the client sees the
    // connection drop in the middle of the answer.
    res.status = 200;
    res.set_header("X-Fault", "drop");
    res.set_content_provider(
        64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
    return HR::Handled;
  }
  if (hit->status > 0) {
    fail(res, hit->status, "注入的故障: HTTP " + std::to_string(hit->status));
    return HR::Handled;
  }
  return HR::Unhandled;
}

void DevServer::install_admin_routes() {
  // Admin endpoints for tests and the console: loopback callers only.
  auto guard = [](const httplib::Request& req, httplib::Response& res) {
    if (is_loopback(req.remote_addr)) return true;
    fail(res, 403, "forbidden");
    return false;
  };
  api_.Post("/__admin/faults", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    Fault f;
    f.method = body->value("method", "");
    f.path_prefix = body->value("path", "");
    f.delay_ms = body->value("delay_ms", 0);
    f.status = body->value("status", 0);
    f.drop = body->value("drop", false);
    f.remaining = body->value("count", -1);
    std::lock_guard lk(state_mu_);
    faults_.push_back(f);
    ok(res, {{"faults", faults_.size()}});
  });
  api_.Delete("/__admin/faults", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    std::lock_guard lk(state_mu_);
    faults_.clear();
    ok(res, json::object());
  });
  api_.Get("/__admin/requests", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    std::lock_guard lk(state_mu_);
    ok(res, request_log_);
  });
  api_.Delete("/__admin/requests", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    std::lock_guard lk(state_mu_);
    request_log_ = json::array();
    ok(res, json::object());
  });
  api_.Post("/__admin/users", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto account = body->value("account", "");
    auto password = body->value("password", "");
    if (account.empty() || password.empty()) return fail(res, 400, "缺少账号或密码");
    auto hash = hash_password(password);
    auto existing = db_->one("SELECT id FROM users WHERE account = ?", {account});
    if (existing.is_null()) {
      db_->exec("INSERT INTO users (account, name, password_hash, created_at) VALUES (?, ?, ?, ?)",
                {account, body->value("name", account), hash, iso_utc_now()});
    } else {
      db_->exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, existing["id"]});
    }
    ok(res, user_record(db_->one("SELECT * FROM users WHERE account = ?", {account})));
  });
  api_.Post("/__admin/users/disabled", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    int n = db_->exec("UPDATE users SET disabled = ? WHERE account = ?",
                      {body->value("disabled", true) ? 1 : 0, body->value("account", "")});
    if (n == 0) return fail(res, 404, "没有这个账号");
    ok(res, json::object());
  });
  api_.Put("/__admin/releases", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lk(state_mu_);
    releases_ = *body;
    ok(res, json::object());
  });
  api_.Put("/__admin/env", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lk(state_mu_);
    options_.env.clear();
    for (auto& [k, v] : body->items())
      if (v.is_string()) options_.env[k] = v.get<std::string>();
    ok(res, json::object());
  });
}

void DevServer::install_api_routes() {
  // Requests are logged when they arrive and get their status just before the answer is
  // written, so a client that got its answer always finds its request complete in the log. Method, path and status only: headers and
  // bodies may carry tokens and passwords.
  api_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__admin", 0) != 0) {
      std::lock_guard lk(state_mu_);
      if (request_log_.size() >= REQUEST_LOG_LIMIT) request_log_.erase(request_log_.begin());
      long long seq = ++request_seq_;
      request_log_.push_back({{"seq", seq}, {"method", req.method}, {"path", req.path}, {"status", nullptr},
                              {"remote_port", req.remote_port}, {"time", iso_utc_now()}});
      pending_requests_[&req] = seq;
    }
    return apply_fault(req, res);
  });
  api_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(state_mu_);
    auto it = pending_requests_.find(&req);
    if (it == pending_requests_.end()) return;
    for (auto e = request_log_.rbegin(); e != request_log_.rend(); ++e) {
      if ((*e)["seq"] == it->second) {
        (*e)["status"] = res.has_header("X-Fault") ? 0 : res.status;
        break;
      }
    }
    pending_requests_.erase(it);
  });
  api_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "内部错误";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("内部错误: ") + e.what();
    } catch (...) {
    }
    fail(res, 500, what);
  });
  api_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) fail(res, res.status, res.status == 404 ? "接口不存在" : "请求失败");
  });
  api_.set_keep_alive_max_count(10000);
  api_.set_keep_alive_timeout(30);

  // ---- account ----
  api_.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    auto account = (*body)["account"].is_string() ? (*body)["account"].get<std::string>() : "";
    auto password = (*body)["password"].is_string() ? (*body)["password"].get<std::string>() : "";
    if (account.empty() || password.empty()) return fail(res, 400, "请输入账号和密码");
    auto row = db_->one("SELECT * FROM users WHERE account = ?", {account});
    if (row.is_null() || !verify_password(password, row["password_hash"].get<std::string>()))
      return fail(res, 401, "账号或密码错误");
    if (row["disabled"] == 1) return fail(res, 403, "账号已被禁用");
    long long uid = row["id"].get<long long>();
    auto token = issue_token(uid);
    db_->exec("INSERT INTO login_logs (user_id, device_id, kind, login_at) VALUES (?, ?, 'login', ?)",
              {uid, req.get_header_value("X-Device-ID"), iso_utc_now()});
    auto log_id = db_->last_insert_id();
    ok(res, {{"token", token}, {"user", user_record(row)}, {"loginLogId", log_id}});
  });
  api_.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto& id = (*body)["loginLogId"];
    if (!id.is_number_integer()) return fail(res, 400, "缺少 loginLogId");
    int n = db_->exec("UPDATE login_logs SET logout_at = ? WHERE id = ? AND user_id = ?", {iso_utc_now(), id, caller->user_id});
    if (n == 0) return fail(res, 404, "登录记录不存在");
    ok(res, {{"loginLogId", id}});
  });
  api_.Post("/api/auth/last-login", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    db_->exec("INSERT INTO login_logs (user_id, device_id, kind, login_at) VALUES (?, ?, 'resume', ?)",
              {caller->user_id, req.get_header_value("X-Device-ID"), iso_utc_now()});
    ok(res, {{"loginLogId", db_->last_insert_id()}});
  });
  api_.Get("/api/env", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    json data = json::object();
    std::lock_guard lk(state_mu_);
    for (auto& [k, v] : options_.env) data[k] = v;
    ok(res, data);
  });

  // ---- sessions ----
  api_.Post("/api/sessions", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto start = iso_utc_now();
    db_->exec("INSERT INTO sessions (user_id, start_time) VALUES (?, ?)", {caller->user_id, start});
    auto id = db_->last_insert_id();
    ok(res, db_->one("SELECT * FROM sessions WHERE id = ?", {id}), 201);
  });
  api_.Put(R"(/api/sessions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto id = int_id(req.matches[1]);
    if (!id) return fail(res, 404, "场次不存在");
    auto& duration = (*body)["duration"];
    if (!duration.is_number()) return fail(res, 400, "duration 必须是数字");
    int n = db_->exec("UPDATE sessions SET duration = ?, end_time = ? WHERE id = ? AND user_id = ?",
                      {static_cast<long long>(duration.get<double>()), iso_utc_now(), *id, caller->user_id});
    if (n == 0) return fail(res, 404, "场次不存在");
    ok(res, db_->one("SELECT * FROM sessions WHERE id = ?", {*id}));
  });
  api_.Get("/api/sessions", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto year = int_id(req.get_param_value("year"));
    auto month = int_id(req.get_param_value("month"));
    if (!year || !month || *month < 1 || *month > 12 || *year > 9999) return fail(res, 400, "year 和 month 必须是有效的整数");
    auto prefix = fmt::format("{:04d}-{:02d}-", *year, *month);
    ok(res, db_->query("SELECT s.*, (SELECT COUNT(*) FROM viewers v WHERE v.session_id = s.id) AS viewer_count "
                       "FROM sessions s WHERE s.user_id = ? AND substr(s.start_time, 1, 8) = ? ORDER BY s.id DESC",
                       {caller->user_id, prefix}));
  });
  api_.Get(R"(/api/sessions/([^/]+)/danmaku)", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto id = int_id(req.matches[1]);
    if (!id || !owns("sessions", *id, caller->user_id))
      return fail(res, 404, "场次不存在");
    auto rows = db_->query(
        "SELECT m.id, m.user_id, m.session_id, m.content, m.timestamp, m.created_at, m.platform, m.answer, "
        "u.username, u.user_short_id, u.sec_uid, u.avatar_thumb FROM danmaku_messages m "
        "LEFT JOIN danmaku_users u ON u.owner_id = m.owner_id AND u.user_id = m.user_id "
        "WHERE m.owner_id = ? AND m.session_id = ? ORDER BY m.timestamp, m.rowid",
        {caller->user_id, *id});
    for (auto& r : rows) {
      auto thumb = r["avatar_thumb"].is_string() ? parse_outside_json(r["avatar_thumb"].get<std::string>()) : std::nullopt;
      r["avatar_thumb"] = thumb.value_or(json());
    }
    ok(res, rows);
  });
  api_.Get(R"(/api/sessions/([^/]+)/viewers)", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto id = int_id(req.matches[1]);
    if (!id || !owns("sessions", *id, caller->user_id))
      return fail(res, 404, "场次不存在");
    auto viewers = db_->query("SELECT * FROM viewers WHERE session_id = ? AND user_id = ? ORDER BY id", {*id, caller->user_id});
    for (auto& v : viewers) {
      v = viewer_json(v);
      v["transcript"] = db_->query(
          "SELECT id, item_id, timestamp, speaker, text, answer FROM transcripts WHERE viewer_id = ? AND user_id = ? ORDER BY id",
          {v["id"], caller->user_id});
      v["bg_history"] = db_->query(
          "SELECT id, timestamp, content FROM bg_history WHERE viewer_id = ? AND user_id = ? ORDER BY id", {v["id"], caller->user_id});
    }
    ok(res, viewers);
  });

  // ---- viewers, transcripts, background notes ----
  api_.Post("/api/viewers", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    json session = body->contains("session_id") ? (*body)["session_id"] : json();
    if (!session.is_null()) {
      if (!session.is_number_integer() ||
          !owns("sessions", session, caller->user_id))
        return fail(res, 404, "场次不存在");
    }
    auto name = (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
    auto type = (*body)["viewer_type"].is_string() ? (*body)["viewer_type"] : json("ONLINE");
    auto now = iso_utc_now();
    db_->exec("INSERT INTO viewers (user_id, session_id, name, viewer_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
              {caller->user_id, session, name, type, now, now});
    ok(res, viewer_json(db_->one("SELECT * FROM viewers WHERE id = ?", {db_->last_insert_id()})), 201);
  });
  api_.Put(R"(/api/viewers/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto id = int_id(req.matches[1]);
    if (!id || !owns("viewers", *id, caller->user_id))
      return fail(res, 404, "观众不存在");
    std::lock_guard lk(db_->mutex());
    auto set = [&](const char* column, const json& value) {
      db_->exec(fmt::format("UPDATE viewers SET {} = ? WHERE id = ?", column), {value, *id});
    };
    // Column names come from this fixed list only; values are bound.
    if (body->contains("name")) set("name", as_text_or_null((*body)["name"]));
    if (body->contains("background")) set("background", as_text_or_null((*body)["background"]));
    if (body->contains("is_finished")) set("is_finished", bool_or_int((*body)["is_finished"]).is_null() ? json(0) : bool_or_int((*body)["is_finished"]));
    if (body->contains("final_duration") && (*body)["final_duration"].is_number())
      set("final_duration", static_cast<long long>((*body)["final_duration"].get<double>()));
    if (body->contains("viewer_type")) set("viewer_type", as_text_or_null((*body)["viewer_type"]));
    if (body->contains("current_bg_index") && (*body)["current_bg_index"].is_number_integer())
      set("current_bg_index", (*body)["current_bg_index"]);
    set("updated_at", iso_utc_now());
    ok(res, viewer_json(db_->one("SELECT * FROM viewers WHERE id = ?", {*id})));
  });
  api_.Post("/api/transcripts", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto viewer = body->value("viewer_id", json());
    if (!viewer.is_null() &&
        (!viewer.is_number_integer() || !owns("viewers", viewer, caller->user_id)))
      return fail(res, 404, "观众不存在");
    db_->exec("INSERT INTO transcripts (user_id, viewer_id, item_id, timestamp, speaker, text, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {caller->user_id, viewer, as_text_or_null(body->value("item_id", json())), as_text_or_null(body->value("timestamp", json())),
               as_text_or_null(body->value("speaker", json())), as_text_or_null(body->value("text", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM transcripts WHERE id = ?", {db_->last_insert_id()}), 201);
  });
  api_.Put(R"(/api/transcripts/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::string key = req.matches[1];
    // Addressed by the line's own item id (what the frontend knows) or by the server id.
    auto row = db_->one("SELECT id FROM transcripts WHERE user_id = ? AND (item_id = ? OR CAST(id AS TEXT) = ?) ORDER BY id DESC",
                        {caller->user_id, key, key});
    if (row.is_null()) return fail(res, 404, "转录不存在");
    std::lock_guard lk(db_->mutex());
    if (body->contains("text")) db_->exec("UPDATE transcripts SET text = ? WHERE id = ?", {as_text_or_null((*body)["text"]), row["id"]});
    if (body->contains("answer")) db_->exec("UPDATE transcripts SET answer = ? WHERE id = ?", {as_text_or_null((*body)["answer"]), row["id"]});
    ok(res, db_->one("SELECT * FROM transcripts WHERE id = ?", {row["id"]}));
  });
  api_.Post("/api/bg-history", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto viewer = body->value("viewer_id", json());
    if (!viewer.is_null() &&
        (!viewer.is_number_integer() || !owns("viewers", viewer, caller->user_id)))
      return fail(res, 404, "观众不存在");
    auto session = body->value("session_id", json());
    if (!session.is_null() && !session.is_number_integer()) session = nullptr;
    db_->exec("INSERT INTO bg_history (user_id, viewer_id, session_id, timestamp, content, created_at) VALUES (?, ?, ?, ?, ?, ?)",
              {caller->user_id, viewer, session, as_text_or_null(body->value("timestamp", json())),
               as_text_or_null(body->value("content", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM bg_history WHERE id = ?", {db_->last_insert_id()}), 201);
  });

  // ---- questions ----
  api_.Post("/api/questions", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::string id = (*body)["id"].is_string() && !(*body)["id"].get<std::string>().empty() ? (*body)["id"].get<std::string>() : uuid4();
    auto session = body->contains("sessionId") ? (*body)["sessionId"] : body->value("session_id", json());
    auto viewer = body->contains("viewerId") ? (*body)["viewerId"] : body->value("viewer_id", json());
    if (!session.is_number_integer()) session = nullptr;
    if (!viewer.is_number_integer()) viewer = nullptr;
    db_->exec("INSERT OR REPLACE INTO questions (id, user_id, session_id, viewer_id, text, quick_answer, answer, view_type, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, caller->user_id, session, viewer, as_text_or_null(body->value("text", json())),
               as_text_or_null(body->value("quick_answer", json())), as_text_or_null(body->value("answer", json())),
               as_text_or_null(body->value("view_type", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM questions WHERE id = ? AND user_id = ?", {id, caller->user_id}), 201);
  });
  api_.Put(R"(/api/questions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::string id = req.matches[1];
    if (!owns("questions", id, caller->user_id))
      return fail(res, 404, "问题不存在");
    std::lock_guard lk(db_->mutex());
    if (body->contains("quick_answer"))
      db_->exec("UPDATE questions SET quick_answer = ? WHERE id = ? AND user_id = ?", {as_text_or_null((*body)["quick_answer"]), id, caller->user_id});
    if (body->contains("answer"))
      db_->exec("UPDATE questions SET answer = ? WHERE id = ? AND user_id = ?", {as_text_or_null((*body)["answer"]), id, caller->user_id});
    ok(res, db_->one("SELECT * FROM questions WHERE id = ? AND user_id = ?", {id, caller->user_id}));
  });

  // ---- live comments ----
  api_.Post("/api/danmaku/messages", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    auto users = body->value("users", json::array());
    auto messages = body->value("messages", json::array());
    if (!users.is_array() || !messages.is_array()) return fail(res, 400, "messages 和 users 必须是列表");
    std::lock_guard lk(db_->mutex());
    db_->script("BEGIN");
    try {
      for (auto& u : users) {
        if (!u.is_object() || !u["user_id"].is_string() || u["user_id"].get<std::string>().empty()) continue;
        db_->exec("INSERT INTO danmaku_users (owner_id, user_id, user_short_id, username, sec_uid, avatar_thumb, platform) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(owner_id, user_id) DO UPDATE SET username = excluded.username, "
                  "user_short_id = excluded.user_short_id, sec_uid = excluded.sec_uid, avatar_thumb = excluded.avatar_thumb",
                  {caller->user_id, u["user_id"], as_text_or_null(u.value("user_short_id", json())),
                   as_text_or_null(u.value("username", json())), as_text_or_null(u.value("sec_uid", json())),
                   u.value("avatar_thumb", json::array()).dump(), as_text_or_null(u.value("platform", json("douyin")))});
      }
      int saved = 0;
      for (auto& m : messages) {
        if (!m.is_object()) continue;
        auto mid = as_text_or_null(m.value("id", json()));
        if (mid.is_null() || mid.get<std::string>().empty()) continue;
        auto session = m.value("session_id", json());
        if (!session.is_number_integer()) session = nullptr;
        auto ts = m.value("timestamp", json());
        if (!ts.is_number()) ts = nullptr;
        saved += db_->exec("INSERT OR IGNORE INTO danmaku_messages (owner_id, id, user_id, session_id, content, timestamp, created_at, platform) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           {caller->user_id, mid, as_text_or_null(m.value("user_id", json())), session,
                            as_text_or_null(m.value("content", json())), ts, as_text_or_null(m.value("created_at", json())),
                            as_text_or_null(m.value("platform", json("douyin")))});
      }
      db_->script("COMMIT");
      ok(res, {{"saved", saved}}, 201);
    } catch (...) {
      db_->script("ROLLBACK");
      throw;
    }
  });
  api_.Put(R"(/api/danmaku/messages/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::string id = req.matches[1];
    if (db_->one("SELECT id FROM danmaku_messages WHERE owner_id = ? AND id = ?", {caller->user_id, id}).is_null())
      return fail(res, 404, "弹幕不存在");
    std::lock_guard lk(db_->mutex());
    if (body->contains("content"))
      db_->exec("UPDATE danmaku_messages SET content = ? WHERE owner_id = ? AND id = ?", {as_text_or_null((*body)["content"]), caller->user_id, id});
    if (body->contains("answer"))
      db_->exec("UPDATE danmaku_messages SET answer = ? WHERE owner_id = ? AND id = ?", {as_text_or_null((*body)["answer"]), caller->user_id, id});
    ok(res, db_->one("SELECT * FROM danmaku_messages WHERE owner_id = ? AND id = ?", {caller->user_id, id}));
  });
  api_.Put(R"(/api/danmaku/users/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::string id = req.matches[1];
    std::lock_guard lk(db_->mutex());
    db_->exec("INSERT OR IGNORE INTO danmaku_users (owner_id, user_id, platform) VALUES (?, ?, 'douyin')", {caller->user_id, id});
    if (body->contains("background"))
      db_->exec("UPDATE danmaku_users SET background = ? WHERE owner_id = ? AND user_id = ?", {as_text_or_null((*body)["background"]), caller->user_id, id});
    if (body->contains("session_id") && ((*body)["session_id"].is_number_integer() || (*body)["session_id"].is_null()))
      db_->exec("UPDATE danmaku_users SET session_id = ? WHERE owner_id = ? AND user_id = ?", {(*body)["session_id"], caller->user_id, id});
    if (body->contains("last_read_time"))
      db_->exec("UPDATE danmaku_users SET last_read_time = ? WHERE owner_id = ? AND user_id = ?", {as_text_or_null((*body)["last_read_time"]), caller->user_id, id});
    auto row = db_->one("SELECT * FROM danmaku_users WHERE owner_id = ? AND user_id = ?", {caller->user_id, id});
    row.erase("owner_id");
    ok(res, row);
  });

  // ---- settings: groups of keys, each stored as text and merged key by key ----
  api_.Get("/api/settings", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    json data = {{"audio", json::object()}, {"app", json::object()}};
    for (auto& row : db_->query("SELECT grp, key, value, updated_at FROM settings WHERE user_id = ? ORDER BY grp, key", {caller->user_id}))
      data[row["grp"].get<std::string>()][row["key"].get<std::string>()] = {{"value", row["value"]}, {"updated_at", row["updated_at"]}};
    ok(res, data);
  });
  api_.Put("/api/settings", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lk(db_->mutex());
    int changed = 0;
    auto now = iso_utc_now();
    for (const char* group : {"audio", "app"}) {
      if (!body->contains(group)) continue;
      auto& g = (*body)[group];
      if (!g.is_object()) return fail(res, 400, std::string(group) + " 必须是对象");
      for (auto& [key, value] : g.items()) {
        db_->exec("INSERT INTO settings (user_id, grp, key, value, updated_at) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT(user_id, grp, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                  {caller->user_id, group, key, as_text_or_null(value), now});
        ++changed;
      }
    }
    ok(res, {{"updated", changed}});
  });

  // ---- legacy data upload ----
  api_.Get("/api/sync/status", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto last = db_->one("SELECT migrated_at FROM migrations WHERE user_id = ? ORDER BY id DESC", {caller->user_id});
    ok(res, {{"migrated", !last.is_null()}, {"lastMigrationTime", last.is_null() ? json() : last["migrated_at"]}});
  });
  api_.Post("/api/sync/migrate", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller) return;
    auto body = body_object(req, res);
    if (!body) return;
    json stats = json::object();
    for (auto& key : MIGRATION_KEYS) {
      auto& list = (*body)[key];
      if (!list.is_null() && !list.is_array()) return fail(res, 400, key + " 必须是列表");
      stats[key] = list.is_array() ? list.size() : 0;
    }
    auto now = iso_utc_now();
    db_->exec("INSERT INTO migrations (user_id, migrated_at, payload, stats) VALUES (?, ?, ?, ?)",
              {caller->user_id, now, body->dump(), stats.dump()});
    ok(res, {{"success", true}, {"stats", stats}, {"migratedAt", now}});
  });

  // ---- releases for the updater (no authentication) ----
  api_.Get("/api/coding/check-update", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(state_mu_);
    ok(res, {{"Response", releases_}});
  });
  if (!options_.files_dir.empty()) api_.set_mount_point("/files", options_.files_dir);
}

void DevServer::install_console_routes() {
  console_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(CONSOLE_PAGE, "text/html; charset=utf-8"); });
  console_.Get("/index.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(CONSOLE_PAGE, "text/html; charset=utf-8"); });
  // The console pre-fills its login form from here. The password is handed out only when the
  // server was started with --console-autofill (unattended runs), and only to loopback callers.
  console_.Get("/dev-account.json", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!is_loopback(req.remote_addr)) return fail(res, 403, "forbidden");
    json body = {{"account", options_.account}};
    if (options_.console_autofill) body["password"] = options_.password;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  });
}

void DevServer::bind() {
  port_ = options_.port == 0 ? api_.bind_to_any_port(options_.host) : (api_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  if (options_.frontend_port >= 0) {
    frontend_port_ = options_.frontend_port == 0
                         ? console_.bind_to_any_port(options_.host)
                         : (console_.bind_to_port(options_.host, options_.frontend_port) ? options_.frontend_port : -1);
    if (frontend_port_ <= 0)
      throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.frontend_port));
  }
}

void DevServer::run() {
  if (frontend_port_ > 0) console_thread_ = std::thread([this] { console_.listen_after_bind(); });
  api_.listen_after_bind();
  if (console_thread_.joinable()) console_thread_.join();
}

void DevServer::stop() {
  api_.stop();
  console_.stop();
}

}  // namespace orvalis::devserver
