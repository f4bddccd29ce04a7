/*
 * Tests how the desktop program finds and serves its frontend, from small text helpers up to the
 * finished page address. The early tests cover query merging, asset extraction and the startup
 * error page. The cache tests then run real HTTP servers on loopback: a page is downloaded into a
 * folder, and a static server hands that folder out. The last group feeds settings, a manual clock
 * and a chosen system into get_app_context, which ties these pieces together. The static server
 * outlives a single call and is reused for the same folder, so its tests compare addresses between
 * calls.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>

#include "app/frontend_cache.h"
#include "app/frontend_hosting.h"
#include "app/frontend_url.h"
#include "app/startup_error_page.h"
#include "core/log.h"
#include "net/url.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

TEST(MergeQueryParams, Table) {
  // The order of this list matters: keys missing from the address are appended in it, while a key
  // already present just gets its new value. An address holding ws_secure therefore gains ws_port
  // and then v at its end.
  const QueryParams runtime{{"ws_port", "8765"}, {"v", "1700000000"}, {"ws_secure", "1"}};
  struct Case { std::string url, expected; };
  const std::vector<Case> cases{
      {"http://localhost:5173", "http://localhost:5173?ws_port=8765&v=1700000000&ws_secure=1"},
      {"https://a.example/desktop/", "https://a.example/desktop/?ws_port=8765&v=1700000000&ws_secure=1"},
      // existing keys keep their place, new ones appended in order
      {"https://a.example/?ws_port=1&x=2", "https://a.example/?ws_port=8765&x=2&v=1700000000&ws_secure=1"},
      {"https://a.example/?x=2&ws_secure=0", "https://a.example/?x=2&ws_secure=1&ws_port=8765&v=1700000000"},
      // blank values are kept, form re-encoding, fragment kept
      {"https://a.example/p?empty=&flag#/route?a=b", "https://a.example/p?empty=&flag=&ws_port=8765&v=1700000000&ws_secure=1#/route?a=b"},
      {"https://a.example/?q=a%20b+c&u=%E4%B8%AD", "https://a.example/?q=a+b+c&u=%E4%B8%AD&ws_port=8765&v=1700000000&ws_secure=1"},
      // a runtime key given twice keeps its first place only
      {"http://h/?ws_port=1&a=1&ws_port=2", "http://h/?ws_port=8765&a=1&v=1700000000&ws_secure=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_query_params(c.url, runtime), c.expected) << c.url;
}

TEST(ExtractAssetPaths, KeepsOnlyRelativeAssets) {
  const std::string html = R"html(<html><head>
    <link rel="stylesheet" href="./assets/app.css">
    <script type="module" src="/assets/index-abc.js"></script>
    <script src="https://cdn.example/lib.js"></script>
    <a href="#top">top</a><a href='?page=2'>next</a>
    <img src="data:image/png;base64,AAAA"><a href="javascript:void(0)">x</a>
    <link href="//fonts.example/f.css"><img src='img/logo.png?v=3'>
    <script src="./assets/app.css"></script><a href="./">root</a><a href="  ">blank</a>
  </head></html>)html";
  // The results lose a leading "./" or "/" but keep their query. The stylesheet is referenced
  // twice and listed once; other hosts, fragments, bare queries, data and javascript addresses,
  // the root link and blanks give nothing.
  EXPECT_EQ(extract_asset_paths(html),
            (std::vector<std::string>{"assets/app.css", "assets/index-abc.js", "img/logo.png?v=3"}));
}

TEST(ExtractAssetPaths, LongInlineValuesDoNotExhaustTheStack) {
  // 4 << 20 is 4194304 characters in a single attribute. A matcher that recurses per character, as
  // std::regex commonly does, would overflow the stack here; the script after it must still be
  // found.
  std::string html = "<img src=\"data:image/png;base64," + std::string(4 << 20, 'A') + "\"><script src='/a.js'></script>";
  EXPECT_EQ(extract_asset_paths(html), std::vector<std::string>{"a.js"});
}

TEST(StartupErrorPage, EscapesAndSkipsEmptyDetails) {
  auto html = build_startup_error_html("标题<x>", "a & b \"c\"", {"日志文件：/tmp/<log>", "", "证书目录：未知"});
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<title>标题&lt;x&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>标题&lt;x&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.find("<p>a &amp; b &quot;c&quot;</p>"), std::string::npos);
  EXPECT_NE(html.find("<li>日志文件：/tmp/&lt;log&gt;</li>"), std::string::npos);
  // The empty detail between the two real ones must leave no blank bullet.
  EXPECT_EQ(html.find("<li></li>"), std::string::npos);
  EXPECT_NE(html.find("本地安全连接初始化失败"), std::string::npos);
  // When all details are empty, the list element itself is left out too.
  EXPECT_EQ(build_startup_error_html("t", "m", {"", ""}).find("<ul"), std::string::npos);
}

// A frontend served from loopback, with a switch to make it fail.
class FrontendOrigin {
 public:
  FrontendOrigin() {
    // The page mixes two assets of its own folder, one from another host, an image path that
    // climbs out and a plain folder link. Below /app/, "assets/../../escape.txt" resolves to
    // /escape.txt, which has its own handler so that a request for it is noticed.
    server_.Get("/app/", [this](const httplib::Request&, httplib::Response& res) {
      if (fail_index_) { res.status = 503; return; }
      res.set_content(R"(<script src="./assets/a.js"></script><link href="/assets/b.css"><script src="https://x.example/c.js"></script><img src="assets/../../escape.txt"><a href="docs/">docs</a>)", "text/html");
    });
    // Assets exist just below /app/, so "/assets/b.css" can be fetched only if its leading slash
    // is taken as relative to the page's folder and not to the host's root.
    server_.Get(R"(/app/assets/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (fail_assets_) { res.status = 404; return; }
      res.set_content("asset:" + req.matches[1].str(), "text/plain");
    });
    server_.Get("/escape.txt", [this](const httplib::Request&, httplib::Response& res) {
      escape_requested_ = true;
      res.set_content("outside", "text/plain");
    });
    // Binding before the thread starts means base() has its port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FrontendOrigin() {
    // listen_after_bind blocks until stop, so joining first would hang.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/app/"; }
  bool fail_index_ = false, fail_assets_ = false;
  // Written on a server thread and read by the test, hence atomic; the switches above are flipped
  // by the test between downloads.
  std::atomic<bool> escape_requested_{false};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(FrontendCache, DownloadsSwapsAndKeepsOldCacheOnFailure) {
  testing::TempDir tmp;
  FrontendOrigin origin;
  fs::path cache = tmp.path() / "desktop_frontend";

  // The returned path is the cache folder to serve; an empty result means there is none. The check
  // is an ASSERT because what follows reads files from that folder.
  ASSERT_EQ(_ensure_local_frontend_cache(origin.base(), cache, make_http_bundle_fetcher), cache);
  EXPECT_EQ(testing::read_file(cache / "assets/a.js"), "asset:a.js");
  EXPECT_EQ(testing::read_file(cache / "assets/b.css"), "asset:b.css");
  EXPECT_FALSE(fs::exists(cache / "escape.txt"));
  // Looks beside the cache as well as in it, since a climbing path would write to the parent
  // folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
  EXPECT_FALSE(origin.escape_requested_) << "an asset outside the cache folder must not be fetched";
  // The temporary folder used for the download must be gone after a success, and after the failure
  // below too.
  EXPECT_FALSE(fs::exists(tmp.path() / "desktop_frontend_tmp"));

  // A partial download leaves the previous copy untouched and is reported.
  origin.fail_assets_ = true;
  log::Capture cap;
  // Failure with an older copy at hand still returns the cache path, so the warning in the log is
  // what shows that the refresh did not work.
  ASSERT_EQ(_ensure_local_frontend_cache(origin.base(), cache, make_http_bundle_fetcher), cache);
  EXPECT_TRUE(cap.contains("⚠️ 刷新前端缓存失败，回退使用旧缓存: "));
  EXPECT_EQ(testing::read_file(cache / "assets/a.js"), "asset:a.js");
  EXPECT_FALSE(fs::exists(tmp.path() / "desktop_frontend_tmp"));

  // Without any earlier copy there is no cache.
  origin.fail_index_ = true;
  fs::path fresh = tmp.path() / "other" / "desktop_frontend";
  // The parent folder is made first so that its absence is not what makes this call fail.
  fs::create_directories(fresh.parent_path());
  EXPECT_FALSE(_ensure_local_frontend_cache(origin.base(), fresh, make_http_bundle_fetcher));
  EXPECT_TRUE(cap.contains("⚠️ 本地前端缓存不可用，回退远端页面: "));
}

TEST(FrontendCache, StaticServerServesTheFolderAndIsReused) {
  testing::TempDir tmp;
  tmp.write("site/index.html", "<h1>cached</h1>");
  tmp.write("site/assets/x.js", "console.log(1)");
  std::string url = _start_local_frontend_server(tmp.path() / "site");
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  // "/index.html" is 11 characters long.
  EXPECT_EQ(url.substr(url.size() - 11), "/index.html");
  // The same folder gives the same address, port included: the running server is kept.
  EXPECT_EQ(_start_local_frontend_server(tmp.path() / "site"), url);

  auto port = std::stoi(url.substr(17, url.find('/', 17) - 17));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/assets/x.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "console.log(1)");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<h1>cached</h1>");

  // Nothing outside the folder, whatever the path says.
  tmp.write("secret.txt", "outside");
  // The links are made while the server is already running, so a check of the folder at start-up
  // alone would not catch them.
  fs::create_symlink(tmp.path() / "secret.txt", tmp.path() / "site" / "assets" / "link.js");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "site" / "up");
  fs::create_symlink("x.js", tmp.path() / "site" / "assets" / "same.js");  // a link that stays inside is fine
  // Covers parent steps written plainly and percent-encoded, links to an outside file and an
  // outside folder, and encoded zero bytes that could cut a name short in C file calls:
  // "/index.html%00.js" must not be served as index.html.
  for (const char* path : {"/../../etc/passwd", "/assets/link.js", "/up/secret.txt", "/index.html%00.js",
                           "/assets/x.js%00.html", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt"}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    // The word is the secret file's content, so the error page must not carry it either.
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << path;
  }
  auto same = client.Get("/assets/same.js");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "console.log(1)");
}

TEST(FrontendCache, StaticServerMovesToAnotherFolderAndLogsEachRequest) {
  testing::TempDir tmp;
  tmp.write("one/index.html", "one");
  tmp.write("two/index.html", "two");
  log::Capture cap;
  const std::string first = _start_local_frontend_server(tmp.path() / "one");
  EXPECT_TRUE(cap.contains("✅ 本地前端缓存服务已启动: " + first));
  auto port_of = [](const std::string& url) { return std::stoi(url.substr(17, url.find('/', 17) - 17)); };
  const int first_port = port_of(first);
  {
    httplib::Client client("127.0.0.1", first_port);
    // The query plays no part in finding the file, and the log check below expects the path
    // without it.
    auto page = client.Get("/index.html?ws_port=8765&v=5");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "one");
    auto head = client.Head("/missing.js");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // Methods other than reading are refused with 405 even though the file exists.
    auto post = client.Post("/index.html", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
  }
  // The query stays out of the log.
  EXPECT_TRUE(cap.contains("[前端缓存服务] \"GET /index.html\" 200")) << cap.text();
  EXPECT_TRUE(cap.contains("[前端缓存服务] \"HEAD /missing.js\" 404")) << cap.text();
  EXPECT_TRUE(cap.contains("[前端缓存服务] \"POST /index.html\" 405")) << cap.text();

  // Another folder: the old server goes, the new one serves it.
  const std::string second = _start_local_frontend_server(tmp.path() / "two");
  // Asking again for the new folder must not start another server; the count of two start messages
  // at the end relies on this.
  EXPECT_EQ(_start_local_frontend_server(tmp.path() / "two"), second);
  httplib::Client client("127.0.0.1", port_of(second));
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "two");
  // The system may give the freed port to the new server. Then an answer on that port is right, so
  // the check that the old server is gone applies just when the ports differ.
  if (port_of(second) != first_port) {
    httplib::Client old("127.0.0.1", first_port);
    old.set_connection_timeout(5);
    EXPECT_FALSE(old.Get("/"));
  }
  EXPECT_EQ(cap.count("✅ 本地前端缓存服务已启动: "), 2u);
}

TEST(FrontendCache, AssetsAreFetchedOnlyFromThePagesOrigin) {
  httplib::Server foreign;
  std::atomic<int> foreign_hits{0};
  // Answers whatever path is asked for, so a request that strays here is counted and not lost as a
  // 404.
  foreign.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++foreign_hits;
    res.set_content("foreign", "text/plain");
  });
  int foreign_port = foreign.bind_to_any_port("127.0.0.1");
  std::thread foreign_thread([&] { foreign.listen_after_bind(); });
  const std::string elsewhere = "localhost:" + std::to_string(foreign_port);

  httplib::Server page;
  page.Get("/app/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script src=\"/http://" + elsewhere + "/a.js\"></script><script src=\"http:/" + elsewhere +
                        "/b.js\"></script><link href='https:/refx'><img src='./file:///etc/hostname'>"
                        "<script src=\"./own.js\"></script>",
                    "text/html");
  });
  page.Get("/app/own.js", [](const httplib::Request&, httplib::Response& res) { res.set_content("own", "text/plain"); });
  int page_port = page.bind_to_any_port("127.0.0.1");
  std::thread page_thread([&] { page.listen_after_bind(); });

  testing::TempDir tmp;
  log::Capture cap;
  fs::path cache = tmp.path() / "desktop_frontend";
  auto base = "http://127.0.0.1:" + std::to_string(page_port) + "/app/";
  // Skipped references do not make the download fail: the cache is still returned and reported as
  // complete.
  EXPECT_EQ(_ensure_local_frontend_cache(base, cache, make_http_bundle_fetcher), cache);
  EXPECT_EQ(foreign_hits.load(), 0);
  EXPECT_EQ(testing::read_file(cache / "own.js"), "own");
  EXPECT_TRUE(cap.contains("✅ 前端资源缓存完成"));
  EXPECT_EQ(cap.count("⚠️ 跳过非同源的前端资源路径: "), 4u);
  // Both servers must stop before the joins, which would otherwise wait forever. The checks above
  // are EXPECTs for a related reason: leaving the test early would destroy threads that are still
  // joinable, and that ends the program.
  page.stop();
  foreign.stop();
  page_thread.join();
  foreign_thread.join();
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

Settings make_settings(bool packaged, std::string frontend_url, std::string env = "production") {
  Settings s;
  s.packaged = packaged;
  s.app_env = env;
  s.frontend_url = std::move(frontend_url);
  s.server_url = "http://localhost:3005/api";
  return s;
}

TEST(FrontendMode, NormalisedAndWrittenBack) {
  for (auto [raw, mode] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"LOCAL ", "local"}, {"local", "local"}, {"Remote", "remote"}, {"other", "remote"}, {std::nullopt, "remote"}}) {
    // The call rewrites the variable, so each round sets it afresh; nullopt stands for a variable
    // that is not set.
    testing::ScopedEnv env("DESKTOP_FRONTEND_MODE", raw);
    // Case and the trailing blank in "LOCAL " don't matter. An unknown word or an unset variable
    // gives "remote", and the next check expects that result in the environment too.
    EXPECT_EQ(get_desktop_frontend_mode(), mode);
    EXPECT_EQ(std::string(std::getenv("DESKTOP_FRONTEND_MODE")), mode);
  }
}

TEST(AppContext, SourceTreeAndPackagedAddresses) {
  // The process environment says local; the page address follows the mode it is handed.
  testing::ScopedEnv mode("DESKTOP_FRONTEND_MODE", "local");
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  FrontendHostingDeps deps;
  deps.clock = &clock;
  deps.os = Os::Linux;

  auto dev = get_app_context(make_settings(false, "http://localhost:5173", "development"), deps);
  // From the source tree the address gets no v parameter and an insecure socket; the packaged case
  // below gets v from the manual clock's seconds and ws_secure=1.
  EXPECT_EQ(dev.url, "http://localhost:5173?ws_port=8765&ws_secure=0");
  EXPECT_TRUE(dev.debug);
  EXPECT_FALSE(dev.http_server);
  EXPECT_EQ(dev.frontend_origins, std::vector<std::string>{"http://localhost:5173"});

  auto prod = get_app_context(make_settings(true, "https://app.example/desktop/"), deps);
  EXPECT_EQ(prod.url, "https://app.example/desktop/?ws_port=8765&v=1700000000&ws_secure=1");
  EXPECT_FALSE(prod.debug);
  // An origin is scheme and host without the path, so "/desktop/" is dropped.
  EXPECT_EQ(prod.frontend_origins, std::vector<std::string>{"https://app.example"});
}

TEST(AppContext, LocalModeWithoutAnyCacheFallsBackToRemoteWithLocalScheme) {
  testing::TempDir tmp;
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  FrontendHostingDeps deps;
  deps.clock = &clock;
  deps.os = Os::Windows;
  deps.frontend_mode = "local";
  // The lambda refers to tmp, which is declared first and so outlives it.
  deps.runtime_data_dir = [&] { return tmp.path(); };
  // Nothing listens on port 9 of loopback: the download fails at once.
  auto ctx = get_app_context(make_settings(true, "http://127.0.0.1:9/desktop/"), deps);
  // The page falls back to the configured address but keeps ws_secure=0, the value the cached copy
  // gets in the next test.
  EXPECT_EQ(ctx.url, "http://127.0.0.1:9/desktop/?ws_port=8765&v=5&ws_secure=0");
}

TEST(AppContext, LocalModeServesTheCachedCopy) {
  testing::TempDir tmp;
  FrontendOrigin origin;
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  FrontendHostingDeps deps;
  deps.clock = &clock;
  deps.os = Os::Windows;
  deps.frontend_mode = "local";
  deps.runtime_data_dir = [&] { return tmp.path(); };
  auto ctx = get_app_context(make_settings(true, origin.base()), deps);
  EXPECT_EQ(ctx.url.rfind("http://127.0.0.1:", 0), 0u);
  // The runtime parameters are added to the local server's address just as to a remote one, with
  // v=5 from the clock.
  EXPECT_NE(ctx.url.find("/index.html?ws_port=8765&v=5&ws_secure=0"), std::string::npos) << ctx.url;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "desktop_frontend" / "assets" / "a.js"));
  // Both the configured address and the local copy count as the frontend.
  ASSERT_EQ(ctx.frontend_origins.size(), 2u);
  // The order is fixed: the configured origin comes first, then that of the local server, whose
  // port differs from run to run and is therefore taken from ctx.url.
  EXPECT_EQ(ctx.frontend_origins[0], *net::url_origin(origin.base()));
  EXPECT_EQ(ctx.frontend_origins[1], *net::url_origin(ctx.url));
}

}  // namespace
}  // namespace orvalis
