#pragma once
// SIGINT, SIGTERM and SIGHUP as calls on a background thread, so that a terminal's Ctrl+C, a
// service manager's stop or a closed terminal run the program's orderly exit.
#include <functional>
#include <string>

namespace orvalis {

// Installs the handlers (once per process; a later call replaces the callback). The handler only
// writes the signal's number to a pipe; a background thread reads it and calls `on_signal`
// there, one signal at a time. Throws std::system_error when the pipe or a handler cannot be set.
void watch_termination_signals(std::function<void(int signo)> on_signal);

// "SIGTERM" and so on; "signal N" for any other number.
std::string signal_name(int signo);

}  // namespace orvalis
