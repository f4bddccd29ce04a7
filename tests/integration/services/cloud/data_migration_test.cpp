// The one-time upload of a legacy database, written here with the SQLite C API, through the
// facade's calls to the devserver.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/transcription_api.h"
#include "services/cloud/data_migrator.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// ASSERT_EQ leaves just this function, so after a failed statement the caller carries on with its
// next one; the failure prints SQLite's message and the SQL.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
}

// The legacy tables with a few rows each; `skip` leaves one table out.
void write_legacy_db(const fs::path& path, const std::string& skip = "") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Each row is a ready-made SQL value list pasted into the INSERT, so the literal's form sets the
  // stored type: 1.25 a real, '...' text, X'...' a blob, NULL nothing.
  auto table = [&](const std::string& name, const std::string& columns, const std::vector<std::string>& rows) {
    if (name == skip) return;
    exec(db, "CREATE TABLE " + name + " (" + columns + ")");
    for (auto& r : rows) exec(db, "INSERT INTO " + name + " VALUES (" + r + ")");
  };
  // The second session leaves duration and title NULL, to check that the upload carries nulls
  // instead of dropping the row or filling in a default.
  table("sessions", "id INTEGER PRIMARY KEY, start_time TEXT, duration REAL, title TEXT",
        {"1, '2024-03-01 20:00:00', 3600.5, '周五直播'", "2, '2024-03-02 20:00:00', NULL, NULL"});
  table("viewers", "id INTEGER PRIMARY KEY, session_id INTEGER, name TEXT", {"1, 1, '观众甲'"});
  table("questions", "id TEXT, session_id INTEGER, text TEXT, answer TEXT", {"'q1', 1, '多少钱？', NULL"});
  // The cast stores the bytes E4 BD A0 FF unchecked as text: the first three are 你 in UTF-8, the
  // last can't occur in UTF-8 at all. JSON can't carry that byte as it is, so this row tests the
  // repair.
  table("transcripts", "id TEXT, session_id INTEGER, speaker TEXT, text TEXT, ts REAL",
        {"'t1', 1, '主播', '大家好', 1.25", "'t2', 1, '主播', CAST(X'E4BDA0FF' AS TEXT), 2.5"});
  table("bg_history", "id INTEGER, viewer_id INTEGER, summary TEXT, avatar BLOB", {"1, 1, '常客', X'00FF10'"});
  table("danmaku_users", "user_id TEXT, username TEXT", {"'u1', '小明'"});
  table("danmaku_messages", "id TEXT, user_id TEXT, content TEXT, timestamp INTEGER",
        {"'m1', 'u1', '主播好', 1700000000123", "'m2', 'u1', '😀', 1700000000456"});
  table("audio_settings", "key TEXT, value TEXT", {"'selectedDevices', '{\"mic\":1}'"});
  // Two settings are written but one is expected in the upload: the migrated_to_server row has to
  // stay behind.
  table("app_settings", "key TEXT, value TEXT", {"'theme', 'dark'", "'migrated_to_server', 'true'"});
  sqlite3_close(db);
}

// The cases share one devserver process, started before the first and deleted after the last, so
// accounts, stored uploads and request counts pile up across them. GoogleTest builds a new fixture
// object for each case, which gives each its own dir_ for database files.
class Migration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::DevServerProcess(); }
  static void TearDownTestSuite() { delete server_; }

  std::unique_ptr<TranscriptionAPI> facade(const fs::path& legacy_db) {
    FacadeConfig cfg;
    cfg.ws_port = 0;
    cfg.device_id = "02:00:00:00:00:01";
    cfg.cloud.server_url = server_->api_url();
    cfg.host = host::FakeWebviewHost::create();
    cfg.os = Os::Linux;
    cfg.legacy_db_path = legacy_db;
    return std::make_unique<TranscriptionAPI>(cfg);
  }
  // A fresh account, so that each case starts without an upload on the server.
  std::string login(TranscriptionAPI& api) {
    // Static, because the server outlives each case and one case may log in twice: the first login
    // gets migrate1, the next migrate2, and no account meets an earlier upload.
    static int n = 0;
    const std::string account = "migrate" + std::to_string(++n) + "@example.test";
    server_->add_user(account, "pw-123456");
    auto r = api.call("login_to_server", json::array({account, "pw-123456"}));
    EXPECT_EQ(r["success"], true) << r.dump();
    return account;
  }
  // Counts since the shared server started, other cases' uploads included, so compare two readings
  // and not one with a fixed number.
  int uploads() const { return server_->count_requests("POST", "/api/sync/migrate"); }

  static testing::DevServerProcess* server_;
  testing::TempDir dir_;
};

testing::DevServerProcess* Migration::server_ = nullptr;

TEST_F(Migration, EveryTableReachesTheServerOnce) {
  const auto db = dir_.path() / "app_data.db";
  write_legacy_db(db);
  // The file's bytes before a facade has touched it, compared at the end of the case.
  const auto before = testing::read_file(db);
  auto api = facade(db);
  login(*api);

  auto status = api->call("check_migration_status");
  EXPECT_EQ(status["need_migrate"], true);
  EXPECT_EQ(status["server_status"]["migrated"], false);

  log::Capture cap;
  auto r = api->call("migrate_data_to_server");
  ASSERT_EQ(r["success"], true) << r.dump();
  // The table bg_history is counted under the key bg_histories, and app_settings counts 1 of its 2
  // rows because the left-out flag isn't counted either.
  EXPECT_EQ(r["stats"], (json{{"sessions", 2}, {"viewers", 1}, {"questions", 1}, {"transcripts", 2}, {"bg_histories", 1},
                               {"danmaku_users", 1}, {"danmaku_messages", 2}, {"audio_settings", 1}, {"app_settings", 1}}));
  EXPECT_TRUE(cap.contains("   - bg_histories: 1 条"));
  EXPECT_TRUE(cap.contains("[迁移] 迁移成功!"));

  // Takes the newest row, since the shared server may hold uploads from other cases.
  auto stored = server_->query("SELECT payload FROM migrations ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(stored.size(), 1u);
  json payload = json::parse(stored[0]["payload"].get<std::string>());
  EXPECT_EQ(payload.size(), 9u);
  EXPECT_EQ(payload["sessions"][0], (json{{"id", 1}, {"start_time", "2024-03-01 20:00:00"}, {"duration", 3600.5}, {"title", "周五直播"}}));
  EXPECT_TRUE(payload["sessions"][1]["duration"].is_null());
  EXPECT_EQ(payload["transcripts"][0]["ts"], 1.25);
  EXPECT_EQ(payload["transcripts"][1]["text"], "你\xEF\xBF\xBD");  // the broken byte replaced, the row kept
  EXPECT_EQ(payload["bg_histories"][0]["avatar"], "AP8Q");      // Base64 of 00 FF 10
  // 1700000000123 doesn't fit in 32 bits, so a narrowed integer would show here.
  EXPECT_EQ(payload["danmaku_messages"][0]["timestamp"], 1700000000123LL);
  EXPECT_EQ(payload["danmaku_messages"][1]["content"], "😀");
  EXPECT_EQ(payload["app_settings"], (json{{{"key", "theme"}, {"value", "dark"}}}));

  // The same file and facade now get the opposite answer: what the server holds decides, not a
  // mark in the local database.
  status = api->call("check_migration_status");
  EXPECT_EQ(status["need_migrate"], false);
  EXPECT_EQ(status["reason"], "服务端已有数据");
  EXPECT_TRUE(status["server_status"]["lastMigrationTime"].is_string());
  EXPECT_EQ(testing::read_file(db), before);  // the legacy file is only read
}

TEST_F(Migration, NoFileOrAMissingTableUploadsNothing) {
  // Not even the folder exists. By default sqlite3_open creates a missing file, so the checks
  // below make sure that asking for a migration leaves neither file nor folder behind.
  const auto missing = dir_.path() / "legacy" / "app_data.db";
  auto api = facade(missing);
  login(*api);
  const int before = uploads();
  auto r = api->call("migrate_data_to_server");
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["error"].get<std::string>().find("本地数据库不存在") != std::string::npos) << r.dump();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  const auto partial = dir_.path() / "partial.db";
  // Eight of the nine tables are there and filled. The one missing must stop the whole migration,
  // with SQLite's own message as the error, instead of sending the other eight.
  write_legacy_db(partial, "bg_history");
  auto api2 = facade(partial);
  login(*api2);
  r = api2->call("migrate_data_to_server");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "no such table: bg_history");
  // Covers both attempts, as the first reading was taken before either.
  EXPECT_EQ(uploads(), before);
}

TEST_F(Migration, TokenRulesAndADisabledAccount) {
  // The database file is never written, yet both answers name the missing login: that check comes
  // before the one for the file.
  auto api = facade(dir_.path() / "none.db");
  EXPECT_EQ(api->call("check_migration_status"), (json{{"need_migrate", true}, {"reason", "未登录"}}));
  EXPECT_EQ(api->call("migrate_data_to_server"), (json{{"success", false}, {"error", "未登录"}}));

  const auto db = dir_.path() / "app_data.db";
  write_legacy_db(db);
  auto api2 = facade(db);
  auto account = login(*api2);
  // The token has to be taken while the account is still enabled; the server then refuses a token
  // it issued itself.
  const std::string token = *api2->auth->server_token();
  server_->set_disabled(account, true);
  log::Capture cap;
  int auth_errors = 0;
  // Built directly, not through the facade, so that the case can pass its own callback and count
  // it. Each refused call reports once: 1 after the check, 2 after the migration.
  DataMigrator migrator(db, server_->api_url(), token, [&] { ++auth_errors; });
  EXPECT_EQ(migrator.check_migration_status(), (json{{"need_migrate", false}, {"reason", "账号已被禁用"}}));
  EXPECT_EQ(auth_errors, 1);
  // This refusal carries its text under "message", while the failures above use "error".
  EXPECT_EQ(migrator.migrate_to_server(), (json{{"success", false}, {"message", "账号已被禁用或登录已失效"}}));
  EXPECT_EQ(auth_errors, 2);
  // Enabled again because api3 below sends the same token and needs the server to accept it.
  server_->set_disabled(account, false);
  EXPECT_FALSE(cap.contains(token));  // the bearer token never reaches a log line

  // The page's token counts even when nobody is logged in here.
  auto api3 = facade(db);
  // Nothing was uploaded for this account, so an accepted token gives true; the disabled account
  // got false above.
  EXPECT_EQ(api3->call("check_migration_status", json::array({token}))["need_migrate"], true);

  // An unreachable server: a migration is still needed, with the error.
  DataMigrator offline(db, "http://127.0.0.1:9/api", token);
  auto s = offline.check_migration_status();
  EXPECT_EQ(s["need_migrate"], true);
  EXPECT_TRUE(s["error"].is_string());
}

}  // namespace
}  // namespace orvalis
