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
  long long last_insert_id();
  // Runs several statements without parameters (schema).
  void script(const std::string& sql);

  // Serialises a group of statements.
  std::recursive_mutex& mutex() { return mu_; }

 private:
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
};

}  // namespace orvalis::devserver
