/*
 * Runs a program to its end, to a time limit or until its error output satisfies a condition, and
 * returns its output and exit code. Output goes to files in a temporary directory, so the child
 * cannot block on a full pipe while the loop polls. clean_environment builds a variable map that
 * can be passed as env.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"

extern char** environ;

namespace orvalis::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir, std::chrono::milliseconds limit,
                          const std::function<bool(const std::string& err)>& stop_when) {
  TempDir io;
  const auto out_path = io.path() / "out", err_path = io.path() / "err";
  ExecArguments exec(argv, env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, working_dir.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &fa, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  ProcessResult r;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Exit is checked first, so a process found finished here is not marked as stopped or timed
    // out.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (stop_when && stop_when(read_file(err_path))) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      r.stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A signal death is reported as in a shell: signal 11 gives 139. After a stop or timeout,
  // exit_code keeps its initial value.
  if (!r.timed_out && !r.stopped) r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::map<std::string, std::string> clean_environment(const std::vector<std::string>& drop) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The first '=' splits the entry, so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    bool skip = name.rfind("ORVALIS_", 0) == 0 || name.rfind("CORVANE_", 0) == 0;
    for (auto& d : drop) skip = skip || d == name;
    if (!skip) env[name] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace orvalis::testing
