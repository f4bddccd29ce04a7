// The asset path extractor and the download it drives: whatever the index page says, nothing
// is written outside the working folder and nothing is fetched from another origin.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/frontend_cache.h"
#include "core/log.h"
#include "fuzz_support.h"
#include "net/url.h"

using namespace orvalis;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBase = "http://127.0.0.1:9/app/";

class PageFetcher final : public BundleFetcher {
 public:
  explicit PageFetcher(std::string index) : index_(std::move(index)) {}
  std::string fetch(const std::string& url, Duration) override {
    urls.push_back(url);
    return url == kBase ? index_ : "x";
  }
  std::vector<std::string> urls;

 private:
  std::string index_;
};

// A folder of this process's own, removed when the run ends.
struct Sandbox {
  fs::path dir;
  Sandbox() : dir(fs::temp_directory_path() / ("orvalis-fuzz-assets-" + std::to_string(::getpid()))) {
    log::set_stderr_enabled(false);  // one warning per skipped path would drown the fuzzer's output
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& sandbox() {
  static Sandbox s;
  return s.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string index(reinterpret_cast<const char*>(data), size);
  for (const auto& asset : extract_asset_paths(index)) {
    FUZZ_CHECK(!asset.empty());
    FUZZ_CHECK(asset[0] != '/' && asset[0] != '.');
  }
  const fs::path root = sandbox();
  const fs::path cache = root / "cache" / "desktop_frontend";
  fs::remove_all(root);
  fs::create_directories(cache.parent_path());
  PageFetcher fetcher(index);
  try {
    _download_frontend_bundle(kBase, cache, fetcher);
  } catch (const std::exception&) {
  }
  const auto origin = net::url_origin(kBase);
  for (const auto& url : fetcher.urls) FUZZ_CHECK(net::url_origin(url) == origin);
  // Only the cache folder may exist below the sandbox, and only regular files and folders.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    const bool allowed = p == root / "cache" || p == cache ||
                         p.lexically_relative(cache).begin()->string() != "..";
    FUZZ_CHECK(allowed);
    FUZZ_CHECK(!it->is_symlink());
  }
  return 0;
}
