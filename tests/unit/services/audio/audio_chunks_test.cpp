/*
 * Pins the sample arithmetic on 16-bit PCM held in byte strings: conversion to 16 kHz mono, level
 * measurement, resampling between rates, and a bounded queue of chunks. Results are turned back
 * into integers so that exact values can be compared. Both conversions keep the first and last
 * sample in place and truncate toward zero in between, which the expected numbers rely on.
 */
#include "services/audio/audio_chunks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/scripted_audio.h"

namespace orvalis {
namespace {

using testing::constant_chunk;
using testing::pcm16;

std::vector<int16_t> samples_of(const std::string& b) {
  std::vector<int16_t> out(b.size() / 2);
  // The low byte comes first. Going through uint8_t stops a byte such as 0xFC from being
  // sign-extended over its neighbour: 0x18, 0xFC gives 0xFC18, which is -1000.
  for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(uint8_t(b[2 * i])) | uint16_t(uint8_t(b[2 * i + 1])) << 8);
  return out;
}

TEST(AudioConvert, ChunkSizes) {
  struct Case {
    int rate, channels;
    size_t samples;
  } cases[] = {{48000, 2, 1066}, {48000, 1, 1066}, {44100, 2, 1160}, {16000, 1, 3200}, {16000, 2, 3200}, {8000, 1, 6400}};
  // The expected count is 3200 × 16000 / rate, rounded down: 1066.67 gives 1066 at 48000 and
  // 1160.99 gives 1160 at 44100. The channel count has no effect on it.
  for (auto& c : cases) {
    const std::string out = convert_to_16k_mono(constant_chunk(3200, c.channels, 1000), c.rate, c.channels);
    EXPECT_EQ(out.size(), c.samples * 2) << c.rate << "/" << c.channels;
    for (int16_t s : samples_of(out)) ASSERT_EQ(s, 1000);
  }
}

TEST(AudioConvert, AveragesChannelsTowardZero) {
  // Frames (3,-4) (-3,4) (7,8) (-7,-8): means -0.5, 0.5, 7.5, -7.5 truncate to 0, 0, 7, -7.
  const auto out = samples_of(convert_to_16k_mono(pcm16({3, -4, -3, 4, 7, 8, -7, -8}), 16000, 2));
  EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 7, -7}));
}

TEST(AudioConvert, InterpolatesEvenlyFromFirstToLast) {
  // 6 samples at 48 kHz → 2 samples: positions 0 and 5.
  EXPECT_EQ(samples_of(convert_to_16k_mono(pcm16({0, 10, 20, 30, 40, 50}), 48000, 1)), (std::vector<int16_t>{0, 50}));
  // 7 samples at 20 kHz → 5 positions 0, 1.5, 3, 4.5, 6; halves truncate toward zero.
  EXPECT_EQ(samples_of(convert_to_16k_mono(pcm16({0, -5, -10, -15, -20, -25, -30}), 20000, 1)),
            (std::vector<int16_t>{0, -7, -15, -22, -30}));
  // The mirrored positive input tells truncation from rounding down: 7.5 becomes 7 here and -7.5
  // became -7 above, where rounding down would give -8.
  EXPECT_EQ(samples_of(convert_to_16k_mono(pcm16({0, 5, 10, 15, 20, 25, 30}), 20000, 1)),
            (std::vector<int16_t>{0, 7, 15, 22, 30}));
  EXPECT_TRUE(convert_to_16k_mono("", 48000, 2).empty());
}

TEST(AudioLevels, SquareWaveAndSilence) {
  std::vector<int16_t> square;
  for (int i = 0; i < 1000; ++i) square.push_back(i % 2 ? 32767 : -32768);
  auto l = compute_levels(pcm16(square));
  EXPECT_NEAR(l.rms, 1.0, 1e-4);
  EXPECT_NEAR(l.peak, 1.0, 1e-9);
  EXPECT_NEAR(l.db, 0.0, 1e-3);
  EXPECT_TRUE(l.clipped);
  auto s = compute_levels(constant_chunk(100, 1, 0));
  // Silence has no finite decibel value, so the level stops at -60; an empty chunk gets the same
  // answer.
  EXPECT_EQ(s.db, -60.0);
  EXPECT_FALSE(s.clipped);
  EXPECT_EQ(compute_levels("").db, -60.0);
  // -45 dB is about 184 of 32768.
  EXPECT_LT(compute_levels(constant_chunk(100, 1, 180)).db, -45.0);
  EXPECT_GT(compute_levels(constant_chunk(100, 1, 190)).db, -45.0);
}

TEST(Resample, ToneFrom44100To48000KeepsItsEnds) {
  std::vector<int16_t> tone;
  for (int i = 0; i < 44100; ++i) tone.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
  // Without this the tone would end near -500; a distinct value proves that the last output sample
  // is the last input sample.
  tone.back() = 1234;
  const std::string out = resample_pcm16(pcm16(tone), 1, 44100, 48000);
  const auto s = samples_of(out);
  ASSERT_EQ(s.size(), 48000u);
  EXPECT_EQ(s.front(), tone.front());
  EXPECT_EQ(s.back(), 1234);
  // Interpolated values stay within the tone's range.
  for (int16_t v : s) EXPECT_LE(std::abs(v), 8000);
}

TEST(Resample, EdgeCases) {
  const std::string stereo = pcm16({100, -100, 300, -300, 500, -500});  // 3 frames
  struct Case {
    const char* name;
    std::string data;
    int channels, from, to;
    std::vector<int16_t> expected;  // empty: unchanged
  };
  // Invalid rates, no channels or a partial frame hand the input back. Frame counts round down but
  // not below one: 3 × 8000 / 48000 is 0.5, yet the first frame is kept. Upsampling 3 frames to 6
  // steps by (3 - 1) / (6 - 1) = 0.4 frame, each channel on its own, so 100 is followed by 100 +
  // 0.4 × 200 = 180.
  const std::vector<Case> cases = {
      {"empty", "", 1, 44100, 48000, {}},
      {"equal rates", stereo, 2, 16000, 16000, {}},
      {"zero source rate", stereo, 2, 0, 48000, {}},
      {"zero target rate", stereo, 2, 48000, 0, {}},
      {"no channels", stereo, 0, 16000, 48000, {}},
      {"not whole frames", stereo + "x", 2, 16000, 48000, {}},
      {"one-frame target", stereo, 2, 48000, 8000, {100, -100}},
      {"upsampled", stereo, 2, 1, 2, {100, -100, 180, -180, 260, -260, 340, -340, 420, -420, 500, -500}},
      {"truncated toward zero", pcm16({0, 1}), 1, 2, 3, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = resample_pcm16(c.data, c.channels, c.from, c.to);
    if (c.expected.empty()) EXPECT_EQ(out, c.data);
    else EXPECT_EQ(samples_of(out), c.expected);
  }
}

TEST(AudioChunkQueue, DropsOldestWhenFull) {
  AudioChunkQueue q(3);
  EXPECT_FALSE(q.push_drop_oldest("a"));
  EXPECT_FALSE(q.push_drop_oldest("b"));
  EXPECT_FALSE(q.push_drop_oldest("c"));
  // True means an old chunk was lost: with room for 3, pushing "d" throws out "a".
  EXPECT_TRUE(q.push_drop_oldest("d"));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(*q.try_pop(), "b");
  EXPECT_EQ(*q.try_pop(), "c");
  EXPECT_EQ(*q.try_pop(), "d");
  EXPECT_FALSE(q.try_pop());
}

}  // namespace
}  // namespace orvalis
