/*
 * Starts a devserver process with a releases file, a files folder and two env values, and checks
 * it from outside through HTTP answers, database rows and process output. The DevServerTest cases
 * share that one process and send most requests through call(), usually with a token from login().
 * Fault rules are cleared after each of those tests, but accounts, sessions and settings stay, so
 * checks look records up by id or use an account of their own. The last two tests start a separate
 * process because they need other files or flags.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "net/http_client.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;

// gtest builds a new fixture object for each test, so client_ is fresh every time, while the
// static server_ and releases_dir_ live from SetUpTestSuite to TearDownTestSuite.
class DevServerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The folder has to exist before the process starts, because
  // its paths go onto the command line.
  static void SetUpTestSuite() {
    releases_dir_ = new testing::TempDir();
    auto file = releases_dir_->write(
        "releases.json",
        R"({"ReleasePageList":{"TotalCount":1,"Releases":[{"Id":7,"Title":"1.8.0","TagName":"v1.8.0",
            "ReleaseAttachment":[{"AttachmentName":"Orvalis-1.8.0-windows.exe","AttachmentDownloadUrl":"http://127.0.0.1/files/a.exe","AttachmentSize":4}]}]}})");
    // Four bytes, to agree with AttachmentSize in the listing above. The download check compares
    // the body with this exact text.
    releases_dir_->write("files/a.exe", "MZ!!");
    // Exactly two env values are passed. The /env test expects DIFY_DANMAKU_WORKFLOW_TOKEN to be
    // absent, so adding it here would break that test.
    server_ = new DevServerProcess({"--env", "DIFY_API_URL=http://dify.test/v1", "--env", "VOLCENGINE_API_KEY=vk-1",
                                    "--releases", file.string(), "--files", (releases_dir_->path() / "files").string()});
  }
  static void TearDownTestSuite() {
    // The process goes first, so the folder it serves from is still there while it runs.
    delete server_;
    delete releases_dir_;
  }
  // Rules live in the shared process. One left unused, for example after an assertion ended a test
  // early, would otherwise hit a request of the next test.
  void TearDown() override { server_->clear_faults(); }

  // Sends one API request and returns the answer whatever its status; timeouts and broken
  // connections surface as net::HttpError instead. A null body (the default, or json()) sends no
  // JSON, while json::object() does send an empty object. An empty token leaves the Authorization
  // header out altogether, which the 401 test uses for its missing-token case.
  net::HttpResponse call(const std::string& method, const std::string& path, const json& body = nullptr,
                         const std::string& token = "", Duration timeout = seconds_d(10)) {
    net::HttpRequest req;
    req.method = method;
    req.url = net::join_url(server_->api_url(), path);
    req.timeout = timeout;
    if (!body.is_null()) req.set_json(body);
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    req.set_header("X-Device-ID", "0a:1b:2c:3d:4e:5f");
    return client_.send(req);
  }
  // Returns the token of a fresh login, by default for the built-in account. The status check is
  // an EXPECT because gtest's ASSERT macros need a void function, so after a failed login the code
  // still goes on to read the token.
  std::string login(const std::string& account = DevServerProcess::ACCOUNT,
                    const std::string& password = DevServerProcess::PASSWORD) {
    auto r = call("POST", "/auth/login", {{"account", account}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["data"]["token"].get<std::string>();
  }

  static DevServerProcess* server_;
  static testing::TempDir* releases_dir_;
  net::HttpClient client_;
};

DevServerProcess* DevServerTest::server_ = nullptr;
testing::TempDir* DevServerTest::releases_dir_ = nullptr;

TEST_F(DevServerTest, LoginAnswersTokenUserAndLoginRecordOrTheServersMessage) {
  auto ok = call("POST", "/auth/login", {{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
  ASSERT_EQ(ok.status, 200);
  auto data = ok.json_body()["data"];
  EXPECT_FALSE(data["token"].get<std::string>().empty());
  EXPECT_EQ(data["user"]["account"], DevServerProcess::ACCOUNT);
  EXPECT_TRUE(data["loginLogId"].is_number_integer());

  // A wrong password and an unknown account must give the same status and text, so the answer does
  // not reveal which accounts exist. Leaving the password out is a malformed request and gets 400
  // instead.
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"account", DevServerProcess::ACCOUNT}, {"password", "wrong"}}, 401, "账号或密码错误"},
      {{{"account", "nobody"}, {"password", "x"}}, 401, "账号或密码错误"},
      {{{"account", DevServerProcess::ACCOUNT}}, 400, "请输入账号和密码"},
  };
  for (auto& c : cases) {
    auto r = call("POST", "/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json_body()["message"], c.message);
  }
  // The password is kept only as a salted PBKDF2 hash.
  auto rows = server_->query("SELECT password_hash FROM users");
  // Without this check an empty result would let the loop pass having looked at nothing.
  ASSERT_FALSE(rows.empty());
  for (auto& row : rows) {
    auto hash = row["password_hash"].get<std::string>();
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(hash.rfind("pbkdf2_sha256$", 0), 0u);
    EXPECT_EQ(hash.find(DevServerProcess::PASSWORD), std::string::npos);
  }
  EXPECT_NE(server_->output().find(std::string("account ") + DevServerProcess::ACCOUNT), std::string::npos);
}

// 22 endpoints with two tokens each make 44 requests. Ids such as q1 are never created and the
// bodies are empty, so getting 401 rather than 404 or 400 requires the token to be checked before
// the record or the body.
TEST_F(DevServerTest, EveryAuthenticatedEndpointAnswers401WithAMessageForABadToken) {
  std::pair<std::string, std::string> endpoints[] = {
      {"POST", "/auth/logout"},   {"POST", "/auth/last-login"}, {"GET", "/env"},
      {"POST", "/sessions"},      {"PUT", "/sessions/1"},       {"GET", "/sessions?year=2025&month=1"},
      {"GET", "/sessions/1/danmaku"}, {"GET", "/sessions/1/viewers"}, {"POST", "/viewers"},
      {"PUT", "/viewers/1"},      {"POST", "/transcripts"},     {"PUT", "/transcripts/transcript_1"},
      {"POST", "/bg-history"},    {"POST", "/questions"},       {"PUT", "/questions/q1"},
      {"POST", "/danmaku/messages"}, {"PUT", "/danmaku/messages/m1"}, {"PUT", "/danmaku/users/u1"},
      {"GET", "/settings"},       {"PUT", "/settings"},         {"GET", "/sync/status"},
      {"POST", "/sync/migrate"},
  };
  for (auto& [method, path] : endpoints) {
    // The empty string tests a request with no Authorization header, the other a header whose
    // token is unknown.
    for (const std::string token : {"", "not-a-token"}) {
      auto r = call(method, path, method == "GET" ? json() : json::object(), token);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      // The default makes a missing message fail the check like an empty one.
      EXPECT_FALSE(r.json_body().value("message", "").empty()) << method << " " << path;
    }
  }
  // The token is issued while the account is still enabled and must stop working once it is
  // disabled, so the account state has to be looked at per request and not just at login. Logging
  // in after set_disabled would not test this. A separate account keeps the default one usable for
  // the other tests.
  server_->add_user("disabled@example.test", "pw-disabled");
  auto token = login("disabled@example.test", "pw-disabled");
  server_->set_disabled("disabled@example.test", true);
  auto r = call("POST", "/sessions", json::object(), token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json_body()["message"], "账号已被禁用");
}

TEST_F(DevServerTest, SessionLifecycleIsStoredWithItsDuration) {
  auto token = login();
  auto created = call("POST", "/sessions", json::object(), token);
  ASSERT_TRUE(created.ok());
  auto session = created.json_body()["data"];
  auto id = session["id"].get<long long>();
  auto start = session["start_time"].get<std::string>();
  // A trailing Z marks UTC. The year and month are cut from fixed positions of this text further
  // down.
  EXPECT_EQ(start.back(), 'Z');

  // Only the duration is sent, so the end_time found in the row has to come from the server.
  ASSERT_TRUE(call("PUT", "/sessions/" + std::to_string(id), {{"duration", 90}}, token).ok());
  auto rows = server_->query("SELECT duration, end_time FROM sessions WHERE id = " + std::to_string(id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["duration"], 90);
  EXPECT_TRUE(rows[0]["end_time"].is_string());

  // Year and month come from the session itself, so a run across a month's end still asks for the
  // right list. A start of 2025-01-09T... gives year 2025 and, through stoi, month 1 without its
  // leading zero.
  auto year = start.substr(0, 4), month = std::to_string(std::stoi(start.substr(5, 2)));
  auto list = call("GET", net::with_query("/sessions", {{"year", year}, {"month", month}}), nullptr, token).json_body()["data"];
  bool found = false;
  // The shared account may hold sessions of other tests, so the list is searched by id instead of
  // being compared by size. && binds tighter than |=, so one entry must match both id and
  // duration.
  for (auto& s : list) found |= s["id"] == id && s["duration"] == 90;
  EXPECT_TRUE(found);

  // Viewers, transcripts and comments of the session come back with it.
  auto viewer = call("POST", "/viewers", {{"name", "连麦观众"}, {"session_id", id}}, token).json_body()["data"];
  // Kept as json, so it goes back into later bodies with its type unchanged. dump() turns it into
  // path text, which works for a number; a string would carry its quotes along.
  auto vid = viewer["id"];
  ASSERT_TRUE(call("POST", "/transcripts",
                   {{"viewer_id", vid}, {"item_id", "transcript_1"}, {"timestamp", "10:00:01"}, {"speaker", "主播"}, {"text", "你好"}},
                   token).ok());
  // A line sent again (its first answer was lost) is kept once.
  ASSERT_TRUE(call("POST", "/transcripts",
                   {{"viewer_id", vid}, {"item_id", "transcript_1"}, {"timestamp", "10:00:01"}, {"speaker", "主播"}, {"text", "你好"}},
                   token).ok());
  // The path names the line by the item_id the client chose, not by an id from the server.
  ASSERT_TRUE(call("PUT", "/transcripts/transcript_1", {{"text", "你好"}, {"answer", "回答"}}, token).ok());
  ASSERT_TRUE(call("PUT", "/viewers/" + vid.dump(), {{"is_finished", true}, {"final_duration", 30}, {"viewer_type", "ONSITE"}}, token).ok());
  auto viewers = call("GET", "/sessions/" + std::to_string(id) + "/viewers", nullptr, token).json_body()["data"];
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0]["name"], "连麦观众");
  EXPECT_EQ(viewers[0]["is_finished"], true);
  EXPECT_EQ(viewers[0]["final_duration"], 30);
  // Two POSTs with the same item_id leave one line, and the answer on it shows that the later PUT
  // reached the line that was kept.
  ASSERT_EQ(viewers[0]["transcript"].size(), 1u);
  EXPECT_EQ(viewers[0]["transcript"][0]["answer"], "回答");

  // The message carries only user_id u1; the name and avatar are in the users list. The username
  // and avatar_thumb read back below must therefore be joined in through that id, with the avatar
  // still a list.
  json batch = {{"users", {{{"user_id", "u1"}, {"username", "观众甲"}, {"avatar_thumb", json::array({"http://a/1.png"})}}}},
                {"messages", {{{"id", "m1"}, {"user_id", "u1"}, {"session_id", id}, {"content", "主播好"}, {"timestamp", 1700000000000LL},
                               {"created_at", "2025-01-01T00:00:00.000Z"}, {"platform", "douyin"}}}}};
  ASSERT_TRUE(call("POST", "/danmaku/messages", batch, token).ok());
  ASSERT_TRUE(call("POST", "/danmaku/messages", batch, token).ok());  // the same ids again: kept once
  auto comments = call("GET", "/sessions/" + std::to_string(id) + "/danmaku", nullptr, token).json_body()["data"];
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["username"], "观众甲");
  EXPECT_EQ(comments[0]["avatar_thumb"][0], "http://a/1.png");
}

TEST_F(DevServerTest, AccountsSeeOnlyTheirOwnRecordsAndOutsideIdsStayInTheirSegment) {
  auto owner = login();
  auto id = call("POST", "/sessions", json::object(), owner).json_body()["data"]["id"].get<long long>();
  server_->add_user("other@example.test", "pw-other");
  auto other = login("other@example.test", "pw-other");
  // Another account's session gets 404, the same as one that does not exist, so the answer does
  // not confirm the id. Updating it, reading its viewers and adding a viewer to it are each tried.
  EXPECT_EQ(call("PUT", "/sessions/" + std::to_string(id), {{"duration", 5}}, other).status, 404);
  EXPECT_EQ(call("GET", "/sessions/" + std::to_string(id) + "/viewers", nullptr, other).status, 404);
  EXPECT_EQ(call("POST", "/viewers", {{"name", "x"}, {"session_id", id}}, other).status, 404);

  // Encoding keeps each value inside one path segment, so the slashes of "1/../2" cannot select
  // another route. "1 OR 1=1" starts with a valid number: a parser that stopped at the first
  // non-digit would take it for session 1 instead of answering 404.
  for (const std::string bad : {"..", ".", "1 OR 1=1", "1/../2", "'; DROP TABLE sessions; --"}) {
    auto r = call("PUT", "/sessions/" + net::encode_path_segment(bad), {{"duration", 1}}, owner);
    EXPECT_EQ(r.status, 404) << bad;
  }
  // The owner's session was created above, so an empty result or a failed query would mean one of
  // the ids had reached the SQL.
  EXPECT_FALSE(server_->query("SELECT id FROM sessions").empty());
}

TEST_F(DevServerTest, SettingsAreMergedPerKeyAndKeptAsText) {
  auto token = login();
  ASSERT_TRUE(call("PUT", "/settings", {{"app", {{"danmaku_room_url", "https://live.example/1"}, {"opacity", 80}}}}, token).ok());
  // The value is a string that happens to contain JSON. It has to come back as the same string,
  // not as a parsed object.
  ASSERT_TRUE(call("PUT", "/settings", {{"audio", {{"selectedDevices", "{\"0\":true}"}}}}, token).ok());
  // This leaves out danmaku_room_url and the audio group. Both must survive: afterwards app holds
  // the URL from the first PUT and opacity 60 from this one, in place of 80.
  ASSERT_TRUE(call("PUT", "/settings", {{"app", {{"opacity", "60"}}}}, token).ok());
  auto data = call("GET", "/settings", nullptr, token).json_body()["data"];
  EXPECT_EQ(data["app"]["danmaku_room_url"]["value"], "https://live.example/1");
  EXPECT_EQ(data["app"]["opacity"]["value"], "60");
  EXPECT_EQ(data["audio"]["selectedDevices"]["value"], "{\"0\":true}");
  // Each group must be an object of keys; plain text in its place is a bad request.
  EXPECT_EQ(call("PUT", "/settings", {{"app", "not an object"}}, token).status, 400);
}

// The body is about two million bytes of brackets. Code that recursed once per level could run out
// of stack and take the process down, so the test needs both a 400 and a server that still
// answers.
TEST_F(DevServerTest, BodiesNestedAMillionDeepAreRefusedAndTheServerStaysUp) {
  auto token = login();
  const std::string deep = "{\"app\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  for (auto [method, path] : {std::pair{"PUT", "/settings"}, std::pair{"POST", "/danmaku/messages"}}) {
    // Built by hand instead of through call(), which takes a json value. As raw text the body
    // never has to be parsed or serialised by the test itself.
    net::HttpRequest req;
    req.method = method;
    req.url = net::join_url(server_->api_url(), path);
    req.body = deep;
    req.set_header("Content-Type", "application/json");
    req.set_header("Authorization", "Bearer " + token);
    auto r = client_.send(req);
    EXPECT_EQ(r.status, 400) << path;
  }
  EXPECT_TRUE(call("GET", "/settings", nullptr, token).ok());
}

TEST_F(DevServerTest, EnvReleasesMigrationAndFiles) {
  auto token = login();
  auto env = call("GET", "/env", nullptr, token).json_body()["data"];
  EXPECT_EQ(env["DIFY_API_URL"], "http://dify.test/v1");
  EXPECT_EQ(env["VOLCENGINE_API_KEY"], "vk-1");
  // This name was not given at startup, and it must be left out rather than returned empty.
  EXPECT_FALSE(env.contains("DIFY_DANMAKU_WORKFLOW_TOKEN"));

  // No token is passed: the update check has to work before anyone has logged in.
  auto releases = call("GET", "/coding/check-update").json_body()["data"]["Response"];
  EXPECT_EQ(releases["ReleasePageList"]["Releases"][0]["TagName"], "v1.8.0");

  net::HttpRequest file;
  // Files are served from the root of the port, outside the API base URL that call() uses.
  file.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/a.exe";
  EXPECT_EQ(client_.send(file).body, "MZ!!");

  // A new account, since the first status check needs one that has never migrated. The stats then
  // count what was sent, one session here.
  server_->add_user("migrate@example.test", "pw-m");
  auto m = login("migrate@example.test", "pw-m");
  EXPECT_EQ(call("GET", "/sync/status", nullptr, m).json_body()["data"]["migrated"], false);
  auto up = call("POST", "/sync/migrate", {{"sessions", json::array({{{"id", 1}}})}, {"app_settings", json::array()}}, m);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up.json_body()["data"]["success"], true);
  EXPECT_EQ(up.json_body()["data"]["stats"]["sessions"], 1);
  auto status = call("GET", "/sync/status", nullptr, m).json_body()["data"];
  EXPECT_EQ(status["migrated"], true);
  EXPECT_TRUE(status["lastMigrationTime"].is_string());
}

TEST_F(DevServerTest, FaultsDelayFailOrDropMatchingRequests) {
  auto token = login();
  // The client gives up after 200 ms, well before the 600 ms delay ends. A count of 1 uses the
  // rule up, so the next request meets only the next rule.
  server_->add_fault({{"path", "/env"}, {"delay_ms", 600}, {"count", 1}});
  try {
    call("GET", "/env", nullptr, token, seconds_d(0.2));
    FAIL() << "expected a timeout";
  } catch (const net::HttpError& e) {
    EXPECT_TRUE(e.is_timeout());
  }
  server_->add_fault({{"path", "/env"}, {"status", 503}, {"count", 1}});
  auto forced = call("GET", "/env", nullptr, token);
  EXPECT_EQ(forced.status, 503);
  EXPECT_FALSE(forced.json_body().value("message", "").empty());
  // A dropped request gets no HTTP status at all. It must be reported as a connection error,
  // distinct from the timeout above.
  server_->add_fault({{"method", "GET"}, {"path", "/env"}, {"drop", true}, {"count", 1}});
  try {
    call("GET", "/env", nullptr, token);
    FAIL() << "expected a dropped connection";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind(), net::HttpErrorKind::Connection);
  }
  EXPECT_EQ(call("GET", "/env", nullptr, token).status, 200);  // every rule was used up
  // The rule names /env while the log is asked for the full path with /api. This test sends four
  // such requests, but other tests add to the same log, so only a lower bound is checked.
  EXPECT_GE(server_->count_requests("GET", "/api/env"), 3);
}

TEST_F(DevServerTest, ServesTheConsoleFilesWithTheirTypesAndNothingOutsideTheirFolder) {
  auto get = [&](const std::string& path) {
    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server_->console_port()) + path;
    return client_.send(req);
  };
  // The query is meant for the page's script; it must not change which file is served.
  auto page = get("/?ws_port=8765&ws_secure=0");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("js/main.js"), std::string::npos);
  EXPECT_EQ(get("/console.css").header("content-type").value_or(""), "text/css; charset=utf-8");

  // Every module the console imports is served as JavaScript, following the imports from main.js.
  std::regex import_re(R"(from '(\./|\.\./)([A-Za-z0-9_./-]+\.js)')");
  // Paths still to fetch, relative to the console's root. Each fetched module adds its own imports
  // until nothing new turns up.
  std::vector<std::string> queue = {"js/main.js"};
  std::set<std::string> seen;
  while (!queue.empty()) {
    auto path = queue.back();
    queue.pop_back();
    // Skipping known paths fetches a shared module once and stops modules that import each other
    // from looping forever.
    if (!seen.insert(path).second) continue;
    auto r = get("/" + path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/javascript; charset=utf-8") << path;
    auto dir = std::filesystem::path(path).parent_path();
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), import_re), end; it != end; ++it) {
      // Resolves the import against the importing module's folder: '../util.js' inside
      // js/views/a.js becomes js/views/../util.js and then js/util.js. Normalising gives a module
      // reached by two routes one name in seen, and generic_string keeps forward slashes for the
      // URL.
      auto target = (dir / ((*it)[1].str() == "../" ? std::filesystem::path("..") : std::filesystem::path(".")) / (*it)[2].str())
                        .lexically_normal()
                        .generic_string();
      queue.push_back(target);
    }
  }
  // If the pattern stopped matching the import style, only main.js would be visited and the loop
  // would still pass. This bound catches that.
  EXPECT_GE(seen.size(), 8u);
  // Each name must occur in at least one module; which one does not matter, so code may move
  // between modules.
  for (auto* needle : {"notify_save_completed", "set_auth_token", "login_to_server", "start_broadcast", "end_broadcast",
                       "get_history_sessions", "get_audio_devices", "console_autotest"}) {
    bool found = false;
    for (auto& path : seen) found = found || get("/" + path).body.find(needle) != std::string::npos;
    EXPECT_TRUE(found) << needle;
  }

  // A link inside the folder, names that climb out of it, hidden files and NUL tricks are all 404.
  for (const std::string bad : {"/../CMakeLists.txt", "/js/../../dev_server.cpp", "/%2e%2e/dev_server.cpp", "/index.html%00.png",
                                "/.hidden", "/js/", "/js", "/nothing.js", "//etc/passwd", "/js/main.js/x"}) {
    EXPECT_EQ(get(bad).status, 404) << bad;
  }
}

// Needs its own process because the served folder must contain links, one to a file and one to a
// directory. The process is declared after both folders and so is destroyed before them.
TEST(DevServerFiles, LinksInsideServedFoldersAreNotFollowed) {
  testing::TempDir outside, files;
  outside.write("secret.txt", "do not serve");
  files.write("setup.exe", "MZ");
  std::filesystem::create_symlink(outside.path() / "secret.txt", files.path() / "link.exe");
  std::filesystem::create_directory_symlink(outside.path(), files.path() / "dir");
  DevServerProcess server({"--files", files.path().string()});
  net::HttpClient client;
  auto get = [&](const std::string& path) {
    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    return client.send(req);
  };
  // The ordinary file is fetched first, so the 404s below cannot come from the folder not being
  // served at all.
  auto ok = get("/files/setup.exe");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "MZ");
  EXPECT_EQ(ok.header("content-type").value_or(""), "application/octet-stream");
  for (const std::string bad : {"/files/link.exe", "/files/dir/secret.txt", "/files/../setup.exe"}) EXPECT_EQ(get(bad).status, 404) << bad;
}

// Sends the request directly because login() expects 200 at once. The single-use rule from the
// command line turns the first attempt into a 500, and the identical second one succeeds.
TEST(DevServerStart, FaultFlagsApplyFromTheStart) {
  DevServerProcess server({"--fault-path", "/auth/login", "--fault-status", "500", "--fault-count", "1"});
  net::HttpClient client;
  net::HttpRequest req;
  req.method = "POST";
  req.url = server.api_url() + "/auth/login";
  req.set_json({{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
  EXPECT_EQ(client.send(req).status, 500);
  EXPECT_EQ(client.send(req).status, 200);
}

}  // namespace
}  // namespace orvalis
