/*
 * Supplies the real process id to implementations that don't override GetCurrentProcessId.
 */
#include "platform/windows_api.h"

#include "platform/system.h"

namespace orvalis {

uint32_t WindowsApi::GetCurrentProcessId() { return static_cast<uint32_t>(current_process_id()); }

}  // namespace orvalis
