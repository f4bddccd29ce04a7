/*
 * Prepares the local certificates on Windows when a remote frontend needs the secure socket. The
 * outcome takes one of three forms: no value when nothing stands in the way, the HTML of an error
 * page, or a ProcessExit thrown after a relaunch.
 */
#include "app/secure_socket_preparation.h"

#include "app/frontend_hosting.h"
#include "app/startup.h"
#include "app/startup_error_page.h"
#include "core/log.h"
#include "platform/process.h"

namespace orvalis {

std::optional<std::string> prepare_windows_remote_wss_environment(const SecureSocketPrepDeps& deps) {
  if (deps.os != Os::Windows) return std::nullopt;
  const std::string& mode = deps.frontend_mode;
  if (mode != "remote") {
    log::info("前端模式为 {}，跳过正式 wss 证书预备", mode);
    return std::nullopt;
  }
  if (!deps.settings->should_use_secure_websocket(std::nullopt, mode)) {
    log::info("当前前端配置不需要 wss，跳过 Windows 证书预备");
    return std::nullopt;
  }

  CertPreparation result = deps.prepare_certificates();
  const std::string log_line = "日志文件：" + deps.log_file.string();
  // Missing and empty texts both give the fallback, so the page shows no blank reason or folder.
  auto text_or = [](const std::optional<std::string>& v, const char* fallback) {
    return v && !v->empty() ? *v : std::string(fallback);
  };
  const std::string dir_line = "证书目录：" + text_or(result.cert_dir, "未知");

  if (!result.ready) {
    return build_startup_error_html(
        "无法建立本地安全连接", text_or(result.error, "本地 Root CA 或 localhost 服务器证书初始化失败。"),
        {"当前前端需要使用受信任的 wss://localhost:8765 实时连接。", log_line, dir_line});
  }
  if (!result.restart_required) return std::nullopt;

  // Stops a relaunch loop: with the variable at "1", a restart that is still required gives an
  // error page instead of another relaunch.
  if (environment_variable(CERT_RESTART_ENV) == "1") {
    return build_startup_error_html("本地安全连接尚未生效",
                                    "应用已经更新了本地 Root CA，但当前 WebView2 仍未加载新的信任状态。请关闭所有 " +
                                        deps.display_name + " 和 Edge/WebView2 相关进程后再启动。",
                                    {log_line, dir_line});
  }
  try {
    deps.relaunch("Root CA 首次导入或轮换后需要重启 WebView2");
  } catch (const std::exception& e) {
    log::error("受控自重启失败: {}", e.what());
    return build_startup_error_html("无法完成本地证书更新", std::string("应用已经安装 Root CA，但重启步骤失败：") + e.what(),
                                    {"请先退出当前应用，然后手动重新启动一次。", log_line, dir_line});
  }
  // Reached only when relaunch returned. It stays outside the try block so that the handler above
  // cannot take it for a failed relaunch.
  throw ProcessExit(0);
}

}  // namespace orvalis
