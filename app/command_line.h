#pragma once
// The options the program answers itself, before anything starts: --help and --version.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvalis {

std::string usage_text();
std::string version_text();

// With --help/-h or --version/-V among the arguments (the program's name excluded): prints the
// text to `out` and answers the exit status 0. Otherwise nothing, and the start goes on; every
// other argument is left to the program (the relaunch passes them on unchanged).
std::optional<int> answer_info_options(const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvalis
