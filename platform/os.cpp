/*
 * Turns an Os value into the fixed name used for that system.
 */
#include "platform/os.h"

namespace orvalis {

std::string_view os_name(Os os) {
  switch (os) {
    case Os::Windows: return "Windows";
    case Os::MacOS: return "Darwin";
    case Os::Linux: return "Linux";
  }
  return "Linux";
}

}  // namespace orvalis
