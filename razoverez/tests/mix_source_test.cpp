#include "razoverez/mix_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "audio-common/audio_bounds.h"
#include "razoverez/mix_loop.h"

namespace korvane::razoverez {
namespace {

std::vector<float> counting(std::size_t frames, float start) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = start + static_cast<float>(i);
  return v;
}

TEST(MixSourceRing, UnsizedEmptyAndFull) {
  MixSource never;
  EXPECT_EQ(ringFill(never), 0u);
  EXPECT_EQ(ringSpace(never), 0u);
  float f[2] = {1, 2};
  writeRing(never, f, 1);
  EXPECT_EQ(readRing(never, f, 1), 0u);

  MixSource s;
  sizeRing(s);
  EXPECT_EQ(ringFill(s), 0u);
  EXPECT_EQ(ringSpace(s), 48000u);
  const auto v = counting(48001, 0);
  writeRing(s, v.data(), 48001);  // one second fits; the newest frame is dropped
  EXPECT_EQ(ringFill(s), 48000u);
  EXPECT_EQ(ringSpace(s), 0u);
}

TEST(MixSourceRing, TheWorkedExampleWrapsAndDropsTheNewest) {
  MixSource s;
  sizeRing(s);
  std::vector<float> sink(2 * 48000);
  const auto first = counting(47995, 0);
  writeRing(s, first.data(), 47995);
  ASSERT_EQ(readRing(s, sink.data(), 100), 100u);  // readPos 100, writePos 47995
  EXPECT_EQ(ringFill(s), 47895u);
  EXPECT_EQ(ringSpace(s), 105u);
  const auto more = counting(480, 100000);
  writeRing(s, more.data(), 480);
  EXPECT_EQ(ringFill(s), 48000u);
  // Read back across the end of the array: the old frames, then the 105 new ones in order.
  ASSERT_EQ(readRing(s, sink.data(), 50000), 48000u);
  EXPECT_EQ(sink[0], 100.0f);
  EXPECT_EQ(sink[2 * 47894], 47994.0f);
  EXPECT_EQ(sink[2 * 47895], 100000.0f);
  EXPECT_EQ(sink[2 * 47999], 100104.0f);
  EXPECT_EQ(ringFill(s), 0u);
}

TEST(MixSourceRing, PeakIsOnlyRaisedAndATakeLeavesZero) {
  MixSource s;
  raisePeak(s, 0.5f);
  raisePeak(s, 0.25f);
  EXPECT_EQ(s.peak.load(), 0.5f);
  // Raises race the status writer's takes: every raise lands either in a take or in what is left.
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    for (int i = 1; i <= 100000; ++i) raisePeak(s, static_cast<float>(i));
    done = true;
  });
  float largest = 0;
  while (!done) largest = std::max(largest, s.peak.exchange(0.0f));
  raiser.join();
  largest = std::max(largest, s.peak.exchange(0.0f));
  EXPECT_EQ(largest, 100000.0f);
  EXPECT_EQ(s.peak.load(), 0.0f);
}

TEST(MixSourceRing, SamplesThatAreNotFiniteBecomeZero) {
  const float inf = std::numeric_limits<float>::infinity();
  float samples[] = {0.25f, std::numeric_limits<float>::quiet_NaN(), -inf, -0.5f, inf, 0.0f};
  EXPECT_EQ(sanitizeAndMeasure(samples, 6), 0.5f);
  const float want[] = {0.25f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(samples[i], want[i]) << i;
}

// The capture's read-only look at a packet: its peak while every sample is sound, -1 when one needs
// mending (not finite, or beyond the bound; the bound itself is kept as it is).
TEST(MixSourceRing, AReadOnlyLookFindsThePeakOrASampleToMend) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bound = audio::kMaxSampleMagnitude;
  struct Case {
    std::vector<float> samples;
    float peak;
  };
  const Case cases[] = {
      {{}, 0.0f},
      {{0.25f, -0.75f, 0.5f}, 0.75f},
      {{-bound, 0.5f}, bound},
      {{0.25f, nan, 0.5f}, -1.0f},
      {{0.25f, 0.5f, -inf}, -1.0f},
      {{inf}, -1.0f},
      {{0.9f, 2e6f}, -1.0f},
      {{-3e38f, 0.1f}, -1.0f},
  };
  // Longer packets run eight samples at a time and then the rest one by one: the peak and the
  // sample to mend are found in either part, in any lane.
  std::vector<Case> longer;
  for (const std::size_t length : {8u, 9u, 23u, 480u}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, length - 1}) {
      std::vector<float> v(length);
      for (std::size_t i = 0; i < length; ++i) v[i] = (i % 2 ? -0.001f : 0.001f) * (i % 7);
      v[at] = -0.875f;
      longer.push_back({v, 0.875f});
      for (const float bad : {nan, inf, 2e6f}) {
        v[at] = bad;
        longer.push_back({v, -1.0f});
      }
    }
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), longer.begin(), longer.end());
  for (const Case& c : all) {
    const std::vector<float> before = c.samples;
    EXPECT_EQ(measureIfSound(c.samples.data(), c.samples.size()), c.peak) << c.samples.size();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), c.samples.begin(), c.samples.end(),
                           [](float a, float b) {
                             return std::memcmp(&a, &b, sizeof a) == 0;  // NaN compares too
                           }));
  }
}

// A huge finite sample (any program can play one) is held at the bound: a cue lift on it, or the
// mix of several, then stays finite, and so do the filter states after it.
TEST(MixSourceRing, HugeSamplesAreHeldAtTheBound) {
  const float big = std::numeric_limits<float>::max();
  float samples[] = {3e38f, -big, 0.5f, 2e6f, -999999.0f};
  const float bound = audio::kMaxSampleMagnitude;
  EXPECT_EQ(sanitizeAndMeasure(samples, 5), bound);
  const float want[] = {bound, -bound, 0.5f, bound, -999999.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(samples[i], want[i]) << i;
  BiquadSection lift[2];
  lift[0].design(designCueLift(0, 48000, 100));
  lift[1].design(designCueLift(1, 48000, 100));
  for (float v : samples) {
    ASSERT_TRUE(std::isfinite(lift[1].run(lift[0].run(v))));
  }
  for (int i = 0; i < 480; ++i) lift[1].run(lift[0].run(0.1f));
  EXPECT_TRUE(std::isfinite(lift[1].run(lift[0].run(0.1f))));
  EXPECT_TRUE(std::isfinite(lift[0].z1) && std::isfinite(lift[1].z2));
}

}  // namespace
}  // namespace korvane::razoverez
