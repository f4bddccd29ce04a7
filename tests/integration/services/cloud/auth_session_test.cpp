/*
 * Drives AuthService and SessionService against a development server process and checks what they
 * return, what they log, which requests arrive and what ends up in the server's database. The
 * session service works through the auth service, so most tests log in first, then start a
 * broadcast, and only then create or update viewers. Faults added to the server delay, fail or
 * drop chosen requests to reach the error paths, and small local HTTP servers give malformed login
 * answers. The last test runs the whole flow with recognisable secrets and searches the log file
 * for them.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/threads.h"
#include "peers/local_http_server.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_id.h"
#include "services/cloud/session_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::DevServerProcess;

constexpr const char* DEVICE = "0a:1b:2c:3d:4e:5f";

// Values here end in "-configured" or use a ".default" host, while CLOUD_ENV uses "-cloud" and
// ".cloud", so an assertion shows which source won. The danmaku and AI question tokens get no
// value here, which is why clearing the login leaves the danmaku token empty.
CloudDefaults defaults_for(const std::string& server) {
  CloudDefaults d;
  d.server_url = server;
  d.dify_api_url = "https://dify.default/v1";
  d.dify_api_key = "dk-configured";
  d.dify_background_workflow_token = "bg-configured";
  d.dify_question_workflow_token = "q-configured";
  d.dify_answer_workflow_token = "a-configured";
  d.volcengine_api_key = "vk-configured";
  d.volcengine_asr_url = "wss://asr.default/api/v3/sauc/bigmodel";
  return d;
}

// There is no entry for the Dify API key, so that value stays the configured one even after a
// cloud load.
const json CLOUD_ENV = {
    {"DIFY_API_URL", "https://dify.cloud/v1"},
    {"DIFY_BACKGROUND_WORKFLOW_TOKEN", "bg-cloud"},
    {"DIFY_QUESTION_WORKFLOW_TOKEN", "q-cloud"},
    {"DIFY_ANSWER_WORKFLOW_TOKEN", "a-cloud"},
    {"DIFY_DANMAKU_WORKFLOW_TOKEN", "dm-cloud"},
    {"DIFY_AI_QA_WORKFLOW_TOKEN", "qa-cloud"},
    {"VOLCENGINE_API_KEY", "vk-cloud"},
    {"VOLCENGINE_ASR_URL", "wss://asr.cloud/x"},
};

class CloudServicesTest : public ::testing::Test {
 protected:
  // The server comes first because its address goes into the defaults, and the session service
  // needs the auth service to exist. The environment is in place before a login can fetch it.
  void SetUp() override {
    server_ = std::make_unique<DevServerProcess>();
    server_->set_env(CLOUD_ENV);
    auth_ = std::make_unique<AuthService>(defaults_for(server_->api_url()), DEVICE);
    session_ = std::make_unique<SessionService>(events_, *auth_);
  }
  // Clears the recorded requests after logging in, so counts in the calling test start at zero. It
  // checks with EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  json login() {
    auto r = auth_->login_to_server(DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
    EXPECT_EQ(r["success"], true) << r;
    server_->clear_requests();
    return r;
  }

  // Destruction runs upwards from the last member, so session_ goes before the auth service and
  // event sink it was given, and the server process goes last.
  std::unique_ptr<DevServerProcess> server_;
  RecordingEventSink events_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<SessionService> session_;
};

TEST_F(CloudServicesTest, LoginSucceedsAndLoadsTheCloudConfiguration) {
  log::Capture cap;
  std::string seen_key;
  std::optional<std::string> seen_url;
  // Set before the login, so the listener sees the settings that the login itself loads.
  auth_->set_recognition_listener([&](const std::string& k, const std::optional<std::string>& u) {
    seen_key = k;
    seen_url = u;
  });
  auto r = auth_->login_to_server(DevServerProcess::ACCOUNT, DevServerProcess::PASSWORD);
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_FALSE(r["token"].get<std::string>().empty());
  EXPECT_EQ(r["user"]["account"], DevServerProcess::ACCOUNT);
  EXPECT_TRUE(r["loginLogId"].is_number_integer());
  EXPECT_EQ(auth_->server_token(), r["token"].get<std::string>());
  EXPECT_EQ(auth_->login_log_id(), r["loginLogId"]);
  EXPECT_TRUE(cap.contains(fmt::format("登录成功: {}, loginLogId: {}", DevServerProcess::ACCOUNT, r["loginLogId"].dump())));
  EXPECT_TRUE(cap.contains("☁️ [配置] 云端配置加载成功"));

  auto cfg = auth_->config();
  EXPECT_EQ(cfg["dify_url"], "https://dify.cloud/v1");
  EXPECT_EQ(cfg["dify_danmaku_workflow_token"], "dm-cloud");
  EXPECT_EQ(cfg["dify_ai_qa_workflow_token"], "qa-cloud");
  EXPECT_EQ(cfg["dify_key"], "dk-configured");
  // The Dify user is the device id, a dash and the user id: user 1 would give
  // "0a:1b:2c:3d:4e:5f-1". Without a login it is the device id alone, as the test for clearing the
  // token checks.
  EXPECT_EQ(cfg["dify_user"], std::string(DEVICE) + "-" + r["user"]["id"].dump());
  EXPECT_EQ(auth_->recognition_settings().api_key, "vk-cloud");
  EXPECT_EQ(auth_->recognition_settings().asr_url, "wss://asr.cloud/x");
  EXPECT_EQ(seen_key, "vk-cloud");
  EXPECT_EQ(seen_url, "wss://asr.cloud/x");

  auto headers = auth_->get_auth_headers();
  // The headers are a list and are checked by position, so changing their order breaks this test.
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer " + r["token"].get<std::string>()}));
  EXPECT_EQ(headers[2].second, DEVICE);
}

TEST_F(CloudServicesTest, WrongPasswordGivesTheServersMessageAndChangesNothing) {
  log::Capture cap;
  auto r = auth_->login_to_server(DevServerProcess::ACCOUNT, "wrong");
  // Comparing the whole object also rules out extra fields, such as a token next to the error.
  EXPECT_EQ(r, (json{{"success", false}, {"error", "账号或密码错误"}}));
  EXPECT_TRUE(cap.contains("[ERROR] 登录失败: 账号或密码错误"));
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_TRUE(auth_->current_user().is_null());
  EXPECT_EQ(auth_->config()["dify_url"], "https://dify.default/v1");
  EXPECT_EQ(server_->count_requests("GET", "/api/env"), 0);

  // The third argument names another server for this login. Nothing is expected to listen on port
  // 1, so the connection fails, and the failure must not leave the service pointing at that
  // address.
  auto unreachable = auth_->login_to_server("a", "b", "http://127.0.0.1:1/api");
  EXPECT_EQ(unreachable["success"], false);
  EXPECT_FALSE(unreachable["error"].get<std::string>().empty());
  EXPECT_EQ(auth_->server_url(), server_->api_url());
}

TEST_F(CloudServicesTest, LoginAnswerWithoutATokenIsAFailedLogin) {
  testing::LocalHttpServer odd;
  // Status, user and login log id are all as a good login would have them; only the token is
  // missing, so the error has to be about that.
  odd.server().Post("/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"data":{"user":{"id":1,"name":"x"},"loginLogId":3}})", "application/json");
  });
  // A 200 answer whose body is not JSON, as a proxy in between might send; it has to end as a
  // failed login, not as an exception.
  odd.server().Post("/api2/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>gateway</html>", "text/html");
  });
  odd.start();
  auto r = auth_->login_to_server("a", "b", odd.url() + "/api");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "服务端未返回 token");
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_EQ(auth_->server_url(), server_->api_url());
  auto html = auth_->login_to_server("a", "b", odd.url() + "/api2");
  EXPECT_EQ(html["success"], false);
}

TEST_F(CloudServicesTest, LoginRefusesHostileAnswersAndAddressesOutsideTheWeb) {
  testing::LocalHttpServer odd;
  // One million nested arrays inside otherwise well-formed JSON that does carry a token. Code that
  // recurses once per level could run out of stack on it, so the login has to fail in an orderly
  // way.
  odd.server().Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"token":"t","user":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                        "}}",
                    "application/json");
  });
  odd.start();
  testing::TempDir tmp;
  auto answer = tmp.write("auth/login", R"({"data":{"token":"t","user":{"id":1}}})");
  const std::string servers[] = {
      odd.url() + "/api",
      "file://" + tmp.path().string(),
      "gopher://127.0.0.1:" + std::to_string(odd.port()) + "/api",
  };
  for (const auto& server : servers) {
    auto r = auth_->login_to_server("a", "b", server);
    EXPECT_EQ(r["success"], false) << server;
    EXPECT_FALSE(auth_->is_logged_in()) << server;
  }
}

TEST_F(CloudServicesTest, TokenSyncFetchesOncePerChangeOfTokenOrUser) {
  auto r = login();
  auto token = r["token"].get<std::string>();
  // A second service that has not seen the token yet. Requests from the login above were already
  // cleared, so the counts below belong to this one.
  AuthService fresh(defaults_for(server_->api_url()), DEVICE);
  log::Capture cap;
  EXPECT_TRUE(fresh.set_auth_token(token, r["user"]));
  EXPECT_TRUE(fresh.set_auth_token(token, r["user"]));
  EXPECT_EQ(server_->count_requests("GET", "/api/env"), 1);
  EXPECT_EQ(server_->count_requests("POST", "/api/auth/last-login"), 1);
  EXPECT_TRUE(cap.contains("✅ Token 已同步到后端: 已设置"));
  EXPECT_TRUE(cap.contains(fmt::format("✅ 用户信息已同步: {}", DevServerProcess::ACCOUNT)));
  EXPECT_TRUE(cap.contains("[DEBUG] ✅ Token 未变化，跳过重复的云端配置加载"));
  EXPECT_TRUE(fresh.login_log_id().is_number_integer());  // from /auth/last-login

  // The token stays the same and only the name differs, which is enough to fetch the configuration
  // and the last login again.
  auto other_user = r["user"];
  other_user["name"] = "另一位主播";
  EXPECT_TRUE(fresh.set_auth_token(token, other_user));
  EXPECT_EQ(server_->count_requests("GET", "/api/env"), 2);
  EXPECT_EQ(server_->count_requests("POST", "/api/auth/last-login"), 2);
  EXPECT_EQ(fresh.current_user()["name"], "另一位主播");
}

TEST_F(CloudServicesTest, AConfigurationAnswerWithoutAKeyEmptiesIt) {
  auto r = login();
  EXPECT_EQ(auth_->config()["dify_danmaku_workflow_token"], "dm-cloud");
  // Removes three keys from a copy. The two secrets must become empty, while the recognition
  // address keeps its earlier value.
  auto reduced = CLOUD_ENV;
  reduced.erase("DIFY_DANMAKU_WORKFLOW_TOKEN");
  reduced.erase("VOLCENGINE_API_KEY");
  reduced.erase("VOLCENGINE_ASR_URL");
  server_->set_env(reduced);
  auth_->load_cloud_config();
  EXPECT_EQ(auth_->config()["dify_danmaku_workflow_token"], "");
  EXPECT_EQ(auth_->config()["dify_question_workflow_token"], "q-cloud");
  EXPECT_EQ(auth_->recognition_settings().api_key, "");
  EXPECT_EQ(auth_->recognition_settings().asr_url, "wss://asr.cloud/x");  // kept when absent

  // A failed fetch keeps what the record held.
  server_->add_fault({{"path", "/env"}, {"status", 500}, {"count", 1}});
  log::Capture cap;
  auth_->load_cloud_config();
  EXPECT_TRUE(cap.contains("[ERROR] ❌ [配置] 获取云端配置失败: 500"));
  EXPECT_EQ(auth_->config()["dify_question_workflow_token"], "q-cloud");
}

TEST_F(CloudServicesTest, ClearingTheTokenForgetsTheUserAndTheCloudSecrets) {
  login();
  std::string key;
  // Registered after the login, so a value in key can only come from clearing the token.
  auth_->set_recognition_listener([&](const std::string& k, const std::optional<std::string>&) { key = k; });
  // An empty token means logging out locally. Cloud values fall back to the configured ones, and
  // no configuration is fetched, as the request count at the end shows.
  EXPECT_TRUE(auth_->set_auth_token(""));
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_TRUE(auth_->current_user().is_null());
  EXPECT_TRUE(auth_->login_log_id().is_null());
  auto cfg = auth_->config();
  EXPECT_EQ(cfg["dify_url"], "https://dify.default/v1");
  EXPECT_EQ(cfg["dify_danmaku_workflow_token"], "");
  EXPECT_EQ(cfg["dify_question_workflow_token"], "q-configured");
  EXPECT_EQ(cfg["dify_user"], DEVICE);
  EXPECT_EQ(auth_->recognition_settings().api_key, "vk-configured");
  EXPECT_EQ(key, "vk-configured");
  EXPECT_EQ(server_->count_requests("GET", "/api/env"), 0);
}

TEST_F(CloudServicesTest, LogoutRecordsTheEndAndClearsTheLogin) {
  auto r = login();
  log::Capture cap;
  auto out = auth_->logout_from_server();
  EXPECT_EQ(out, (json{{"success", true}, {"message", "退出成功"}}));
  EXPECT_TRUE(cap.contains("✅ 退出登录成功, loginLogId: " + r["loginLogId"].dump()));
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_TRUE(auth_->current_user().is_null());
  // The log id is an integer, so dump gives it without quotes and it fits straight into the query.
  auto rows = server_->query("SELECT logout_at FROM login_logs WHERE id = " + r["loginLogId"].dump());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["logout_at"].is_string());
  // A second logout has no login to end, yet it still reports success, with a different message.
  EXPECT_EQ(auth_->logout_from_server(), (json{{"success", true}, {"message", "未登录"}}));
}

TEST_F(CloudServicesTest, LogoutWhileShuttingDownGivesUpAfterTheShortLimitYetClearsTheLogin) {
  login();
  // The answer is held back for 1.5 seconds, far beyond the upper bound checked below, so only a
  // client-side limit can end the call in time.
  server_->add_fault({{"path", "/auth/logout"}, {"delay_ms", 1500}});
  auth_->set_shutdown_in_progress(true);
  auto start = std::chrono::steady_clock::now();
  auto out = auth_->logout_from_server();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(out["success"], false);
  EXPECT_FALSE(out["error"].get<std::string>().empty());
  EXPECT_LT(took, 0.8);
  // The lower bound shows that the request was really waited for and not skipped or refused at
  // once.
  EXPECT_GE(took, 0.15);
  // The login is gone although the call reported failure, so the local state does not depend on
  // the server's answer.
  EXPECT_FALSE(auth_->is_logged_in());
  EXPECT_TRUE(auth_->login_log_id().is_null());
}

TEST_F(CloudServicesTest, BroadcastStartsOnceEndsWithItsDurationStored) {
  login();
  // Holding the first creation for 400 ms keeps the state at "starting" long enough for the second
  // call to meet it.
  server_->add_fault({{"method", "POST"}, {"path", "/sessions"}, {"delay_ms", 400}, {"count", 1}});
  json first, second;
  // The thread writes first, so it may be read only after the join. The wait for "starting" makes
  // sure this call got in ahead of the second.
  std::thread a([&] { first = session_->start_broadcast(); });
  ASSERT_TRUE(testing::wait_until([&] { return session_->broadcast_state() == "starting"; }));
  second = session_->start_broadcast();
  a.join();
  EXPECT_EQ(second["success"], true);
  // The overlapping call counts as a success but only says that a start is under way; the single
  // POST counted below shows that it created nothing.
  EXPECT_EQ(second["message"], "开始直播进行中");
  ASSERT_EQ(first["success"], true) << first;
  EXPECT_TRUE(first["sessionId"].is_number_integer());
  // value_or turns a missing start time into a failed comparison instead of an exception.
  EXPECT_EQ(first["startTime"], session_->current_session_start_time().value_or(""));
  EXPECT_EQ(server_->count_requests("POST", "/api/sessions"), 1);
  EXPECT_EQ(session_->broadcast_state(), "running");

  // Once running, a further start hands back the existing session and sends no request.
  auto again = session_->start_broadcast();
  EXPECT_EQ(again["message"], "已有正在进行的直播场次");
  EXPECT_EQ(again["sessionId"], first["sessionId"]);
  EXPECT_EQ(server_->count_requests("POST", "/api/sessions"), 1);
  auto info = session_->get_current_session_info();
  EXPECT_EQ(info, (json{{"id", first["sessionId"]}, {"startTime", first["startTime"]}, {"endTime", nullptr}, {"duration", nullptr}}));

  int flushed = 0, stopped = 0;
  // Two counters stand in for the danmaku service; ending the broadcast must call each callback
  // exactly once.
  session_->set_danmaku_service({[&] { ++flushed; }, [&] { ++stopped; }});
  // An empty name is stored as the placeholder checked in the viewer row below.
  auto viewer = session_->create_viewer("");
  ASSERT_TRUE(viewer.is_number_integer());
  // Ending the broadcast also finishes the current viewer and gives it the same 90 seconds, which
  // only works once that viewer has been set.
  session_->set_current_viewer_id(viewer);
  EXPECT_TRUE(session_->end_broadcast(90));
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(session_->current_session_id().is_null());
  EXPECT_TRUE(session_->current_viewer_id().is_null());
  EXPECT_EQ(session_->broadcast_state(), "idle");
  auto rows = server_->query("SELECT duration FROM sessions WHERE id = " + first["sessionId"].dump());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["duration"], 90);
  auto v = server_->query("SELECT name, is_finished, final_duration FROM viewers WHERE id = " + viewer.dump());
  EXPECT_EQ(v[0], (json{{"name", "未命名观众"}, {"is_finished", 1}, {"final_duration", 90}}));

  EXPECT_FALSE(session_->end_broadcast(5));  // nothing current any more
  EXPECT_EQ(session_->broadcast_state(), "idle");
}

TEST_F(CloudServicesTest, EndBroadcastReportsAFailedSessionUpdateAndKeepsTheSession) {
  login();
  auto started = session_->start_broadcast();
  ASSERT_EQ(started["success"], true);
  // The trailing slash aims the fault at updates of one session, and count 1 lets the second
  // attempt through.
  server_->add_fault({{"method", "PUT"}, {"path", "/sessions/"}, {"status", 500}, {"count", 1}});
  EXPECT_FALSE(session_->end_broadcast(30));
  EXPECT_EQ(session_->current_session_id(), started["sessionId"]);
  // The session is still current after the failure, so ending it can be retried. The duration 31
  // instead of 30 shows which attempt was stored.
  EXPECT_TRUE(session_->end_broadcast(31));
  EXPECT_EQ(server_->query("SELECT duration FROM sessions")[0]["duration"], 31);
}

TEST_F(CloudServicesTest, SessionCreationAnswered401BroadcastsAccountDisabled) {
  login();
  // Disabled after the login, so the service still holds a token when the server begins to answer
  // 401.
  server_->set_disabled(DevServerProcess::ACCOUNT, true);
  log::Capture cap;
  auto r = session_->start_broadcast();
  EXPECT_EQ(r, (json{{"success", false}, {"message", "创建直播场次失败"}}));
  EXPECT_EQ(session_->broadcast_state(), "idle");
  EXPECT_TRUE(cap.contains("[WARNING] [认证] 检测到 401 错误，账号可能被禁用或 token 无效"));
  auto disabled = events_.data_of("account_disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0], (json{{"message", "账号已被禁用或登录已失效"}}));
  EXPECT_TRUE(auth_->is_logged_in());  // the frontend decides what follows
}

TEST_F(CloudServicesTest, APoolConnectionErrorMakesTheNextRequestUseANewConnection) {
  login();
  ASSERT_EQ(session_->start_broadcast()["success"], true);
  auto viewer = session_->create_viewer("观众甲");
  ASSERT_TRUE(viewer.is_number_integer());
  EXPECT_TRUE(session_->update_viewer(viewer, {{"current_bg_index", 1}}));
  // Drops the connection once without an answer. The update must report failure and not be
  // repeated silently, and the one after it must succeed.
  server_->add_fault({{"method", "PUT"}, {"path", "/viewers/"}, {"drop", true}, {"count", 1}});
  log::Capture cap;
  EXPECT_FALSE(session_->update_viewer(viewer, {{"current_bg_index", 2}}));
  EXPECT_TRUE(cap.contains("[ERROR] ❌ 更新 viewer 失败: "));
  EXPECT_TRUE(session_->update_viewer(viewer, {{"current_bg_index", 3}}));
  EXPECT_TRUE(cap.contains("[会话HTTP] PUT update_viewer status=200 elapsed="));

  std::vector<long long> ports;
  // Keeps the answered session and viewer requests and leaves out the dropped one. remote_port is
  // the client's end of the connection, so equal ports mean a reused connection and a different
  // port means a new one.
  for (auto& r : server_->requests())
    if (r["status"].is_number_integer() && r["status"].get<int>() >= 200 && r["status"].get<int>() < 300 && (r["path"].get<std::string>().rfind("/api/viewers", 0) == 0 || r["path"] == "/api/sessions"))
      ports.push_back(r["remote_port"].get<long long>());
  ASSERT_EQ(ports.size(), 4u) << server_->requests().dump();  // session, viewer, first update, last update
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);  // kept alive
  EXPECT_NE(ports[2], ports[3]);  // a fresh pool after the error
  EXPECT_EQ(server_->query("SELECT current_bg_index FROM viewers")[0]["current_bg_index"], 3);
}

TEST_F(CloudServicesTest, ViewerSavesSkipItemsWithoutIdAndRefuseTextThatIsNotJson) {
  login();
  ASSERT_EQ(session_->start_broadcast()["success"], true);
  auto v1 = session_->create_viewer("甲");
  auto v2 = session_->create_viewer("乙");
  server_->clear_requests();
  log::Capture cap;
  // The second entry has no id, so it cannot be matched to a stored viewer and is skipped. The log
  // line still says 2 because it counts the entries handed in, not the requests sent.
  json list = json::array({{{"id", v1}, {"name", "甲"}, {"isFinished", true}, {"finalDuration", 12}}, {{"name", "无 id"}}});
  EXPECT_TRUE(session_->save_viewers_data(list.dump()));
  EXPECT_TRUE(cap.contains("✅ [连麦] 观众状态已更新到云端: 2 个观众"));
  EXPECT_EQ(server_->count_requests("PUT", "/api/viewers/" + v1.dump()), 1);
  EXPECT_TRUE(session_->save_onsite_viewers_data(json::array({{{"id", v2}, {"background", "老顾客"}}}).dump()));
  auto rows = server_->query("SELECT id, viewer_type, is_finished, final_duration, background FROM viewers ORDER BY id");
  // The frontend's isFinished and finalDuration arrive as is_finished and final_duration, with
  // true stored as 1. The other row was saved without these fields and keeps 0 in both.
  EXPECT_EQ(rows[0], (json{{"id", v1}, {"viewer_type", "ONLINE"}, {"is_finished", 1}, {"final_duration", 12}, {"background", nullptr}}));
  // Saving through the onsite call is what turns this viewer's type into ONSITE; both were created
  // the same way.
  EXPECT_EQ(rows[1], (json{{"id", v2}, {"viewer_type", "ONSITE"}, {"is_finished", 0}, {"final_duration", 0}, {"background", "老顾客"}}));

  EXPECT_FALSE(session_->save_viewers_data("{not json"));
  EXPECT_TRUE(cap.contains("[ERROR] 保存连麦观众数据失败: "));
  EXPECT_FALSE(session_->save_onsite_viewers_data("viewers"));
  EXPECT_TRUE(cap.contains("[ERROR] 保存现场观众数据失败: "));
}

TEST_F(CloudServicesTest, WhileShuttingDownViewerUpdatesAreSkippedButTheExitSaveStillGoesOut) {
  login();
  ASSERT_EQ(session_->start_broadcast()["success"], true);
  auto viewer = session_->create_viewer("甲");
  server_->clear_requests();
  // Raised only after the session and viewer exist. From here the viewer update, transcript and
  // background history must return without sending anything, which the empty request list
  // confirms.
  auth_->set_shutdown_in_progress(true);
  log::Capture cap;
  EXPECT_FALSE(session_->update_viewer(viewer, {{"current_bg_index", 1}}));
  EXPECT_TRUE(cap.contains("[观众] 应用关闭中，跳过观众更新: " + viewer.dump()));
  EXPECT_TRUE(session_->save_transcript(viewer, "transcript_1", "10:00:00", "主播", "你好").is_null());
  EXPECT_TRUE(session_->save_bg_history(viewer, "10:00:00", "背景").is_null());
  EXPECT_EQ(server_->requests().size(), 0u);

  // What the frontend saves in answer to save_before_close is sent with the short limit.
  EXPECT_TRUE(session_->save_viewers_data(json::array({{{"id", viewer}, {"isFinished", true}, {"finalDuration", 7}}}).dump()));
  EXPECT_EQ(server_->count_requests("PUT", "/api/viewers/" + viewer.dump()), 1);
  EXPECT_EQ(server_->query("SELECT final_duration FROM viewers")[0]["final_duration"], 7);

  // The exit records the session's duration with the short limit too.
  EXPECT_TRUE(session_->update_session(session_->current_session_id(), 3));
}

TEST_F(CloudServicesTest, HistoryViewersTranscriptsAndComments) {
  login();
  auto started = session_->start_broadcast();
  auto sid = started["sessionId"];
  auto viewer = session_->create_viewer("甲");
  auto tid = session_->save_transcript(viewer, "transcript_1", "10:00:00", "主播", "大家好");
  EXPECT_TRUE(tid.is_number_integer());
  auto bid = session_->save_bg_history(viewer, "10:00:01", "常客");
  EXPECT_TRUE(bid.is_number_integer());
  // The caller passed only the viewer; the session id in the row was filled in by the service from
  // the current session.
  EXPECT_EQ(server_->query("SELECT session_id FROM bg_history")[0]["session_id"], sid);

  log::Capture cap;
  // The viewers come back as JSON text, not as a parsed value, so the test parses them itself.
  auto viewers = json::parse(session_->load_viewers_data(sid));
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0]["transcript"][0]["text"], "大家好");
  EXPECT_TRUE(cap.contains("☁️ [加载] 从云端加载 1 个观众"));
  EXPECT_TRUE(cap.contains("  👤 甲: 1 条转录"));
  EXPECT_NE(session_->load_viewers_data(sid).find("大家好"), std::string::npos);  // no \u escapes

  server_->clear_requests();
  // Without a session id the answer is an empty list and the server is not asked.
  EXPECT_EQ(session_->load_viewers_data(nullptr), "[]");
  EXPECT_EQ(server_->requests().size(), 0u);

  auto start = session_->current_session_start_time().value();
  // Year and month come from the session's own start time, so the test does not depend on today's
  // date. In "2024-03-15T10:00:00", characters 0 to 3 give 2024 and characters 5 and 6 give 3.
  int year = std::stoi(start.substr(0, 4)), month = std::stoi(start.substr(5, 2));
  auto list = session_->get_sessions_by_month(year, month);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], sid);
  EXPECT_EQ(json::parse(session_->get_history_sessions(year, month)), list);
  EXPECT_TRUE(cap.contains(fmt::format("☁️ 查询到 1 个直播场次 ({}-{:02d})", year, month)));
  EXPECT_EQ(session_->get_session_danmaku_messages(sid), "[]");
  EXPECT_EQ(session_->get_session_danmaku_messages("../1"), "[]");  // stays inside /sessions/{id}

  // With the login cleared, reads fall back to an empty list and creating a session gives null.
  auth_->set_auth_token("");
  EXPECT_EQ(session_->get_history_sessions(year, month), "[]");
  EXPECT_TRUE(session_->create_session().is_null());
}

TEST_F(CloudServicesTest, AMissingSessionIdIsRefusedWithoutARequest) {
  login();
  // Null, an empty string, an object and an array: none of them can form a session path, so each
  // call must return its empty or false result before sending.
  for (const json& id : {json(nullptr), json(""), json::object({{"id", 1}}), json::array({1})}) {
    SCOPED_TRACE(id.dump());
    EXPECT_FALSE(session_->update_session(id, 10));
    EXPECT_EQ(session_->get_session_danmaku_messages(id), "[]");
    EXPECT_EQ(session_->load_viewers_data(id), "[]");
  }
  EXPECT_EQ(server_->requests(), json::array());
}

TEST_F(CloudServicesTest, SaveCompletedHandOver) {
  // With no callback registered there is nobody to tell, so the call reports false.
  EXPECT_FALSE(session_->notify_save_completed());
  Signal done;
  session_->set_save_completed_callback([&] { done.set(); });
  log::Capture cap;
  EXPECT_TRUE(session_->notify_save_completed());
  // Checked without waiting, so the callback must have run before notify_save_completed returned.
  EXPECT_TRUE(done.is_set());
  EXPECT_TRUE(cap.contains("✅ [关闭保存] 前端已通知保存完成"));
}

TEST_F(CloudServicesTest, SessionDurationForTheExitComesFromTheStartTime) {
  ManualClock clock;
  // Uses a clock moved by hand, so the duration can be checked without sleeping.
  SessionService s(events_, *auth_, clock);
  EXPECT_EQ(s.current_session_duration_seconds(), 0);
  auto start = clock.wall_now() - std::chrono::seconds(90);
  auto t = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  // The string ends in Z, so the time must be broken down as UTC; local time would shift the
  // duration by the zone's offset.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  s.set_current_session(7, std::string(buf) + ".000Z");
  // Formatting cuts the fraction of a second, so the start can lie up to one second earlier than
  // intended: 12:00:00.7 becomes 12:00:00.000 and the duration 90.7. Hence the tolerance of 1.
  EXPECT_NEAR(static_cast<double>(s.current_session_duration_seconds()), 90.0, 1.0);
  clock.advance(std::chrono::seconds(10));
  EXPECT_NEAR(static_cast<double>(s.current_session_duration_seconds()), 100.0, 1.0);
}

// The whole flow with sentinel secrets: none of them may reach the log file.
TEST(CloudSecrets, NoTokenKeyOrPasswordReachesTheLog) {
  // Distinctive strings that would not turn up in ordinary log text, so a match means that the
  // value itself was written.
  const std::string password = "SENTINEL-PASSWORD-7f3a";
  const std::string dify_key = "SENTINEL-DIFYKEY-51c2";
  const json env = {{"DIFY_API_URL", "https://dify.cloud/v1"},           {"DIFY_BACKGROUND_WORKFLOW_TOKEN", "SENTINEL-BG-9a1"},
                    {"DIFY_QUESTION_WORKFLOW_TOKEN", "SENTINEL-Q-0b2"},  {"DIFY_ANSWER_WORKFLOW_TOKEN", "SENTINEL-A-1c3"},
                    {"DIFY_DANMAKU_WORKFLOW_TOKEN", "SENTINEL-DM-2d4"}, {"DIFY_AI_QA_WORKFLOW_TOKEN", "SENTINEL-QA-3e5"},
                    {"VOLCENGINE_API_KEY", "SENTINEL-VK-4f6"},          {"VOLCENGINE_ASR_URL", "wss://asr.cloud/x"}};
  DevServerProcess server;
  server.add_user("secret-host", password);
  server.set_env(env);

  testing::TempDir dir;
  auto log_path = dir.path() / "orvalis.log";
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path.string(), true);
  sink->set_formatter(log::make_formatter());
  // Attached before the services are built, so lines logged while they are constructed are
  // collected too.
  log::add_sink(sink);

  auto defaults = defaults_for(server.api_url());
  defaults.dify_api_key = dify_key;
  AuthService auth(defaults, compute_device_id());
  RecordingEventSink events;
  SessionService session(events, auth);

  // The rejected password contains the real one, so logging the failed attempt would be caught by
  // the same search.
  auth.login_to_server("secret-host", "wrong-" + password);
  auto r = auth.login_to_server("secret-host", password);
  ASSERT_EQ(r["success"], true);
  std::string token = r["token"];
  auth.set_auth_token(token, r["user"]);
  // A second service covers the token sync: the first call loads the configuration, and the
  // repeated one takes the path that skips it.
  AuthService other(defaults, compute_device_id());
  other.set_auth_token(token, r["user"]);
  other.set_auth_token(token, r["user"]);
  auto started = session.start_broadcast();
  auto viewer = session.create_viewer("甲");
  session.update_viewer(viewer, {{"is_finished", false}});
  // Sends the next viewer update into a connection error, whose log line might otherwise carry
  // request details.
  server.add_fault({{"method", "PUT"}, {"path", "/viewers/"}, {"drop", true}, {"count", 1}});
  session.update_viewer(viewer, {{"is_finished", true}});
  session.end_broadcast(5);
  auth.set_shutdown_in_progress(true);
  auth.logout_from_server();
  other.set_auth_token("");
  // The log is flushed before the sink is detached, so pending lines still reach it, and the sink
  // then writes its buffer out before the file is read.
  log::flush();
  log::remove_sink(sink);
  sink->flush();

  auto text = testing::read_file(log_path);
  EXPECT_NE(text.find("登录成功"), std::string::npos);  // the file did collect the flow
  std::vector<std::string> secrets = {password, token, dify_key};
  for (auto& [k, v] : env.items())
    if (k != "DIFY_API_URL" && k != "VOLCENGINE_ASR_URL") secrets.push_back(v.get<std::string>());
  for (auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "leaked: " << s;
  // Catches an authorization header written to the log even if the token in it had been shortened
  // or masked.
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace orvalis
