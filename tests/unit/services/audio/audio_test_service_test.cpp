// The device test with a scripted audio library: stream shapes, the status machine and its
// broadcasts, levels, a lost device, and the tone on the output a loopback captures.
#include "services/audio/audio_test_service.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/log.h"
#include "core/threads.h"
#include "services/audio/audio_service.h"
#include "services/audio/shared_audio_runtime.h"
#include "services/audio/wav_file_source.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAudioWorld;
using testing::TempDir;
using testing::wait_until;

// Every channel of a frame carries the same sample, because opposite values would cancel if
// channels were averaged. Frames alternate between 32767 and -32768, so each one is at full scale.
std::string square_wave(int frames, int channels) {
  std::vector<int16_t> s;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) s.push_back(i % 2 ? int16_t(-32768) : int16_t(32767));
  return testing::pcm16(s);
}

TEST(AudioTestStream, ShapeFollowsTheDeviceRecord) {
  struct Case {
    json device;
    int rate, channels, frames;
  };
  // The rate is at least 8000, and 16000 when missing or unusable; channels are at least 1, and 1
  // when missing or unusable. A buffer is a twentieth of a second held between 512 and 4096
  // frames: 44100 gives 2205, 8000 gives 400 and then 512, 192000 gives 9600 and then 4096. At the
  // edge of int, 2147483647.9 truncates to the largest int and is taken, while 2147483648.0 is one
  // too far.
  const std::vector<Case> cases = {
      {{{"index", 1}, {"sampleRate", 44100}, {"channels", 2}}, 44100, 2, 2205},
      {{{"index", 1}, {"sampleRate", 48000}, {"channels", 1}}, 48000, 1, 2400},
      {{{"index", 1}}, 16000, 1, 800},
      {{{"index", 1}, {"sampleRate", 4000}, {"channels", 0}}, 8000, 1, 512},
      {{{"index", 1}, {"sampleRate", 192000}, {"channels", 8}}, 192000, 8, 4096},
      // Numbers from outside: fractions truncate, values past int's range (or NaN) are not taken.
      {{{"index", 1.9}, {"sampleRate", 44100.7}, {"channels", -3.9}}, 44100, 1, 2205},
      {{{"index", 1}, {"sampleRate", 2147483648.0}, {"channels", 2147483647.9}}, 16000, 2147483647, 800},
      {{{"index", 1}, {"sampleRate", 1e300}, {"channels", 18446744073709551615ull}}, 16000, 1, 800},
      {{{"index", 1}, {"sampleRate", std::nan("")}, {"channels", -2147483649.0}}, 16000, 1, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.dump());
    const auto p = audio_test_stream_params(c.device);
    EXPECT_EQ(p.device_index, 1);
    EXPECT_EQ(p.rate, c.rate);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.frames_per_buffer, c.frames);
  }
}

// A machine with a microphone (44.1 kHz stereo) and, on Windows, a loopback capture of the
// speakers (48 kHz).
std::shared_ptr<ScriptedAudioWorld> make_world() {
  auto w = std::make_shared<ScriptedAudioWorld>();
  w->wasapi = AudioHostApiInfo{2, "Windows WASAPI", 3, 0, 1};
  w->devices = {
      {0, "USB Mic", 2, 2, 0, 44100, false},
      {1, "扬声器 (Realtek Audio)", 2, 0, 2, 48000, false},
      {2, "扬声器 (Realtek Audio) [Loopback]", 2, 2, 0, 48000, true},
  };
  return w;
}

// Puts an AudioTestService over a scripted world, a sink that records its broadcasts and a clock
// the tests can drive. Members are destroyed in reverse order, so svc goes before the
// AudioService, clock and sink it was given.
struct TestFixture : ::testing::Test {
  std::shared_ptr<ScriptedAudioWorld> world = make_world();
  RecordingEventSink events;
  ManualClock clock;
  TempDir resources;
  Os os = Os::Linux;
  std::unique_ptr<AudioService> audio;
  std::unique_ptr<AudioTestService> svc;
  // Read through the callback set in make(), so a test can flip it after the service is built.
  bool recording = false;

  // Rebuilds both services, since the system is passed at construction. The world, clock and
  // recorded events carry over, so a test that compares events after several make() calls has to
  // clear them first.
  void make(Os which) {
    os = which;
    // The WASAPI host API on Windows; elsewhere the default host API.
    for (auto& d : world->devices) d.host_api = which == Os::Windows ? 2 : 0;
    audio = std::make_unique<AudioService>(os, testing::scripted_factory(world), testing::scripted_factory(world));
    svc = std::make_unique<AudioTestService>(events, *audio, os, testing::scripted_factory(world), resources.path(), clock);
    svc->set_recording_service([this] { return recording; });
  }
  void SetUp() override {
    clock.set_auto_advance(true);
    make(Os::Linux);
  }
  void TearDown() override {
    // A body may leave a test running, as the read-failure one does with its second start; it is
    // stopped here before the members are destroyed.
    if (svc) svc->stop_audio_test();
  }
  // Joins the status and message of each broadcast in recorded order, so one comparison covers
  // texts and sequence.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& d : events.data_of("audio_test_status")) out.push_back(d["status"].get<std::string>() + " " + d["message"].get<std::string>());
    return out;
  }
  // The newest stream, or null while none has been opened. A successful start does not mean that
  // the stream is open yet, so callers wait for "running" first; the lock covers the list against
  // a change from another thread.
  std::shared_ptr<testing::ScriptedAudioStream> opened_stream() {
    std::lock_guard lk(world->mu);
    return world->streams.empty() ? nullptr : world->streams.back();
  }
};

TEST_F(TestFixture, StartRefusals) {
  struct Case {
    const char* name;
    Os os;
    json index, type;
    std::string message;
    bool recording = false;
  };
  // Each refusal has its own text. In the last case the spaces around "microphone" are ignored and
  // the type is accepted, so the refusal comes from device 2 being a loopback.
  const std::vector<Case> cases = {
      {"index not a number", Os::Linux, "mic", "microphone", "无效的设备索引"},
      {"unknown type", Os::Linux, 0, "speaker", "无效的设备类型"},
      {"loopback here", Os::Linux, 2, "loopback", "当前平台不支持系统声音测试"},
      {"while recording", Os::Linux, 0, "microphone", "录音进行中，无法启动设备测试", true},
      {"missing device", Os::Linux, 9, "microphone", "设备不存在，请刷新设备列表后重试"},
      {"wrong type", Os::Windows, 2, " microphone ", "设备类型不匹配，请重新选择设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.os);
    recording = c.recording;
    EXPECT_EQ(svc->start_audio_test(c.index, c.type), (json{{"success", false}, {"message", c.message}}));
    EXPECT_FALSE(svc->is_running());
  }
  // Only the loopback refusal leaves a status behind.
  make(Os::Linux);
  events.clear();
  svc->start_audio_test(2, "loopback");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"error 当前平台不支持系统声音测试"}));
  EXPECT_TRUE(world->opened.empty());
}

TEST_F(TestFixture, MicrophoneTestStreamsLevelsAndStopsToIdle) {
  // An index given as a numeric string is accepted. Success means only that the test is starting,
  // so the steps that need a stream wait for "running".
  ASSERT_EQ(svc->start_audio_test("0", "microphone"), (json{{"success", true}, {"message", "设备测试启动中"}}));
  EXPECT_EQ(svc->start_audio_test(0, "microphone")["message"], "设备测试已在运行");
  ASSERT_TRUE(wait_until([&] { return svc->get_audio_test_status()["status"] == "running"; }));
  ASSERT_EQ(world->opened.size(), 1u);
  EXPECT_EQ(world->opened[0].channels, 2);
  EXPECT_EQ(world->opened[0].rate, 44100);
  EXPECT_EQ(world->opened[0].frames_per_buffer, 2205);
  opened_stream()->push(square_wave(2205, 2));
  ASSERT_TRUE(wait_until([&] { return !events.data_of("audio_test_level").empty(); }));
  // The levels are sent rounded: with about half the samples at 32767 the RMS is a hair below 1,
  // yet exactly 1.0 is expected.
  EXPECT_EQ(events.data_of("audio_test_level")[0], (json{{"device_id", 0}, {"device_type", "microphone"}, {"rms", 1.0},
                                                         {"peak", 1.0}, {"db", 0.0}, {"clipped", true}}));
  EXPECT_EQ(svc->stop_audio_test(), (json{{"success", true}, {"message", "设备测试已停止"}}));
  EXPECT_FALSE(svc->is_running());
  EXPECT_EQ(svc->get_audio_test_status(), (json{{"running", false}, {"device_id", nullptr}, {"device_type", nullptr},
                                                {"status", "idle"}, {"message", "未开始"}}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting 测试启动中", "running 测试中", "stopping 测试停止中",
                                                  "idle 未开始"}));
  EXPECT_TRUE(opened_stream()->closed());
  EXPECT_EQ(world->instances_created, world->instances_terminated);
  // Stopping again: the same idle status is not broadcast twice.
  EXPECT_EQ(svc->stop_audio_test()["message"], "设备测试未在运行");
  EXPECT_EQ(svc->stop_audio_test()["message"], "设备测试未在运行");
  EXPECT_EQ(events.data_of("audio_test_status").size(), 4u);
}

TEST_F(TestFixture, LevelsAreSentAtMostTwelveTimesASecond) {
  // Time stands still from here unless the test moves it, so the test decides which buffers fall
  // into the same interval.
  clock.set_auto_advance(false);
  ASSERT_EQ(svc->start_audio_test(0, "microphone")["success"], true);
  ASSERT_TRUE(wait_until([&] { return svc->get_audio_test_status()["status"] == "running"; }));
  // Three buffers read at one moment give one level; the next buffer 1/12 s later gives another.
  for (int i = 0; i < 3; ++i) opened_stream()->push(testing::constant_chunk(2205, 2, 1000));
  // 10 ms is enough to move a sleeping worker on, but far short of the 1/12 s (about 83 ms)
  // between levels.
  clock.advance(10ms);
  // No pending buffer and one sleeper mean that all three were read and the worker waits again;
  // counting earlier could miss a second level.
  ASSERT_TRUE(wait_until([&] { return opened_stream()->pending() == 0 && clock.sleepers() == 1; }));
  EXPECT_EQ(events.data_of("audio_test_level").size(), 1u);
  // Pushed before the clock moves, so the buffer is there when the worker wakes.
  opened_stream()->push(testing::constant_chunk(2205, 2, 1000));
  clock.advance(AudioTestService::LEVEL_INTERVAL);
  ASSERT_TRUE(wait_until([&] { return events.data_of("audio_test_level").size() == 2; }));
  // 1000 / 32768 is about 0.0305, and 20 × log10 of that is -30.309, sent as -30.31.
  EXPECT_EQ(events.data_of("audio_test_level")[1]["db"], -30.31);
  // Time flows again before TearDown stops the test, and the extra 1 ms rouses a worker already
  // asleep on the clock.
  clock.set_auto_advance(true);
  clock.advance(1ms);
}

TEST_F(TestFixture, AReadFailureEndsInErrorThatNoIdleOverwrites) {
  ASSERT_EQ(svc->start_audio_test(0, "microphone")["success"], true);
  ASSERT_TRUE(wait_until([&] { return svc->get_audio_test_status()["status"] == "running"; }));
  opened_stream()->fail_reads();
  // Nobody calls stop here: the test ends by itself, and "error" has to outlast its cleanup.
  ASSERT_TRUE(wait_until([&] { return !svc->is_running(); }));
  EXPECT_EQ(svc->get_audio_test_status()["status"], "error");
  EXPECT_EQ(svc->get_audio_test_status()["message"], "音频流读取失败: device unplugged");
  EXPECT_TRUE(events.data_of("audio_test_device_lost").empty());
  // The next start is accepted.
  EXPECT_EQ(svc->start_audio_test(0, "microphone")["success"], true);
}

TEST_F(TestFixture, OpenFailureIsReported) {
  world->fail_open = true;
  // The start is accepted although opening will fail, so the failure can show only in the status.
  ASSERT_EQ(svc->start_audio_test(0, "microphone")["success"], true);
  ASSERT_TRUE(wait_until([&] { return !svc->is_running(); }));
  EXPECT_EQ(svc->get_audio_test_status()["message"], "启动设备测试失败: Invalid number of channels");
  EXPECT_EQ(world->instances_created, world->instances_terminated);
}

TEST_F(TestFixture, WindowsNoticesALostDeviceWhileDataFlows) {
  make(Os::Windows);
  clock.set_auto_advance(false);
  ASSERT_EQ(svc->start_audio_test(2, "loopback")["success"], true);
  ASSERT_TRUE(wait_until([&] { return svc->get_audio_test_status()["status"] == "running"; }));
  // Once the worker sleeps on the frozen clock, the device list can be changed without the lock
  // and before the next check.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  world->devices.pop_back();  // the loopback device is unplugged
  // Data keeps arriving, so no read fails and the loss is noticed through the device check alone.
  opened_stream()->push(testing::constant_chunk(2400, 2, 0));
  clock.advance(AudioTestService::DEVICE_POLL_INTERVAL);
  ASSERT_TRUE(wait_until([&] { return !svc->is_running(); }));
  EXPECT_EQ(events.data_of("audio_test_device_lost"),
            (std::vector<json>{{{"device_id", 2}, {"device_type", "loopback"}, {"message", "设备已断开，请重新选择"}}}));
  EXPECT_EQ(svc->get_audio_test_status()["status"], "error");
  EXPECT_EQ(svc->get_audio_test_status()["message"], "设备已断开，请重新选择");
  clock.set_auto_advance(true);
}

TEST_F(TestFixture, ToneIsResampledForTheOutputTheLoopbackCaptures) {
  make(Os::Windows);
  // One second at 44100 Hz, while the speakers behind the loopback run at 48000: 44100 frames have
  // to become 48000.
  std::vector<int16_t> tone(44100, 0);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 200);
  resources.write(AudioTestService::TEST_TONE_RELATIVE_PATH, testing::wav_bytes(testing::pcm16(tone), 44100, 1));
  // While the tone plays, another stream can be set up.
  std::atomic<int> writes{0};
  std::atomic<bool> lock_free_while_writing{false};
  world->on_write = [&] {
    if (writes++ != 0) return;
    // Shared ownership keeps the signal alive for the probe thread even if the wait below has
    // already timed out.
    auto got = std::make_shared<Signal>();
    BackgroundThread t;
    t.start("portaudio-probe", [got] {
      auto pa = guard_portaudio();
      got->set();
    });
    // If the PortAudio guard were held during the write, the probe would block, and this wait
    // would give false after 2 s instead of hanging.
    lock_free_while_writing = got->wait_for(2s);
    t.join_for(5s);
  };
  const json r = svc->play_test_tone(2, "loopback");
  EXPECT_EQ(r, (json{{"success", true},
                     {"message", "测试音已播放"},
                     {"playbackDevice", {{"index", 1}, {"name", "扬声器 (Realtek Audio)"}, {"raw_name", "扬声器 (Realtek Audio)"}}}}));
  EXPECT_TRUE(lock_free_while_writing);
  std::lock_guard lk(world->mu);
  ASSERT_EQ(world->outputs.size(), 1u);
  const auto& out = *world->outputs[0];
  EXPECT_EQ(out.params.device_index, 1);
  EXPECT_EQ(out.params.rate, 48000);
  EXPECT_EQ(out.params.channels, 1);
  EXPECT_EQ(out.params.frames_per_buffer, 4096);
  EXPECT_EQ(out.written.size(), 48000u * 2);
  // A full buffer is 4096 mono frames of 2 bytes, 8192 bytes; no write may exceed that.
  for (size_t n : out.write_sizes) EXPECT_LE(n, 4096u * 2);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(world->instances_created, world->instances_terminated);
}

TEST_F(TestFixture, ToneRefusals) {
  make(Os::Windows);
  const auto tone_path = resources.path() / AudioTestService::TEST_TONE_RELATIVE_PATH;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no tone file
    json index, type;
    std::string message;
  };
  // The cases that have no file and yet get another message show that the index and the playback
  // device are checked before the tone file.
  const std::vector<Case> cases = {
      {"microphone", testing::wav_bytes(testing::constant_chunk(10, 1, 0), 48000, 1), 0, "microphone",
       "播放测试音仅支持系统声音设备"},
      {"bad index", std::nullopt, "two", "loopback", "无效的设备索引"},
      {"no output for it", std::nullopt, 0, "loopback", "未找到对应的真实播放设备"},
      {"no tone file", std::nullopt, 2, "loopback", "播放测试音失败: 测试音文件不存在: " + tone_path.string()},
      {"too many channels", testing::wav_bytes(testing::constant_chunk(10, 4, 0), 48000, 4), 2, "loopback",
       "播放测试音失败: 测试音声道数 4 超出输出设备支持范围 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case wrote, so that "none" really means no file.
    std::filesystem::remove(tone_path);
    if (c.file) resources.write(AudioTestService::TEST_TONE_RELATIVE_PATH, *c.file);
    EXPECT_EQ(svc->play_test_tone(c.index, c.type), (json{{"success", false}, {"message", c.message}}));
  }
  // The header declares something other than 16-bit PCM. The message may go on after the compared
  // part, so only its start is checked.
  resources.write(AudioTestService::TEST_TONE_RELATIVE_PATH,
                  testing::wav_bytes(std::string(40, '\0'), 48000, 1, 32, 3));
  const std::string m = svc->play_test_tone(2, "loopback")["message"];
  EXPECT_EQ(m.rfind("播放测试音失败: 测试音文件必须是 16 位 PCM 的 WAV 文件", 0), 0u) << m;
  EXPECT_TRUE(world->outputs.empty());
}

TEST(AudioTestTone, ShippedToneIsShortSixteenBitPcm) {
  const auto path = testing::source_dir() / AudioTestService::TEST_TONE_RELATIVE_PATH;
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const WavFormat f = read_wav_format(path);  // refuses anything but 16-bit PCM
  EXPECT_EQ(f.bits_per_sample, 16);
  EXPECT_EQ(f.channels, 1);
  EXPECT_GT(f.data_bytes, 0u);
  EXPECT_LT(f.data_bytes, 1u << 20);
}

}  // namespace
}  // namespace orvalis
