#pragma once
// The installers under /api/downloads/<name>, in the shapes a real download server sends them,
// so that the updater meets each one (the fault rules of /__admin/faults reach these too):
//   ?disposition=plain|extended  the name in a Content-Disposition header (quoted filename= or
//                                filename*=UTF-8''...), with &folder=PARTS put in front of it
//   &length=none                 a chunked body with no Content-Length
//   &rate=BYTES                  the body throttled to about BYTES per second
//   &truncate=BYTES              the full length announced, the connection closed after BYTES
// Without parameters the file is answered as /files/<name> answers it.
#include <filesystem>

#include "devserver/guarded_server.h"

namespace orvalis::devserver {

inline constexpr size_t MIN_DOWNLOAD_RATE = 1024;  // bytes per second: a throttled body still ends

void install_download_variants(GuardedServer& server, const std::filesystem::path& files_dir);

}  // namespace orvalis::devserver
