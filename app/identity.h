#pragma once
// Who the program is in a given environment: names of its window, folders, mutex and package.
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// The maker's reverse-domain bundle identifier (a deployment value; packaging data only).
inline constexpr std::string_view MAC_BUNDLE_IDENTIFIER = "com.orvalis.desktop";

struct AppIdentity {
  std::string display_name;           // main window title, searched by the single-instance check
  std::string app_storage_name;       // per-user folders: logs, runtime data, certificates
  std::string windows_mutex_name;     // the single-instance mutex
  std::string mac_bundle_identifier;  // packaging data
  std::string executable_name;        // packaging data

  bool operator==(const AppIdentity&) const = default;
};

// Empty or absent counts as production; the name is trimmed and lower-cased. Only "staging"
// gives the staging identity.
AppIdentity get_app_identity(std::optional<std::string_view> environment = std::nullopt);

}  // namespace orvalis
