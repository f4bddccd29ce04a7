/*
 * Exercises logout_with_cleanup with hand-built steps and a fake account logout. A step that
 * throws or returns a failure must not keep later steps or the account call from running, and its
 * text ends up in the returned JSON. The lambdas record into locals by reference, so those locals
 * must outlive the call.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "services/bridge/user_logout.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

LogoutStep step(int order, std::string label, std::function<LogoutOutcome()> action) {
  // The failure text depends on the order alone: order 1 gives "登出时清理1失败", the text the log
  // assertion looks for.
  return {order, std::move(label), "登出时清理" + std::to_string(order) + "失败", std::move(action)};
}

TEST(UserLogout, AFailingStepStopsNothingAndIsReported) {
  log::Capture cap;
  std::vector<int> ran;
  std::vector<LogoutStep> steps = {
      step(1, "抖音", [&]() -> LogoutOutcome {
        // Recorded before the throw, so the list shows that the step was entered.
        ran.push_back(1);
        throw std::runtime_error("页面无响应");
      }),
      step(2, "视频号", [&] { ran.push_back(2); return LogoutOutcome::failed("未登录"); }),
      step(3, "显示缓存隔离", [&] { ran.push_back(3); return LogoutOutcome::done(); }),
      step(4, "临时缓存", [&] { ran.push_back(4); return LogoutOutcome::done("已清理抖音/视频号临时缓存"); }),
  };
  int account_calls = 0;
  json r = logout_with_cleanup(steps, [&] {
    ++account_calls;
    return json{{"success", true}, {"message", "已退出"}};
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(account_calls, 1);
  EXPECT_EQ(r["cleanupErrors"], json::array({"抖音: 页面无响应", "视频号: 未登录"}));
  EXPECT_EQ(r["cleanupMessages"], json::array({"已清理抖音/视频号临时缓存"}));
  EXPECT_EQ(r["message"], "已退出；部分平台登录态清理失败");
  EXPECT_TRUE(cap.contains("[WARNING] 登出时清理1失败: 页面无响应"));
}

TEST(UserLogout, ResultKeysAppearOnlyWhenThereIsSomethingToSay) {
  struct Case {
    json account;
    bool with_error;
    json message;
  };
  // A successful logout without a message gets a default text before the suffix, while a failed
  // logout gains no message even when cleanup failed too.
  const Case cases[] = {
      {{{"success", true}}, true, "退出成功；部分平台登录态清理失败"},
      {{{"success", false}, {"error", "网络错误"}}, true, nullptr},
      {{{"success", true}, {"message", "ok"}}, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.dump());
    std::vector<LogoutStep> steps;
    if (c.with_error) steps.push_back(step(1, "抖音", [] { return LogoutOutcome::failed("x"); }));
    json r = logout_with_cleanup(steps, [&] { return c.account; });
    EXPECT_EQ(r.contains("cleanupErrors"), c.with_error);
    EXPECT_FALSE(r.contains("cleanupMessages"));
    // A missing key reads as null, which is how the second case expects no message.
    EXPECT_EQ(r.value("message", json(nullptr)), c.message);
  }
}

}  // namespace
}  // namespace orvalis
