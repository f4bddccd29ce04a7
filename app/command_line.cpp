/*
 * Answers the two informational options with fixed text on a stream the caller supplies, so the
 * caller can exit with the returned status before other start-up work begins.
 */
#include "app/command_line.h"

namespace orvalis {

std::string version_text() { return std::string("orvalis ") + ORVALIS_VERSION + "\n"; }

// The port, paths and accepted values are plain text here, not taken from the settings code, so a
// change of a default there has to be repeated in this text.
std::string usage_text() {
  return "Usage: orvalis [--help] [--version]\n"
         "\n"
         "Desktop assistant for live-broadcast hosts: opens the frontend in its main window and serves it\n"
         "over the local event socket. Only one instance runs per user; starting it again brings the\n"
         "running window forward.\n"
         "\n"
         "Configuration (environment or .env / .env.<APP_ENV> beside the program):\n"
         "  APP_ENV                 development, staging or production\n"
         "  SERVER_URL              product server API, e.g. http://localhost:3005/api\n"
         "  FRONTEND_URL            page shown in the main window\n"
         "  WS_PORT, WS_SCHEME      event socket port (8765) and scheme (auto, ws, wss)\n"
         "  DESKTOP_FRONTEND_MODE   remote or local copy of the frontend\n"
         "\n"
         "Files: logs under ./logs when run from the source tree, ~/.<name>/logs when installed; the\n"
         "webview profile under ~/.local/share/<name>/webview.\n"
         "Ctrl+C, SIGTERM and SIGHUP end the program as closing its window does (the broadcast's\n"
         "session is ended and the logout recorded).\n"
         "\n"
         "  -h, --help       show this text and exit\n"
         "  -V, --version    show the version and exit\n";
}

// Each option has its own pass over the arguments, help first, so `-V --help` prints the usage
// text and not the version. Arguments are compared whole: `-hV` matches neither and yields
// nullopt.
std::optional<int> answer_info_options(const std::vector<std::string>& args, std::ostream& out) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      out << usage_text();
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--version" || a == "-V") {
      out << version_text();
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace orvalis
