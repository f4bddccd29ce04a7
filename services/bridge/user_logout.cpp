/*
 * Gathers the steps' outcomes into two lists and merges the non-empty ones into the account's
 * answer, so a failed clean-up shows there without changing its success value.
 */
#include "services/bridge/user_logout.h"

#include "core/log.h"

namespace orvalis {

json logout_with_cleanup(const std::vector<LogoutStep>& steps, const std::function<json()>& account_logout) {
  json messages = json::array();
  json errors = json::array();
  for (const auto& step : steps) {
    try {
      LogoutOutcome out = step.action ? step.action() : LogoutOutcome::done();
      // An error wins: a step that reports both adds only the error.
      if (out.error) errors.push_back(step.error_label + ": " + *out.error);
      else if (out.message) messages.push_back(*out.message);
    } catch (const std::exception& e) {
      log::warning("{}: {}", step.failure_log, e.what());
      errors.push_back(step.error_label + ": " + e.what());
    }
  }
  json result = account_logout();
  // Adding a key to an array or string would throw; the empty object then counts as not successful
  // below.
  if (!result.is_object()) result = json::object();
  if (!messages.empty()) result["cleanupMessages"] = messages;
  if (!errors.empty()) {
    result["cleanupErrors"] = errors;
    if (result.value("success", false)) {
      // Read as json because a null message would throw if read as a string; null, missing or
      // empty falls back to the default text.
      json m = result.value("message", json(nullptr));
      std::string base = m.is_string() && !m.get<std::string>().empty() ? m.get<std::string>() : "退出成功";
      result["message"] = base + "；部分平台登录态清理失败";
    }
  }
  return result;
}

}  // namespace orvalis
