#pragma once
// Running a system command (no shell) and waiting for it with a limit.
#include <chrono>
#include <string>
#include <vector>

namespace orvalis {

struct CommandResult {
  bool started = false;   // false: the program could not be started (`error` says why)
  bool timed_out = false; // the limit passed; the command was killed
  int exit_code = -1;     // its exit status once it ended normally; -1 otherwise
  std::string error;
};

// Starts argv[0] (looked up in PATH) with argv and the process's environment, and waits at most
// `limit` for it to end. Standard input is empty; its output goes where this process's goes.
CommandResult run_command_with_limit(const std::vector<std::string>& argv, std::chrono::nanoseconds limit);

}  // namespace orvalis
