/*
 * Runs a local HTTP API over one SQLite database, with an optional second server for the console's
 * static pages. The constructor prepares folders, database, admin token, account and routes;
 * bind() then takes the ports, run() serves until stop(). An API request is logged, screened on
 * its headers, possibly met by an injected fault and authenticated; a signed-in handler then runs
 * in one transaction, kept when the status is below 400. Statements of signed-in handlers carry
 * the caller's id, which keeps users' rows apart. state_mu_ guards the faults, request log,
 * releases and env values.
 */
#include "devserver/dev_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/strings.h"
#include "devserver/download_variants.h"
#include "devserver/static_files.h"
#include "platform/files.h"
#include "platform/system.h"

namespace orvalis::devserver {

namespace {

// Written into each new hash by hash_password(). verify_password() reads the count back from the
// stored text, so a change here affects new hashes only and older ones still verify.
constexpr int PBKDF2_ITERATIONS = 120000;
// At the limit the oldest entry is dropped before a new one is added, so request_log_ holds at
// most this many.
constexpr size_t REQUEST_LOG_LIMIT = 10000;
// Upper bound for one injected delay, two minutes, since the sleep occupies the thread that serves
// the request.
constexpr int MAX_FAULT_DELAY_MS = 120000;

// Invalid UTF-8 in a string is replaced during the dump. The strict default would throw, and
// SQLite does not check that stored text is valid.
void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void ok(httplib::Response& res, const json& data, int status = 200) {
  send_json(res, status, {{"success", true}, {"data", data}});
}

// Sets the status and the error body but does not end the handler, so callers return right after
// it. Under in_tx() a status of 400 or more also causes the rollback.
void fail(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"success", false}, {"message", message}});
}

// An empty body counts as {}, so handlers can report the missing field with their own message. For
// other input that is not a JSON object the 400 answer is already written when nullopt comes back,
// and the caller just returns.
std::optional<json> body_object(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return json::object();
  JsonFailure why = JsonFailure::None;
  auto j = parse_outside_json(req.body, {}, &why);
  if (!j || !j->is_object()) {
    fail(res, 400, why == JsonFailure::TooDeep ? "请求体嵌套过深" : "请求体不是有效的 JSON 对象");
    return std::nullopt;
  }
  return j;
}

// Accepts decimal digits only: no sign, space or empty text. The cap of 18 digits keeps std::stoll
// from overflowing, as 999999999999999999 still fits in 64 bits while a number of 19 digits may
// not.
std::optional<long long> int_id(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

// Gives two hex digits for each random byte, so 32 bytes make a token of 64 characters. A failing
// generator throws, so no text is made from the zeroed buffer.
std::string random_hex(size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return hex_lower(buf);
}

// issue_token() and caller_of() must use the same digest, since a token is found again only by
// this text. Changing it would log everyone out.
std::string sha256_hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex_lower(std::string(reinterpret_cast<char*>(out), sizeof out));
}

// The salt goes in as the text it is stored as, not decoded from hex, so hashing and checking must
// both pass that same text. The 32 byte result gives 64 hex digits.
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
  // null stays SQL NULL. The boolean true becomes the text true, the number 5 the text 5, and an
  // array or object its JSON form.
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v;
  return v.dump();
}

// Turns true and false into 1 and 0 and lets numbers through as they are. A null result means the
// value had neither type, and the caller picks the fallback.
json bool_or_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v;
  return nullptr;
}

// The last form is how an IPv4 loopback client appears on a dual-stack IPv6 socket. The match is
// on the exact text, so other loopback addresses are refused.
bool is_loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1";
}

// Runs at each start, so its statements have to be repeatable. IF NOT EXISTS leaves an existing
// table as it is: a column added here does not reach a database that already has the table. Rows
// that can come with an id from the client (questions, danmaku_users, danmaku_messages) have the
// owner in their primary key, so two users can hold the same id.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL UNIQUE, name TEXT,
  password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
DROP TABLE IF EXISTS tokens;
CREATE TABLE IF NOT EXISTS auth_tokens (
  token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), created_at TEXT NOT NULL,
  expires_at_ms INTEGER NOT NULL);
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

// The lists that /api/sync/migrate checks and counts. Other keys in the upload are stored but
// neither checked nor counted.
const std::vector<std::string> MIGRATION_KEYS = {"sessions",       "viewers",       "questions",
                                                 "transcripts",    "bg_histories",  "danmaku_users",
                                                 "danmaku_messages", "audio_settings", "app_settings"};

// Wall clock time, because token expiry is kept in the database and must still mean the same after
// a restart, which a steady clock does not promise.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fixed .000 gives the same width and layout as iso_utc_now(), so comparing the two as text
// orders them by time.
std::string utc_text(std::time_t t) {
  std::tm tm = utc_calendar(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// The first instant of a month in the machine's local time, as the UTC text start times use.
std::string local_month_start(int year, int month) {
  std::tm tm{};
  // Month 13 is allowed, so that a caller can ask for the end of December: year 2024, month 13
  // gives 12 / 12 = 1 extra year and month index 0, which is January 2025.
  tm.tm_year = year - 1900 + (month - 1) / 12;
  tm.tm_mon = (month - 1) % 12;
  tm.tm_mday = 1;
  // Lets mktime work out whether daylight saving time applies on that day; a fixed value could
  // shift the start by an hour.
  tm.tm_isdst = -1;
  return utc_text(std::mktime(&tm));
}

// Tells whether body bytes may still follow on the connection. With no Transfer-Encoding, a
// missing Content-Length or one of exactly 0 means there are none.
bool announces_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

bool is_json_type(const std::string& type) {
  static const std::string JSON_TYPE = "application/json";
  if (!starts_with_icase(type, JSON_TYPE)) return false;
  // The type must end there or go on with a semicolon or space: application/json; charset=utf-8
  // passes, application/json5 does not.
  return type.size() == JSON_TYPE.size() || type[JSON_TYPE.size()] == ';' || type[JSON_TYPE.size()] == ' ';
}

// Routes answered without a login.
bool is_public_route(const httplib::Request& req) {
  // Method and path must both match, so a GET on the login path still needs a token. The download
  // rule is a prefix and covers whatever lies below it.
  return (req.method == "POST" && req.path == "/api/auth/login") || (req.method == "GET" && req.path == "/api/coding/check-update") ||
         (req.method == "GET" && req.path.rfind("/api/downloads/", 0) == 0);
}

// The scheme is matched without regard to case, as HTTP defines it, and the 7 characters skipped
// are the word and its space. A header with nothing after the scheme counts as no token.
std::optional<std::string> bearer_token(const httplib::Request& req) {
  auto auth = req.get_header_value("Authorization");
  if (!starts_with_icase(auth, "Bearer ")) return std::nullopt;
  auto token = trim(auth.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

std::string iso_utc_now() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  // The part within the second: 1234567 ms since the epoch leaves 567. It is padded to three
  // digits below, so that the text keeps a fixed width and sorts by time.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm = utc_calendar(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms));
}

// Gives four fields parted by $: scheme, iteration count, salt and digest. Each call draws a fresh
// salt, so the same password gives a different text each time and two hashes cannot be compared
// directly; verify_password() does the check.
std::string hash_password(const std::string& password) {
  auto salt = random_hex(16);
  return fmt::format("pbkdf2_sha256${}${}${}", PBKDF2_ITERATIONS, salt, pbkdf2_hex(password, salt, PBKDF2_ITERATIONS));
}

bool verify_password(const std::string& password, const std::string& stored) {
  auto parts = split(stored, '$');
  // Text without this form, as well as a count that std::stoi rejects or that is not positive, is
  // treated like a wrong password and not as an error.
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (...) {
    return false;
  }
  if (iterations <= 0) return false;
  auto computed = pbkdf2_hex(password, parts[2], iterations);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the first difference lies, unlike that of ==.
  return computed.size() == parts[3].size() && CRYPTO_memcmp(computed.data(), parts[3].data(), computed.size()) == 0;
}

// api_ and console_ are built from options_, so options_ has to be declared before them in the
// class. The steps in the body depend on their order as well: ensure_account() needs the open
// database, and the routes are in place before bind() and run() can be called.
DevServer::DevServer(Options options)
    : options_(std::move(options)), api_(options_.limits), console_(options_.limits) {
  // Folders are taken as their real paths once, so that only links below them are refused.
  auto real_dir = [](const std::string& dir, const char* what) {
    std::error_code ec;
    // canonical() fails for a path that does not exist, so a wrong folder stops the start here and
    // does not show up later as missing pages.
    auto p = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(p)) throw std::runtime_error(std::string(what) + " folder not found: " + dir);
    return p;
  };
  // A negative port means no console, and then its folder need not exist.
  if (options_.frontend_port >= 0) {
    console_dir_ = real_dir(options_.console_dir, "console");
    if (!std::filesystem::is_regular_file(console_dir_ / "index.html"))
      throw std::runtime_error("console folder has no index.html: " + console_dir_.string());
  }
  if (!options_.files_dir.empty()) files_dir_ = real_dir(options_.files_dir, "files");
  // Without configured releases the update check answers with a complete but empty list,
  // TotalCount 0.
  releases_ = options_.releases.is_null() ? json{{"ReleasePageList", {{"TotalCount", 0}, {"Releases", json::array()}}}}
                                          : options_.releases;
  if (options_.fault) faults_.push_back(*options_.fault);
  open_store();
  write_admin_token();
  ensure_account();
  install_admin_routes();
  install_api_routes();
  install_console_routes();
}

DevServer::~DevServer() {
  // Destroying a std::thread that is still joinable ends the process, so the servers are stopped
  // first and the console thread is joined.
  stop();
  if (console_thread_.joinable()) console_thread_.join();
}

void DevServer::open_store() {
  auto parent = std::filesystem::path(options_.db_path).parent_path();
  // The folder must exist before Db opens the file, as opening creates a file but no folders. A
  // folder made here is closed to other users; one that exists keeps its rights.
  if (!parent.empty() && !std::filesystem::exists(parent)) {
    std::filesystem::create_directories(parent);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  db_ = std::make_unique<Db>(options_.db_path);
  db_->script(SCHEMA);
}

void DevServer::write_admin_token() {
  // Each start makes a new token, so one read from the file of an earlier run is refused. The
  // newline at the end of the file is not part of the token, and a reader has to strip it.
  admin_token_ = random_hex(32);
  admin_token_file_ = options_.db_path + ".admin-token";
  try {
    write_private_file(admin_token_file_, admin_token_ + "\n");
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot write " + admin_token_file_.string() + ": " + e.code().message());
  }
}

// Returns false with the answer already written: 403 for a caller that is not local, whatever
// token it sends, and 401 for a missing or wrong token.
bool DevServer::admin_allowed(const httplib::Request& req, httplib::Response& res) const {
  if (!is_loopback(req.remote_addr)) {
    fail(res, 403, "forbidden");
    return false;
  }
  auto given = req.get_header_value("X-Admin-Token");
  if (given.size() != admin_token_.size() || CRYPTO_memcmp(given.data(), admin_token_.data(), given.size()) != 0) {
    fail(res, 401, "需要管理令牌 (X-Admin-Token)");
    return false;
  }
  return true;
}

// Runs before the body is read and decides from the method, path and headers alone. The order is
// body length, content type, admin token, fault, login; an injected fault therefore also hits
// requests without a valid token. Unhandled passes the request on to its route, Handled means that
// res holds the final answer.
httplib::Server::HandlerResponse DevServer::screen(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const bool api = req.path == "/api" || req.path.rfind("/api/", 0) == 0;
  const bool admin = req.path.rfind("/__admin", 0) == 0;
  // A refused body is never read, so the connection cannot carry another request after it.
  auto refuse = [&](int status, const std::string& message) {
    if (announces_body(req)) {
      GuardedServer::close_after_answer();
      res.set_header("Connection", "close");
    }
    // Status 0 says that the called check has already written its answer, which must not be
    // overwritten.
    if (status > 0) fail(res, status, message);
    return HR::Handled;
  };
  if (req.has_header("Transfer-Encoding")) return refuse(411, "请求体须带 Content-Length");
  if (req.has_header("Content-Length")) {
    auto length = int_id(req.get_header_value("Content-Length"));
    if (!length) return refuse(400, "Content-Length 无效");
    // int_id() lets no sign through, so the cast cannot turn a negative length into a huge one. A
    // length equal to the limit passes.
    if (static_cast<unsigned long long>(*length) > options_.body_limit) return refuse(413, "请求体过大");
  }
  // Asked of calls without a body too: a POST to /api/sessions needs the header although its
  // handler ignores the body.
  if ((api || admin) && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
      !is_json_type(req.get_header_value("Content-Type")))
    return refuse(415, "Content-Type 必须是 application/json");
  if (admin && !admin_allowed(req, res)) return refuse(0, "");
  if (!api) return HR::Unhandled;
  if (apply_fault(req, res) == HR::Handled) return refuse(0, "");
  if (!is_public_route(req) && !authenticate(req, res)) return refuse(0, "");
  return HR::Unhandled;
}

// The transaction opens before the handler and holds the connection until the handler is done, so
// what it checks is still true when it writes. A status of 400 or more, or an exception, leaves it
// uncommitted and Tx rolls it back. Handlers wrapped here must not open a Tx themselves, since
// SQLite does not nest BEGIN.
httplib::Server::Handler DevServer::in_tx(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Db::Tx tx(*db_);
    handler(req, res);
    if (res.status < 400) tx.commit();
  };
}

httplib::Server::Handler DevServer::signed_in(CallerHandler handler) {
  return in_tx([this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // screen() has checked the token already. This second check gives the handler its Caller and
    // catches an account disabled or a token expired in the meantime; on failure the 401 is
    // written and the handler does not run.
    auto caller = authenticate(req, res);
    if (caller) handler(req, res, *caller);
  });
}

httplib::Server::Handler DevServer::signed_in_with_body(BodyHandler handler) {
  return signed_in([handler = std::move(handler)](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    // A bad body sets 400, so the transaction, still empty, is rolled back. The handler gets a
    // mutable object because reading a missing key with [] inserts null.
    auto body = body_object(req, res);
    if (body) handler(req, res, caller, *body);
  });
}

// The configured password wins at each start: an existing account gets it anew and is enabled
// again, while its name stays. An empty account name skips this step.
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

// Picks the fields to show one by one, since the row may come from SELECT * and then also carries
// password_hash.
json DevServer::user_record(const json& row) const {
  return {{"id", row["id"]}, {"account", row["account"]}, {"name", row["name"]}, {"status", row["disabled"] == 1 ? "disabled" : "active"}};
}

// The table name becomes part of the SQL text, so it has to be a literal from the code and not
// input. The table needs the columns id and user_id, which rules out the danmaku tables with their
// owner_id. Another user's row and a missing row both give false, so callers answer 404 for
// either.
bool DevServer::owns(const char* table, const json& id, long long user_id) const {
  return !db_->one(fmt::format("SELECT id FROM {} WHERE id = ? AND user_id = ?", table), {id, user_id}).is_null();
}

json DevServer::viewer_json(json row) {
  // SQLite has no boolean type; a stored 1 becomes true and other values become false.
  row["is_finished"] = row["is_finished"] == 1;
  return row;
}

// The clear token exists only in the returned text. The table gets its digest, so a lost token
// cannot be read back, only replaced by a new login. The expiry is in milliseconds: an age of 3600
// s adds 3600000.
std::string DevServer::issue_token(long long user_id) {
  auto token = random_hex(32);
  db_->exec("INSERT INTO auth_tokens (token_hash, user_id, created_at, expires_at_ms) VALUES (?, ?, ?, ?)",
            {sha256_hex(token), user_id, iso_utc_now(), now_ms() + options_.token_max_age_s * 1000});
  return token;
}

// Finds the user behind a token. On failure it returns nullopt and puts the reason in message,
// testing for unknown, then expired, then disabled; the caller decides how to answer.
std::optional<DevServer::Caller> DevServer::caller_of(const std::string& token, std::string& message) {
  auto hash = sha256_hex(token);
  auto row = db_->one("SELECT u.*, t.expires_at_ms FROM auth_tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?", {hash});
  if (row.is_null()) {
    message = "登录已失效，请重新登录";
    return std::nullopt;
  }
  // A token ends at the very millisecond of its expiry. The stale row is removed here, when
  // somebody presents it.
  if (row["expires_at_ms"].get<long long>() <= now_ms()) {
    db_->exec("DELETE FROM auth_tokens WHERE token_hash = ?", {hash});
    message = "登录已过期，请重新登录";
    return std::nullopt;
  }
  if (row["disabled"] == 1) {
    message = "账号已被禁用";
    return std::nullopt;
  }
  return Caller{row["id"].get<long long>(), user_record(row)};
}

std::optional<DevServer::Caller> DevServer::authenticate(const httplib::Request& req, httplib::Response& res) {
  auto token = bearer_token(req);
  if (!token) {
    fail(res, 401, "未登录或登录已失效");
    return std::nullopt;
  }
  std::string message;
  auto caller = caller_of(*token, message);
  if (!caller) fail(res, 401, message);
  return caller;
}

httplib::Server::HandlerResponse DevServer::apply_fault(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  // Faults apply to the API paths only, so the admin calls that set and clear them keep working.
  if (req.path.rfind("/api/", 0) != 0 && req.path != "/api") return HR::Unhandled;
  // Drops the four characters of /api, so a fault's path is written without them: /sessions hits
  // /api/sessions and /api/sessions/3.
  std::string rel = req.path.substr(4);
  std::optional<Fault> hit;
  {
    std::lock_guard lk(state_mu_);
    // The first matching fault wins, in the order they were added. An empty method or path matches
    // every request.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && to_upper(it->method) != req.method) continue;
      if (!it->path_prefix.empty() && rel.rfind(it->path_prefix, 0) != 0) continue;
      // Copied, because the entry may be erased on the next line and the rest of the method runs
      // without the lock.
      hit = *it;
      // A count of 2 goes to 1 on the first hit and to 0 on the second, which removes the entry.
      // Counts of 0 or below do not take part in the countdown and last until the faults are
      // cleared.
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      break;
    }
  }
  if (!hit) return HR::Unhandled;
  // Slept outside the lock, or other requests would wait for state_mu_ when they are logged. A
  // fault that has only a delay falls through to Unhandled, and the request is then answered
  // normally, just late.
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
  // Admin endpoints for tests: loopback callers holding the admin token only (checked before the
  // body is read, and again here).
  auto guard = [this](const httplib::Request& req, httplib::Response& res) { return admin_allowed(req, res); };
  api_.Post("/__admin/faults", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    Fault f;
    // Fields left out give a fault that matches every API request, lasts until cleared and has no
    // effect unless delay_ms, status or drop is set.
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
      // Unlike ensure_account() at the start, this leaves the disabled flag as it is, so a new
      // password does not bring a disabled account back. A name in the body counts only for a new
      // account.
      db_->exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, existing["id"]});
    }
    ok(res, user_record(db_->one("SELECT * FROM users WHERE account = ?", {account})));
  });
  api_.Post("/__admin/users/disabled", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    // SQLite counts matched rows even when the value does not change, so 0 means that the account
    // does not exist. Tokens stay in the table: caller_of() reads the flag on each check, so they
    // are refused at once and work again after enabling, if they have not expired.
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
    // Replaces the whole document without looking at its shape, so the next update check returns
    // exactly what was put here.
    releases_ = *body;
    ok(res, json::object());
  });
  api_.Put("/__admin/env", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) return;
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lk(state_mu_);
    // The body is the complete new set, not a merge. Values that are not strings are left out.
    options_.env.clear();
    for (auto& [k, v] : body->items())
      if (v.is_string()) options_.env[k] = v.get<std::string>();
    ok(res, json::object());
  });
}

// Fills in the status of the entry written at arrival. The address of the request object is the
// key, which holds only while that request is being served; the mark is erased here because a
// later request may get the same address. A second call for the same request finds nothing and
// returns.
void DevServer::record_status(const httplib::Request& req, const httplib::Response& res) {
  std::lock_guard lk(state_mu_);
  auto it = pending_requests_.find(&req);
  if (it == pending_requests_.end()) return;
  // Searched from the end, where recent requests are. The entry may be gone, trimmed at the limit
  // or deleted over the admin route; then only the pending mark is erased.
  for (auto e = request_log_.rbegin(); e != request_log_.rend(); ++e) {
    // A dropped connection is logged with status 0, because the 200 set for it does not reach the
    // client as a whole answer.
    if ((*e)["seq"] == it->second) {
      (*e)["status"] = res.has_header("X-Fault") ? 0 : res.status;
      break;
    }
  }
  pending_requests_.erase(it);
}

void DevServer::install_api_routes() {
  // Requests are logged when they arrive and get their status just before the answer is
  // written, so a client that got its answer always finds its request complete in the log.
  // Method, path and status only: headers and bodies may carry tokens and passwords.
  install_request_log(api_, "api");
  api_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    GuardedServer::headers_complete();
    // Admin calls are left out of the log, so a test that reads or clears it does not find its own
    // calls there.
    if (req.path.rfind("/__admin", 0) != 0) {
      std::lock_guard lk(state_mu_);
      if (request_log_.size() >= REQUEST_LOG_LIMIT) request_log_.erase(request_log_.begin());
      long long seq = ++request_seq_;
      request_log_.push_back({{"seq", seq}, {"method", req.method}, {"path", req.path}, {"status", nullptr},
                              {"remote_port", req.remote_port}, {"time", iso_utc_now()}});
      pending_requests_[&req] = seq;
    }
    auto handled = screen(req, res);
    // The status of a refused request is already final here, so its log entry can be completed at
    // once.
    if (handled == httplib::Server::HandlerResponse::Handled) record_status(req, res);
    return handled;
  });
  api_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) { record_status(req, res); });
  api_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "内部错误";
    // Rethrown to get at the message. For a handler under in_tx() the exception has already rolled
    // the transaction back by the time it arrives here.
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("内部错误: ") + e.what();
    } catch (...) {
    }
    fail(res, 500, what);
  });
  api_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Fills in only answers without a body, such as the 404 for an unknown path, so that a
    // handler's own message is not replaced.
    if (res.body.empty()) fail(res, res.status, res.status == 404 ? "接口不存在" : "请求失败");
  });
  // A second bound, applied by httplib while it reads the body; screen() has judged only the
  // announced length.
  api_.set_payload_max_length(options_.body_limit);

  // ---- account ----
  api_.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    // [] on a missing key inserts null, so missing and wrongly typed fields both end as empty text
    // and get the same 400.
    auto account = (*body)["account"].is_string() ? (*body)["account"].get<std::string>() : "";
    auto password = (*body)["password"].is_string() ? (*body)["password"].get<std::string>() : "";
    if (account.empty() || password.empty()) return fail(res, 400, "请输入账号和密码");
    // Looked up and checked before the transaction opens: PBKDF2 is slow by design, and a held
    // connection would block the other threads meanwhile.
    auto row = db_->one("SELECT * FROM users WHERE account = ?", {account});
    if (row.is_null() || !verify_password(password, row["password_hash"].get<std::string>()))
      return fail(res, 401, "账号或密码错误");
    // Told only to a caller who gave the right password. An unknown account and a wrong password
    // share one answer above.
    if (row["disabled"] == 1) return fail(res, 403, "账号已被禁用");
    long long uid = row["id"].get<long long>();
    // Token and login record are stored together or not at all. This route is not wrapped by
    // signed_in(), so it opens its own transaction.
    Db::Tx tx(*db_);
    auto token = issue_token(uid);
    auto log_id = db_->insert("INSERT INTO login_logs (user_id, device_id, kind, login_at) VALUES (?, ?, 'login', ?)",
                              {uid, req.get_header_value("X-Device-ID").substr(0, 64), iso_utc_now()});
    tx.commit();
    ok(res, {{"token", token}, {"user", user_record(row)}, {"loginLogId", log_id}});
  });
  api_.Post("/api/auth/logout", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    // The token used for the logout stops working whatever the login record says.
    db_->exec("DELETE FROM auth_tokens WHERE token_hash = ?", {sha256_hex(bearer_token(req).value_or(""))});
    auto& id = body["loginLogId"];
    if (!id.is_number_integer()) return fail(res, 400, "缺少 loginLogId");
    int n = db_->exec("UPDATE login_logs SET logout_at = ? WHERE id = ? AND user_id = ?", {iso_utc_now(), id, caller.user_id});
    if (n == 0) return fail(res, 404, "登录记录不存在");
    ok(res, {{"loginLogId", id}});
  }));
  api_.Post("/api/auth/last-login", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    // The client goes on with the token it has, and no new one is issued. The kind resume tells
    // this record from a real login, and the logout route accepts its id as loginLogId in the same
    // way.
    auto id = db_->insert("INSERT INTO login_logs (user_id, device_id, kind, login_at) VALUES (?, ?, 'resume', ?)",
                          {caller.user_id, req.get_header_value("X-Device-ID").substr(0, 64), iso_utc_now()});
    ok(res, {{"loginLogId", id}});
  }));
  api_.Get("/api/env", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    json data = json::object();
    // The database mutex is already held here, taken by in_tx(). Code that needs both must take
    // them in this order; holding state_mu_ first and then using db_ could deadlock.
    std::lock_guard lk(state_mu_);
    for (auto& [k, v] : options_.env) data[k] = v;
    ok(res, data);
  }));

  // ---- sessions ----
  api_.Post("/api/sessions", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    auto start = iso_utc_now();
    auto id = db_->insert("INSERT INTO sessions (user_id, start_time) VALUES (?, ?)", {caller.user_id, start});
    ok(res, db_->one("SELECT * FROM sessions WHERE id = ? AND user_id = ?", {id, caller.user_id}), 201);
  }));
  api_.Put(R"(/api/sessions/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    // Text that is not a plain number cannot name a session, hence 404 and not 400.
    auto id = int_id(req.matches[1]);
    if (!id) return fail(res, 404, "场次不存在");
    auto& duration = body["duration"];
    if (!duration.is_number()) return fail(res, 400, "duration 必须是数字");
    // Fractions are cut off: 12.9 is stored as 12. The user_id in the WHERE clause makes another
    // user's session look like a missing one, with 0 changed rows.
    int n = db_->exec("UPDATE sessions SET duration = ?, end_time = ? WHERE id = ? AND user_id = ?",
                      {static_cast<long long>(duration.get<double>()), iso_utc_now(), *id, caller.user_id});
    if (n == 0) return fail(res, 404, "场次不存在");
    ok(res, db_->one("SELECT * FROM sessions WHERE id = ? AND user_id = ?", {*id, caller.user_id}));
  }));
  api_.Get("/api/sessions", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    auto year = int_id(req.get_param_value("year"));
    auto month = int_id(req.get_param_value("month"));
    if (!year || !month || *month < 1 || *month > 12 || *year < 1970 || *year > 9999)
      return fail(res, 400, "year 和 month 必须是有效的整数");
    // The month as the host lives it: local midnight to local midnight, compared as UTC text.
    auto from = local_month_start(static_cast<int>(*year), static_cast<int>(*month));
    // December asks for month 13, which local_month_start() carries into January. The range
    // includes from and excludes to, so a session started exactly at midnight belongs to one month
    // only.
    auto to = local_month_start(static_cast<int>(*year), static_cast<int>(*month) + 1);
    ok(res, db_->query("SELECT s.*, (SELECT COUNT(*) FROM viewers v WHERE v.session_id = s.id AND v.user_id = s.user_id) AS viewer_count "
                       "FROM sessions s WHERE s.user_id = ? AND s.start_time >= ? AND s.start_time < ? ORDER BY s.id DESC",
                       {caller.user_id, from, to}));
  }));
  api_.Get(R"(/api/sessions/([^/]+)/danmaku)", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    auto id = int_id(req.matches[1]);
    if (!id || !owns("sessions", *id, caller.user_id))
      return fail(res, 404, "场次不存在");
    // The LEFT JOIN keeps messages whose sender has no row in danmaku_users; their user fields are
    // null. Equal timestamps fall back to the rowid, so that the order is stable.
    auto rows = db_->query(
        "SELECT m.id, m.user_id, m.session_id, m.content, m.timestamp, m.created_at, m.platform, m.answer, "
        "u.username, u.user_short_id, u.sec_uid, u.avatar_thumb FROM danmaku_messages m "
        "LEFT JOIN danmaku_users u ON u.owner_id = m.owner_id AND u.user_id = m.user_id "
        "WHERE m.owner_id = ? AND m.session_id = ? ORDER BY m.timestamp, m.rowid",
        {caller.user_id, *id});
    for (auto& r : rows) {
      // Stored as JSON text and turned back into a value here. Text that does not parse gives null
      // and does not fail the request.
      auto thumb = r["avatar_thumb"].is_string() ? parse_outside_json(r["avatar_thumb"].get<std::string>()) : std::nullopt;
      r["avatar_thumb"] = thumb.value_or(json());
    }
    ok(res, rows);
  }));
  api_.Get(R"(/api/sessions/([^/]+)/viewers)", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    auto id = int_id(req.matches[1]);
    if (!id || !owns("sessions", *id, caller.user_id))
      return fail(res, 404, "场次不存在");
    auto viewers = db_->query("SELECT * FROM viewers WHERE session_id = ? AND user_id = ? ORDER BY id", {*id, caller.user_id});
    for (auto& v : viewers) {
      v = viewer_json(v);
      // Two more queries for each viewer, run in the request's transaction, so that viewers,
      // transcripts and notes come from the same state.
      v["transcript"] = db_->query(
          "SELECT id, item_id, timestamp, speaker, text, answer FROM transcripts WHERE viewer_id = ? AND user_id = ? ORDER BY id",
          {v["id"], caller.user_id});
      v["bg_history"] = db_->query(
          "SELECT id, timestamp, content FROM bg_history WHERE viewer_id = ? AND user_id = ? ORDER BY id", {v["id"], caller.user_id});
    }
    ok(res, viewers);
  }));

  // ---- viewers, transcripts, background notes ----
  api_.Post("/api/viewers", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    // A missing session_id and an explicit null both mean a viewer without a session; otherwise it
    // must be a session of the caller.
    json session = body.contains("session_id") ? body["session_id"] : json();
    if (!session.is_null()) {
      if (!session.is_number_integer() ||
          !owns("sessions", session, caller.user_id))
        return fail(res, 404, "场次不存在");
    }
    auto name = body["name"].is_string() ? body["name"].get<std::string>() : "";
    auto type = body["viewer_type"].is_string() ? body["viewer_type"] : json("ONLINE");
    auto now = iso_utc_now();
    auto id = db_->insert("INSERT INTO viewers (user_id, session_id, name, viewer_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                          {caller.user_id, session, name, type, now, now});
    ok(res, viewer_json(db_->one("SELECT * FROM viewers WHERE id = ? AND user_id = ?", {id, caller.user_id})), 201);
  }));
  api_.Put(R"(/api/viewers/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    auto id = int_id(req.matches[1]);
    if (!id || !owns("viewers", *id, caller.user_id))
      return fail(res, 404, "观众不存在");
    // Runs one UPDATE for each field that is present, so absent fields keep their value. The
    // shared transaction makes the updates take effect as one.
    auto set = [&](const char* column, const json& value) {
      db_->exec(fmt::format("UPDATE viewers SET {} = ? WHERE id = ? AND user_id = ?", column), {value, *id, caller.user_id});
    };
    // Column names come from this fixed list only; values are bound.
    if (body.contains("name")) set("name", as_text_or_null(body["name"]));
    if (body.contains("background")) set("background", as_text_or_null(body["background"]));
    // true gives 1 and a number stays as it is, while text or null gives 0, because the column is
    // NOT NULL.
    if (body.contains("is_finished")) set("is_finished", bool_or_int(body["is_finished"]).is_null() ? json(0) : bool_or_int(body["is_finished"]));
    if (body.contains("final_duration") && body["final_duration"].is_number())
      set("final_duration", static_cast<long long>(body["final_duration"].get<double>()));
    if (body.contains("viewer_type")) set("viewer_type", as_text_or_null(body["viewer_type"]));
    if (body.contains("current_bg_index") && body["current_bg_index"].is_number_integer())
      set("current_bg_index", body["current_bg_index"]);
    set("updated_at", iso_utc_now());
    ok(res, viewer_json(db_->one("SELECT * FROM viewers WHERE id = ? AND user_id = ?", {*id, caller.user_id})));
  }));
  api_.Post("/api/transcripts", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    auto viewer = body.value("viewer_id", json());
    if (!viewer.is_null() &&
        (!viewer.is_number_integer() || !owns("viewers", viewer, caller.user_id)))
      return fail(res, 404, "观众不存在");
    // A client that resends a line after a lost answer gets the stored row, not a second one.
    auto item = body.value("item_id", json());
    // Lookup and insert lie in one transaction, so two copies of a line arriving together cannot
    // both miss and be stored twice. A resent line is answered with 200, a new one with 201.
    if (item.is_string()) {
      auto existing = db_->one("SELECT * FROM transcripts WHERE user_id = ? AND item_id = ?", {caller.user_id, item});
      if (!existing.is_null() && !existing.empty()) return ok(res, existing);
    }
    auto id = db_->insert("INSERT INTO transcripts (user_id, viewer_id, item_id, timestamp, speaker, text, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {caller.user_id, viewer, as_text_or_null(body.value("item_id", json())), as_text_or_null(body.value("timestamp", json())),
               as_text_or_null(body.value("speaker", json())), as_text_or_null(body.value("text", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM transcripts WHERE id = ? AND user_id = ?", {id, caller.user_id}), 201);
  }));
  api_.Put(R"(/api/transcripts/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    // Digits can match one line's item_id and another line's id. The highest id wins then, because
    // the rows come in descending order and one() takes the first.
    std::string key = req.matches[1];
    // Addressed by the line's own item id (what the frontend knows) or by the server id.
    auto row = db_->one("SELECT id FROM transcripts WHERE user_id = ? AND (item_id = ? OR CAST(id AS TEXT) = ?) ORDER BY id DESC",
                        {caller.user_id, key, key});
    if (row.is_null()) return fail(res, 404, "转录不存在");
    const json where = {row["id"], caller.user_id};
    if (body.contains("text"))
      db_->exec("UPDATE transcripts SET text = ? WHERE id = ? AND user_id = ?", {as_text_or_null(body["text"]), where[0], where[1]});
    if (body.contains("answer"))
      db_->exec("UPDATE transcripts SET answer = ? WHERE id = ? AND user_id = ?", {as_text_or_null(body["answer"]), where[0], where[1]});
    ok(res, db_->one("SELECT * FROM transcripts WHERE id = ? AND user_id = ?", where));
  }));
  api_.Post("/api/bg-history", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    auto viewer = body.value("viewer_id", json());
    if (!viewer.is_null() &&
        (!viewer.is_number_integer() || !owns("viewers", viewer, caller.user_id)))
      return fail(res, 404, "观众不存在");
    auto session = body.value("session_id", json());
    // A session of the wrong type is dropped and the note is kept, whereas a wrongly typed viewer
    // is refused above.
    if (!session.is_null() && !session.is_number_integer()) session = nullptr;
    if (!session.is_null() && !owns("sessions", session, caller.user_id)) return fail(res, 404, "场次不存在");
    auto id = db_->insert("INSERT INTO bg_history (user_id, viewer_id, session_id, timestamp, content, created_at) VALUES (?, ?, ?, ?, ?, ?)",
              {caller.user_id, viewer, session, as_text_or_null(body.value("timestamp", json())),
               as_text_or_null(body.value("content", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM bg_history WHERE id = ? AND user_id = ?", {id, caller.user_id}), 201);
  }));

  // ---- questions ----
  api_.Post("/api/questions", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    std::string id = body["id"].is_string() && !body["id"].get<std::string>().empty() ? body["id"].get<std::string>() : uuid4();
    // The camel case name wins when it is present, even with a null value; the snake case one is
    // then not looked at.
    auto session = body.contains("sessionId") ? body["sessionId"] : body.value("session_id", json());
    auto viewer = body.contains("viewerId") ? body["viewerId"] : body.value("viewer_id", json());
    if (!session.is_number_integer()) session = nullptr;
    if (!viewer.is_number_integer()) viewer = nullptr;
    if (!session.is_null() && !owns("sessions", session, caller.user_id)) return fail(res, 404, "场次不存在");
    if (!viewer.is_null() && !owns("viewers", viewer, caller.user_id)) return fail(res, 404, "观众不存在");
    // Posting an id again replaces the whole row: fields missing from the second body become NULL
    // and created_at is new. Single fields are changed through the PUT route below. The key
    // includes user_id, so another user's question with the same id is not touched.
    db_->exec("INSERT OR REPLACE INTO questions (id, user_id, session_id, viewer_id, text, quick_answer, answer, view_type, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, caller.user_id, session, viewer, as_text_or_null(body.value("text", json())),
               as_text_or_null(body.value("quick_answer", json())), as_text_or_null(body.value("answer", json())),
               as_text_or_null(body.value("view_type", json())), iso_utc_now()});
    ok(res, db_->one("SELECT * FROM questions WHERE id = ? AND user_id = ?", {id, caller.user_id}), 201);
  }));
  api_.Put(R"(/api/questions/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    std::string id = req.matches[1];
    // Question ids are text and are bound as such, unlike the integer ids of sessions and viewers.
    if (!owns("questions", id, caller.user_id))
      return fail(res, 404, "问题不存在");
    if (body.contains("quick_answer"))
      db_->exec("UPDATE questions SET quick_answer = ? WHERE id = ? AND user_id = ?", {as_text_or_null(body["quick_answer"]), id, caller.user_id});
    if (body.contains("answer"))
      db_->exec("UPDATE questions SET answer = ? WHERE id = ? AND user_id = ?", {as_text_or_null(body["answer"]), id, caller.user_id});
    ok(res, db_->one("SELECT * FROM questions WHERE id = ? AND user_id = ?", {id, caller.user_id}));
  }));

  // ---- live comments ----
  api_.Post("/api/danmaku/messages", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    auto users = body.value("users", json::array());
    auto messages = body.value("messages", json::array());
    if (!users.is_array() || !messages.is_array()) return fail(res, 400, "messages 和 users 必须是列表");
    {
      for (auto& u : users) {
        // is_object() has to come first, as [] with a key throws on text, numbers and arrays.
        // Entries without a usable user_id are skipped and the rest of the batch goes on.
        if (!u.is_object() || !u["user_id"].is_string() || u["user_id"].get<std::string>().empty()) continue;
        // For a known user only the profile fields are refreshed. background, session_id and
        // last_read_time, which the PUT route sets, survive.
        db_->exec("INSERT INTO danmaku_users (owner_id, user_id, user_short_id, username, sec_uid, avatar_thumb, platform) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(owner_id, user_id) DO UPDATE SET username = excluded.username, "
                  "user_short_id = excluded.user_short_id, sec_uid = excluded.sec_uid, avatar_thumb = excluded.avatar_thumb",
                  {caller.user_id, u["user_id"], as_text_or_null(u.value("user_short_id", json())),
                   as_text_or_null(u.value("username", json())), as_text_or_null(u.value("sec_uid", json())),
                   u.value("avatar_thumb", json::array()).dump(), as_text_or_null(u.value("platform", json("douyin")))});
      }
      int saved = 0;
      for (auto& m : messages) {
        if (!m.is_object()) continue;
        // A numeric id becomes text, so 42 sent as a number and as a string is the same message.
        auto mid = as_text_or_null(m.value("id", json()));
        if (mid.is_null() || mid.get<std::string>().empty()) continue;
        auto session = m.value("session_id", json());
        if (!session.is_number_integer()) session = nullptr;
        // One foreign session refuses the whole batch: nothing of it is kept.
        if (!session.is_null() && !owns("sessions", session, caller.user_id)) return fail(res, 404, "场次不存在");
        auto ts = m.value("timestamp", json());
        if (!ts.is_number()) ts = nullptr;
        // A message already stored under this id is ignored and adds 0, so a batch can be sent
        // again and saved counts just the new ones: three messages of which one is known give 2.
        saved += db_->exec("INSERT OR IGNORE INTO danmaku_messages (owner_id, id, user_id, session_id, content, timestamp, created_at, platform) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           {caller.user_id, mid, as_text_or_null(m.value("user_id", json())), session,
                            as_text_or_null(m.value("content", json())), ts, as_text_or_null(m.value("created_at", json())),
                            as_text_or_null(m.value("platform", json("douyin")))});
      }
      ok(res, {{"saved", saved}}, 201);
    }
  }));
  api_.Put(R"(/api/danmaku/messages/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    std::string id = req.matches[1];
    if (db_->one("SELECT id FROM danmaku_messages WHERE owner_id = ? AND id = ?", {caller.user_id, id}).is_null())
      return fail(res, 404, "弹幕不存在");
    if (body.contains("content"))
      db_->exec("UPDATE danmaku_messages SET content = ? WHERE owner_id = ? AND id = ?", {as_text_or_null(body["content"]), caller.user_id, id});
    if (body.contains("answer"))
      db_->exec("UPDATE danmaku_messages SET answer = ? WHERE owner_id = ? AND id = ?", {as_text_or_null(body["answer"]), caller.user_id, id});
    ok(res, db_->one("SELECT * FROM danmaku_messages WHERE owner_id = ? AND id = ?", {caller.user_id, id}));
  }));
  api_.Put(R"(/api/danmaku/users/([^/]+))", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    std::string id = req.matches[1];
    if (body.contains("session_id") && body["session_id"].is_number_integer() &&
        !owns("sessions", body["session_id"], caller.user_id))
      return fail(res, 404, "场次不存在");
    // Makes sure the row exists, so the updates below also work for a user who has not appeared in
    // a batch yet.
    db_->exec("INSERT OR IGNORE INTO danmaku_users (owner_id, user_id, platform) VALUES (?, ?, 'douyin')", {caller.user_id, id});
    if (body.contains("background"))
      db_->exec("UPDATE danmaku_users SET background = ? WHERE owner_id = ? AND user_id = ?", {as_text_or_null(body["background"]), caller.user_id, id});
    // An explicit null detaches the user from the session; other types that are not integers are
    // ignored.
    if (body.contains("session_id") && (body["session_id"].is_number_integer() || body["session_id"].is_null()))
      db_->exec("UPDATE danmaku_users SET session_id = ? WHERE owner_id = ? AND user_id = ?", {body["session_id"], caller.user_id, id});
    if (body.contains("last_read_time"))
      db_->exec("UPDATE danmaku_users SET last_read_time = ? WHERE owner_id = ? AND user_id = ?", {as_text_or_null(body["last_read_time"]), caller.user_id, id});
    auto row = db_->one("SELECT * FROM danmaku_users WHERE owner_id = ? AND user_id = ?", {caller.user_id, id});
    // The insert above guarantees a row, so this is an object and not null, which erase() by key
    // requires.
    row.erase("owner_id");
    ok(res, row);
  }));

  // ---- settings: groups of keys, each stored as text and merged key by key ----
  api_.Get("/api/settings", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    // Both groups are present even when nothing is stored, so a client can index them without a
    // check. Values come back as the stored text, so a saved number returns as a string.
    json data = {{"audio", json::object()}, {"app", json::object()}};
    for (auto& row : db_->query("SELECT grp, key, value, updated_at FROM settings WHERE user_id = ? ORDER BY grp, key", {caller.user_id}))
      data[row["grp"].get<std::string>()][row["key"].get<std::string>()] = {{"value", row["value"]}, {"updated_at", row["updated_at"]}};
    ok(res, data);
  }));
  api_.Put("/api/settings", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    // All or nothing: every group is checked before any is written (and the transaction
    // undoes a write that fails).
    for (const char* group : {"audio", "app"})
      if (body.contains(group) && !body[group].is_object()) return fail(res, 400, std::string(group) + " 必须是对象");
    int changed = 0;
    // Taken once, so that keys saved together carry the same updated_at.
    auto now = iso_utc_now();
    for (const char* group : {"audio", "app"}) {
      if (!body.contains(group)) continue;
      auto& g = body[group];
      for (auto& [key, value] : g.items()) {
        // The body {"audio": {"volume": 0.5}} writes one row: grp audio, key volume, value 0.5 as
        // text. Keys that are absent stay as they are, and a null value stores NULL without
        // deleting the key.
        db_->exec("INSERT INTO settings (user_id, grp, key, value, updated_at) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT(user_id, grp, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                  {caller.user_id, group, key, as_text_or_null(value), now});
        ++changed;
      }
    }
    ok(res, {{"updated", changed}});
  }));

  // ---- legacy data upload ----
  api_.Get("/api/sync/status", signed_in([this](const httplib::Request& req, httplib::Response& res, const Caller& caller) {
    auto last = db_->one("SELECT migrated_at FROM migrations WHERE user_id = ? ORDER BY id DESC", {caller.user_id});
    ok(res, {{"migrated", !last.is_null()}, {"lastMigrationTime", last.is_null() ? json() : last["migrated_at"]}});
  }));
  api_.Post("/api/sync/migrate", signed_in_with_body([this](const httplib::Request& req, httplib::Response& res, const Caller& caller, json& body) {
    json stats = json::object();
    for (auto& key : MIGRATION_KEYS) {
      // [] adds a missing list as null, which counts as 0 and also appears in the stored payload.
      auto& list = body[key];
      if (!list.is_null() && !list.is_array()) return fail(res, 400, key + " 必须是列表");
      stats[key] = list.is_array() ? list.size() : 0;
    }
    auto now = iso_utc_now();
    // The upload is kept as one JSON text; its entries are not spread over the other tables. Each
    // call adds a row, and the status route above reports the newest.
    db_->exec("INSERT INTO migrations (user_id, migrated_at, payload, stats) VALUES (?, ?, ?, ?)",
              {caller.user_id, now, body.dump(), stats.dump()});
    ok(res, {{"success", true}, {"stats", stats}, {"migratedAt", now}});
  }));

  // ---- releases for the updater (no authentication) ----
  api_.Get("/api/coding/check-update", [this](const httplib::Request&, httplib::Response& res) {
    // The admin route can replace releases_ from another thread, so the lock is held until the
    // answer has been built from it.
    std::lock_guard lk(state_mu_);
    ok(res, {{"Response", releases_}});
  });
  // Without a files folder these routes are not installed, and requests for them end as 404
  // through the error handler.
  if (!files_dir_.empty()) {
    install_download_variants(api_, files_dir_);
    api_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve_static(files_dir_, req.matches[1], "application/octet-stream", res);
    });
  }
}

void DevServer::install_console_routes() {
  install_request_log(console_, "console");
  // Idle connections and reads are limited to 5 seconds and bodies to 65536 bytes, which is enough
  // because this server has GET routes only.
  console_.set_keep_alive_timeout(5);
  console_.set_read_timeout(5);
  console_.set_payload_max_length(64 * 1024);
  // The console pre-fills its login form from here. The password is handed out only when the
  // server was started with --console-autofill (unattended runs), and only to loopback callers.
  console_.Get("/dev-account.json", [this](const httplib::Request& req, httplib::Response& res) {
    // The answer may contain the password, so no cache should keep it.
    res.set_header("Cache-Control", "no-store");
    if (!is_loopback(req.remote_addr)) return fail(res, 403, "forbidden");
    json body = {{"account", options_.account}};
    if (options_.console_autofill) body["password"] = options_.password;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  });
  // Whether a stored login still holds, so that the console shows a stale one as logged out. The
  // token comes in a header: a foreign page would need a preflight, which this server never grants.
  console_.Get("/token-check", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!is_loopback(req.remote_addr)) return fail(res, 403, "forbidden");
    auto token = bearer_token(req);
    std::string message;
    // caller_of() runs only when a token was sent. It also deletes an expired token, so even this
    // GET can change the database.
    bool valid = token && caller_of(*token, message).has_value();
    res.set_content(json{{"valid", valid}}.dump(), "application/json; charset=utf-8");
  });
  console_.Get("/", [this](const httplib::Request&, httplib::Response& res) { serve_static(console_dir_, "index.html", "", res); });
  // Has to come last: httplib tries routes in the order they were added, and this pattern would
  // also catch the two named paths above. It needs at least one character, hence the separate
  // route for /.
  console_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    serve_static(console_dir_, req.matches[1], "", res);
  });
}

void DevServer::install_request_log(httplib::Server& server, const char* name) {
  // One line per request: method, path, status and milliseconds. Never the query, headers or
  // body, which carry tokens and passwords; the path is cut and stripped of control characters.
  server.set_logger([this, name](const httplib::Request& req, const httplib::Response& res) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    GuardedServer::request_started());
    std::string path = req.path.substr(0, 200);
    // The cast matters where char is signed: without it the bytes of UTF-8 text above 0x7f would
    // be negative, count as less than 0x20 and turn into question marks.
    for (auto& c : path)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    auto line = fmt::format("orvalis-devserver: {} {} {} {} {}ms\n", name, req.method.substr(0, 16), path, res.status, ms.count());
    // Both servers and their threads write to the same stdout; the lock and the single fwrite keep
    // lines whole. The line is formatted beforehand, so the lock is held only for the output.
    std::lock_guard lk(output_mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

void DevServer::bind() {
  // Port 0 lets the system choose, and port_ then holds the real number; a failure ends up as a
  // value of 0 or below. Binding is separate from run(), so an occupied port is reported before
  // serving starts.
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
  // The console gets its own thread because listen_after_bind() blocks until the server is
  // stopped. bind() has to be called first, as it sets the port tested here. run() returns after
  // both servers have ended.
  if (frontend_port_ > 0) console_thread_ = std::thread([this] { console_.listen_after_bind(); });
  api_.listen_after_bind();
  if (console_thread_.joinable()) console_thread_.join();
}

// Ends both listening loops, which lets run() return. The console thread is not joined here but in
// run() or the destructor.
void DevServer::stop() {
  api_.stop();
  console_.stop();
}

}  // namespace orvalis::devserver
