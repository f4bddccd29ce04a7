#pragma once
// Before any window on Windows: a remote https frontend may only reach the local event socket
// over a trusted wss chain, so the chain is prepared first, relaunching once after a new root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/settings.h"
#include "platform/os.h"

namespace orvalis {

// What the certificate preparation reported.
struct CertPreparation {
  bool ready = false;
  bool restart_required = false;
  std::optional<std::string> error;
  std::optional<std::string> cert_dir;
};

struct SecureSocketPrepDeps {
  Os os = compiled_os();
  const Settings* settings = nullptr;
  std::string frontend_mode = "remote";  // as start-up resolved it
  std::string display_name;
  std::filesystem::path log_file;
  std::function<CertPreparation()> prepare_certificates;
  // Starts the successor process; throws when it cannot be started.
  std::function<void(const std::string& reason)> relaunch;
};

// The start-up error page, or none. After a successful relaunch it throws ProcessExit(0).
std::optional<std::string> prepare_windows_remote_wss_environment(const SecureSocketPrepDeps& deps);

}  // namespace orvalis
