// Preferences and window appearance on the fake host and the simulated Windows layer.
#include "services/settings/settings_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "host/fake/fake_webview_host.h"
#include "platform/simulated_windows_api.h"
#include "services/cloud/auth_service.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Nobody logs in to this account, so the services under test see no token unless a test passes
// one.
std::shared_ptr<AuthService> logged_out_account() {
  CloudDefaults d;
  d.server_url = "http://127.0.0.1:9/api";  // nothing listens: a request would fail loudly
  return std::make_shared<AuthService>(d, "02:00:00:00:00:01");
}

TEST(OpacityValue, NormalisesNumbersAndRefusesTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    std::optional<int> expected;
  };
  // Halves go to the even neighbour: 12.5 gives 12 and 13.5 gives 14. Numbers outside 0 to 100,
  // infinities included, are clamped, and text is trimmed and then read as a number. Booleans are
  // refused instead of counting as 1 and 0, and so is NaN, which has no place in the range.
  const std::vector<Case> cases = {
      {30, 30},          {0, 0},           {100, 100},       {12.5, 12},      {13.5, 14},       {99.5, 100},
      {150, 100},        {-5, 0},          {"50", 50},       {" 7.4 ", 7},    {inf, 100},       {-inf, 0},
      {"abc", {}},       {true, {}},       {false, {}},      {nullptr, {}},   {"", {}},         {json::array(), {}},
      {json::object(), {}}, {std::nan(""), {}}, {"nan", {}}, {"0x10", {}},
  };
  for (auto& c : cases) {
    std::string error;
    auto got = SettingsService::_normalize_opacity_value(c.value, &error);
    EXPECT_EQ(got, c.expected) << c.value.dump();
    if (!c.expected) {
      EXPECT_EQ(error, "透明度值必须是 0-100 的数字") << c.value.dump();
    }
  }
}

TEST(OpacityValue, WindowsAlphaTable) {
  // Alpha is 255 times the visible share: 15 leaves 85 percent, 216.75, so 217. Halves go to the
  // even number here too: 30 gives 178.5 and so 178, 50 gives 127.5 and so 128.
  const std::vector<std::pair<int, int>> table = {{0, 255}, {15, 217}, {30, 178}, {50, 128}, {100, 0}};
  for (auto [opacity, alpha] : table) EXPECT_EQ(SettingsService::windows_alpha_for(opacity), alpha) << opacity;
}

TEST(WindowOpacity, WindowsBranchLayersEveryVisibleWindowOfThisProcess) {
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi api(system);
  // A second API object on the same system plays another process; its window is visible, so only
  // its owner can keep it out of the change.
  SimulatedWindowsApi other(system);
  WinHwnd main = api.create_window("Orvalis");
  WinHwnd overlay = api.create_window("字幕");
  WinHwnd hidden = api.create_window("抖音", false);
  WinHwnd foreign = other.create_window("别的程序");
  auto host = host::FakeWebviewHost::create();
  SettingsService svc(logged_out_account(), host, Os::Windows, &api);

  for (auto [opacity, alpha] : std::vector<std::pair<int, int>>{{0, 255}, {15, 217}, {30, 178}, {50, 128}, {100, 0}}) {
    ASSERT_TRUE(svc.set_window_opacity(opacity));
    for (WinHwnd w : {main, overlay}) {
      auto state = system->window(w);
      EXPECT_EQ(state->alpha, alpha) << opacity;
      EXPECT_EQ(state->layered_flags, WIN_LWA_ALPHA);
      EXPECT_TRUE(state->ex_style & WIN_WS_EX_LAYERED);
    }
    EXPECT_FALSE(system->window(hidden)->layered_attributes_set);
    EXPECT_FALSE(system->window(foreign)->layered_attributes_set);
  }

  log::Capture cap;
  EXPECT_TRUE(svc.set_window_transparency(true));
  // Switching transparency on amounts to an opacity value of 15, hence the 217 from the table.
  EXPECT_EQ(system->window(main)->alpha, 217);
  EXPECT_TRUE(cap.contains("✅ [Windows] 窗口透明度已设置: 15, alpha=217, 影响 2 个窗口"));

  // One window refusing does not stop the others.
  api.fail("SetLayeredWindowAttributes", {WIN_ERROR_ACCESS_DENIED, false, 1});
  EXPECT_TRUE(svc.set_window_opacity(50));
  EXPECT_TRUE(cap.contains("[WARNING] [Windows] 设置窗口 " + std::to_string(main) + " 透明度失败: 5"));
  EXPECT_EQ(system->window(overlay)->alpha, 128);

  // No window of ours is visible: nothing to change.
  api.terminate();
  EXPECT_FALSE(svc.set_window_opacity(50));
  EXPECT_TRUE(cap.contains("[ERROR] [Windows] 未找到任何窗口"));
}

TEST(WindowOpacity, WindowsBranchEnumerationFailureFindsNothing) {
  auto system = std::make_shared<SimulatedWindowsSystem>();
  SimulatedWindowsApi api(system);
  // A visible window exists, so the empty result below comes from the failed enumeration and not
  // from a lack of windows.
  api.create_window("Orvalis");
  api.fail("EnumWindows", {WIN_ERROR_ACCESS_DENIED, true, -1});
  log::Capture cap;
  EXPECT_TRUE(SettingsService::_find_all_process_windows(api, api.pid()).empty());
  EXPECT_TRUE(cap.contains("[Windows] 查找窗口失败: "));
}

// Runs the branch for systems other than Windows: it is set up with Os::Linux, yet its log lines
// carry the macOS tag. Two windows are shown and one stays hidden.
struct WebKitBranch : ::testing::Test {
  // Must stay above svc, which is constructed from it.
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  SettingsService svc{logged_out_account(), host, Os::Linux};
  host::WindowId main, overlay, hidden;
  void SetUp() override {
    host::WindowOptions o;
    o.title = "Orvalis";
    main = host->create_window(o);
    o.title = "字幕";
    overlay = host->create_window(o);
    o.title = "抖音";
    // The options object is reused, so this is set just before the last window; set earlier, it
    // would hide the others too.
    o.hidden = true;
    hidden = host->create_window(o);
    host->show(main);
    host->show(overlay);
    ASSERT_TRUE(host->wait_ui_idle());
  }
  double opacity(const host::WindowId& id) { return host->window_state(id)->opacity; }
};

TEST_F(WebKitBranch, OpacityReachesEveryShownWindowOnly) {
  log::Capture cap;
  EXPECT_TRUE(svc.set_window_opacity(30));
  EXPECT_DOUBLE_EQ(opacity(main), 0.7);
  EXPECT_DOUBLE_EQ(opacity(overlay), 0.7);
  EXPECT_DOUBLE_EQ(opacity(hidden), 1.0);
  // The two numbers differ on purpose: three windows are found, but the hidden one is not changed
  // and does not count as affected.
  EXPECT_TRUE(cap.contains("🔍 [macOS] 找到 3 个窗口"));
  EXPECT_TRUE(cap.contains("✅ [macOS] 窗口透明度已设置: 30, alpha=0.70, 影响 2 个窗口"));

  // Refused values change nothing.
  for (json bad : {json("abc"), json(true), json(false), json(nullptr)}) {
    EXPECT_FALSE(svc.set_window_opacity(bad)) << bad.dump();
    EXPECT_DOUBLE_EQ(opacity(main), 0.7);
  }
  EXPECT_TRUE(cap.contains("[ERROR] 设置窗口透明度失败: 透明度值必须是 0-100 的数字"));

  // 150 is clamped to 100 and not refused, which makes the window fully transparent: 1 - 100/100 =
  // 0.
  EXPECT_TRUE(svc.set_window_opacity(150));
  EXPECT_DOUBLE_EQ(opacity(main), 0.0);
  EXPECT_TRUE(svc.set_window_transparency(true));
  EXPECT_DOUBLE_EQ(opacity(overlay), 0.85);
  EXPECT_TRUE(svc.set_window_transparency(false));
  EXPECT_DOUBLE_EQ(opacity(overlay), 1.0);
}

TEST_F(WebKitBranch, OnTopAppliesToTheMainWindowEvenWithoutALogin) {
  log::Capture cap;
  // No main window has been named yet, so the call fails with a warning instead of picking one of
  // the host's windows.
  EXPECT_FALSE(svc.set_window_on_top(true));
  EXPECT_TRUE(cap.contains("[WARNING] ⚠️ 窗口对象未初始化"));

  svc.set_window(main);
  EXPECT_TRUE(svc.set_window_on_top(true));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_TRUE(host->window_state(main)->on_top);
  EXPECT_FALSE(host->window_state(overlay)->on_top);
  EXPECT_TRUE(cap.contains("✅ 主窗口置顶设置: 启用"));
  EXPECT_TRUE(svc.set_window_on_top(false));
  ASSERT_TRUE(host->wait_ui_idle());
  EXPECT_FALSE(host->window_state(main)->on_top);
  EXPECT_TRUE(cap.contains("✅ 主窗口置顶设置: 禁用"));
}

TEST_F(WebKitBranch, SelectFileOffersTheFiltersInOrderOnTheMainWindow) {
  log::Capture cap;
  EXPECT_EQ(svc.select_file(), "");
  EXPECT_TRUE(cap.contains("[ERROR] 窗口未初始化"));
  svc.set_window(main);
  // Two paths are offered although multiple choice is off; only the first may come back.
  host->set_file_dialog_answer({"/tmp/直播.mp4", "/tmp/second.wav"});
  EXPECT_EQ(svc.select_file(), "/tmp/直播.mp4");
  auto ops = host->operations_named("open_file_dialog");
  // One dialog for two calls: the first call, made without a window, never reached the host.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].window, main);
  EXPECT_EQ(ops[0].detail["allow_multiple"], false);
  json names = json::array();
  for (auto& f : ops[0].detail["filters"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (json{"视频文件 (*.mp4;*.mov;*.avi;*.mkv)", "音频文件 (*.wav;*.mp3;*.m4a)", "所有文件 (*.*)"}));
  EXPECT_EQ(ops[0].detail["filters"][1]["patterns"], (json{"*.wav", "*.mp3", "*.m4a"}));
  // An empty answer, as from a cancelled dialog, comes back as an empty string, the same as
  // without a window.
  host->set_file_dialog_answer({});
  EXPECT_EQ(svc.select_file(), "");
}

TEST(SettingsCalls, WithoutALoginNothingIsAskedOfTheServer) {
  auto host = host::FakeWebviewHost::create();
  auto account = logged_out_account();
  SettingsService svc(account, host, Os::Linux);
  log::Capture cap;
  // Callers get the text of an empty JSON object rather than an empty string, so the result can
  // still be parsed.
  EXPECT_EQ(svc.load_audio_settings(), "{}");
  EXPECT_EQ(svc.load_app_settings(), "{}");
  EXPECT_FALSE(svc.save_audio_settings(R"({"selectedDevices":{}})"));
  EXPECT_FALSE(svc.save_app_settings(R"({"theme":"dark"})"));
  EXPECT_FALSE(svc.save_app_settings(R"({"theme":"dark"})", std::string()));  // an empty token is none
  // Port 9 refuses: any request would have logged a failure.
  EXPECT_FALSE(cap.contains("失败"));
  EXPECT_EQ(svc.load_config(), account->config());
}

}  // namespace
}  // namespace orvalis
