#pragma once
// Where the main window's page comes from and what it is told: the hosting mode, the page
// address with the event socket's runtime parameters, and the optional local copy.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/frontend_cache.h"
#include "app/settings.h"
#include "core/clock.h"
#include "platform/os.h"

namespace orvalis {

inline constexpr const char* DESKTOP_FRONTEND_MODE_ENV = "DESKTOP_FRONTEND_MODE";

// "local" or "remote", written back normalised into the process environment. Start-up resolves
// it once, before any library thread reads the environment, and hands the value to the page
// address, the event socket and the certificate preparation (StartupState::frontend_mode).
std::string get_desktop_frontend_mode();

struct AppContext {
  std::string url;
  bool http_server = false;  // the webview host's own HTTP server is never wanted
  bool debug = false;        // developer tools
  // The origins the main window may show and offer the facade to: the configured frontend
  // address's and, when the local copy is used, the local server's.
  std::vector<std::string> frontend_origins;
};

// What the page address depends on besides the configuration; defaults are the real ones.
struct FrontendHostingDeps {
  Os os = compiled_os();
  Clock* clock = nullptr;  // for the `v` parameter; the system clock when null
  std::string frontend_mode = "remote";  // as get_desktop_frontend_mode() resolved it
  std::function<std::filesystem::path()> runtime_data_dir;  // required for the local mode
  BundleFetcherFactory make_fetcher = make_http_bundle_fetcher;
};

AppContext get_app_context(const Settings& s, const FrontendHostingDeps& deps);

}  // namespace orvalis
