/*
 * Wraps the process's own facts (executable, environment, arguments) and the start of a child. The
 * environment is read into an EnvMap, which a caller can change and pass to spawn_detached;
 * ExecArguments then turns it back into the C arrays that posix_spawn expects.
 */
#include "platform/process.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace orvalis {

std::filesystem::path current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  // Tried only when the link cannot be read; this call throws if it fails too.
  return std::filesystem::canonical("/proc/self/exe");
}

EnvMap current_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // The first "=" splits the entry, so "A=b=c" gives A the value "b=c". Entries without a name
    // are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first of two entries with the same name.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  // A variable set to nothing yields an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::filesystem::path current_working_directory() { return std::filesystem::current_path(); }

ExecArguments::ExecArguments(const std::vector<std::string>& argv, const EnvMap& env) : args_(argv) {
  env_.reserve(env.size());
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  // Pointers are taken only once args_ and env_ are complete; a later push_back could move the
  // strings and leave these dangling.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// The child sees exactly env, with nothing added from the parent.
int spawn_detached(const std::vector<std::string>& argv, const EnvMap& env,
                   const std::filesystem::path& working_dir) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command line");
  ExecArguments exec(argv, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Runs in the child before the program is loaded, so a relative argv[0] is looked up from
  // working_dir. An empty one keeps the parent's folder.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  return static_cast<int>(pid);
}

}  // namespace orvalis

#include <fstream>
#include <sstream>

namespace orvalis {
// Splits at NUL bytes and keeps empty arguments: "app\0--x\0\0" gives "--x" and "". An unreadable
// file gives an empty list.
std::vector<std::string> current_process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}
}  // namespace orvalis
