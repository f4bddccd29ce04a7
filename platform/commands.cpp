/*
 * Spawns a child process and polls it until it ends or the limit passes, reporting failures
 * through the result's error text.
 */
#include "platform/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace orvalis {

CommandResult run_command_with_limit(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) {
  CommandResult r;
  if (argv.empty()) {
    r.error = "no command";
    return r;
  }
  // posix_spawnp takes mutable char pointers, so they point into this copy, which must not change
  // until the spawn returns.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.error = std::strerror(rc);
    return r;
  }
  r.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A command that exits with 3 gives exit_code 3 and leaves error empty, so callers have to
      // check both.
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      else r.error = "terminated by signal " + std::to_string(WTERMSIG(status));
      return r;
    }
    if (done < 0 && errno != EINTR) {
      r.error = std::strerror(errno);
      return r;
    }
    // Tested after the poll, so a child that has already ended is reported by its status even when
    // late.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // This wait blocks until the killed child is reaped, so no zombie is left.
      waitpid(pid, &status, 0);
      r.timed_out = true;
      r.error = "timed out";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvalis
