/*
 * Checks the decision taken before a Windows start that needs a secure local socket.
 * prepare_windows_remote_wss_environment has three outcomes here: an empty result lets the start
 * go on, a returned HTML page explains a failure, and a ProcessExit ends the process after a
 * relaunch. Prep supplies the settings and replaces the certificate work and the relaunch with
 * recording fakes. The last test swaps the certificate fake for a CertAuthority working on
 * simulated Windows parts, and plays the first start and its child in turn.
 */
#include <gtest/gtest.h>

#include "app/secure_socket_preparation.h"
#include "app/startup.h"
#include "core/log.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

// The defaults pass every skip check (Windows, packaged, https frontend), so a test changes only
// the one value it is about. deps points into this same object and its lambdas capture this, so a
// Prep must stay where it was built: a copy would still use the settings, answer and counters of
// the first.
struct Prep {
  Settings settings;
  SecureSocketPrepDeps deps;
  int prepared = 0;
  std::vector<std::string> relaunches;
  CertPreparation answer;
  bool relaunch_fails = false;

  Prep() {
    settings.packaged = true;
    settings.app_env = "production";
    settings.frontend_url = "https://app.example/desktop/";
    deps.os = Os::Windows;
    deps.settings = &settings;
    deps.display_name = "Orvalis";
    deps.log_file = "/logs/app_1.log";
    deps.prepare_certificates = [this] {
      // The answer is read at the call, not at construction, so tests may set it after the Prep is
      // made.
      ++prepared;
      return answer;
    };
    deps.relaunch = [this](const std::string& reason) {
      // Throws before recording, so relaunches lists only those that succeeded.
      if (relaunch_fails) throw std::runtime_error("spawn failed");
      relaunches.push_back(reason);
    };
  }
};

// A missing page counts as not containing the text, so the expectation fails instead of reading an
// empty optional.
bool contains(const std::optional<std::string>& page, const std::string& text) {
  return page && page->find(text) != std::string::npos;
}

TEST(SecureSocketPreparation, SkippedOffWindowsInLocalModeAndForPlainSockets) {
  log::Capture cap;
  {
    Prep p;
    p.deps.os = Os::Linux;
    EXPECT_FALSE(prepare_windows_remote_wss_environment(p.deps));
    EXPECT_EQ(p.prepared, 0);
  }
  {
    Prep p;
    p.deps.frontend_mode = "local";
    EXPECT_FALSE(prepare_windows_remote_wss_environment(p.deps));
    EXPECT_TRUE(cap.contains("前端模式为 local，跳过正式 wss 证书预备"));
    EXPECT_EQ(p.prepared, 0);
  }
  {
    Prep p;
    p.settings.frontend_url = "http://app.example/desktop/";
    EXPECT_FALSE(prepare_windows_remote_wss_environment(p.deps));
    EXPECT_TRUE(cap.contains("当前前端配置不需要 wss，跳过 Windows 证书预备"));
    EXPECT_EQ(p.prepared, 0);
  }
}

TEST(SecureSocketPreparation, OutcomesOfThePreparation) {
  // Without the restart mark a required restart leads to a relaunch; the next test sets the mark
  // and gets a page for the same answer.
  testing::ScopedEnv restarted(CERT_RESTART_ENV, std::nullopt);
  {
    Prep p;
    // The values are ready, restart required, error and certificate folder. Ready with no restart
    // needed means no page and no relaunch.
    p.answer = {true, false, std::nullopt, "C:/certs"};
    EXPECT_FALSE(prepare_windows_remote_wss_environment(p.deps));
    EXPECT_TRUE(p.relaunches.empty());
  }
  {
    Prep p;
    // With no folder given, the page must still be built and shows 未知 in its place.
    p.answer = {false, false, std::nullopt, std::nullopt};
    auto page = prepare_windows_remote_wss_environment(p.deps);
    EXPECT_TRUE(contains(page, "<h1>无法建立本地安全连接</h1>"));
    EXPECT_TRUE(contains(page, "本地 Root CA 或 localhost 服务器证书初始化失败。"));
    EXPECT_TRUE(contains(page, "<li>当前前端需要使用受信任的 wss://localhost:8765 实时连接。</li>"));
    EXPECT_TRUE(contains(page, "<li>日志文件：/logs/app_1.log</li>"));
    EXPECT_TRUE(contains(page, "<li>证书目录：未知</li>"));
  }
  {
    Prep p;
    p.answer = {true, true, std::nullopt, "C:/certs"};
    // A plain throw check would not see the exit status, which has to be 0; returning normally is
    // caught by FAIL.
    try {
      prepare_windows_remote_wss_environment(p.deps);
      FAIL() << "a successful relaunch ends this process";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status(), 0);
    }
    EXPECT_EQ(p.relaunches, std::vector<std::string>{"Root CA 首次导入或轮换后需要重启 WebView2"});
  }
  {
    Prep p;
    p.answer = {true, true, std::nullopt, "C:/certs"};
    // When the relaunch throws, the error ends up in the page and the log, and no exception leaves
    // the call.
    p.relaunch_fails = true;
    log::Capture cap;
    auto page = prepare_windows_remote_wss_environment(p.deps);
    EXPECT_TRUE(contains(page, "<h1>无法完成本地证书更新</h1>"));
    EXPECT_TRUE(contains(page, "应用已经安装 Root CA，但重启步骤失败：spawn failed"));
    EXPECT_TRUE(cap.contains("[ERROR] 受控自重启失败: spawn failed"));
  }
}

TEST(SecureSocketPreparation, TheRelaunchedChildDoesNotRelaunchAgain) {
  testing::ScopedEnv restarted(CERT_RESTART_ENV, "1");
  Prep p;
  p.answer = {true, true, std::nullopt, "C:/certs"};
  auto page = prepare_windows_remote_wss_environment(p.deps);
  EXPECT_TRUE(contains(page, "<h1>本地安全连接尚未生效</h1>"));
  EXPECT_TRUE(contains(page, "请关闭所有 Orvalis 和 Edge/WebView2 相关进程后再启动。"));
  EXPECT_TRUE(contains(page, "<li>证书目录：C:/certs</li>"));
  // The mark breaks the loop: a child that still needs a restart shows the page rather than
  // starting another child.
  EXPECT_TRUE(p.relaunches.empty());
}

}  // namespace
}  // namespace orvalis

#include "platform/simulated_cert_store.h"
#include "platform/simulated_windows_api.h"
#include "services/bridge/cert_authority.h"

namespace orvalis {
namespace {

// A clean Windows profile: the first start imports the root and relaunches once; the child
// finds the root trusted and goes on to the main window.
TEST(SecureSocketPreparation, FirstPackagedStartOnWindowsRelaunchesOnceThenTheChildGoesOn) {
  testing::ScopedEnv restarted(CERT_RESTART_ENV, std::nullopt);
  testing::TempDir profile;
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi win(system);
  SimulatedCertStore store;
  // Certutil calls land in the in-memory store, which counts the additions checked below.
  win.set_certutil_handler([&](const std::vector<std::string>& a) { return store.handle(a); });
  CertAuthority ca("Orvalis", Os::Windows, win, system_clock());
  testing::use_pooled_keys(ca);
  CertDirContext dirs;
  dirs.paths.os = Os::Windows;
  dirs.paths.home = profile.path();
  dirs.paths.localappdata = (profile.path() / "AppData" / "Local").string();
  dirs.packaged = true;
  dirs.app_storage_name = "Orvalis";
  dirs.cwd = profile.path();

  Prep p;
  // Replaces the counting fake, so p.prepared stays 0 here. It holds ca and dirs by reference, so
  // each call works on the same profile folder and store.
  p.deps.prepare_certificates = [&] {
    auto r = ca.prepare_windows_wss_certificates(dirs);
    return CertPreparation{r.ready, r.restart_required, r.error, r.cert_dir};
  };
  EXPECT_THROW(prepare_windows_remote_wss_environment(p.deps), ProcessExit);
  ASSERT_EQ(p.relaunches.size(), 1u);
  EXPECT_EQ(store.add_count(), 1);

  // The relaunched child.
  testing::ScopedEnv child(CERT_RESTART_ENV, "1");
  // A second Prep stands for the new process with its own relaunch list, while the shared
  // preparation lets it find what the first start left behind.
  Prep c;
  c.deps.prepare_certificates = p.deps.prepare_certificates;
  EXPECT_FALSE(prepare_windows_remote_wss_environment(c.deps));
  EXPECT_TRUE(c.relaunches.empty());
  // Still 1 after both starts: the child did not import the root a second time.
  EXPECT_EQ(store.add_count(), 1);
}

}  // namespace
}  // namespace orvalis
