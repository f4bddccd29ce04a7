#pragma once
// Runs a program as a child process with a chosen environment and working directory, and
// collects its exit status and output (tests of the built programs).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::testing {

struct ProcessResult {
  int exit_code = -1;       // -1 when it did not end within the limit (it is then killed)
  bool timed_out = false;
  bool stopped = false;     // ended by the runner because stop_when held
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                          // Checked against the standard error written so far; once it holds, the
                          // child (a program that keeps running, such as one with a window) is ended.
                          const std::function<bool(const std::string& err)>& stop_when = {});

// The current environment without the named variables and without any ORVALIS_*/CORVANE_* one.
std::map<std::string, std::string> clean_environment(const std::vector<std::string>& drop);

}  // namespace orvalis::testing
