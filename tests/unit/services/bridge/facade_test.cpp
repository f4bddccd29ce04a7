#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/log.h"
#include "host/bridge_dispatcher.h"
#include "host/fake/fake_webview_host.h"
#include "services/audio/audio_service.h"
#include "services/audio/recording_service.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"
#include "services/cloud/session_service.h"
#include "services/douyin/douyin_service.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// One microphone; every library reference it opens is counted.
class CountingBackend final : public AudioBackend {
 public:
  int device_count() override { return 1; }
  AudioDeviceInfo device_info(int index) override {
    AudioDeviceInfo d;
    d.index = index;
    d.name = "Test Mic";
    d.host_api = 0;
    d.max_input_channels = 1;
    d.default_sample_rate = 48000;
    return d;
  }
  AudioHostApiInfo wasapi_host_api_info() override { throw AudioError("no WASAPI here"); }
  std::unique_ptr<AudioInputStream> open_input(const InputStreamParams&) override { throw AudioError("unused"); }
  void terminate() override {}
};

struct FacadeFixture {
  std::shared_ptr<host::FakeWebviewHost> host = host::FakeWebviewHost::create();
  std::atomic<int> opened{0};
  // With `paired`, the first opening holds until `second_caller` is set, so a second call is in
  // flight while the first one loads; a second opening in that time is what a missing guard would do.
  bool paired = false;
  Signal first_opening, second_caller, second_opening;
  std::unique_ptr<TranscriptionAPI> api;
  FacadeFixture() {
    FacadeConfig cfg;
    cfg.ws_port = 0;
    cfg.device_id = "02:00:00:00:00:01";
    cfg.cloud.server_url = "http://127.0.0.1:9/api";
    cfg.host = host;
    cfg.os = Os::Linux;
    cfg.audio_backend = [this] {
      if (++opened == 1 && paired) {
        first_opening.set();
        second_caller.wait_for(5s);
        second_opening.wait_for(100ms);
      } else {
        second_opening.set();
      }
      return std::make_shared<CountingBackend>();
    };
    api = std::make_unique<TranscriptionAPI>(cfg);
  }
};

TEST(Facade, TwoConcurrentDeviceListCallsLoadOnceAndBothGetTheList) {
  FacadeFixture f;
  f.paired = true;
  json a, b;
  std::thread t1([&] { a = f.api->call("get_audio_devices"); });
  ASSERT_TRUE(f.first_opening.wait_for(5s));
  std::thread t2([&] {
    f.second_caller.set();
    b = f.api->call("get_audio_devices");
  });
  t1.join();
  t2.join();
  EXPECT_EQ(f.opened.load(), 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0]["name"], "Test Mic");
  EXPECT_TRUE(f.api->ws->is_running()) << "the runtime start ran first";

  EXPECT_EQ(f.api->call("get_audio_devices"), a);
  EXPECT_EQ(f.opened.load(), 1) << "a loaded list is not loaded again";
  EXPECT_EQ(f.api->call("load_audio_devices"), json(true));
  EXPECT_EQ(f.opened.load(), 2) << "load_audio_devices always reloads";
  EXPECT_EQ(f.api->call("get_platform"), json("linux"));
}

TEST(Facade, RuntimeStartIsIdempotentAndBroadcastStartsTheSocket) {
  FacadeFixture f;
  EXPECT_FALSE(f.api->ws->is_running());
  f.api->call("ws_broadcast", json::array({"x", {{"a", 1}}}));
  EXPECT_TRUE(f.api->ws->is_running());
  int port = f.api->ws->bound_port();
  f.api->call("start_runtime_services");
  f.api->call("start_websocket_server");
  EXPECT_EQ(f.api->ws->bound_port(), port);
  EXPECT_EQ(f.opened.load(), 1);
  EXPECT_EQ(f.api->call("stop_websocket_server"), json(true));
  EXPECT_FALSE(f.api->ws->is_running());
}

TEST(Facade, ArgumentsAreTakenAsThePageMeansThem) {
  FacadeFixture f;
  // Truthiness for flags, defaults for null or missing values, text for non-text.
  f.api->call("set_shutdown_in_progress", json::array({1}));
  EXPECT_TRUE(f.api->shutdown_in_progress());
  EXPECT_TRUE(f.api->auth->is_shutting_down());
  f.api->call("set_shutdown_in_progress", json::array({nullptr}));
  EXPECT_FALSE(f.api->shutdown_in_progress());
  // Not text: the service sees its JSON text and refuses what is not a list.
  EXPECT_EQ(f.api->call("save_viewers_data", json::array({json{{"a", 1}}})), json(false));
  EXPECT_NO_THROW(f.api->call("ensure_runtime_services_started", json::array({"yes", nullptr})));
  EXPECT_EQ(f.opened.load(), 1);
}

TEST(Facade, TranscriptionStartsInTestModeWithoutDevicesAndLiveModeTakesTheLoadedList) {
  FacadeFixture f;
  f.second_caller.set();
  testing::TempDir dir;
  const std::string missing = (dir.path() / "nope.wav").string();
  // Test mode never loads the devices; a missing file is refused before anything is made.
  EXPECT_EQ(f.api->call("start_transcription", json::array({json::array(), json::object(), true, missing})),
            (json{{"success", false}, {"message", "测试音频文件不存在: " + missing}}));
  EXPECT_EQ(f.opened.load(), 0);
  EXPECT_TRUE(f.api->session->current_viewer_id().is_null());
  // Live mode loads the list once and hands it to the recording; without a key nothing starts.
  EXPECT_EQ(f.api->call("start_transcription", json::array({json::array({0}), json::object(), false})),
            (json{{"success", false}, {"message", "未配置语音识别密钥，请先登录"}}));
  EXPECT_EQ(f.opened.load(), 1);
  EXPECT_EQ(f.api->recording->audio_devices().size(), 1u);
  EXPECT_EQ(f.api->call("stop_transcription"), json(true));
  EXPECT_EQ(f.api->call("clear_transcript"), json(true));
  EXPECT_EQ(f.api->call("get_audio_test_status")["status"], "idle");
}

TEST(Facade, NothingRestartsOnceTheExitBegan) {
  FacadeFixture f;
  f.api->lifecycle()->set_closing(true);
  f.api->call("start_websocket_server");
  f.api->call("get_audio_devices");
  EXPECT_FALSE(f.api->ws->is_running());
  EXPECT_EQ(f.opened.load(), 0);
}

TEST(Facade, TheExitDestroysThePlatformWindowsInOneStepWithAnEntryForEach) {
  FacadeFixture f;
  f.api->lifecycle()->set_closing(true);
  host::WindowOptions o;
  o.title = DouyinService::DOUYIN_WINDOW_TITLE;
  o.hidden = true;
  auto page = f.host->create_window(o);
  ASSERT_TRUE(f.host->wait_ui_idle());
  f.api->douyin->set_douyin_window(page, "hidden");
  f.api->douyin->douyin_monitor_running = true;

  auto out = f.api->destroy_platform_windows_for_exit();
  EXPECT_EQ(out["wechat_backend"]["success"], true);
  EXPECT_EQ(out["douyin_backend"], (json{{"success", true}}));
  EXPECT_EQ(out["manager_windows"], (json{{"success", true}}));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_FALSE(f.api->douyin->douyin_window());
  EXPECT_FALSE(f.api->douyin->douyin_monitor_running.load());
  EXPECT_TRUE(testing::wait_until([&] { return !f.host->window_state(page); }));
}

TEST(Facade, PageCallsRunOffTheUiThreadAndFailuresBecomeErrorRecords) {
  FacadeFixture f;
  host::install_bridge_guard(*f.host);
  f.api->js_api()->def("failing_call_for_test", [](const json&) -> json { throw std::runtime_error("boom"); });
  host::WindowOptions opts;
  opts.title = "main";
  opts.url = "http://127.0.0.1:1/";
  opts.js_api = f.api->js_api();
  auto w = f.host->create_window(opts);
  f.api->set_window(w);
  auto ok = f.host->page_call(w, "get_platform", json::array());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value, "linux");
  auto bad = f.host->page_call(w, "failing_call_for_test", json::array());
  ASSERT_TRUE(bad);
  ASSERT_FALSE(bad->ok);
  EXPECT_EQ(bad->error["message"], "boom");
  EXPECT_FALSE(bad->error["name"].get<std::string>().empty());
  EXPECT_TRUE(bad->error.contains("stack"));
}

TEST(Facade, TheWindowsBranchListsLoopbackDevicesThroughTheLoopbackBuild) {
  auto world = std::make_shared<testing::ScriptedAudioWorld>();
  world->wasapi = AudioHostApiInfo{2, "Windows WASAPI", 2, 0, 1};
  world->devices = {
      {0, "麦克风 (Realtek Audio)", 2, 2, 0, 48000, false},
      {1, "扬声器 (Realtek Audio)", 2, 0, 2, 48000, false},
      {2, "扬声器 (Realtek Audio) [Loopback]", 2, 2, 0, 48000, true},
  };
  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.device_id = "02:00:00:00:00:01";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Windows;
  cfg.audio_backend = testing::scripted_factory(world);
  TranscriptionAPI api(cfg);
  log::Capture cap;
  api.audio->load_audio_devices();
  json devices = api.audio->get_audio_devices();
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[1]["type"], "loopback");
  EXPECT_FALSE(cap.contains("未找到支持 WASAPI loopback 的 PortAudio"));
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(FacadeLogout, TheWechatLoginIsClearedAndAFailureIsNamedWhileTheLogoutGoesOn) {
  testing::TempDir data;
  data.write("wechat_inject_stealth.js", "void 0;");
  auto host = host::FakeWebviewHost::create();
  host->set_cookies({{"sessionid", "secret", "channels.weixin.qq.com", "/"}, {"sessionid", "keep", "localhost", "/"}});
  FacadeConfig cfg;
  cfg.ws_port = 0;
  cfg.device_id = "02:00:00:00:00:01";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  cfg.host = host;
  cfg.os = Os::Linux;
  cfg.data_dir = data.path();
  TranscriptionAPI api(cfg);

  json ok = api.logout_from_server();
  ASSERT_TRUE(ok.contains("cleanupMessages")) << ok.dump();
  EXPECT_NE(std::find(ok["cleanupMessages"].begin(), ok["cleanupMessages"].end(),
                      json("已清除视频号登录态；下次打开后台页面时请重新扫码")),
            ok["cleanupMessages"].end())
      << ok.dump();
  ASSERT_EQ(host->cookies().size(), 1u);
  EXPECT_EQ(host->cookies()[0].domain, "localhost");
  EXPECT_EQ(host->operations_named("remove_website_data").back().detail["domains"],
            json::array({"channels.weixin.qq.com", "weixin.qq.com"}));

  // The site data removal is posted without waiting; a cookie store that fails is named, and
  // the account's logout still runs.
  host->set_profile_failure("store locked");
  json failed = api.logout_from_server();
  ASSERT_TRUE(failed.contains("cleanupErrors")) << failed.dump();
  EXPECT_EQ(failed["cleanupErrors"], json::array({"抖音: 抖音登录态清理失败: store locked",
                                                  "视频号: 视频号登录态清理失败: store locked"}));
  EXPECT_TRUE(failed.contains("success")) << failed.dump();
}

}  // namespace
}  // namespace orvalis
