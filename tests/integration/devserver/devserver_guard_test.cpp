// The devserver against hostile and careless callers: concurrent accounts, foreign pages on the
// same machine, slow and oversized requests, stale logins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;

// A plain TCP connection to the devserver, for requests no HTTP client would send.
class RawConnection {
 public:
  // Connects over loopback only. A failure is not thrown but kept in connected_, which tests check
  // before they rely on the connection.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. A partial write also counts as failure.
  bool send(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  // Whether the server closed the connection (reads to the end, within `limit`).
  bool closed_by_server(std::chrono::milliseconds limit) {
    // Data that arrives before the close is kept in received_ and adds up over repeated calls.
    // Reaching the limit returns false, which only means the connection has not been seen to close
    // yet.
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 1 to 50 ms so that the overall limit is looked at again often; a quiet
      // slice just goes round once more.
      if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 50))) <= 0) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Whatever arrived until the server closed or `limit` passed.
  std::string read_answer(std::chrono::milliseconds limit) {
    // The result is ignored because the text received so far is wanted whether or not the
    // connection closed.
    closed_by_server(limit);
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// A null body sends no body at all, while json::object() sends "{}"; an empty token leaves out the
// Authorization header. Each call has its own client, so threads can use this helper without
// sharing one.
net::HttpResponse api(const DevServerProcess& server, const std::string& method, const std::string& path, const json& body = nullptr,
                      const std::string& token = "") {
  net::HttpClient client;
  net::HttpRequest req;
  req.method = method;
  req.url = net::join_url(server.api_url(), path);
  req.timeout = 20s;
  if (!body.is_null()) req.set_json(body);
  if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
  return client.send(req);
}

// A refused login is recorded as a failure but does not stop the test; a reply whose data has no
// token gives an empty string.
std::string login(const DevServerProcess& server, const std::string& account, const std::string& password) {
  auto r = api(server, "POST", "/auth/login", {{"account", account}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json_body()["data"].value("token", "");
}

// Four accounts write at the same time, and every row that comes back must carry the caller's own
// user id. Each round builds a chain: a session, a viewer in it, then a transcript and a history
// entry that refer to them.
TEST(DevServerGuards, ConcurrentAccountsOnlyEverSeeTheirOwnRows) {
  DevServerProcess server;
  constexpr int USERS = 4, ROUNDS = 40;
  std::vector<std::string> tokens;
  std::vector<long long> ids;
  for (int u = 0; u < USERS; ++u) {
    auto account = "parallel" + std::to_string(u) + "@example.test";
    server.add_user(account, "pw-" + std::to_string(u));
    tokens.push_back(login(server, account, "pw-" + std::to_string(u)));
    // The expected id is read from the database, so it does not depend on the API answers under
    // test.
    ids.push_back(server.query("SELECT id FROM users WHERE account = '" + account + "'")[0]["id"].get<long long>());
  }
  // The threads only count, and the totals are asserted after join(): foreign for another user's
  // row, empty for a reply without data, failed for an error status.
  std::atomic<int> foreign{0}, empty{0}, failed{0};
  std::vector<std::thread> threads;
  for (int u = 0; u < USERS; ++u) {
    // u is captured by value because the loop changes it while earlier threads are running;
    // everything captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, u] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto check = [&](const net::HttpResponse& r) {
          // The comma expression counts the problem and then returns null, which tells the caller
          // to give up the round.
          if (!r.ok()) return ++failed, json();
          auto data = r.json_body()["data"];
          if (!data.is_object() || data.empty()) return ++empty, json();
          if (data["user_id"] != ids[u]) ++foreign;
          return data;
        };
        auto session = check(api(server, "POST", "/sessions", json::object(), tokens[u]));
        // The later requests need this id, so going on would count one failure several times.
        if (session.is_null()) continue;
        auto viewer = check(api(server, "POST", "/viewers", {{"name", "v"}, {"session_id", session["id"]}}, tokens[u]));
        if (viewer.is_null()) continue;
        check(api(server, "POST", "/transcripts", {{"viewer_id", viewer["id"]}, {"item_id", "t" + std::to_string(i)}, {"text", "x"}},
                  tokens[u]));
        check(api(server, "POST", "/bg-history", {{"viewer_id", viewer["id"]}, {"session_id", session["id"]}, {"content", "c"}},
                  tokens[u]));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(empty.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // 4 users times 40 rounds makes 160 sessions, so none was lost or stored twice.
  EXPECT_EQ(server.query("SELECT COUNT(*) AS n FROM sessions")[0]["n"], USERS * ROUNDS);
}

TEST(DevServerGuards, AdminRoutesRefuseCallersWithoutTheAdminToken) {
  DevServerProcess server;
  // A wrong content type gives 415 even without a token, so the type is judged before the token.
  // The last token has the right length, 64 characters, but the wrong value.
  struct Case {
    std::string content_type;
    std::string token;
    int status;
  } cases[] = {
      {"text/plain", "", 415},                          // what a foreign page may send without a preflight
      {"application/x-www-form-urlencoded", "", 415},
      {"multipart/form-data; boundary=x", "", 415},
      {"application/json", "", 401},
      {"application/json", "0000", 401},
      {"application/json", std::string(64, 'a'), 401},
  };
  for (auto& c : cases) {
    net::HttpClient client;
    net::HttpRequest req;
    req.method = "POST";
    req.url = server.admin_url() + "/users";
    // The body names an existing account, so a request that slipped through would change its
    // password and show up in the two logins after the loop.
    req.body = json{{"account", DevServerProcess::ACCOUNT}, {"password", "taken-over"}}.dump();
    req.set_header("Content-Type", c.content_type);
    if (!c.token.empty()) req.set_header("X-Admin-Token", c.token);
    EXPECT_EQ(client.send(req).status, c.status) << c.content_type << " " << c.token;
  }
  // The password is still the one the devserver was started with.
  EXPECT_FALSE(login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD).empty());
  EXPECT_EQ(api(server, "POST", "/auth/login", {{"account", DevServerProcess::ACCOUNT}, {"password", "taken-over"}}).status, 401);

  // The token is in a file only the user can read, beside the database, and it works.
  struct stat st{};
  ASSERT_EQ(::stat((server.db_path().string() + ".admin-token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(server.db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server.admin_token().size(), 64u);
  // The token must not be printed either, since output is easily copied or stored elsewhere.
  EXPECT_EQ(server.output().find(server.admin_token()), std::string::npos);
  server.add_user("added@example.test", "pw-added");
  EXPECT_FALSE(login(server, "added@example.test", "pw-added").empty());
}

TEST(DevServerGuards, JsonRoutesRequireAJsonContentTypeAndStoreNothingElse) {
  DevServerProcess server;
  auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  std::pair<std::string, std::string> routes[] = {
      {"POST", "/auth/login"}, {"POST", "/sessions"}, {"PUT", "/settings"}, {"POST", "/danmaku/messages"}, {"POST", "/auth/logout"}};
  for (auto& [method, path] : routes) {
    // "application/jsonx" catches a check that only compares the beginning of the type. The empty
    // entry sends the request without setting the header.
    for (const std::string type : {"text/plain", "", "application/jsonx"}) {
      net::HttpClient client;
      net::HttpRequest req;
      req.method = method;
      req.url = net::join_url(server.api_url(), path);
      // The body is valid JSON, so only its declared type can be the reason for the refusal.
      req.body = "{}";
      if (!type.empty()) req.set_header("Content-Type", type);
      req.set_header("Authorization", "Bearer " + token);
      EXPECT_EQ(client.send(req).status, 415) << method << " " << path << " " << type;
    }
  }
  EXPECT_TRUE(server.query("SELECT id FROM sessions").empty());
  EXPECT_EQ(api(server, "GET", "/env", nullptr, token).status, 200);  // the token was not revoked
}

TEST(DevServerGuards, SessionIdsFromAnotherAccountAreRefusedAndNothingIsStored) {
  DevServerProcess server;
  auto owner = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  server.add_user("other@example.test", "pw-other");
  auto other = login(server, "other@example.test", "pw-other");
  // One session for each account: the caller below is owner, so theirs must be refused and mine
  // accepted.
  auto theirs = api(server, "POST", "/sessions", json::object(), other).json_body()["data"]["id"];
  auto mine = api(server, "POST", "/sessions", json::object(), owner).json_body()["data"]["id"];
  // Questions are tried with both spellings of the session field. The danmaku batch mixes one
  // message for the caller's own session with one for the other account's, and the whole batch has
  // to be refused, including the valid message.
  struct Case {
    std::string path;
    json body;
    std::string table;
  } cases[] = {
      {"/bg-history", {{"session_id", theirs}, {"content", "x"}}, "bg_history"},
      {"/questions", {{"id", "q1"}, {"sessionId", theirs}, {"text", "x"}}, "questions"},
      {"/questions", {{"id", "q2"}, {"session_id", theirs}, {"text", "x"}}, "questions"},
      {"/danmaku/messages",
       {{"users", json::array()},
        {"messages", {{{"id", "m1"}, {"session_id", mine}, {"content", "a"}}, {{"id", "m2"}, {"session_id", theirs}, {"content", "b"}}}}},
       "danmaku_messages"},
  };
  for (auto& c : cases) {
    auto r = api(server, "POST", c.path, c.body, owner);
    EXPECT_EQ(r.status, 404) << c.path << " " << r.body;
    // The query has no user filter, so a row stored under either account would be found.
    EXPECT_TRUE(server.query("SELECT * FROM " + c.table).empty()) << c.path;
  }
  // Their own session is accepted.
  EXPECT_EQ(api(server, "POST", "/bg-history", {{"session_id", mine}, {"content", "x"}}, owner).status, 201);
  // This uses the same field as the refused q1, which shows that the 404 came from whose session
  // it was and not from the shape of the request.
  EXPECT_EQ(api(server, "POST", "/questions", {{"id", "q3"}, {"sessionId", mine}}, owner).status, 201);
}

TEST(DevServerGuards, SettingsAreWrittenAllOrNothing) {
  DevServerProcess server;
  auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  // One section is well formed and the other has the wrong type. The good one must not be stored
  // when the request as a whole is refused.
  auto r = api(server, "PUT", "/settings", {{"audio", {{"selectedDevices", "{}"}}}, {"app", "not an object"}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(server.query("SELECT * FROM settings").empty());
}

TEST(DevServerGuards, LogoutRevokesTheTokenAndOldTokensExpire) {
  {
    DevServerProcess server;
    auto r = api(server, "POST", "/auth/login", {{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
    auto token = r.json_body()["data"]["token"].get<std::string>();
    auto log_id = r.json_body()["data"]["loginLogId"];
    // Shows that the token works before the logout, so the 401 afterwards can be put down to the
    // logout.
    ASSERT_EQ(api(server, "GET", "/env", nullptr, token).status, 200);
    ASSERT_TRUE(api(server, "POST", "/auth/logout", {{"loginLogId", log_id}}, token).ok());
    auto after = api(server, "GET", "/env", nullptr, token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.json_body()["message"], "登录已失效，请重新登录");
  }
  {
    DevServerProcess server({"--token-max-age", "0"});  // every token is stale once issued
    auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
    // The age limit affects the use of a token and not its issue: the login still succeeds, and
    // the message differs from the one after a logout.
    ASSERT_FALSE(token.empty());
    auto stale = api(server, "GET", "/env", nullptr, token);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.json_body()["message"], "登录已过期，请重新登录");
    EXPECT_EQ(api(server, "POST", "/sessions", json::object(), token).status, 401);
  }
}

TEST(DevServerGuards, ConsoleTellsWhetherAStoredTokenStillHolds) {
  DevServerProcess server;
  auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  // The route answers 200 in all three cases and puts the verdict in "valid". The default of true
  // makes a reply without that field fail the two checks that expect false.
  auto check = [&](const std::string& t) {
    net::HttpClient client;
    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.console_port()) + "/token-check";
    if (!t.empty()) req.set_header("Authorization", "Bearer " + t);
    auto r = client.send(req);
    EXPECT_EQ(r.status, 200);
    return r.json_body().value("valid", true);
  };
  EXPECT_TRUE(check(token));
  EXPECT_FALSE(check("not-a-token"));
  EXPECT_FALSE(check(""));
}

TEST(DevServerGuards, SlowHeadersAreCutAtTheHeaderLimitWhileOthersAreServed) {
  DevServerProcess server({"--header-timeout-ms", "1000"});
  constexpr int SLOW = 24;  // more than a small worker pool
  // Held by pointer because the destructor closes the descriptor: copying connections when the
  // vector grows would close sockets still in use.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    // The blank line that ends the headers is left out on purpose, so the server keeps waiting for
    // more.
    slow.back()->send("GET /api/coding/check-update HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Each keeps sending a header byte now and then, never finishing its headers.
  std::atomic<bool> stop{false};
  // Both the trickle thread and this one set these flags. The vector gets its full size at once
  // because atomics can be neither copied nor moved.
  std::vector<std::atomic<bool>> cut(SLOW);
  std::thread trickle([&] {
    // A byte every 100 ms against a limit of 1000 ms: a timeout that began anew with each byte
    // would never fire, so the test passes only if the limit covers the headers as a whole.
    while (!stop) {
      for (int i = 0; i < SLOW; ++i)
        if (!cut[i] && !slow[i]->send("X")) cut[i] = true;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile the API answers.
  EXPECT_EQ(api(server, "GET", "/coding/check-update").status, 200);
  bool all_cut = testing::wait_until(
      [&] {
        // A cut shows up in two ways: here when reading reaches the end, and in the trickle thread
        // when a send fails. Only this thread reads, so received_ is not shared.
        for (int i = 0; i < SLOW; ++i)
          if (!cut[i] && slow[i]->closed_by_server(1ms)) cut[i] = true;
        for (auto& c : cut)
          if (!c) return false;
        return true;
      },
      30000ms);
  // The thread loops until stop is set, so this comes before join(). The result is checked only
  // afterwards, when the thread has ended.
  stop = true;
  trickle.join();
  EXPECT_TRUE(all_cut);
  EXPECT_EQ(api(server, "GET", "/coding/check-update").status, 200);
}

TEST(DevServerGuards, OversizedAndUnauthenticatedBodiesAreRefusedUnread) {
  DevServerProcess server;
  auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  // The first body is declared as 17 MiB, above the limit. The second is 1 MiB, less than the 2
  // MiB accepted below, so only the lack of a login can refuse it. The third states no length at
  // all, which gives 411.
  struct Case {
    std::string headers;
    std::string status;
  } cases[] = {
      {"Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(17 * 1024 * 1024) + "\r\n", "413"},
      {"Content-Length: 1048576\r\n", "401"},  // no login: the body is never read
      {"Authorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n", "411"},
  };
  for (auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    // Only the headers go out: an answer proves the body was not waited for.
    ASSERT_TRUE(conn.send("PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.headers + "\r\n"));
    auto answer = conn.read_answer(10000ms);
    // rfind with position 0 matches only at the start, so the status line must come first in the
    // answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << answer;
    // The connection has to end because the body was not read; on a reused connection its bytes
    // would be taken for the next request.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // A large body within the limit is read and stored.
  std::string big(2 * 1024 * 1024, 'x');
  EXPECT_EQ(api(server, "PUT", "/settings", {{"app", {{"notes", big}}}}, token).status, 200);
  // The stored length is exactly 2097152, so the text is neither cut short nor stored with JSON
  // quotes, which would add two characters.
  EXPECT_EQ(server.query("SELECT length(value) AS n FROM settings")[0]["n"], static_cast<long long>(big.size()));
}

TEST(DevServerGuards, MonthsAreTheMachinesLocalMonths) {
  DevServerProcess server({}, {{"TZ", "Asia/Shanghai"}});  // UTC+8, no daylight saving
  auto token = login(server, DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  auto uid = server.query("SELECT id FROM users")[0]["id"].dump();
  // Written straight to the database so that the start times are fixed. Rows 1 and 2 are one
  // second apart, on either side of local midnight at 16:00 UTC.
  server.exec("INSERT INTO sessions (id, user_id, start_time) VALUES "
              "(1, " + uid + ", '2025-01-31T15:59:59.000Z'), "   // 31 Jan 23:59:59 local
              "(2, " + uid + ", '2025-01-31T16:00:00.000Z'), "   // 1 Feb 00:00 local
              "(3, " + uid + ", '2024-12-31T16:30:00.000Z'), "   // 1 Jan 00:30 local
              "(4, " + uid + ", '2025-02-28T16:00:00.000Z')");   // 1 Mar 00:00 local
  // Asks the API for one month and returns the ids as a set, so the order of the sessions does not
  // matter.
  auto ids = [&](int year, int month) {
    auto data = api(server, "GET", net::with_query("/sessions", {{"year", std::to_string(year)}, {"month", std::to_string(month)}}),
                    nullptr, token)
                    .json_body()["data"];
    std::set<long long> out;
    for (auto& s : data) out.insert(s["id"].get<long long>());
    return out;
  };
  // Row 3 is still in December by UTC, but local time is eight hours ahead and puts it at 00:30 on
  // 1 January. Counting by UTC would list it here.
  EXPECT_EQ(ids(2024, 12), (std::set<long long>{}));
  EXPECT_EQ(ids(2025, 1), (std::set<long long>{1, 3}));
  EXPECT_EQ(ids(2025, 2), (std::set<long long>{2}));
  EXPECT_EQ(ids(2025, 3), (std::set<long long>{4}));
}

TEST(DevServerGuards, EachRequestIsLoggedWithoutItsSecrets) {
  DevServerProcess server;
  auto r = api(server, "POST", "/auth/login", {{"account", DevServerProcess::ACCOUNT}, {"password", DevServerProcess::PASSWORD}});
  auto token = r.json_body()["data"]["token"].get<std::string>();
  // The token is sent in the query as well as in the header, so the test covers both places from
  // which it could reach the log.
  api(server, "GET", net::with_query("/sessions", {{"year", "2025"}, {"month", "1"}, {"token", token}}), nullptr, token);
  // The wrong password contains the real one, so the search below would also find a logged failed
  // attempt.
  api(server, "POST", "/auth/login", {{"account", DevServerProcess::ACCOUNT}, {"password", "wrong-" + std::string(DevServerProcess::PASSWORD)}});
  // Lines are written once the answer is out.
  ASSERT_TRUE(testing::wait_until([&] { return server.output().find("api POST /api/auth/login 401 ") != std::string::npos; }, 10000ms));
  auto out = server.output();
  EXPECT_NE(out.find("api POST /api/auth/login 200 "), std::string::npos) << out;
  EXPECT_NE(out.find("api GET /api/sessions 200 "), std::string::npos) << out;
  EXPECT_NE(out.find("ms\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  EXPECT_EQ(out.find(DevServerProcess::PASSWORD), std::string::npos) << out;
  // The log shows the path without its query string, which also keeps out values passed there.
  EXPECT_EQ(out.find("year="), std::string::npos) << out;
}

}  // namespace
}  // namespace orvalis
