#pragma once
// The local copy of the web frontend: download into a "_tmp" sibling, atomic swap, and the
// loopback static-file server that serves it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace orvalis {

inline constexpr Duration FRONTEND_INDEX_TIMEOUT = std::chrono::seconds(20);
inline constexpr Duration FRONTEND_ASSET_TIMEOUT = std::chrono::seconds(30);
inline constexpr const char* FRONTEND_USER_AGENT = "Corvane/DesktopApp";

// Asset paths referenced by an index page (src/href values that are relative), sorted,
// without duplicates, leading "." and "/" removed.
std::vector<std::string> extract_asset_paths(const std::string& index_html);

// Fetches one address for the download; one instance serves the whole download so that it
// can keep its connections. Throws on a failed request or an unsuccessful status.
class BundleFetcher {
 public:
  virtual ~BundleFetcher() = default;
  virtual std::string fetch(const std::string& url, Duration timeout) = 0;
};
using BundleFetcherFactory = std::function<std::unique_ptr<BundleFetcher>()>;

// The default fetcher: one keep-alive HTTP client, the two download headers, only success
// statuses accepted.
std::unique_ptr<BundleFetcher> make_http_bundle_fetcher();

// Downloads base_url and its assets into cache_dir (replaced only when everything arrived).
// Throws with the reason on failure; the previous cache folder is then untouched.
void _download_frontend_bundle(const std::string& base_url, const std::filesystem::path& cache_dir,
                               BundleFetcher& fetcher);

// Refreshes the cache; returns the folder to serve, or nothing when no cache is available.
std::optional<std::filesystem::path> _ensure_local_frontend_cache(const std::string& base_url,
                                                                  const std::filesystem::path& cache_dir,
                                                                  const BundleFetcherFactory& make_fetcher);

// Starts (or reuses, for the same folder) the loopback static server and returns its entry
// address "http://127.0.0.1:{port}/index.html". Throws when it cannot listen.
std::string _start_local_frontend_server(const std::filesystem::path& root_dir);

}  // namespace orvalis
