#pragma once
// Runs one page call's handler and turns its outcome into the page's answer.
#include <string>

#include "host/webview_host.h"

namespace orvalis::host {

// A result is passed through as JSON; an exception becomes the error record with `message`
// (what()), `name` (the exception's type) and `stack` (a trace, also written to standard output).
CallAnswer run_call_handler(const std::string& call_name, const ExposedObject::Handler& handler, const json& args);

}  // namespace orvalis::host
