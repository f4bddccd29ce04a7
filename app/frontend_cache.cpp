/*
 * Copies a web page and the assets its index names to disk and serves such a folder over loopback.
 * A download fills a sibling work folder that takes the cache's place at the end; when it fails, a
 * cache that still has an index page is used instead. Only references in the index page itself are
 * followed, not those inside fetched scripts or styles. The server is one per process, shared
 * under a mutex and replaced when another folder is asked for.
 */
#include "app/frontend_cache.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <mutex>

#include "app/frontend_url.h"
#include "core/best_effort.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "net/loopback_file_server.h"
#include "net/url.h"
#include "platform/files.h"

namespace orvalis {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Every quoted value of a src or href attribute whose first character is not a quote, '#' or
// '?'. Scanned by hand: index pages may carry inline values of megabytes (data: images), which
// a backtracking regex would recurse through.
std::vector<std::string> attribute_values(const std::string& html) {
  std::vector<std::string> out;
  // Names are matched in the lowered copy but values are cut from the original, so to_lower must
  // keep the length for the offsets to agree.
  const std::string lower = to_lower(html);
  for (size_t pos = 0; pos < lower.size(); ++pos) {
    size_t name_len = 0;
    if (lower.compare(pos, 3, "src") == 0) name_len = 3;
    else if (lower.compare(pos, 4, "href") == 0) name_len = 4;
    else continue;
    size_t i = pos + name_len;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i >= lower.size() || (lower[i] != '"' && lower[i] != '\'')) continue;
    size_t start = i + 1;
    if (start >= html.size() || html[start] == '"' || html[start] == '\'' || html[start] == '#' || html[start] == '?')
      continue;
    size_t end = html.find_first_of("\"'", start);
    if (end == std::string::npos) break;
    out.push_back(html.substr(start, end - start));
    // Continuing from the closing quote keeps text inside the value from being matched as another
    // attribute.
    pos = end;
  }
  return out;
}

}  // namespace

std::vector<std::string> extract_asset_paths(const std::string& index_html) {
  std::set<std::string> unique;
  for (const auto& raw : attribute_values(index_html)) {
    std::string value = trim(raw);
    if (value.empty()) continue;
    std::string lower = to_lower(value);
    bool external = false;
    for (const char* p : {"http://", "https://", "//", "data:", "javascript:"}) external |= lower.rfind(p, 0) == 0;
    if (external) continue;
    // Strips a leading run of dots and slashes, not a prefix: `../../img/a.png` becomes
    // `img/a.png` and `/static/a.js` becomes `static/a.js`. A value made up of nothing else, such
    // as `./`, is dropped.
    size_t start = value.find_first_not_of("./");
    if (start == std::string::npos) continue;
    unique.insert(value.substr(start));
  }
  return {unique.begin(), unique.end()};
}

namespace {

// One keep-alive client for the whole download.
class PooledBundleFetcher final : public BundleFetcher {
 public:
  PooledBundleFetcher() : client_(true) {}
  std::string fetch(const std::string& url, Duration timeout) override {
    net::HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.follow_redirects = true;
    req.set_header("User-Agent", FRONTEND_USER_AGENT);
    req.set_header("Cache-Control", "no-cache");
    auto res = client_.send(req);
    // Throwing here keeps an error page from being stored under an asset's name.
    if (res.status < 200 || res.status >= 300)
      throw std::runtime_error("HTTP " + std::to_string(res.status) + ": " + url);
    return std::move(res.body);
  }

 private:
  net::HttpClient client_;
};

void write_file(const fs::path& p, const std::string& bytes) { write_file_atomically(p, bytes); }

// True when `target` stays inside `root` once "." and ".." are resolved.
bool is_inside(const fs::path& root, const fs::path& target) {
  // Works on the path text alone and does not resolve symbolic links. With root `/c/f_tmp`,
  // `/c/f_tmp/js/a.js` gives `js/a.js` and passes, `/c/x.js` gives `../x.js` and fails, and the
  // root itself gives `.` and fails.
  auto r = root.lexically_normal();
  auto t = target.lexically_normal();
  auto rel = t.lexically_relative(r);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && first != "." && !rel.is_absolute();
}

}  // namespace

std::unique_ptr<BundleFetcher> make_http_bundle_fetcher() { return std::make_unique<PooledBundleFetcher>(); }

void _download_frontend_bundle(const std::string& base_url, const fs::path& cache_dir, BundleFetcher& fetcher) {
  // A sibling of the cache, for example `desktop_frontend_tmp` beside `desktop_frontend`, so the
  // final rename stays within one parent folder.
  fs::path work = cache_dir.parent_path() / (cache_dir.filename().string() + "_tmp");
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      // The error_code form keeps the destructor from throwing during unwinding. After a
      // successful rename the path is gone and this does nothing.
      fs::remove_all(p, ec);
    }
  } cleanup{work};
  // Clears what an interrupted earlier run may have left, so stale files do not end up in the new
  // bundle.
  fs::remove_all(work);
  fs::create_directories(work);

  std::string index = fetcher.fetch(base_url, FRONTEND_INDEX_TIMEOUT);
  const auto page_origin = net::url_origin(base_url);
  auto assets = extract_asset_paths(index);
  write_file(work / "index.html", index);
  for (const auto& asset : assets) {
    // Extraction strips only leading dots, so `js/../../x.js` arrives intact; normalised, it lands
    // beside the work folder and is skipped below.
    fs::path target = (work / fs::path(asset)).lexically_normal();
    if (!is_inside(work, target)) {
      log::warning("⚠️ 跳过越界的前端资源路径: {}", asset);
      continue;
    }
    if (!target.has_filename()) {
      // A link to a folder ("docs/") names no file to keep.
      log::debug("跳过目录形式的前端资源路径: {}", asset);
      continue;
    }
    // "/http://host/x", "http:/host/x" and "file:..." are addresses elsewhere once resolved:
    // only what stays on the page's own origin belongs to the frontend.
    auto url = resolve_url(base_url, asset);
    // Without a parsable page origin there is nothing to compare with, so every asset is skipped
    // and only the index page is kept.
    if (!url || !page_origin || net::url_origin(*url) != page_origin) {
      log::warning("⚠️ 跳过非同源的前端资源路径: {}", cut_for_log(asset, 200));
      continue;
    }
    fs::create_directories(target.parent_path());
    // One failed asset throws past the swap below, so a partial bundle does not replace the cache.
    write_file(target, fetcher.fetch(*url, FRONTEND_ASSET_TIMEOUT));
  }
  std::error_code ec;
  // A rename cannot replace a folder that still has content, so the old cache goes first. A
  // removal error is ignored here; what is left behind then makes the rename throw.
  fs::remove_all(cache_dir, ec);
  fs::rename(work, cache_dir);
  log::info("✅ 前端资源缓存完成: {}", cache_dir.string());
}

std::optional<fs::path> _ensure_local_frontend_cache(const std::string& base_url, const fs::path& cache_dir,
                                                     const BundleFetcherFactory& make_fetcher) {
  // Creating the fetcher is inside the try as well, so its failure takes the same fallback as a
  // failed download.
  try {
    auto fetcher = make_fetcher();
    _download_frontend_bundle(base_url, cache_dir, *fetcher);
    return cache_dir;
  } catch (const std::exception& e) {
    std::error_code ec;
    if (fs::exists(cache_dir / "index.html", ec)) {
      log::warning("⚠️ 刷新前端缓存失败，回退使用旧缓存: {}", e.what());
      return cache_dir;
    }
    log::warning("⚠️ 本地前端缓存不可用，回退远端页面: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// `mu` guards the other fields. `root` and `address` describe `server` and mean nothing while it
// is null.
struct LocalServer {
  std::mutex mu;
  std::unique_ptr<net::LoopbackFileServer> server;
  fs::path root;
  std::string address;
};

LocalServer& local_server() {
  static LocalServer* s = new LocalServer();  // lives until the process ends
  return *s;
}

// A stopped server's thread goes on alone past this; the new one does not wait for it.
constexpr auto kLocalServerStopLimit = std::chrono::milliseconds(1000);

}  // namespace

std::string _start_local_frontend_server(const fs::path& root_dir) {
  auto& st = local_server();
  // Held through stop and start, so two callers asking for the same folder at once get one server:
  // the second finds it running and takes its address.
  std::lock_guard lk(st.mu);
  if (st.server && st.server->running() && !st.address.empty() && st.root == root_dir) return st.address;
  if (st.server) {
    best_effort("停止前端缓存服务失败", [&] {
      if (!st.server->stop(kLocalServerStopLimit)) throw std::runtime_error("its thread is still running");
    });
    st.server.reset();
  }
  if (!fs::is_directory(root_dir)) throw std::runtime_error("cannot serve " + root_dir.string());
  net::LoopbackFileServerOptions options;
  options.root = root_dir;
  options.thread_name = "FrontendCacheServer";
  options.on_request = [](const std::string& method, const std::string& path, int status) {
    log::debug("[前端缓存服务] \"{} {}\" {}", method, cut_for_log(path, 200), status);
  };
  auto server = std::make_unique<net::LoopbackFileServer>(std::move(options));
  server->start();
  // Stored only once start() has returned, so a failed start leaves `server` null and the next
  // call tries afresh. The port is read from the running server, since the options name none.
  st.server = std::move(server);
  st.root = root_dir;
  st.address = "http://127.0.0.1:" + std::to_string(st.server->port()) + "/index.html";
  log::info("✅ 本地前端缓存服务已启动: {}", st.address);
  return st.address;
}

}  // namespace orvalis
