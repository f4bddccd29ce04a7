#include "core/log.h"

int main(int argc, char** argv) {
  orvalis::log::info("Orvalis");
  return 0;
}
