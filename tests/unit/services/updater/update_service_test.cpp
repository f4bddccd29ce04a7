// Version comparison, installer choice, file names, the size check and the install branches.
#include "services/updater/update_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "peers/local_http_server.h"
#include "platform/simulated_windows_api.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

TEST(UpdateVersions, CompareNumericParts) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1.7.4", "1.7.4", 0},   {"v1.7.4", "1.7.4", 0}, {"1.7.10", "1.7.4", 1}, {"1.7.4", "1.7.10", -1},
      {"1.8", "1.7.9", 1},     {"1.7", "1.7.0", 0},    {"2.0.0", "10.0.0", -1}, {"vv1.9.0", "1.8.99", 1},
      {"1.8.0-beta", "1.7.4", 0}, {"1..2", "1.2", 0},  {"", "1.0", 0},
      {"123456789012345678901234567890.0", "123456789012345678901234567889.9", 1},
  };
  for (auto& c : cases) EXPECT_EQ(UpdateService::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  // The result 0 cannot tell a failed comparison from two equal versions; the error line in the
  // log is what sets them apart, so it is checked on its own.
  log::Capture cap;
  UpdateService::compare_versions("1.8.0-beta", "1.7.4");
  EXPECT_TRUE(cap.contains("[ERROR] 版本比较失败: "));
}

// A name is taken from filename* first, then filename, then the last segment of the address
// without query and fragment. It is percent-decoded before it is cut at the last slash or
// backslash: ..%5C..%5CWindows%5Cevil.exe becomes ..\..\Windows\evil.exe and then evil.exe.
// Cutting first would miss the encoded separators.
TEST(UpdateFileName, FromTheHeaderOrTheAddressAndNeverOutsideItsFolder) {
  struct Case {
    std::string disposition, url;
    Os os;
    std::string expected;
  };
  const std::string base = "http://127.0.0.1/api/downloads/";
  // The extension decides whether a name is kept: .exe on Windows in either letter case, .dmg on
  // macOS. Other names are replaced by update-installer with the platform's extension. The
  // notes.txt row shows that a refused header name does not fall back to the address, since
  // Orvalis.exe there would have been accepted on Linux. An empty segment, ".." and a name holding
  // a NUL byte also end at the fixed name.
  const std::vector<Case> cases = {
      {"attachment; filename=\"Orvalis-Setup-1.8.0.exe\"", base + "x", Os::Windows, "Orvalis-Setup-1.8.0.exe"},
      {"attachment; filename=Orvalis.dmg; size=3", base + "x", Os::MacOS, "Orvalis.dmg"},
      {"attachment; FILENAME*=utf-8''%E5%AE%89%E8%A3%85%E5%8C%85.exe", base + "x", Os::Windows, "安装包.exe"},
      {"attachment; filename=\"fallback.exe\"; filename*=UTF-8''%22real.exe%22", base + "x", Os::Windows, "real.exe"},
      {"attachment; filename=\"../../etc/evil.exe\"", base + "x", Os::Windows, "evil.exe"},
      {"attachment; filename*=UTF-8''..%5C..%5CWindows%5Cevil.exe", base + "x", Os::Windows, "evil.exe"},
      {"attachment; filename*=UTF-8''a%2Fb%2Fc.dmg", base + "x", Os::MacOS, "c.dmg"},
      {"", base + "Orvalis%20Setup.exe?sig=1#frag", Os::Windows, "Orvalis Setup.exe"},
      {"", base + "%2e%2e%2Fup.exe", Os::Windows, "up.exe"},
      {"", base + "installer.zip", Os::Windows, "update-installer.exe"},
      {"", base + "installer.zip", Os::MacOS, "update-installer.dmg"},
      {"", base + "Orvalis.exe", Os::Linux, "Orvalis.exe"},
      {"attachment; filename=\"notes.txt\"", base + "Orvalis.exe", Os::Linux, "update-installer.bin"},
      {"", base, Os::Windows, "update-installer.exe"},
      {"", base + "..", Os::MacOS, "update-installer.dmg"},
      {"", base + "evil%00.exe", Os::Windows, "update-installer.exe"},
      {"attachment; filename=\"UPPER.EXE\"", base, Os::Windows, "UPPER.EXE"},
  };
  for (auto& c : cases)
    EXPECT_EQ(UpdateService::choose_file_name(c.disposition, c.url, c.os), c.expected) << c.disposition << " | " << c.url;
}

// An image is refused only when its name states the other processor. Names with no processor or
// with "universal" fit both, and so does every name tried on a machine the service does not know,
// as the ppc row shows. amd64 counts as x86_64 and aarch64 as arm64, and letter case is ignored.
TEST(UpdateInstallers, MacProcessorTest) {
  struct Case {
    std::string name, machine;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"orvalis-1.8.0-arm64.dmg", "arm64", true},   {"orvalis-1.8.0-x64.dmg", "arm64", false},
      {"orvalis-1.8.0-universal.dmg", "arm64", true}, {"orvalis-1.8.0.dmg", "arm64", true},
      {"orvalis-1.8.0-x86_64.dmg", "x86_64", true}, {"orvalis-1.8.0-arm64.dmg", "x86_64", false},
      {"orvalis-1.8.0-amd64.dmg", "aarch64", false}, {"orvalis-1.8.0-arm64.dmg", "ppc", true},
      {"ORVALIS-UNIVERSAL2.DMG", "x86_64", true},
  };
  for (auto& c : cases) EXPECT_EQ(UpdateService::macos_installer_fits(c.name, c.machine), c.fits) << c.name << " " << c.machine;
}

// An .exe may differ from the announced size by up to 4096 bytes in either direction, while the
// .bin must match to the byte. With 10000 bytes on disk, 14096 and 5904 are each off by 4096 and
// pass; 14097 and 5903 are off by 4097 and fail. An expected size of 0 means unknown and skips the
// comparison, but the file must still exist.
TEST(UpdateVerify, SizeToleranceOnlyForInstallers) {
  testing::TempDir dir;
  auto exe = dir.write("Orvalis.exe", std::string(10000, 'x'));
  auto bin = dir.write("update-installer.bin", std::string(10000, 'x'));
  struct Case {
    fs::path path;
    uint64_t expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {exe, 0, true},         {exe, 10000, true}, {exe, 14096, true}, {exe, 14097, false}, {exe, 5904, true},
      {exe, 5903, false},     {bin, 10001, false}, {bin, 10000, true}, {dir.path() / "missing.exe", 0, false},
  };
  for (auto& c : cases) EXPECT_EQ(UpdateService::verify_file(c.path, c.expected), c.ok) << c.path << " " << c.expected;
  // A tolerated difference still leaves a warning with both sizes and the delta, so an accepted
  // mismatch can be told from an exact match.
  log::Capture cap;
  EXPECT_TRUE(UpdateService::verify_file(exe, 14096));
  EXPECT_TRUE(cap.contains("[WARNING] 安装包文件大小与发布元数据不一致，但偏差在容忍范围内，继续安装: 10000 != 14096 (delta=4096)"));
  EXPECT_FALSE(UpdateService::verify_file(exe, 14097));
  EXPECT_TRUE(cap.contains("[ERROR] 文件大小不匹配: 10000 != 14097"));
}

// A product server answering the release list the test sets.
class ReleaseServer {
 public:
  ReleaseServer() {
    // The route is registered before start(), so no request can arrive without a handler. The
    // handler runs on a server thread while the test changes the answer, which is why both sides
    // take mu_.
    server_.server().Get("/api/coding/check-update", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // The flag is overwritten by each request, so auth_seen() speaks only for the latest one.
      auth_seen_ = req.has_header("Authorization");
      res.status = status_;
      res.set_content(body_.dump(), "application/json");
    });
    server_.start();
  }
  // Wraps the response in the code/data/Response envelope of the product server. Body and status
  // change under one lock, so a request never sees a new body with an old status. The separate
  // status allows a valid release list to arrive with an HTTP error.
  void answer(json response, int status = 200) {
    std::lock_guard lk(mu_);
    body_ = {{"code", 0}, {"data", {{"Response", std::move(response)}}}};
    status_ = status;
  }
  std::string url() const { return server_.url() + "/api"; }
  bool auth_seen() {
    std::lock_guard lk(mu_);
    return auth_seen_;
  }

 private:
  testing::LocalHttpServer server_;
  std::mutex mu_;
  json body_;
  int status_ = 200;
  bool auth_seen_ = false;
};

// Builds a list holding one release. Each attachment claims 3 * 1024 * 1024 bytes, which the
// service logs as 3.00 MB. No test here fetches the attachment addresses; they only have to be
// present.
json release_list(const std::string& tag, const std::vector<std::string>& names) {
  json attachments = json::array();
  for (auto& n : names)
    attachments.push_back({{"AttachmentName", n}, {"AttachmentDownloadUrl", "http://127.0.0.1:1/files/" + n},
                           {"AttachmentSize", 3 * 1024 * 1024}});
  return {{"ReleasePageList",
           {{"TotalCount", 1},
            {"Releases", {{{"Id", 9}, {"Title", "新版本"}, {"TagName", tag}, {"ReleaseAttachment", attachments}}}}}}};
}

// No info and an info without assets both give an empty list, so the Linux row can be compared
// with {} like the others.
std::vector<std::string> names_of(const std::optional<UpdateInfo>& info) {
  std::vector<std::string> out;
  if (info)
    for (auto& a : info->assets) out.push_back(a.name);
  return out;
}

// Windows is offered both the zip and the exe. macOS gets only disk images that fit the processor,
// including the universal one. Linux gets nothing, and a newer version without a matching
// attachment counts as no update.
TEST(UpdateCheck, OffersTheInstallersOfThisPlatform) {
  ReleaseServer server;
  const std::vector<std::string> all = {"Orvalis-1.8.0-windows.zip", "Orvalis-Setup-1.8.0.exe", "Orvalis-1.8.0-x64.dmg",
                                        "Orvalis-1.8.0-arm64.dmg", "Orvalis-1.8.0-universal.dmg", "notes.txt"};
  server.answer(release_list("v1.8.0", all));
  struct Case {
    Os os;
    std::string machine;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {Os::Windows, "x86_64", {"Orvalis-1.8.0-windows.zip", "Orvalis-Setup-1.8.0.exe"}},
      {Os::MacOS, "arm64", {"Orvalis-1.8.0-arm64.dmg", "Orvalis-1.8.0-universal.dmg"}},
      {Os::MacOS, "x86_64", {"Orvalis-1.8.0-x64.dmg", "Orvalis-1.8.0-universal.dmg"}},
      {Os::Linux, "x86_64", {}},
  };
  for (auto& c : cases) {
    UpdaterPlatform p;
    p.os = c.os;
    // The processor name is injected as a function, so every row behaves the same on whatever
    // machine runs the test.
    p.machine = [m = c.machine] { return m; };
    UpdateService svc(nullptr, server.url(), p);
    log::Capture cap;
    auto [has, info] = svc.check_for_updates(std::chrono::seconds(5));
    EXPECT_EQ(has, !c.offered.empty());
    EXPECT_EQ(names_of(info), c.offered);
    // Linux is the only row with an empty offer, which is why the expected line can name the
    // platform directly.
    if (c.offered.empty()) {
      EXPECT_TRUE(cap.contains("[WARNING] 没有找到适用于 linux 的安装包"));
    }
    if (info) {
      EXPECT_EQ(info->version, "1.8.0");
      EXPECT_EQ(info->assets[0].size, 3u * 1024 * 1024);
      // Attachments are logged before they are filtered: the Windows zip is attachment 1 in the
      // macOS rows too, although it is not offered there.
      EXPECT_TRUE(cap.contains("[更新检查] 附件 1: Orvalis-1.8.0-windows.zip (3.00 MB)"));
    }
  }
  EXPECT_FALSE(server.auth_seen());
}

// The running version is 1.7.4, so an equal or older tag is no update. Each row ends with the same
// false and empty info, and only the log line shows which check stopped it. The 503 row carries a
// release that would count as newer, proving that the HTTP status is judged before the body.
TEST(UpdateCheck, NothingNewerOrNothingUsableIsNoUpdate) {
  ReleaseServer server;
  UpdaterPlatform p;
  p.os = Os::Windows;
  UpdateService svc(nullptr, server.url(), p);
  struct Case {
    json response;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {release_list("v1.7.4", {"a.exe"}), 200, "已是最新版本"},
      {release_list("v1.7.3", {"a.exe"}), 200, "已是最新版本"},
      {release_list("v1.8.0-beta", {"a.exe"}), 200, "版本比较失败"},
      {release_list("", {"a.exe"}), 200, "[WARNING] [更新检查] 无法获取最新版本号"},
      {{{"ReleasePageList", {{"TotalCount", 0}, {"Releases", json::array()}}}}, 200, "[更新检查] 没有找到任何 Release"},
      {{{"Error", {{"Code", "ResourceNotFound"}}}}, 200, "[ERROR] [更新检查] CODING API 错误: [ResourceNotFound] 未知错误"},
      {release_list("v9.0.0", {"a.exe"}), 503, "[ERROR] [更新检查] API 请求失败: HTTP 503"},
  };
  for (auto& c : cases) {
    server.answer(c.response, c.status);
    log::Capture cap;
    auto [has, info] = svc.check_for_updates(std::chrono::seconds(5));
    EXPECT_FALSE(has) << c.line;
    EXPECT_FALSE(info.has_value());
    EXPECT_TRUE(cap.contains(c.line)) << c.line << "\n" << cap.text();
  }
  // v1.7.10 against 1.7.4 is newer (numeric parts, not text).
  server.answer(release_list("v1.7.10", {"a.exe"}));
  EXPECT_TRUE(svc.check_for_updates(std::chrono::seconds(5)).first);
  // A successful check leaves its info behind for get_update_info_call(), which returns an object.
  // check_for_updates_call() returns JSON text instead, so the next line has to parse it.
  EXPECT_EQ(svc.get_update_info_call()["version"], "1.7.10");
  EXPECT_EQ(json::parse(svc.check_for_updates_call().get<std::string>())["assets"][0]["name"], "a.exe");
}

// Relies on nothing listening on local port 9. A failed request is a warning and a plain "no
// update", and it leaves no stored info.
TEST(UpdateCheck, AnUnreachableServerIsNoUpdate) {
  UpdateService svc(nullptr, "http://127.0.0.1:9/api");
  log::Capture cap;
  EXPECT_FALSE(svc.check_for_updates(std::chrono::seconds(2)).first);
  EXPECT_TRUE(cap.contains("[WARNING] 网络请求失败: "));
  EXPECT_TRUE(svc.get_update_info_call().is_null());
}

// Fixture that replaces each effect of an install on the machine: file opening and signatures
// through the simulated Windows API, commands through a recorder, and the exit through a counter.
// The service's callbacks point back into the fixture, so it must not outlive the test body.
struct Installer : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<SimulatedWindowsSystem> system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi windows{system};
  std::vector<std::vector<std::string>> commands;
  int command_status = 0;
  int exits = 0;
  std::unique_ptr<UpdateService> make(Os os) {
    UpdaterPlatform p;
    p.os = os;
    p.windows = &windows;
    p.expected_publisher = "Orvalis Software Ltd";
    p.run_command = [this](const std::vector<std::string>& argv) {
      commands.push_back(argv);
      return command_status;
    };
    auto svc = std::make_unique<UpdateService>(nullptr, "http://127.0.0.1:9/api", p);
    // Counting exits keeps the test process alive and shows that the program leaves only after the
    // installer was really started.
    svc->set_exit_fn([this] { ++exits; });
    return svc;
  }
};

TEST_F(Installer, WindowsStartsOnlyAnInstallerSignedByThePublisher) {
  auto svc = make(Os::Windows);
  auto exe = dir.write("Orvalis-Setup.exe", "MZ");
  log::Capture cap;
  EXPECT_FALSE(svc->install_update(exe));  // unsigned
  // A valid signature is not enough: the signer must also equal expected_publisher. Nothing may
  // have been opened after either refusal.
  windows.set_file_signature(exe.string(), {true, "Someone Else", ""});
  EXPECT_FALSE(svc->install_update(exe));
  EXPECT_TRUE(windows.opened_files().empty());
  EXPECT_TRUE(cap.contains("[ERROR] 安装程序签名验证失败: "));

  windows.set_file_signature(exe.string(), {true, "Orvalis Software Ltd", ""});
  EXPECT_TRUE(svc->install_update(exe));
  EXPECT_EQ(windows.opened_files(), std::vector<std::string>{exe.string()});
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(cap.contains("安装程序已启动，即将退出当前程序"));
  EXPECT_TRUE(cap.contains("强制退出当前程序以进行更新..."));

  // When Windows cannot open the file, the running program must stay up, so the counter remains at
  // 1 from the earlier success.
  windows.set_open_result(false);
  EXPECT_FALSE(svc->install_update(exe));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(cap.contains("[ERROR] 启动安装程序失败: "));
  EXPECT_FALSE(svc->install_update(dir.path() / "gone.exe"));
  EXPECT_TRUE(cap.contains("[ERROR] 安装程序不存在: "));
}

// The extension is checked before any command runs, so neither refused file leaves an entry in
// commands.
TEST_F(Installer, MacOpensOnlyADiskImage) {
  auto svc = make(Os::MacOS);
  log::Capture cap;
  EXPECT_FALSE(svc->install_update(dir.write("Orvalis.exe", "x")));
  EXPECT_TRUE(cap.contains("[ERROR] 不支持的 macOS 安装包格式: .exe"));
  EXPECT_FALSE(svc->install_update(dir.write("Orvalis", "x")));
  EXPECT_TRUE(cap.contains("[ERROR] 不支持的 macOS 安装包格式: 无扩展名"));
  EXPECT_TRUE(commands.empty());

  auto dmg = dir.write("Orvalis.dmg", "x");
  // A non-zero status from "open" fails the install and does not exit, so the user keeps a running
  // program and can try again.
  command_status = 1;
  EXPECT_FALSE(svc->install_update(dmg));
  EXPECT_EQ(exits, 0);
  command_status = 0;
  EXPECT_TRUE(svc->install_update(dmg));
  EXPECT_EQ(commands.back(), (std::vector<std::string>{"open", dmg.string()}));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(cap.contains("DMG 已打开，请挂载后手动安装新版本"));
}

TEST_F(Installer, LinuxHasNoInstaller) {
  auto svc = make(Os::Linux);
  log::Capture cap;
  // The name ends in .exe on purpose: the refusal comes from the platform and not from the
  // extension.
  EXPECT_FALSE(svc->install_update(dir.write("Orvalis.exe", "x")));
  EXPECT_TRUE(cap.contains("[ERROR] 不支持的平台: linux"));
  EXPECT_EQ(exits, 0);
}

// Calls made without a download answer with success false and a message for the user instead of
// throwing. No check has run in this test, so the update list is empty and every address is
// outside it.
TEST_F(Installer, RestartWithoutADownloadAndCancelWithoutOne) {
  auto svc = make(Os::Windows);
  EXPECT_EQ(svc->restart_and_install(), (json{{"success", false}, {"message", "未找到安装文件，请重新下载"}}));
  EXPECT_EQ(svc->cancel_download(), (json{{"success", false}, {"message", "没有正在进行的下载"}}));
  EXPECT_EQ(svc->get_current_version(), "1.7.4");
  // An address the last check did not list is never fetched.
  auto r = svc->download_and_install_update("http://127.0.0.1:9/files/elsewhere.exe", 0);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "下载地址不在更新列表中");
  EXPECT_FALSE(svc->is_downloading());
}

}  // namespace
}  // namespace orvalis
