#include "app/app_main.h"

#include <malloc.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "app/command_line.h"
#include "app/frontend_hosting.h"
#include "app/main_window.h"
#include "app/runtime_dirs.h"
#include "app/secure_socket_preparation.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "host/bridge_dispatcher.h"
#include "host/webkitgtk/webkit_webview_host.h"
#include "platform/no_windows_api.h"
#include "platform/posix_instance_lock.h"
#include "platform/process.h"
#include "platform/private_files.h"
#include "platform/termination_signals.h"
#include "services/bridge/cert_authority.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/data_migrator.h"

namespace orvalis {
namespace {

// Everything the start-up hooks build, kept for the life of the process.
struct Program {
  std::shared_ptr<host::WebviewHost> host;
  std::shared_ptr<TranscriptionAPI> facade;
  std::unique_ptr<AppShell> shell;
  bool error_page_shown = false;
};

Program& program() {
  static Program* p = new Program();  // never destroyed: detached threads may still use it
  return *p;
}

void create_host() {
  auto& p = program();
  if (p.host) return;
  host::WebKitHostOptions opts;
  opts.storage_dir = get_runtime_data_dir() / "webview";
  p.host = host::WebKitWebviewHost::create(opts);
}

bool build_main_window() {
  auto& p = program();
  const Settings& s = settings();
  create_host();

  FrontendHostingDeps hosting;
  hosting.runtime_data_dir = [] { return get_runtime_data_dir(); };
  hosting.frontend_mode = startup_state().frontend_mode;
  AppContext context = get_app_context(s, hosting);

  FacadeConfig cfg;
  cfg.display_name = s.identity().display_name;
  cfg.cert_dirs = CertDirContext::current(s.packaged, s.identity().app_storage_name);
  cfg.cloud = CloudDefaults{s.server_url, s.dify_api_url, s.dify_api_key, s.dify_background_workflow_token,
                            s.dify_question_workflow_token, s.dify_answer_workflow_token,
                            volcengine_settings().api_key, volcengine_settings().asr_url};
  cfg.ws_port = s.ws_port;
  cfg.resource_dir = s.resource_dir;
  cfg.douyin_endpoints = {s.douyin_live_origin, s.douyin_push_origin};
  cfg.wechat_endpoints.origin = s.wechat_origin;
  cfg.data_dir = s.resource_dir / "data";
  cfg.show_debug_buttons = s.should_show_debug_buttons();
  cfg.frontend_mode = startup_state().frontend_mode;
  cfg.host = p.host;
  cfg.windows_api = startup_state().windows;
  cfg.ws_scheme_resolver = [](const std::string& mode) { return resolve_ws_scheme(std::nullopt, mode); };
  cfg.legacy_db_path = DataMigrator::get_db_path(
      {s.packaged, PathContext::current(), s.identity().app_storage_name, current_working_directory()});
  p.facade = std::make_shared<TranscriptionAPI>(cfg);
  p.facade->set_recognition_listener(
      [](const std::string& key, const std::optional<std::string>& url) { replace_volcengine_settings(key, url); });

  // Only the frontend's own pages may open the event socket (the shell adds the page it shows).
  p.facade->allow_page_origin(s.frontend_url);

  ShellDeps deps;
  deps.host = p.host;
  deps.display_name = s.identity().display_name;
  deps.release_single_instance = [] { release_single_instance_windows(); };
  p.shell = std::make_unique<AppShell>(deps, p.facade);
  // An update ends the program through the same exit as a confirmed close.
  p.facade->set_orderly_exit([](const std::string& reason) {
    if (auto& shell = program().shell) shell->close_without_confirmation(reason);
  });
  auto app = p.shell->create_webview_app(context, s.identity().display_name, TARGET_CONTENT_WIDTH,
                                         TARGET_CONTENT_HEIGHT);
  return app.debug;
}

void show_error_window(const ErrorWindowRequest& window) {
  auto& p = program();
  create_host();
  p.error_page_shown = true;
  host::WindowOptions opts;
  opts.title = window.title;
  opts.html = window.html;
  opts.width = window.width;
  opts.height = window.height;
  opts.resizable = window.resizable;
  opts.min_size = host::Size{window.min_width, window.min_height};
  opts.background_color = window.background;
  p.host->create_window(opts);
}

// Ctrl+C, a stop request and a closed terminal end the program as a confirmed close does.
void watch_signals() {
  try {
    watch_termination_signals([](int signo) {
      auto& prog = program();
      std::string reason = "收到信号 " + signal_name(signo);
      if (prog.shell) {
        prog.shell->close_without_confirmation(reason);
      } else {
        log::info("🔍 {}，关闭窗口", reason);
        prog.host->quit();
      }
    });
  } catch (const std::exception& e) {
    log::warning("⚠️ 无法处理退出信号: {}", e.what());
  }
}

// A later start asks this instance to show itself: the main window, or the error window.
void serve_activation() {
  serve_single_instance_activation([] {
    auto& prog = program();
    std::optional<host::WindowId> window = prog.shell ? prog.shell->main_window() : std::nullopt;
    if (!window) {
      auto windows = prog.host->list_windows();
      if (!windows.empty()) window = windows.front().id;
    }
    if (!window) return;
    log::info("🔍 新启动的实例请求激活窗口，显示主窗口");
    prog.host->restore(*window);
  });
}

// Start-up frees most of what it allocates (the configuration, the page's first calls, the
// device list), but glibc gives back only the free memory at the top of the heap; the rest stayed
// resident at idle, about 1.6 MiB. Returned once, when the start-up work has settled.
void return_freed_startup_memory() {
  using namespace std::chrono_literals;
  spawn_background("StartupHeapTrim", [] {
    system_clock().sleep_for(2s);
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  });
}

void run_ui_loop(bool developer_tools) {
  auto& p = program();
  create_host();
  watch_signals();
  serve_activation();
  p.host->set_developer_tools(developer_tools);
  p.host->run_ui_loop([] {
    auto& prog = program();
    if (prog.shell) {
      prog.shell->set_error_page_shown(prog.error_page_shown);
      prog.shell->on_loaded();
      return_freed_startup_memory();
    } else {
      log::info("✅ WebView 窗口已完全加载");
    }
  });
  // The last window is gone; give the clean-up the rest of the watchdog's time.
  if (p.shell && p.shell->cleanup_started_at()) p.shell->wait_cleanup_done(EXIT_FORCE_TIMEOUT_SECONDS);
}

}  // namespace

int orvalis_main(int argc, char** argv) {
  // Answered before anything starts, so they work beside a running instance.
  if (auto status = answer_info_options(std::vector<std::string>(argv + 1, argv + argc), std::cout)) {
    std::cout.flush();
    return *status;
  }
  // Logs, the runtime data and the browser engine's cookies and storage hold logins and tokens.
  restrict_new_file_permissions();
  StartupHooks hooks;
  hooks.install_bridge_guard = [] {
    create_host();
    host::install_bridge_guard(*program().host);
  };
  hooks.prepare_secure_socket = [] {
    const Settings& s = settings();
    SecureSocketPrepDeps deps;
    deps.os = startup_state().os;
    deps.settings = &s;
    deps.display_name = s.identity().display_name;
    deps.log_file = startup_state().log_file_path;
    deps.frontend_mode = startup_state().frontend_mode;
    deps.prepare_certificates = [&s, os = deps.os] {
      WindowsApi* api = startup_state().windows;
      CertAuthority ca(s.identity().display_name, os, api ? *api : NoWindowsApi::instance(), system_clock());
      auto r = ca.prepare_windows_wss_certificates(CertDirContext::current(s.packaged, s.identity().app_storage_name),
                                                   startup_state().frontend_mode);
      return CertPreparation{r.ready, r.restart_required, r.error, r.cert_dir};
    };
    deps.relaunch = [](const std::string& reason) { relaunch_current_process(reason); };
    return prepare_windows_remote_wss_environment(deps);
  };
  if (hooks.os != Os::Windows) hooks.instance_locks = &PosixInstanceLocks::instance();
  hooks.build_main_window = build_main_window;
  hooks.show_error_window = show_error_window;
  hooks.run_ui_loop = run_ui_loop;
  hooks.log_startup_complete = [] {
    auto line = [] { log::info("应用启动完成"); };
    if (auto& shell = program().shell) shell->after_startup_checks(line);
    else line();
  };
  return run_program(argc, argv, hooks);
}

}  // namespace orvalis
