// One product-server call against a local server whose answers each case picks.
#include "services/cloud/product_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/signal.h"
#include "peers/local_http_server.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using Outcome = ProductAnswer::Outcome;

// A distinctive string, so that finding it in captured log text can mean just one thing: the token
// leaked.
constexpr const char* TOKEN = "tok-Secret-4711";

// Each case gets its own local server with three routes: one records the request, one answers the
// status named in the path, one stalls. ProductApi holds references to auth_ and events_, so api_
// is declared after both and destroyed before them.
class ProductApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/api/items", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test thread reads these strings, so both
        // sides take mu_. requests_ is atomic and can be read without it.
        std::lock_guard lk(mu_);
        last_auth_ = req.get_header_value("Authorization");
        last_device_ = req.get_header_value("X-Device-ID");
        last_body_ = req.body;
        last_connection_ = req.get_header_value("Connection");
        ++requests_;
      }
      res.set_content(R"({"data":{"id":17,"name":"甲"}})", "application/json");
    });
    s.Get("/api/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      // The path picks the answer: /api/status/404 matches with "404" and is answered with status
      // 404.
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"message":"no"})", "application/json");
    });
    s.Get("/api/stall", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Holds the answer until release_ is set, or for 5 s at most, so that a client with a
      // shorter limit gives up first.
      release_.wait_for(5s);
      res.set_content("{}", "application/json");
    });
    server_.start();
    CloudDefaults d;
    // The base already ends in /api, so a call to "/items" arrives at /api/items.
    d.server_url = server_.url() + "/api";
    auth_ = std::make_unique<AuthService>(d, "0a:1b:2c:3d:4e:5f");
    api_ = std::make_unique<ProductApi>(*auth_, events_, system_clock(), "[测试HTTP]");
  }
  void TearDown() override {
    // Comes first, so that a handler still waiting in the stall route can return before the server
    // is stopped.
    release_.set();
    api_.reset();  // closes the pool's kept connection, so the server stops at once
    server_.stop();
  }

  testing::LocalHttpServer server_;
  RecordingEventSink events_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<ProductApi> api_;
  std::mutex mu_;
  std::string last_auth_, last_device_, last_body_, last_connection_;
  std::atomic<int> requests_{0};
  Signal release_;
};

TEST_F(ProductApiTest, NotLoggedInWritesTheEndpointsLineAndSendsNothing) {
  log::Capture cap;
  auto ep = ProductEndpoint("POST").if_logged_out(log::Level::Warning, "❌ 未登录，无法保存");
  EXPECT_EQ(api_->call(ep, "/items", json::object()).outcome, Outcome::NotLoggedIn);
  EXPECT_TRUE(cap.contains("[WARNING] ❌ 未登录，无法保存"));
  EXPECT_EQ(api_->call(ProductEndpoint("POST"), "/items").outcome, Outcome::NotLoggedIn);  // silent
  // One line for two calls: the endpoint without if_logged_out added none.
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(ProductApiTest, AuthenticatedJsonRequestAnswersTheDataAndKeepsTheTokenOutOfTheLog) {
  ASSERT_TRUE(auth_->set_auth_token(TOKEN));
  log::Capture cap;
  // The name given to through_pool is what the log line shows in place of the path: "POST
  // create_item", not "/items".
  auto ep = ProductEndpoint("POST").through_pool("create_item").on_failure("❌ 保存失败");
  auto answer = api_->call(ep, "/items", {{"name", "甲"}});
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  // Read from inside the answer's "data" object, {"id":17,...}, not from its top level.
  EXPECT_EQ(answer.data_id(), 17);
  EXPECT_EQ(answer.data()["name"], "甲");
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(last_auth_, std::string("Bearer ") + TOKEN);
    EXPECT_EQ(last_device_, "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(json::parse(last_body_), (json{{"name", "甲"}}));
    EXPECT_EQ(last_connection_, "keep-alive");
  }
  EXPECT_TRUE(cap.contains("[INFO] [测试HTTP] POST create_item status=200 elapsed="));
  EXPECT_FALSE(cap.contains(TOKEN));
}

TEST_F(ProductApiTest, UnsuccessfulStatusesBecomeOutcomesWithTheEndpointsLines) {
  ASSERT_TRUE(auth_->set_auth_token(TOKEN));
  // One row per round: the status the server is asked for, the endpoint's settings, and what the
  // call must return, log and report. The two 401 rows differ in on_unauthorized alone, which
  // turns Failed into Unauthorized, swaps the error line for a warning and sends the event.
  struct Case {
    int status;
    ProductEndpoint endpoint;
    Outcome outcome;
    const char* line;     // expected line, or nullptr
    bool account_disabled;
  } cases[] = {
      {500, ProductEndpoint().on_failure("❌ 读取失败"), Outcome::Failed, "[ERROR] ❌ 读取失败: 500", false},
      {404, ProductEndpoint().on_failure("❌ 读取失败", /*log_status=*/false), Outcome::Failed, nullptr, false},
      // Only endpoints that react to 401 report the account as disabled.
      {401, ProductEndpoint().on_failure("❌ 读取失败"), Outcome::Failed, "[ERROR] ❌ 读取失败: 401", false},
      {401, ProductEndpoint().on_unauthorized("❌ 读取失败: 账号已被禁用").on_failure("❌ 读取失败"), Outcome::Unauthorized,
       "[WARNING] ❌ 读取失败: 账号已被禁用", true},
  };
  for (auto& c : cases) {
    // Events and captured log start empty each round, so an event or line from one row can't
    // satisfy the next.
    events_.clear();
    log::Capture cap;
    auto answer = api_->call(c.endpoint, "/status/" + std::to_string(c.status));
    EXPECT_EQ(answer.outcome, c.outcome) << c.status;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, (json{{"message", "no"}}));
    // For the row without a line, the search is for the shared part of the message, so the text
    // with or without a status would be caught.
    if (c.line) EXPECT_TRUE(cap.contains(c.line)) << cap.text();
    else EXPECT_FALSE(cap.contains("读取失败")) << cap.text();
    EXPECT_EQ(events_.data_of("account_disabled").size(), c.account_disabled ? 1u : 0u) << c.status;
  }
  EXPECT_TRUE(auth_->is_logged_in());  // the token stays; the frontend decides
}

// The endpoint allows 30 s normally and 0.2 s during shutdown, and the route stalls for up to 5 s.
// With the 30 s limit the call would outlast the stall and get a 200 answer, so Outcome::Error
// shows that the 0.2 s limit was used.
TEST_F(ProductApiTest, WhileShuttingDownTheShortLimitApplies) {
  ASSERT_TRUE(auth_->set_auth_token(TOKEN));
  auth_->set_shutdown_in_progress(true);
  log::Capture cap;
  auto ep = ProductEndpoint().within(30).on_exit_within(0.2).on_failure("❌ 读取失败");
  auto answer = api_->call(ep, "/stall");
  EXPECT_EQ(answer.outcome, Outcome::Error);
  EXPECT_FALSE(answer.error.empty());
  // No status came back, so the line is checked just up to the colon, where the cases above have a
  // number.
  EXPECT_TRUE(cap.contains("[ERROR] ❌ 读取失败: "));
  release_.set();
}

}  // namespace
}  // namespace orvalis
