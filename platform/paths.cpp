/*
 * Works out per-user folders from a PathContext, a snapshot of the system and a few environment
 * values. PathContext::from_environment fills the snapshot, and the folder functions then join
 * path parts by system without touching the disk. home_dir builds a new snapshot on each call, so
 * it follows later changes to the environment.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvalis {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so the fallbacks apply to both.
std::optional<std::string> non_empty(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

fs::path passwd_home() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // Last resort when the user has no password entry, so that home is not left empty.
  return fs::path("/");
}

}  // namespace

PathContext PathContext::from_environment(Os os, const EnvMap& env) {
  PathContext ctx;
  ctx.os = os;
  // USERPROFILE counts on Windows only; HOME is the second choice there and the first elsewhere.
  std::optional<std::string> home = os == Os::Windows ? non_empty(env, "USERPROFILE") : std::nullopt;
  if (!home) home = non_empty(env, "HOME");
  ctx.home = home ? fs::path(*home) : passwd_home();
  ctx.localappdata = non_empty(env, "LOCALAPPDATA");
  ctx.appdata = non_empty(env, "APPDATA");
  return ctx;
}

PathContext PathContext::current() { return from_environment(compiled_os(), current_environment()); }

fs::path home_dir() { return PathContext::current().home; }

fs::path local_app_data_dir(const PathContext& ctx) {
  // Checked again because a context can also be filled by hand with an empty string.
  if (ctx.localappdata && !ctx.localappdata->empty()) return fs::path(*ctx.localappdata);
  return ctx.home / "AppData" / "Local";
}

fs::path roaming_app_data_dir(const PathContext& ctx) {
  if (ctx.appdata && !ctx.appdata->empty()) return fs::path(*ctx.appdata);
  return ctx.home / "AppData" / "Roaming";
}

fs::path runtime_data_dir_for(const PathContext& ctx, std::string_view storage_name) {
  switch (ctx.os) {
    case Os::Windows: return local_app_data_dir(ctx) / std::string(storage_name);
    case Os::MacOS: return ctx.home / "Library" / "Application Support" / std::string(storage_name);
    case Os::Linux: break;
  }
  return ctx.home / ".local" / "share" / std::string(storage_name);
}

fs::path packaged_log_dir_for(const PathContext& ctx, std::string_view storage_name) {
  switch (ctx.os) {
    case Os::Windows: return local_app_data_dir(ctx) / std::string(storage_name) / "Logs";
    case Os::MacOS: return ctx.home / "Library" / "Logs" / std::string(storage_name);
    case Os::Linux: break;
  }
  // The name gets a leading dot: "demo" gives ~/.demo/logs.
  std::string hidden = ".";
  hidden.append(storage_name);
  return ctx.home / hidden / "logs";
}

}  // namespace orvalis
