#pragma once
// The one-time upload of the legacy local database: asks the product server whether the account
// still needs it, reads every table of the old SQLite file (read-only; it is never written or
// created) and uploads them in one request.
//
// Threading: each frontend call builds its own migrator; nothing is shared between calls.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"
#include "platform/paths.h"

namespace orvalis {

inline constexpr Duration MIGRATION_STATUS_TIMEOUT = std::chrono::seconds(60);
inline constexpr Duration MIGRATION_UPLOAD_TIMEOUT = std::chrono::seconds(120);
// What the legacy tables may hold in all (bytes of values): the upload is one request.
inline constexpr size_t MIGRATION_MAX_DATA_BYTES = 64u << 20;

// The legacy tables in reading order: the query and the upload key.
const std::vector<std::pair<std::string, std::string>>& legacy_table_queries();

// Where the legacy database lives.
struct LegacyDataLocation {
  bool packaged = false;
  PathContext paths;
  std::string app_storage_name;
  std::filesystem::path working_dir;  // the unpackaged program's current directory
};

class DataMigrator {
 public:
  DataMigrator(std::filesystem::path db_path, std::string server_url, std::string token,
               std::function<void()> on_auth_error = {});

  // `app_data.db` in the legacy data folder (the folder is not created: the file is only read).
  static std::filesystem::path get_db_path(const LegacyDataLocation& where);

  json check_migration_status();
  // The nine lists; throws when the file is missing or unreadable or a table is missing.
  json read_local_data() const;
  json migrate_to_server();

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  net::Headers headers() const;

  const std::filesystem::path db_path_;
  const std::string server_url_;
  const std::string token_;
  const std::function<void()> on_auth_error_;
  net::HttpClient http_;
};

}  // namespace orvalis
