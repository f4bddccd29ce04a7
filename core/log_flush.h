#pragma once
// The log's background flush: lines below WARNING are held by the sinks (the files, and standard
// error when it is a terminal) and written out every FLUSH_INTERVAL; a WARNING or ERROR, and
// log::flush(), write out everything held before it at once.
#include <chrono>
#include <memory>

#include "core/clock.h"

namespace orvalis::log {

inline constexpr std::chrono::milliseconds FLUSH_INTERVAL{1000};

// The clock the background flush waits on: the system's, or a test's (nullptr puts the system's
// back). The interval in progress starts over on the new clock.
void set_flush_clock(std::shared_ptr<Clock> clock);

}  // namespace orvalis::log
