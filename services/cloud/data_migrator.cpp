/*
 * Reads the legacy SQLite file into one JSON object, with an array of row objects per table, and
 * posts it to the server in a single request. check_migration_status asks whether the server
 * already holds data; migrate_to_server does not repeat that question, so the caller has to ask
 * first. One byte budget covers all tables together. Both requests report a 401 through
 * on_auth_error_ and turn other failures into a JSON answer, while a failure to read the local
 * file is thrown to the caller.
 */
#include "services/cloud/data_migrator.h"

#include <sqlite3.h>

#include <stdexcept>

#include "core/encoding.h"
#include "core/log.h"

namespace orvalis {

namespace fs = std::filesystem;

namespace {

// A text as JSON can carry it: invalid UTF-8 sequences become U+FFFD, so one bad row never
// breaks the whole upload.
std::string valid_utf8(std::string_view bytes) {
  // The replacing dump swaps the bad bytes, and parsing its output gives plain text again. The
  // bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b'; valid text comes back unchanged.
  std::string dumped = json(std::string(bytes)).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(dumped).get<std::string>();
}

// Status 500 with {"message": "busy"} gives "HTTP 500 busy". A body that is not a JSON object, or
// a message that is not a string, leaves just "HTTP 500".
std::string error_text(const net::HttpResponse& resp) {
  std::string message;
  if (auto body = parse_outside_json(resp.body); body && body->is_object()) {
    auto m = body->value("message", json());
    if (m.is_string()) message = m.get<std::string>();
  }
  return "HTTP " + std::to_string(resp.status) + (message.empty() ? "" : " " + message);
}

// Owns one connection, which is why it cannot be copied: two owners would close it twice. It is
// opened without SQLite's own mutex, so one object must not be used by two threads at once.
class ReadOnlyDb {
 public:
  explicit ReadOnlyDb(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("本地数据库不存在: " + path.string());
    // Read-only and never created: the legacy file stays exactly as it was.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the detailed message lives
      // in it. The text is therefore copied before the close. The close has to happen here because
      // the destructor does not run when a constructor throws.
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("无法打开本地数据库: " + msg);
    }
    // If another program holds a lock on the file, a read retries for up to 2 seconds before it
    // fails.
    sqlite3_busy_timeout(db_, 2000);
  }
  ~ReadOnlyDb() { sqlite3_close(db_); }
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  // Every row as an object of its columns; `budget` is what the values may still take.
  json rows(const std::string& sql, size_t& budget) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    json out = json::array();
    // From here on the statement must be finalized on both ways out. An open statement would make
    // sqlite3_close in the destructor refuse to close the connection.
    try {
      const int columns = sqlite3_column_count(st);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        json row = json::object();
        for (int c = 0; c < columns; ++c) {
          const char* name = sqlite3_column_name(st, c);
          std::string key = valid_utf8(name ? name : "");
          // Every value is charged for its column name plus a flat 8 bytes, so numbers and nulls
          // use up the budget too: an integer in column "id" costs 10.
          size_t cost = key.size() + 8;
          // SQLite stores a type with each value, not just with the column, so it is asked again
          // for every row.
          switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER: row[key] = static_cast<int64_t>(sqlite3_column_int64(st, c)); break;
            case SQLITE_FLOAT: row[key] = sqlite3_column_double(st, c); break;
            case SQLITE_TEXT: {
              auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
              // The length comes from SQLite rather than from a terminating zero, so text with an
              // embedded zero byte is not cut short.
              std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
              cost += text.size();
              row[key] = valid_utf8(text);
              break;
            }
            case SQLITE_BLOB: {
              // JSON has no bytes: a blob travels as its Base64 text.
              auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
              std::string_view bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
              // An upper bound for the Base64 length, which turns 3 bytes into 4: 10 bytes are
              // charged 13 + 4 = 17 and need at most 16.
              cost += bytes.size() * 4 / 3 + 4;
              row[key] = base64_encode(bytes);
              break;
            }
            // NULL keeps its key with a null value, so the rows of a table have the same keys.
            default: row[key] = nullptr; break;
          }
          // Compared before subtracting, because budget is unsigned: taking 120 from 100 would
          // wrap to a huge number and lift the limit.
          if (cost > budget) throw std::runtime_error("本地数据过大，无法一次上传");
          budget -= cost;
        }
        out.push_back(std::move(row));
      }
      // The loop also ends on an error. Without this check a read broken off halfway would pass
      // for a complete table.
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    } catch (...) {
      sqlite3_finalize(st);
      throw;
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// Each pair is a query and the key its rows get in the upload; the two names can differ, as with
// bg_history and bg_histories. The order is also the order in which tables draw on the budget. A
// table missing from the file makes its query fail, and with it the whole read.
const std::vector<std::pair<std::string, std::string>>& legacy_table_queries() {
  static const std::vector<std::pair<std::string, std::string>> queries = {
      {"SELECT * FROM sessions", "sessions"},
      {"SELECT * FROM viewers", "viewers"},
      {"SELECT * FROM questions", "questions"},
      {"SELECT * FROM transcripts", "transcripts"},
      {"SELECT * FROM bg_history", "bg_histories"},
      {"SELECT * FROM danmaku_users", "danmaku_users"},
      {"SELECT * FROM danmaku_messages", "danmaku_messages"},
      {"SELECT * FROM audio_settings", "audio_settings"},
      {"SELECT * FROM app_settings WHERE key != 'migrated_to_server'", "app_settings"},
  };
  return queries;
}

DataMigrator::DataMigrator(fs::path db_path, std::string server_url, std::string token,
                           std::function<void()> on_auth_error)
    : db_path_(std::move(db_path)),
      server_url_(std::move(server_url)),
      token_(std::move(token)),
      on_auth_error_(std::move(on_auth_error)) {}

// Only builds the path; whether the file exists is checked when it is opened. The system comes
// from the argument, not from the build. Unpackaged in /w gives /w/data/app_data.db.
fs::path DataMigrator::get_db_path(const LegacyDataLocation& where) {
  fs::path folder;
  if (!where.packaged) {
    folder = where.working_dir / "data";
  } else {
    switch (where.paths.os) {
      case Os::Windows: folder = roaming_app_data_dir(where.paths) / where.app_storage_name; break;
      case Os::MacOS: folder = where.paths.home / "Library" / "Application Support" / where.app_storage_name; break;
      default: folder = where.paths.home / ".local" / "share" / where.app_storage_name; break;
    }
  }
  return folder / "app_data.db";
}

net::Headers DataMigrator::headers() const {
  return {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
}

// Failures other than a 401 answer need_migrate true together with the error, so an unreachable
// status call does not rule out a migration. A 401 answers false, since the upload would send the
// same token.
json DataMigrator::check_migration_status() {
  try {
    net::HttpRequest req;
    req.url = net::join_url(server_url_, "/sync/status");
    req.headers = headers();
    req.timeout = MIGRATION_STATUS_TIMEOUT;
    auto resp = http_.send(req);
    if (resp.status == 401) {
      log::error("[迁移] 账号已被禁用或 token 无效");
      if (on_auth_error_) on_auth_error_();
      return {{"need_migrate", false}, {"reason", "账号已被禁用"}};
    }
    if (!resp.ok()) throw std::runtime_error(error_text(resp));
    auto body = parse_outside_json(resp.body);
    if (!body) throw std::runtime_error("应答不是 JSON");
    json data = body->is_object() ? body->value("data", json::object()) : json::object();
    if (!data.is_object()) data = json::object();
    // Comparing JSON values accepts only a real true. The text "true" or the number 1 counts as
    // not migrated and does not throw, as a typed read would.
    if (data.value("migrated", json(false)) == json(true)) {
      json last = data.value("lastMigrationTime", json());
      log::info("[迁移] 服务端已有数据: {}", last.is_string() ? last.get<std::string>() : dump_for_log(last));
      return {{"need_migrate", false}, {"reason", "服务端已有数据"}, {"server_status", data}};
    }
    return {{"need_migrate", true}, {"server_status", data}};
  } catch (const std::exception& e) {
    log::error("[迁移] 检查迁移状态失败: {}", e.what());
    return {{"need_migrate", true}, {"error", e.what()}};
  }
}

json DataMigrator::read_local_data() const {
  ReadOnlyDb db(db_path_);
  json out = json::object();
  // Passed by reference to each query, so what one table uses is gone for the next.
  size_t budget = MIGRATION_MAX_DATA_BYTES;
  for (auto& [sql, key] : legacy_table_queries()) out[key] = db.rows(sql, budget);
  return out;
}

json DataMigrator::migrate_to_server() {
  log::info("[迁移] 正在读取本地数据...");
  json data = read_local_data();  // a failure here reaches the caller
  log::info("[迁移] 读取完成:");
  // data has an entry for each key here, because read_local_data filled it from the same list.
  for (auto& [sql, key] : legacy_table_queries()) log::info("   - {}: {} 条", key, data[key].size());
  try {
    log::info("[迁移] 正在上传到服务端...");
    net::HttpRequest req;
    req.method = "POST";
    req.url = net::join_url(server_url_, "/sync/migrate");
    req.headers = headers();
    req.timeout = MIGRATION_UPLOAD_TIMEOUT;
    req.body = data.dump(-1, ' ', false, json::error_handler_t::replace);
    auto resp = http_.send(req);
    if (resp.status == 401) {
      log::error("[迁移] 账号已被禁用或 token 无效");
      if (on_auth_error_) on_auth_error_();
      return {{"success", false}, {"message", "账号已被禁用或登录已失效"}};
    }
    if (!resp.ok()) throw std::runtime_error(error_text(resp));
    auto body = parse_outside_json(resp.body);
    if (!body) throw std::runtime_error("应答不是 JSON");
    json result = body->is_object() ? body->value("data", json::object()) : json::object();
    // With no usable data in the answer the caller gets {}, which has no success entry. Otherwise
    // the server's object is returned as it came.
    if (!result.is_object()) result = json::object();
    if (result.value("success", json(false)) == json(true)) {
      log::info("[迁移] 迁移成功!");
      log::info("[迁移] 迁移统计:");
      // The statistics are only logged, so an answer without them still counts as a success.
      json stats = result.value("stats", json::object());
      if (stats.is_object())
        for (auto& [name, count] : stats.items()) log::info("   - {}: {} 条", name, dump_for_log(count, 40));
    }
    return result;
  } catch (const std::exception& e) {
    log::error("[迁移] 迁移失败: {}", e.what());
    return {{"success", false}, {"message", e.what()}};
  }
}

}  // namespace orvalis
