/*
 * Wraps one SQLite connection so that several threads can share it, turning JSON arrays into bound
 * parameters and result rows into JSON objects. query() does the work; one(), exec() and insert()
 * build on it, and SQLite failures come out as std::runtime_error. A recursive mutex covers the
 * calls, and Tx holds the same mutex from BEGIN to COMMIT or ROLLBACK, so calls made by its own
 * thread pass while other threads wait.
 */
#include "devserver/dev_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvalis::devserver {

namespace {

// Finalizes the statement on each way out of query(), including a throw from bind() or a failed
// step.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

// SQLite counts parameters from 1. A parameter without a value stays NULL, while one value too
// many makes its bind call fail and throws.
void bind(sqlite3* db, sqlite3_stmt* s, const json& params) {
  int i = 1;
  for (auto& p : params) {
    int rc = SQLITE_OK;
    if (p.is_null()) rc = sqlite3_bind_null(s, i);
    else if (p.is_boolean()) rc = sqlite3_bind_int64(s, i, p.get<bool>() ? 1 : 0);
    else if (p.is_number_integer() || p.is_number_unsigned()) rc = sqlite3_bind_int64(s, i, p.get<long long>());
    else if (p.is_number_float()) rc = sqlite3_bind_double(s, i, p.get<double>());
    else if (p.is_string()) {
      auto& str = p.get_ref<const std::string&>();
      rc = sqlite3_bind_text(s, i, str.data(), static_cast<int>(str.size()), SQLITE_TRANSIENT);
    } else {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, needed here because text is gone before the
      // statement runs.
      auto text = p.dump();
      rc = sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(db));
    ++i;
  }
}

}  // namespace

Db::Db(const std::string& path) {
  // The file holds accounts and tokens: private to the user, also when it was made earlier with
  // looser rights. SQLite gives its -wal and -shm files the rights of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open database " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
}

Db::~Db() {
  if (db_) sqlite3_close(db_);
}

json Db::query(const std::string& sql, const json& params) {
  std::lock_guard lk(mu_);
  // Declared after the lock, so the statement is finalized before the mutex is released.
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
  bind(db_, st.s, params);
  json rows = json::array();
  for (;;) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    json row = json::object();
    int n = sqlite3_column_count(st.s);
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(st.s, c);
      switch (sqlite3_column_type(st.s, c)) {
        case SQLITE_INTEGER: row[name] = static_cast<long long>(sqlite3_column_int64(st.s, c)); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st.s, c); break;
        case SQLITE_NULL: row[name] = nullptr; break;
        default: {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, c));
          // The length is asked for after the text, when it counts UTF-8 bytes; embedded zero
          // bytes survive.
          row[name] = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.s, c)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

json Db::one(const std::string& sql, const json& params) {
  auto rows = query(sql, params);
  return rows.empty() ? json(nullptr) : rows[0];
}

int Db::exec(const std::string& sql, const json& params) {
  std::lock_guard lk(mu_);
  query(sql, params);
  // The mutex is held since before query(), so no other thread's statement can change this count
  // in between.
  return sqlite3_changes(db_);
}

long long Db::insert(const std::string& sql, const json& params) {
  std::lock_guard lk(mu_);
  query(sql, params);
  return sqlite3_last_insert_rowid(db_);
}

// A second Tx on the same thread gets past the recursive mutex, but SQLite refuses BEGIN inside an
// open transaction and the constructor throws.
Db::Tx::Tx(Db& db) : db_(db), lock_(db.mu_) { db_.script("BEGIN IMMEDIATE"); }

Db::Tx::~Tx() {
  if (done_) return;
  try {
    db_.script("ROLLBACK");
  } catch (...) {
  }
}

void Db::Tx::commit() {
  // If COMMIT throws, done_ stays false and the destructor rolls back.
  db_.script("COMMIT");
  done_ = true;
}

void Db::script(const std::string& sql) {
  std::lock_guard lk(mu_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

}  // namespace orvalis::devserver
