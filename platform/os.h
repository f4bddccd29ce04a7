#pragma once
// The operating system as a value, so that every platform branch runs on Linux in tests.
#include <string_view>

namespace orvalis {

enum class Os { Windows, MacOS, Linux };

constexpr Os compiled_os() {
#if defined(_WIN32)
  return Os::Windows;
#elif defined(__APPLE__)
  return Os::MacOS;
#else
  return Os::Linux;
#endif
}

std::string_view os_name(Os os);

}  // namespace orvalis
