#pragma once
// Small calls into the operating system that the rest of the program needs: the process id,
// ending the process at once, calendar conversions in UTC and local time, and the calling
// thread's stack.
#include <ctime>
#include <string>
#include <vector>

namespace orvalis {

long current_process_id();
// The processor architecture the kernel reports (uname's machine: x86_64, aarch64, arm64...).
std::string machine_architecture();

// Ends the process at once (no handler, no clean-up). Returns only when that failed, with
// the system's error text.
std::string kill_current_process();

// Calendar fields of a time in UTC, and back (tm_wday/tm_yday are ignored on the way back).
std::tm utc_calendar(std::time_t t);
std::time_t utc_time(std::tm calendar);
// Calendar fields of a time in the local time zone.
std::tm local_calendar(std::time_t t);

// The symbolised frames of the calling thread, innermost first, without this function's own
// frame and `skip` more; at most `max_frames`.
std::vector<std::string> current_stack_frames(int max_frames = 64, int skip = 0);

}  // namespace orvalis
