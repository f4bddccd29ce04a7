#pragma once
// A small SQLite wrapper for the development server: one connection, statements with bound
// parameters only (values from requests never become SQL text), rows as JSON objects.
#include <sqlite3.h>

#include <mutex>
#include <string>

#include "core/json.h"

namespace orvalis::devserver {

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with `params` (a JSON array) bound in order; answers the rows.
  json query(const std::string& sql, const json& params = json::array());
  // The first row, or null.
  json one(const std::string& sql, const json& params = json::array());
  // Runs one statement; answers the number of changed rows.
  int exec(const std::string& sql, const json& params = json::array());
  // Runs one INSERT; answers the new row's id, read under the same lock.
  long long insert(const std::string& sql, const json& params = json::array());
  // Runs several statements without parameters (schema).
  void script(const std::string& sql);

  // One transaction on the connection, holding it for the transaction's whole run so that no
  // other thread's statement lands inside it. Rolled back unless committed.
  class Tx {
   public:
    explicit Tx(Db& db);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit();

   private:
    Db& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool done_ = false;
  };

 private:
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
};

}  // namespace orvalis::devserver
