/*
 * Gives the HTTP code a table of libcurl functions looked up by name at run time. The library name
 * is shared state behind a mutex; curl_api() copies it, has the table resolved and set up, and
 * turns a load failure into the HttpError its callers handle.
 */
#include "net/curl_library.h"

#include "core/log.h"
#include "net/http_client.h"
#include "platform/dynamic_library.h"

namespace orvalis::net {
namespace {

// Never deleted, so it stays usable by code that still runs during static destruction.
std::mutex& library_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by library_mutex().
std::string& chosen_library() {
  static auto* name = new std::string(CURL_LIBRARY);
  return *name;
}

CurlApi resolve(const DynamicLibrary& lib) {
  CurlApi api;
  lib.get("curl_global_init", api.global_init);
  lib.get("curl_easy_init", api.easy_init);
  lib.get("curl_easy_setopt", api.easy_setopt);
  lib.get("curl_easy_getinfo", api.easy_getinfo);
  lib.get("curl_easy_cleanup", api.easy_cleanup);
  lib.get("curl_easy_strerror", api.easy_strerror);
  lib.get("curl_multi_init", api.multi_init);
  lib.get("curl_multi_cleanup", api.multi_cleanup);
  lib.get("curl_multi_add_handle", api.multi_add_handle);
  lib.get("curl_multi_remove_handle", api.multi_remove_handle);
  lib.get("curl_multi_perform", api.multi_perform);
  lib.get("curl_multi_info_read", api.multi_info_read);
  lib.get("curl_multi_poll", api.multi_poll);
  lib.get("curl_multi_strerror", api.multi_strerror);
  lib.get("curl_slist_append", api.slist_append);
  lib.get("curl_slist_free_all", api.slist_free_all);
  return api;
}

}  // namespace

// Only stores the name; a wrong one shows up in curl_api(), not here.
void set_curl_library(std::string library) {
  std::lock_guard lk(library_mutex());
  chosen_library() = std::move(library);
}

// Returns a copy made under the lock, so a later set_curl_library() cannot change it under the
// caller.
std::string curl_library() {
  std::lock_guard lk(library_mutex());
  return chosen_library();
}

const CurlApi& curl_api() {
  // The lock is already released when loading starts, and the log lines name the library actually
  // requested even if another thread changes the choice meanwhile.
  const std::string library = curl_library();
  try {
    return function_table<CurlApi>(library, resolve, [&library](const CurlApi& api) {
      // Once per process and before the first handle: libcurl's global set-up is not thread-safe.
      if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        throw DynamicLibraryError("curl_global_init failed (" + std::to_string(static_cast<int>(rc)) + ")");
      log::debug("[网络] 已加载 libcurl: {}", library);
    });
  } catch (const DynamicLibraryError& e) {
    log::warning("[网络] 无法加载 libcurl ({}): {}", library, e.what());
    // Other exception types pass through unconverted.
    throw HttpError(HttpErrorKind::Connection, std::string("libcurl unavailable: ") + e.what());
  }
}

}  // namespace orvalis::net
