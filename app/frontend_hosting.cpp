/*
 * Builds the address the main window opens, adding the event socket's port and security flag to
 * the query. Source runs use the configured address directly; packaged runs may serve a local
 * copy, and a failure to fetch or serve it falls back to the configured address.
 */
#include "app/frontend_hosting.h"

#include "app/frontend_url.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/url.h"
#include "platform/process.h"

namespace orvalis {

std::string get_desktop_frontend_mode() {
  const auto raw = environment_variable(DESKTOP_FRONTEND_MODE_ENV);
  // Only `local` counts, after trimming and lowering: ` LOCAL ` is accepted, while an unset
  // variable or `localhost` means remote.
  std::string mode = trim_lower(raw.value_or("remote")) == "local" ? "local" : "remote";
  set_environment_variable(DESKTOP_FRONTEND_MODE_ENV, mode);
  return mode;
}

namespace {

// Takes the address really shown, because the loopback entry and the configured page can get
// different answers.
std::string secure_flag(const Settings& s, const std::string& url, const std::string& mode) {
  return s.should_use_secure_websocket(url, mode) ? "1" : "0";
}

}  // namespace

AppContext get_app_context(const Settings& s, const FrontendHostingDeps& deps) {
  const std::string mode = deps.frontend_mode == "local" ? "local" : "remote";
  const std::string port = std::to_string(s.ws_port);
  AppContext ctx;
  if (auto origin = net::url_origin(s.frontend_url)) ctx.frontend_origins.push_back(*origin);

  // Returns before the `v` parameter and the local copy come into play. `debug` is set only here,
  // so packaged runs keep it false.
  if (!s.packaged) {
    ctx.url = merge_query_params(s.frontend_url, {{"ws_port", port}, {"ws_secure", secure_flag(s, s.frontend_url, mode)}});
    ctx.debug = s.environment() == "development";
    log::info("源码运行：使用配置前端 {}", ctx.url);
    return ctx;
  }

  Clock& clock = deps.clock ? *deps.clock : system_clock();
  // Whole seconds since the epoch, so a later start gets a different page address.
  const std::string v = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());

  // On other systems the configured page is used even in local mode, yet `mode` still reaches the
  // security flag below as `local`.
  if (deps.os == Os::Windows && mode == "local" && deps.runtime_data_dir) {
    auto cache_dir = deps.runtime_data_dir() / "desktop_frontend";
    if (auto folder = _ensure_local_frontend_cache(s.frontend_url, cache_dir, deps.make_fetcher)) {
      try {
        std::string entry = _start_local_frontend_server(*folder);
        if (auto origin = net::url_origin(entry)) ctx.frontend_origins.push_back(*origin);
        ctx.url = merge_query_params(entry, {{"ws_port", port}, {"v", v}, {"ws_secure", secure_flag(s, entry, mode)}});
        log::info("打包运行（显式诊断模式）：使用本地缓存前端 {}", ctx.url);
        return ctx;
      } catch (const std::exception& e) {
        log::warning("⚠️ 本地前端缓存服务启动失败，回退远端页面: {}", e.what());
      }
    }
  }

  ctx.url = merge_query_params(s.frontend_url,
                               {{"ws_port", port}, {"v", v}, {"ws_secure", secure_flag(s, s.frontend_url, mode)}});
  log::info("打包运行：使用配置前端 {}", ctx.url);
  return ctx;
}

}  // namespace orvalis
