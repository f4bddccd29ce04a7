/*
 * Routes each call a page makes to the code that answers it. The two host-internal names are
 * recognised first, then the window's handlers are searched; the work itself runs on the pool,
 * while an unknown name is answered at once on the calling thread. Tasks own the call and a shared
 * reference to the host, so neither depends on the dispatching caller still being there.
 */
#include "host/bridge_dispatcher.h"

#include "core/json.h"
#include "core/log.h"
#include "host/call_runner.h"

namespace orvalis::host {

namespace {

constexpr size_t kLoggedNameChars = 100;

void deliver_async_callback(WebviewHost& host, const json& args) {
  std::string callback_id = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : std::string();
  auto callback = host.take_async_callback(callback_id);
  if (!callback) {
    log::error("异步回调不存在或已调用: {}", callback_id);
    return;
  }
  try {
    json value;
    // A second argument that is missing or not a string reaches the callback as null. Text that
    // does not parse throws to the catch below, and the callback is not run.
    if (args.size() > 1 && args[1].is_string()) {
      JsonFailure why = JsonFailure::None;
      auto parsed = parse_outside_json(args[1].get_ref<const std::string&>(), {}, &why);
      if (!parsed) throw std::runtime_error(std::string("callback value ") + to_string(why));
      value = std::move(*parsed);
    }
    (*callback)(value);
  } catch (const std::exception& e) {
    log::error("异步回调调用失败 {}: {}", callback_id, e.what());
  }
}

void handle_internal(std::shared_ptr<WebviewHost> host, const PageCall& call) {
  if (call.name == kMoveWindowCall) {
    if (call.args.size() >= 2 && call.args[0].is_number() && call.args[1].is_number())
      host->move(call.window, call.args[0].get<int>(), call.args[1].get<int>());
    else
      log::error("窗口移动请求参数无效: {}", dump_for_log(call.args));
  } else {
    deliver_async_callback(*host, call.args);
  }
  // The page gets success with null even after bad arguments or a failed callback; those show up
  // in the log alone.
  host->answer_call(call.window, call.call_id, CallAnswer::success(nullptr));
}

}  // namespace

void BridgeDispatcher::dispatch(WebviewHost& host, PageCall call) {
  // Keeps the host alive until the task has answered. The host must already be owned by a
  // shared_ptr, or this throws.
  auto self = host.shared_from_this();
  if (call.name == kMoveWindowCall || call.name == kAsyncCallbackCall) {
    pool_.submit([self, call = std::move(call)] { handle_internal(self, call); });
    return;
  }
  auto handler = host.find_call_handler(call.window, call.name);
  if (!handler) {
    // Answered, so the page's Promise settles instead of being held for ever.
    const std::string name = cut_for_log(call.name, kLoggedNameChars);
    log::error("页面调用的函数不存在: {} (window={})", name, call.window);
    host.answer_call(call.window, call.call_id,
                     CallAnswer::failure("页面调用的函数不存在: " + name, "Error", "Error: 页面调用的函数不存在: " + name));
    return;
  }
  pool_.submit([self, call = std::move(call), handler = std::move(*handler)] {
    auto answer = run_call_handler(call.name, handler, call.args);
    if (!self->answer_call(call.window, call.call_id, answer))
      log::debug("窗口 {} 已销毁，丢弃页面调用 {} 的结果", call.window, call.name);
  });
}

bool install_bridge_guard(WebviewHost& host) {
  // The exchange lets one of several simultaneous callers do the installation.
  if (host._corvane_js_bridge_guard_installed.exchange(true)) return true;
  try {
    if (!host.set_call_dispatcher(std::make_shared<BridgeDispatcher>())) throw std::runtime_error("宿主拒绝了调用分发器");
    log::info("✅ JS bridge 调用保护已安装");
    return true;
  } catch (const std::exception& e) {
    // Cleared again so that a later call can retry.
    host._corvane_js_bridge_guard_installed = false;
    log::warning("⚠️ JS bridge 调用保护安装失败: {}", e.what());
    return false;
  }
}

}  // namespace orvalis::host
