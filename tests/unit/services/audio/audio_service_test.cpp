/*
 * Runs AudioService and SharedAudioRuntime against a scripted machine instead of real sound
 * hardware. AudioService takes an operating system and two backend factories, plain and loopback;
 * loading opens a backend, reads its devices into an input list and an output list, and closes it
 * again. The lookups then work on those lists, and a loopback is linked to the output it captures
 * by name. SharedAudioRuntime hands out backend instances, counted and shared on Windows, private
 * on macOS, and an acquire is paired with a release.
 */
#include "services/audio/audio_service.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "services/audio/shared_audio_runtime.h"
#include "support/scripted_audio.h"

namespace orvalis {
namespace {

using testing::ScriptedAudioWorld;

// A Windows machine with the loopback build: WASAPI is host API 2.
std::shared_ptr<ScriptedAudioWorld> windows_world() {
  auto w = std::make_shared<ScriptedAudioWorld>();
  w->wasapi = AudioHostApiInfo{2, "Windows WASAPI", 5, 0, 1};
  // The fields are index, name, host API, input channels, output channels, sample rate and
  // loopback flag. Device 2 matches device 1 only once case, the doubled space and the suffix are
  // disregarded; device 3 has no output to match and a rate of 0.
  w->devices = {
      {0, "麦克风 (Realtek Audio)", 2, 2, 0, 48000, false},
      {1, "扬声器 (Realtek Audio)", 2, 0, 2, 48000, false},
      {2, "扬声器  (REALTEK audio) [loopback]", 2, 2, 0, 48000, true},
      {3, "HDMI Output [Loopback]", 2, 2, 0, 0, true},
      {4, "Microsoft 声音映射器 - Input", 0, 2, 0, 44100, false},  // MME: skipped on the WASAPI path
      {5, "Headset", 2, 1, 2, 16000, false},
  };
  return w;
}

TEST(AudioService, WindowsLoopbackBuildListsAndLinks) {
  auto w = windows_world();
  AudioService svc(Os::Windows, nullptr, testing::scripted_factory(w));
  log::Capture cap;
  svc.load_audio_devices();
  const json in = svc.get_audio_devices();
  const json out = svc.get_output_devices();
  // Inputs are devices 0, 2, 3 and 5 in index order: 1 has no input channels and 4 belongs to
  // another host API. The headset has both directions, so it turns up in both lists.
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[0]["name"], "[麦克风] 麦克风 (Realtek Audio)");
  EXPECT_EQ(in[0]["type"], "microphone");
  EXPECT_TRUE(in[0]["linkedOutputDeviceIndex"].is_null());
  EXPECT_EQ(in[1]["name"], "[系统内录] 扬声器  (REALTEK audio) [loopback]");
  EXPECT_EQ(in[1]["type"], "loopback");
  EXPECT_EQ(in[1]["linkedOutputDeviceIndex"], 1);
  EXPECT_EQ(in[1]["linkedOutputDeviceName"], "扬声器 (Realtek Audio)");
  EXPECT_EQ(in[1]["linkedOutputDeviceRawName"], "扬声器 (Realtek Audio)");
  EXPECT_EQ(in[2]["raw_name"], "HDMI Output [Loopback]");
  EXPECT_TRUE(in[2]["linkedOutputDeviceIndex"].is_null());
  // A rate of 0 is replaced by 16000.
  EXPECT_EQ(in[2]["sampleRate"], 16000);
  EXPECT_EQ(in[3]["name"], "[麦克风] Headset");
  EXPECT_EQ(in[3]["channels"], 1);
  ASSERT_EQ(out.size(), 2u);
  const json expected_output = {{"index", 1}, {"name", "扬声器 (Realtek Audio)"}, {"raw_name", "扬声器 (Realtek Audio)"},
                                {"type", "output"}, {"channels", 2}, {"sampleRate", 48000}, {"hostApi", 2},
                                {"maxInputChannels", 0}, {"maxOutputChannels", 2}};
  EXPECT_EQ(out[0], expected_output);
  EXPECT_EQ(out[1]["index"], 5);
  EXPECT_TRUE(cap.contains("✅ [WASAPI] 加载 4 个设备（包括系统内录）"));
  EXPECT_TRUE(cap.contains("[音频设备] loopback 已映射到真实输出: loopback=[系统内录] 扬声器  (REALTEK audio) [loopback] -> output=扬声器 (Realtek Audio)(1)"));
  EXPECT_TRUE(cap.contains("[音频设备] loopback 未找到对应真实输出设备: [系统内录] HDMI Output [Loopback]"));
  EXPECT_EQ(w->instances_created, 1);
  EXPECT_EQ(w->instances_terminated, 1);

  // Lookups.
  EXPECT_EQ((*svc.find_device("3"))["index"], 3);
  EXPECT_EQ((*svc.find_device(5))["raw_name"], "Headset");
  EXPECT_FALSE(svc.find_device(9));
  EXPECT_FALSE(svc.find_device("x"));
  EXPECT_EQ((*svc.resolve_playback_device(2))["index"], 1);
  EXPECT_EQ((*svc.resolve_playback_device("2", std::string("loopback")))["index"], 1);
  // The optional type must agree with the device; device 2 is a loopback, so asking for it as a
  // microphone finds nothing.
  EXPECT_FALSE(svc.resolve_playback_device(2, std::string("microphone")));
  EXPECT_FALSE(svc.resolve_playback_device(3));  // no matching output
  EXPECT_FALSE(svc.resolve_playback_device(0));
  EXPECT_EQ(svc.get_platform(), "win32");
}

TEST(AudioService, WasapiMissingFallsBackToThePlainPath) {
  auto w = windows_world();
  w->wasapi.reset();
  // Both new devices are on host API 0 and have input channels, so only its name keeps this one
  // out of the list.
  w->devices.push_back({6, "Link Cable", 0, 2, 0, 44100, false});
  w->devices.push_back({7, "USB Mic", 0, 1, 0, 0, false});
  AudioService svc(Os::Windows, nullptr, testing::scripted_factory(w));
  log::Capture cap;
  svc.load_audio_devices();
  EXPECT_TRUE(cap.contains("WASAPI 不可用: Host API not found: WASAPI，回退到标准模式"));
  const json in = svc.get_audio_devices();
  ASSERT_EQ(in.size(), 2u);  // host API 0 only, no "Link"
  EXPECT_EQ(in[0]["name"], "Microsoft 声音映射器 - Input");
  EXPECT_EQ(in[1]["name"], "USB Mic");
  EXPECT_EQ(in[1]["sampleRate"], 16000);
  EXPECT_TRUE(cap.contains("✅ [标准] 加载 2 个设备"));
  EXPECT_EQ(svc.get_output_devices().size(), 2u);  // outputs of any host API
}

TEST(AudioService, WindowsWithoutLoopbackBuildUsesPlainPortAudio) {
  auto w = windows_world();
  AudioService svc(Os::Windows, testing::scripted_factory(w), nullptr);
  log::Capture cap;
  svc.load_audio_devices();
  EXPECT_TRUE(cap.contains("系统内录不可用"));
  const json in = svc.get_audio_devices();
  // Without a loopback factory the plain path lists host API 0 only, and device 4 is the one input
  // there.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["name"], "Microsoft 声音映射器 - Input");
}

TEST(AudioService, PlainPathSkipsUnreadableDevicesAndFailuresEmptyTheInputs) {
  auto w = std::make_shared<ScriptedAudioWorld>();
  w->devices = {{0, "default", 0, 2, 2, 44100, false}, {1, "hw:0", 0, 2, 0, 48000, false}};
  w->unreadable.insert(1);
  AudioService svc(Os::MacOS, testing::scripted_factory(w));
  log::Capture cap;
  EXPECT_EQ(svc.api_get_audio_devices().size(), 1u);  // loaded on first use
  EXPECT_TRUE(cap.contains("读取设备 1 失败: device 1 unreadable"));
  EXPECT_EQ(svc.get_output_devices().size(), 1u);
  EXPECT_EQ(svc.get_platform(), "darwin");

  w->fail_enumeration = true;
  // A failed reload still answers true; the failure shows in the log and in the emptied input
  // list.
  EXPECT_TRUE(svc.api_load_audio_devices());
  EXPECT_TRUE(cap.contains("加载音频设备失败: enumeration failed"));
  EXPECT_TRUE(svc.get_audio_devices().empty());
  EXPECT_EQ(svc.get_output_devices().size(), 1u);  // kept
  EXPECT_EQ(w->instances_created, w->instances_terminated);
  EXPECT_EQ(AudioService(Os::Linux, nullptr).get_platform(), "linux");
}

TEST(AudioService, NameNormalisation) {
  // Spaces are trimmed and runs of them, Unicode ones included, become one; a trailing
  // "[loopback]" goes in whatever case, but a leading one stays. Case folding turns ß into ss, so
  // "Straße" and "STRASSE [Loopback]" end up equal. Bytes that are not valid UTF-8 come through
  // unchanged.
  struct Case {
    std::string name, normalized;
  } cases[] = {{"  Speakers (Realtek)  [LoopBack] ", "speakers (realtek)"},
               {"Speakers   (Realtek)", "speakers (realtek)"},
               {"STRASSE [Loopback]", "strasse"},
               {"Straße", "strasse"},  // full case folding
               {"[Loopback] first", "[loopback] first"},
               {"Speakers\u00a0(Realtek)\u00a0[Loopback]", "speakers (realtek)"},  // no-break spaces
               {"扬声器\u3000\u3000(Realtek)", "扬声器 (realtek)"},                  // ideographic spaces
               {"Mic\u2009\u00a0 One", "mic one"},
               {"bad\xff\xfe name", "bad\xff\xfe name"}};
  for (auto& c : cases) EXPECT_EQ(AudioService::normalize_device_name(c.name), c.normalized) << c.name;
}

TEST(SharedAudioRuntime, WindowsSharesOneCountedInstance) {
  auto w = std::make_shared<ScriptedAudioWorld>();
  SharedAudioRuntime rt(Os::Windows);
  EXPECT_TRUE(rt.should_share());
  auto f = testing::scripted_factory(w);
  auto [a, sa] = rt.acquire(f);
  auto [b, sb] = rt.acquire(f);
  EXPECT_TRUE(sa && sb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(rt.reference_count(), 2);
  rt.release(a, true);
  EXPECT_EQ(rt.reference_count(), 1);
  EXPECT_EQ(w->instances_terminated, 0);
  log::Capture cap;
  // A backend made outside the runtime is not the shared one: releasing it leaves a log line, and
  // the count of 1 held for b stays as it is.
  auto stranger = f();
  rt.release(stranger, true);
  EXPECT_TRUE(cap.contains("[音频运行时]"));
  EXPECT_EQ(rt.reference_count(), 1);
  // The last release brings the count to 0 and terminates the instance; the one before left it
  // running for b.
  rt.release(b, true);
  EXPECT_EQ(rt.reference_count(), 0);
  EXPECT_EQ(w->instances_terminated, 1);
  rt.release(b, true);  // not the current one any more: ignored, the count stays 0
  EXPECT_EQ(rt.reference_count(), 0);
  auto [c, sc] = rt.acquire(f);
  EXPECT_NE(c, a);
  // The first shared instance, the stranger and this fresh one make three.
  EXPECT_EQ(w->instances_created, 3);
  rt.release(c, sc);
}

TEST(SharedAudioRuntime, ElsewhereEveryAcquireIsPrivate) {
  auto w = std::make_shared<ScriptedAudioWorld>();
  SharedAudioRuntime rt(Os::MacOS);
  EXPECT_FALSE(rt.should_share());
  auto f = testing::scripted_factory(w);
  auto [a, sa] = rt.acquire(f);
  auto [b, sb] = rt.acquire(f);
  EXPECT_FALSE(sa || sb);
  EXPECT_NE(a, b);
  // Each private instance ends with its own release, whatever happens to the other.
  rt.release(a, sa);
  EXPECT_EQ(w->instances_terminated, 1);
  rt.release(b, sb);
  EXPECT_EQ(w->instances_terminated, 2);
  rt.release(nullptr, false);
}

}  // namespace
}  // namespace orvalis
