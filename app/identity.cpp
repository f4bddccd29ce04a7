/*
 * Maps an environment name to the names the program runs under, so staging gets its own window
 * title, mutex and bundle identifier.
 */
#include "app/identity.h"

#include "core/strings.h"

namespace orvalis {

AppIdentity get_app_identity(std::optional<std::string_view> environment) {
  std::string env = environment ? trim_lower(*environment) : std::string();
  if (env.empty()) env = "production";
  AppIdentity id;
  if (env == "staging") {
    id.display_name = "Orvalis 内测";
    id.windows_mutex_name = "Global\\Corvane_Beta_SingleInstance_Mutex";
    id.mac_bundle_identifier = std::string(MAC_BUNDLE_IDENTIFIER).append(".beta");
  } else {
    id.display_name = "Orvalis";
    id.windows_mutex_name = "Global\\Corvane_SingleInstance_Mutex";
    id.mac_bundle_identifier = std::string(MAC_BUNDLE_IDENTIFIER);
  }
  // Copied after the branch, so a changed display name also changes the per-user folders' name.
  id.app_storage_name = id.display_name;
  id.executable_name = id.display_name;
  return id;
}

}  // namespace orvalis
