#include "services/wechat/wechat_service.h"

namespace orvalis {

namespace {

// A detail value as the log shows it: texts quoted, everything else as JSON.
std::string printable(const json& v) {
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get_ref<const std::string&>()) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// WeChat's page workers stop once the application is closing.
windows::PageWindowProfile wechat_profile() {
  auto line = [](log::Level level, const std::string& message, const std::string& error) {
    if (error.empty()) WechatService::_log(level, message);
    else WechatService::_log(level, message, {{"error", error}});
  };
  return {windows::WindowControlProfile::wechat(), WechatService::WECHAT_WINDOW_TITLE,
          windows::PageWindowProfile::WorkerStop::AppClosing, "前置微信后台窗口失败", "隐藏微信后台窗口失败", line};
}

}  // namespace

WechatService::WechatService(host::WebviewHost& host, Os os, Clock& clock,
                             std::shared_ptr<Lifecycle> lifecycle)
    : PageWindowSlot(wechat_profile(), host, os, clock, std::move(lifecycle)) {}

void WechatService::_log(log::Level level, const std::string& message, const Details& details) {
  std::string line = "[微信弹幕] " + message;
  if (!details.empty()) {
    line += " |";
    for (const auto& [key, value] : details) line += " " + key + "=" + printable(value);
  }
  log::main().write(level, line);
}

bool WechatService::_is_nav_task_active(std::int64_t generation, std::optional<std::int64_t> seq,
                                        const std::optional<host::WindowId>& window_ref) const {
  if (generation != _pending_nav_generation.load()) return false;
  return _is_runtime_active(seq, window_ref, true);
}

void WechatService::_invalidate_pending_work(const std::string& reason, bool invalidate_loaded) {
  if (invalidate_loaded) _loaded_event_seq.fetch_add(1);
  _pending_nav_generation.fetch_add(1);
  _log(log::Level::Debug, "失效微信后台异步任务",
       {{"reason", reason}, {"loaded_event_seq", _loaded_event_seq.load()},
        {"nav_generation", _pending_nav_generation.load()}});
}

}  // namespace orvalis
