#pragma once
#include <string>
#include <vector>

namespace orvalis {

// The blocking page shown instead of the frontend when the secure event socket could not be
// prepared. Every text is HTML-escaped; empty details are skipped.
std::string build_startup_error_html(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& details);

}  // namespace orvalis
