#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app_main.h"
#include "core/log.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = orvalis::orvalis_main(argc, argv);
  } catch (const std::exception& e) {
    orvalis::log::flush();  // the log's held lines come before the failure
    std::fprintf(stderr, "启动失败: %s\n", e.what());
  }
  orvalis::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads never keep the process alive, and no static destructor may race them.
  std::_Exit(status);
}
