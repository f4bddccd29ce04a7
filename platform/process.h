#pragma once
// The running process as the rest of the program sees it: its executable, its environment,
// its working directory, and starting a detached child.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

using EnvMap = std::map<std::string, std::string>;

// Absolute path of the running executable (symbolic links resolved).
std::filesystem::path current_executable_path();
// A copy of the process environment.
EnvMap current_environment();
// One variable of the process environment; none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);
// Sets (replaces) one variable; false for a name the system refuses (empty, or with "="). Not
// safe while other threads read the environment: start-up calls it before any library thread.
bool set_environment_variable(const std::string& name, const std::string& value);
std::filesystem::path current_working_directory();

// argv and an environment as the null-terminated arrays exec and posix_spawn take; the
// strings stay owned by this object.
class ExecArguments {
 public:
  ExecArguments(const std::vector<std::string>& argv, const EnvMap& env);
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Starts argv[0] (a path) with argv, the given environment and working directory, and does not
// wait for it. The child is reaped by nobody: the parent is about to end. Throws
// std::system_error when the child cannot be started.
int spawn_detached(const std::vector<std::string>& argv, const EnvMap& env,
                   const std::filesystem::path& working_dir);

}  // namespace orvalis

namespace orvalis {
// The arguments the process was started with, without the program itself (from /proc).
std::vector<std::string> current_process_arguments();
}  // namespace orvalis
