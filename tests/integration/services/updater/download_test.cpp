// Installer downloads from the devserver in each shape a download server sends them: progress,
// the server's file name, no length, a throttled body cancelled mid-way, a truncated body.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

#include "core/log.h"
#include "platform/simulated_windows_api.h"
#include "services/common/event_sink.h"
#include "services/updater/update_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

constexpr const char* kInstaller = "Orvalis-Setup-1.8.0.exe";
constexpr size_t kSize = 5 * 1024 * 1024 + 123;  // three writes: 2 MiB, 2 MiB and the rest

std::string installer_bytes() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) % 251);
  return s;
}

class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing::TempDir();
    files_->write(kInstaller, installer_bytes());
    server_ = new testing::DevServerProcess({"--files", files_->path().string()});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
  }
  void SetUp() override {
    server_->clear_faults();
    // The release lists every variant, so that the updater knows each address.
    json attachments = json::array();
    for (auto& [name, query] : variants())
      attachments.push_back({{"AttachmentName", "Orvalis-" + name + "-windows.exe"}, {"AttachmentDownloadUrl", url(query)}, {"AttachmentSize", kSize}});
    json releases = {{"ReleasePageList",
                      {{"TotalCount", 1},
                       {"Releases", {{{"Id", 1}, {"Title", "1.8.0"}, {"TagName", "v1.8.0"}, {"ReleaseAttachment", attachments}}}}}}};
    net::HttpClient client;
    net::HttpRequest req;
    req.method = "PUT";
    req.url = server_->admin_url() + "/releases";
    req.set_header("X-Admin-Token", server_->admin_token());
    req.set_json(releases);
    ASSERT_TRUE(client.send(req).ok());
    UpdaterPlatform p;
    p.os = Os::Linux;
    p.temp_dir = temp_.path();
    svc_ = std::make_shared<UpdateService>(events_, server_->api_url(), p);
    svc_->set_exit_fn([] {});
    svc_->check_for_updates(5s);  // learns the addresses
  }

  static std::vector<std::pair<std::string, std::string>> variants() {
    return {{"plain", ""},
            {"extended", "?disposition=extended&folder=..%2F..%2Fboot%5C"},
            {"quoted", "?disposition=plain&folder=a/b/"},
            {"nolength", "?length=none&sign=Secret-Sig-0042"},
            {"throttled", "?rate=20000"},
            {"truncated", "?truncate=100000"}};
  }
  static std::string url(const std::string& query) { return server_->api_url() + "/downloads/" + kInstaller + query; }

  std::vector<json> progress() const { return events_->data_of("download_progress"); }

  static testing::TempDir* files_;
  static testing::DevServerProcess* server_;
  testing::TempDir temp_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<UpdateService> svc_;
};

testing::TempDir* Downloads::files_ = nullptr;
testing::DevServerProcess* Downloads::server_ = nullptr;

TEST_F(Downloads, ProgressRisesToAHundredAndTheFileKeepsTheServersName) {
  for (const char* query : {"", "?disposition=extended&folder=..%2F..%2Fboot%5C", "?disposition=plain&folder=a/b/"}) {
    events_ = std::make_shared<RecordingEventSink>();
    SetUp();
    auto r = svc_->download_and_install_update(url(query), json(kSize));
    // Linux has no installer of its own: the download and its check succeed, the start does not.
    EXPECT_EQ(r, (json{{"success", false}, {"message", "启动安装程序失败"}})) << query;
    auto path = svc_->downloaded_installer_path();
    ASSERT_TRUE(path) << query;
    EXPECT_EQ(path->filename(), kInstaller);
    EXPECT_EQ(path->parent_path().parent_path(), temp_.path());  // a private folder of its own
    EXPECT_EQ(fs::status(path->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(*path), kSize);
    EXPECT_EQ(testing::read_file(*path), installer_bytes());
    auto p = progress();
    ASSERT_EQ(p.size(), 3u) << query;
    EXPECT_EQ(p[0], (json{{"progress", 39}, {"downloaded", 2 * 1024 * 1024}, {"total", kSize}}));
    EXPECT_EQ(p[1]["progress"], 79);
    EXPECT_EQ(p[2], (json{{"progress", 100}, {"downloaded", kSize}, {"total", kSize}}));
    EXPECT_FALSE(svc_->is_downloading());
  }
}

TEST_F(Downloads, ABodyWithoutLengthReportsZeroOnce) {
  log::Capture cap;
  auto r = svc_->download_and_install_update(url("?length=none&sign=Secret-Sig-0042"), nullptr);
  EXPECT_EQ(r["message"], "启动安装程序失败");
  auto p = progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (json{{"progress", 0}, {"downloaded", 2 * 1024 * 1024}, {"total", 0}}));
  auto first = *svc_->downloaded_installer_path();
  EXPECT_EQ(fs::file_size(first), kSize);
  EXPECT_TRUE(cap.contains("文件大小: 0.00 MB"));
  EXPECT_FALSE(cap.contains("Secret-Sig-0042"));  // a download address's query stays out of the log
  // A newer download replaces the remembered installer and its folder.
  svc_->download_and_install_update(url(""), kSize);
  EXPECT_NE(*svc_->downloaded_installer_path(), first);
  EXPECT_FALSE(fs::exists(first.parent_path()));
}

TEST_F(Downloads, ACancelEndsAThrottledTransferAndASecondDownloadIsRefusedMeanwhile) {
  auto first = std::async(std::launch::async, [&] { return svc_->download_and_install_update(url("?rate=20000"), kSize); });
  ASSERT_TRUE(wait_until([&] { return svc_->is_downloading(); }, 5000ms));
  // The transfer is under way once its private folder exists (made when the answer's headers came).
  ASSERT_TRUE(wait_until([&] { return !fs::is_empty(temp_.path()); }, 10000ms));

  EXPECT_EQ(svc_->download_and_install_update(url(""), kSize),
            (json{{"success", false}, {"message", "已有下载任务进行中"}}));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(svc_->cancel_download(), (json{{"success", true}, {"message", "正在取消下载..."}}));
  auto r = first.get();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::cout << "[ measured ] cancel to end of download: " << took << " s\n";
  RecordProperty("cancel_seconds", std::to_string(took));
  EXPECT_EQ(r, (json{{"success", false}, {"message", "下载已取消"}}));
  EXPECT_TRUE(fs::is_empty(temp_.path()));  // nothing of the partial file is left
  EXPECT_FALSE(svc_->downloaded_installer_path());

  // Another download may start after a cancel.
  EXPECT_EQ(svc_->download_and_install_update(url(""), kSize)["message"], "启动安装程序失败");
}

TEST_F(Downloads, ATruncatedBodyOrAFailingServerIsAFailedDownload) {
  log::Capture cap;
  EXPECT_EQ(svc_->download_and_install_update(url("?truncate=100000"), kSize),
            (json{{"success", false}, {"message", "下载失败"}}));
  EXPECT_TRUE(cap.contains("[ERROR] 下载失败: "));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  server_->add_fault({{"path", "/downloads/"}, {"status", 503}});
  EXPECT_EQ(svc_->download_and_install_update(url(""), kSize)["message"], "下载失败");
  EXPECT_TRUE(cap.contains("[ERROR] 下载失败: HTTP 503"));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  // One byte more than the tolerance from the announced size: the check refuses it.
  server_->clear_faults();
  EXPECT_EQ(svc_->download_and_install_update(url(""), kSize + 4097)["message"], "文件验证失败");
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(Downloads, OnWindowsASignedInstallerStartsAndEndsTheProgram) {
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi windows(system);
  UpdaterPlatform p;
  p.os = Os::Windows;
  p.windows = &windows;
  p.expected_publisher = "Orvalis Software Ltd";
  p.temp_dir = temp_.path();
  auto svc = std::make_shared<UpdateService>(events_, server_->api_url(), p);
  int exits = 0;
  svc->set_exit_fn([&] { ++exits; });
  auto [has, info] = svc->check_for_updates(5s);
  ASSERT_TRUE(has);
  ASSERT_FALSE(info->assets.empty());
  EXPECT_EQ(info->assets[0].name, "Orvalis-plain-windows.exe");
  EXPECT_EQ(info->assets.size(), variants().size());

  // Not signed by the publisher: downloaded and checked, never started.
  auto r = svc->download_and_install_update(url(""), kSize);
  EXPECT_EQ(r, (json{{"success", false}, {"message", "启动安装程序失败"}}));
  EXPECT_TRUE(windows.opened_files().empty());
  auto path = svc->downloaded_installer_path();
  ASSERT_TRUE(path);

  // Signed: the remembered installer starts and the program ends.
  windows.set_file_signature(path->string(), {true, "Orvalis Software Ltd", ""});
  EXPECT_EQ(svc->restart_and_install(), (json{{"success", true}}));
  EXPECT_EQ(windows.opened_files(), std::vector<std::string>{path->string()});
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace orvalis
