/*
 * Checks the WAV file source: which formats it refuses, how its reads are paced and how a waiting
 * read is woken. A read sleeps on the manual clock, so the reading runs on a background thread
 * while the test thread advances the clock or calls stop. Before doing either, the test waits
 * until the reader is asleep.
 */
#include "services/audio/wav_file_source.h"

#include <gtest/gtest.h>

#include "core/threads.h"
#include "support/scripted_audio.h"
#include "support/test_support.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

TEST(WavFileSource, RefusesWhatIsNot16BitPcm) {
  testing::TempDir dir;
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"float.wav", testing::wav_bytes(std::string(16, '\0'), 16000, 1, 32, 3), "仅支持 16 位 PCM WAV（格式 3，32 位）"},
      {"8bit.wav", testing::wav_bytes(std::string(16, '\0'), 8000, 1, 8, 1), "仅支持 16 位 PCM WAV（格式 1，8 位）"},
      {"text.wav", "hello, not a wave file at all", "不是 WAV 文件"},
  };
  for (auto& c : cases) {
    const auto p = dir.write(c.name, c.bytes);
    try {
      read_wav_format(p);
      ADD_FAILURE() << c.name;
    } catch (const AudioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_wav_format(dir.path() / "missing.wav"), AudioError);
}

TEST(WavFileSource, ReadsChunksPacedOnTheClock) {
  testing::TempDir dir;
  // 13000 samples are 6500 stereo frames; at 32 kHz they last 203.125 ms, hence the 203 ms lower
  // bound at the end.
  std::vector<int16_t> samples(2 * 3200 * 2 + 200);  // stereo: two whole chunks and 100 frames
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
  const std::string data = testing::pcm16(samples);
  const auto p = dir.write("s.wav", testing::wav_bytes(data, 32000, 2));
  ManualClock clock;
  WavFileSource src(p, clock);
  EXPECT_EQ(src.format().sample_rate, 32000);
  EXPECT_EQ(src.format().channels, 2);
  EXPECT_EQ(src.format().data_bytes, data.size());

  const SteadyTime t0 = clock.now();
  std::string got;
  BackgroundThread reader;
  std::atomic<int> chunks{0};
  reader.start("wav-read", [&] {
    for (;;) {
      std::string c = src.read(3200);
      // An empty string marks the end of the file; the short last chunk of 100 frames is still
      // returned before it.
      if (c.empty()) break;
      got += c;
      ++chunks;
    }
  });
  // Each 3 200-frame chunk at 32 kHz is due 100 ms after the previous one.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(chunks.load(), 0);
  clock.advance(100ms);
  // Waits for the next sleep as well as the chunk: advancing before the reader sleeps again would
  // blur which step released which chunk.
  ASSERT_TRUE(testing::wait_until([&] { return chunks.load() == 1 && clock.sleepers() == 1; }));
  clock.advance(100ms);
  ASSERT_TRUE(testing::wait_until([&] { return chunks.load() == 2 && clock.sleepers() == 1; }));
  clock.advance(100ms);
  ASSERT_TRUE(reader.join_for(5s));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(src.finished());
  EXPECT_GE(clock.now() - t0, 203ms);
}

TEST(WavFileSource, StopWakesAPacedRead) {
  testing::TempDir dir;
  const auto p = dir.write("s.wav", testing::wav_bytes(testing::constant_chunk(3200, 1, 7), 16000, 1));
  ManualClock clock;
  WavFileSource src(p, clock);
  BackgroundThread reader;
  std::atomic<bool> raised{false};
  reader.start("wav-read", [&] {
    try {
      src.read(3200);
    } catch (const AudioError&) {
      raised = true;
    }
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  src.stop();
  ASSERT_TRUE(reader.join_for(5s));
  // A stopped read throws, so it cannot be mistaken for the end of the file, which gives an empty
  // string.
  EXPECT_TRUE(raised);
  EXPECT_FALSE(src.is_active());
  src.close();
}

}  // namespace
}  // namespace orvalis
