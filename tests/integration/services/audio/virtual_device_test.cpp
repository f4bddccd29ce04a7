// PortAudio against a virtual ALSA capture device. Each test runs in its own process (ctest runs
// every test alone), so HOME is set before this process first initialises PortAudio.
#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "services/audio/audio_service.h"
#include "services/audio/portaudio_backend.h"
#include "services/audio/shared_audio_runtime.h"
#include "services/audio/transcription_client.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

// The values run from -15000 to 14999 and repeat only after 30000 samples, so a shifted or missing
// block within the first reads would not match.
std::string samples_file(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 97) % 30000 - 15000);
  return testing::pcm16(s);
}

// An .asoundrc with a file-backed capture PCM named "virtmic" under a temporary HOME.
struct VirtualDevice {
  testing::TempDir home;
  // Four seconds at 16 kHz mono, 128000 bytes.
  std::string pcm = samples_file(16000 * 4);
  // Set only after both files are written, so HOME never points at a directory without its
  // configuration. As the last member it is destroyed first, before the directory it names.
  std::optional<testing::ScopedEnv> env;
  VirtualDevice() {
    const auto raw = home.write("in.raw", pcm);
    // The ALSA file plugin hands out the contents of infile in place of what its slave, a null
    // device, would capture. Raw data has no header, so the samples come back unchanged only when
    // opened as 16-bit mono; the path is filled in because it is new for each test.
    home.write(".asoundrc", "pcm.virtmic {\n  type file\n  slave.pcm \"nullsink\"\n  file \"/dev/null\"\n  infile \"" +
                                raw.string() + "\"\n  format \"raw\"\n}\npcm.nullsink {\n  type null\n}\n");
    env.emplace("HOME", home.path().string());
  }
};

TEST(VirtualAudioDevice, IsListedAndReadsTheFileSamples) {
  VirtualDevice dev;
  AudioService svc(Os::Linux, make_portaudio_backend);
  const json devices = svc.api_get_audio_devices();
  ASSERT_TRUE(devices.is_array());
  std::optional<json> virt;
  for (auto& d : devices) if (d["raw_name"] == "virtmic") virt = d;
  ASSERT_TRUE(virt) << devices.dump();
  EXPECT_EQ((*virt)["type"], "microphone");
  EXPECT_EQ((*virt)["name"], "virtmic");
  EXPECT_GE((*virt)["channels"].get<int>(), 1);
  // The lookup takes the index as text, not as a number.
  EXPECT_EQ(svc.find_device(std::to_string((*virt)["index"].get<int>()))->at("raw_name"), "virtmic");

  // A blocking 16-bit stream reads the file's samples.
  auto pa = make_portaudio_backend();
  std::unique_ptr<AudioInputStream> stream;
  {
    // Opening, closing and terminating are done under the shared PortAudio lock. The blocking
    // reads between them are not, so they do not keep other users of the library waiting.
    auto lock = guard_portaudio();
    stream = pa->open_input({(*virt)["index"].get<int>(), 1, 16000, 3200});
  }
  std::string got;
  for (int i = 0; i < 3; ++i) got += stream->read(3200);
  // Compares only as many bytes as were read, so an empty result would pass here. The size check
  // that follows rules that out: 3 reads of 3200 samples at 2 bytes each are 19200 bytes.
  EXPECT_EQ(got, dev.pcm.substr(0, got.size()));
  EXPECT_EQ(got.size(), 3u * 6400);
  {
    auto lock = guard_portaudio();
    stream->stop();
    stream->close();
    pa->terminate();
  }
}

TEST(VirtualAudioDevice, ClientOpensTheDeviceThroughTheSharedRuntime) {
  VirtualDevice dev;
  AudioService svc(Os::Linux, make_portaudio_backend);
  svc.load_audio_devices();
  std::optional<int> index;
  for (auto& d : svc.get_audio_devices()) if (d["raw_name"] == "virtmic") index = d["index"].get<int>();
  ASSERT_TRUE(index);
  log::Capture cap;
  // The constructor opens the stream, and run() is not called, so the address is not contacted.
  // With no options given, the client uses its default audio backend and runtime.
  VolcengineTranscriptionClient client("k", "ws://127.0.0.1:9/", nullptr, *index);
  ASSERT_NE(client.stream(), nullptr);
  EXPECT_GT(client.rate(), 0);
  EXPECT_TRUE(cap.contains("✅ 音频流已打开: "));
  const std::string chunk = client.stream()->read(3200);
  // The client settles the channel count itself, so the expected size is worked out from it: 3200
  // frames, times the channels, times 2 bytes per sample.
  EXPECT_EQ(chunk.size(), size_t(3200) * client.channels() * 2);
}

TEST(VirtualAudioDevice, NoDeviceConfiguredGivesAListNotAnError) {
  // An empty HOME has no .asoundrc. The machine may still have devices of its own, so the test
  // asks only that "virtmic" is absent, not that the list is empty.
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  AudioService svc(Os::Linux, make_portaudio_backend);
  log::Capture cap;
  const json devices = svc.api_get_audio_devices();
  ASSERT_TRUE(devices.is_array());
  for (auto& d : devices) EXPECT_NE(d["raw_name"], "virtmic");
  EXPECT_FALSE(cap.contains("加载音频设备失败"));
  EXPECT_EQ(svc.get_platform(), "linux");
}

}  // namespace
}  // namespace orvalis

#include "host/bridge_dispatcher.h"
#include "host/fake/fake_webview_host.h"
#include "services/bridge/transcription_api.h"
#include "services/bridge/ws_service.h"

namespace orvalis {
namespace {

// The page's view: the main window calls get_audio_devices through its bridge.
json page_device_list() {
  // Success returns the bridge's value, here the device array. A timeout returns a string and a
  // failed call an object with the error, so the callers' is_array() check catches both and prints
  // the reason.
  auto host = host::FakeWebviewHost::create();
  host::install_bridge_guard(*host);
  FacadeConfig cfg;
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host;
  cfg.os = Os::Linux;
  cfg.device_id = "02:00:00:00:00:03";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  TranscriptionAPI api(cfg);
  host::WindowOptions opts;
  opts.title = "Orvalis";
  opts.url = "http://127.0.0.1:1/";
  opts.js_api = api.js_api();
  auto main = host->create_window(opts);
  auto answer = host->page_call(main, "get_audio_devices", json::array(), std::chrono::seconds(20));
  api.ws->stop();
  if (!answer) return "no answer";
  return answer->ok ? answer->value : json{{"error", answer->error}};
}

TEST(VirtualAudioDevice, PageListsTheVirtualDeviceThroughTheBridge) {
  // Must come before page_device_list(), since PortAudio reads the ALSA configuration under HOME
  // when it is first initialised.
  VirtualDevice dev;
  json devices = page_device_list();
  ASSERT_TRUE(devices.is_array()) << devices.dump();
  bool found = false;
  for (auto& d : devices) found = found || d["raw_name"] == "virtmic";
  EXPECT_TRUE(found) << devices.dump();
}

TEST(VirtualAudioDevice, PageGetsAListNotAnErrorWithoutTheDevice) {
  testing::TempDir empty_home;
  testing::ScopedEnv home("HOME", empty_home.path().string());
  json devices = page_device_list();
  ASSERT_TRUE(devices.is_array()) << devices.dump();
  for (auto& d : devices) EXPECT_NE(d["raw_name"], "virtmic");
}

}  // namespace
}  // namespace orvalis

#include "peers/recognition_peer.h"
#include "services/audio/audio_test_service.h"
#include "services/audio/recording_service.h"
#include "services/cloud/session_service.h"
#include "services/transcript/transcript_processor.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Loads the list before searching it, and returns nullopt when the device is absent so that
// callers can assert on it.
std::optional<int> virtmic_index(AudioService& svc) {
  svc.load_audio_devices();
  for (auto& d : svc.get_audio_devices())
    if (d["raw_name"] == "virtmic") return d["index"].get<int>();
  return std::nullopt;
}

// Live mode on the virtual device: its samples reach the recognition service, the answer
// becomes a transcript line, and the stop ends the run.
TEST(VirtualAudioDevice, LiveTranscriptionStreamsTheDeviceToTheRecognitionService) {
  VirtualDevice dev;
  testing::RecognitionPeer peer("sk-virt-3f1c");
  testing::PeerScript script;
  // The answer comes after the second frame, so a transcript line proves that at least two chunks
  // left the device.
  script.results_after_frame[2] = json::array({testing::utterance("直播开始了", true, 0, 800)});
  peer.set_script(script);
  FacadeConfig cfg;
  cfg.ws_port = testing::free_loopback_port();
  cfg.host = host::FakeWebviewHost::create();
  cfg.os = Os::Linux;
  cfg.device_id = "02:00:00:00:00:04";
  cfg.cloud.server_url = "http://127.0.0.1:9/api";
  // The key and the URL come straight from the configuration, so recognition works here without a
  // login. The key has to match the one the peer was built with.
  cfg.cloud.volcengine_api_key = "sk-virt-3f1c";
  cfg.cloud.volcengine_asr_url = peer.url();
  TranscriptionAPI api(cfg);
  auto index = virtmic_index(*api.audio);
  ASSERT_TRUE(index);
  // With the session set by hand and viewer 21 passed below, the start has both without asking the
  // cloud server.
  api.session->set_current_session(json(3), std::string("2026-01-01T00:00:00Z"));
  // The speaker map is keyed by the device index as text. The false selects live capture, so no
  // file path is given.
  const json r = api.call("start_transcription", json::array({json::array({*index}), json{{std::to_string(*index), "主播"}},
                                                             false, nullptr, nullptr, 21}));
  ASSERT_EQ(r, (json{{"success", true}, {"viewer_id", 21}}));
  ASSERT_TRUE(testing::wait_until([&] { return api.transcript->full_transcript().size() == 1; }, 20s));
  EXPECT_EQ(api.transcript->full_transcript()[0].text, "直播开始了");
  EXPECT_EQ(api.transcript->full_transcript()[0].speaker, "主播");
  // How much audio arrives before the stop depends on timing, so only its presence is checked.
  EXPECT_FALSE(peer.all_audio().empty());
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  EXPECT_EQ(api.call("stop_transcription", json::array({true})), json(true));
  EXPECT_FALSE(api.recording->is_running());
  api.ws->stop();
}

// The device test on the virtual device: levels of its samples, then idle again.
TEST(VirtualAudioDevice, DeviceTestSendsLevelsAndStopsToIdle) {
  VirtualDevice dev;
  RecordingEventSink events;
  AudioService audio(Os::Linux, make_portaudio_backend);
  AudioTestService test(events, audio, Os::Linux, make_portaudio_backend, testing::source_dir());
  auto index = virtmic_index(audio);
  ASSERT_TRUE(index);
  ASSERT_EQ(test.start_audio_test(*index, "microphone")["success"], true);
  // Two events show that levels keep coming, not just a single first reading.
  ASSERT_TRUE(testing::wait_until([&] { return events.data_of("audio_test_level").size() >= 2; }, 10s))
      << test.get_audio_test_status();
  const json level = events.data_of("audio_test_level")[0];
  EXPECT_EQ(level["device_id"], *index);
  // The samples sweep ±15000: a loud, unclipped signal.
  EXPECT_GT(level["db"].get<double>(), -20.0);
  // 15000 of 32768 is a peak of about 0.46. In decibels that is about -6.8 by peak or -11.6 by the
  // RMS of an even sweep, so either way it is above the -20 asked for.
  EXPECT_LT(level["peak"].get<double>(), 0.98);
  EXPECT_FALSE(level["clipped"].get<bool>());
  EXPECT_EQ(test.stop_audio_test()["success"], true);
  // The stop can return before the test has wound down, so the idle state is polled for.
  ASSERT_TRUE(testing::wait_until([&] { return test.get_audio_test_status()["status"] == "idle"; }, 5s));
  EXPECT_EQ(test.get_audio_test_status()["message"], "未开始");
}

}  // namespace
}  // namespace orvalis
