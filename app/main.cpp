#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"
#include "core/log.h"

int main(int argc, char** argv) {
  orvalis::StartupHooks hooks;
  int status = 1;
  try {
    status = orvalis::run_program(argc, argv, hooks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "启动失败: %s\n", e.what());
  }
  orvalis::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads never keep the process alive, and no static destructor may race them.
  std::_Exit(status);
}
