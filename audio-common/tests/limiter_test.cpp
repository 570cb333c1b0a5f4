#include "audio-common/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

korvane::audio::Limiter relayLimiter() {
  korvane::audio::Limiter l;
  l.prepare(48000, -1.0, 80.0);
  return l;
}

TEST(Limiter, SetupComputesThresholdAndRelease) {
  const korvane::audio::Limiter l = relayLimiter();
  EXPECT_FLOAT_EQ(l.threshold, 0.8912509f);
  EXPECT_FLOAT_EQ(l.release, 0.99973962f);
  EXPECT_EQ(l.gain, 1.0f);
  korvane::audio::Limiter fresh;  // before setup
  EXPECT_FLOAT_EQ(fresh.threshold, 0.891f);
  EXPECT_FLOAT_EQ(fresh.release, 0.9997f);
  EXPECT_EQ(fresh.gain, 1.0f);
}

TEST(Limiter, BurstStaysAtThresholdAndRecoversWithTheReleaseTime) {
  korvane::audio::Limiter l = relayLimiter();
  // Quiet signal, then a +12 dB burst of a 1 kHz sine, then quiet again.
  const int n = 48000;
  std::vector<float> left(n), right(n);
  for (int i = 0; i < n; ++i) {
    const float level = (i >= 4800 && i < 9600) ? 0.5f * 3.981f : 0.5f;
    left[i] = level * std::sin(2 * 3.14159265f * 1000.0f * i / 48000.0f);
    right[i] = 0.5f * left[i];
  }
  std::vector<float> inL = left, inR = right;
  float lowest = 1.0f;
  for (int off = 0; off < n; off += 32)
    lowest = std::min(lowest, l.process(&left[off], &right[off], 32));
  float peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
  EXPECT_LE(peak, l.threshold * (1 + 1e-6f));
  EXPECT_LT(lowest, 0.45f);
  // Stereo link: both ears always get the same gain.
  for (int i = 0; i < n; i += 97) {
    if (std::fabs(inL[i]) > 1e-3f) {
      EXPECT_NEAR(left[i] / inL[i], right[i] / inR[i], 1e-5f) << i;
    }
  }
  // After the burst the gain recovers: after 4 time constants (320 ms) it is within e^-4 of 1.
  EXPECT_GT(l.gain, 1.0f - 0.56f * std::exp(-3.5f));
}

TEST(Limiter, SingleSampleIsBroughtToThresholdThenRecoversByOneOverE) {
  korvane::audio::Limiter l = relayLimiter();
  float x = 2.0f;
  EXPECT_FLOAT_EQ(l.process(&x, nullptr, 1), l.threshold / 2.0f);
  EXPECT_NEAR(x, l.threshold, 1e-7f);
  const float reduction = 1.0f - l.gain;
  std::vector<float> silence(3840, 0.0f);
  const float before = l.gain;
  const float lowest = l.process(silence.data(), nullptr, silence.size());
  EXPECT_GT(lowest, before);  // recovering from the first silent sample on
  EXPECT_LE(lowest, 1.0f);
  for (float s : silence) EXPECT_EQ(s, 0.0f);
  EXPECT_NEAR((1.0f - l.gain) / reduction, std::exp(-1.0f), 2e-4f);
}

TEST(Limiter, FullScaleLeftLowersTheRightEarByTheSameGain) {
  korvane::audio::Limiter l = relayLimiter();
  float left[2] = {1.0f, 0.1f};
  float right[2] = {0.5f, 0.1f};
  const float lowest = l.process(left, right, 2);
  EXPECT_FLOAT_EQ(lowest, l.threshold);
  EXPECT_FLOAT_EQ(left[0], l.threshold);
  EXPECT_FLOAT_EQ(right[0], 0.5f * l.threshold);
  EXPECT_FLOAT_EQ(right[1] / left[1], 1.0f);
}

TEST(Limiter, EmptyAndQuietBlocksReturnOneAndChangeNothing) {
  korvane::audio::Limiter l = relayLimiter();
  float a = 0.5f, b = -0.5f;
  EXPECT_EQ(l.process(&a, &b, 0), 1.0f);
  EXPECT_EQ(a, 0.5f);
  EXPECT_EQ(l.process(&a, &b, 1), 1.0f);
  EXPECT_EQ(a, 0.5f);
  EXPECT_EQ(b, -0.5f);
  EXPECT_EQ(l.gain, 1.0f);
}

// Blocks of every kind (quiet at rest, loud, quiet while recovering, NaN, mono) give the same
// samples and gains, to the bit, as the limiter's rule applied one sample at a time.
TEST(Limiter, BlocksMatchTheSampleBySampleRuleToTheBit) {
  const korvane::audio::Limiter setUp = relayLimiter();
  const auto reference = [&](float& gain, float* l, float* r, std::size_t n) {
    float lowest = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(l[i])) l[i] = 0.0f;
      if (r && !std::isfinite(r[i])) r[i] = 0.0f;
      float peak = std::fabs(l[i]);
      if (r) peak = std::max(peak, std::fabs(r[i]));
      const float target = peak > setUp.threshold ? setUp.threshold / peak : 1.0f;
      const float step = std::min(1.0f - (1.0f - gain) * setUp.release, target);
      gain = target < gain ? target : (step == gain ? target : step);
      l[i] *= gain;
      if (r) r[i] *= gain;
      lowest = std::min(lowest, gain);
    }
    return lowest;
  };
  struct Block {
    const char* name;
    float level;  // sine amplitude
    int nanAt;    // sample set to NaN, or -1
    bool stereo;
  };
  const Block blocks[] = {
      {"quiet at rest", 0.5f, -1, true},       {"loud", 1.5f, -1, true},
      {"quiet, recovering", 0.5f, -1, true},   {"quiet, recovering", 0.2f, -1, true},
      {"mono loud", 1.2f, -1, false},          {"mono quiet", 0.3f, -1, false},
      {"NaN while recovering", 0.4f, 5, true}, {"loud after NaN", 2.0f, 3, true},
      {"threshold exactly", 0.0f, -1, true},
  };
  korvane::audio::Limiter fast = relayLimiter();
  float slowGain = 1.0f;
  int phase = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Block& b : blocks) {
      SCOPED_TRACE(b.name);
      const std::size_t n = 32;
      std::vector<float> l(n), r(n);
      for (std::size_t i = 0; i < n; ++i, ++phase) {
        l[i] = b.level * std::sin(0.3f * static_cast<float>(phase));
        r[i] = 0.7f * b.level * std::cos(0.2f * static_cast<float>(phase));
        if (b.level == 0.0f) l[i] = r[i] = (i % 2 ? -1.0f : 1.0f) * setUp.threshold;
      }
      if (b.nanAt >= 0) l[static_cast<std::size_t>(b.nanAt)] = std::nanf("");
      std::vector<float> l2 = l, r2 = r;
      float* right = b.stereo ? r.data() : nullptr;
      float* right2 = b.stereo ? r2.data() : nullptr;
      const float got = fast.process(l.data(), right, n);
      const float want = reference(slowGain, l2.data(), right2, n);
      EXPECT_EQ(got, want);
      EXPECT_EQ(fast.gain, slowGain);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(l[i], l2[i]) << i;
        EXPECT_EQ(r[i], r2[i]) << i;
      }
    }
  }
}

// A sample that is not a finite number is silence to the limiter: it comes out as 0, sets no gain
// of its own, and the other ear is still limited by its own peak.
TEST(Limiter, NonFiniteSamplesComeOutSilentAndLeaveTheOtherEarLimited) {
  const float nan = std::nanf(""), inf = INFINITY;
  const struct {
    const char* name;
    float left, right;  // the first sample of each ear; the rest of the block is quiet
    bool stereo;
    float outLeft, outRight;  // expected first output samples (-1: the limiter's threshold)
  } cases[] = {
      {"NaN left, loud right", nan, 1e30f, true, 0.0f, -1.0f},
      {"loud left, NaN right", 1e30f, nan, true, -1.0f, 0.0f},
      {"+inf left", inf, 0.5f, true, 0.0f, 0.5f},
      {"-inf right", 0.25f, -inf, true, 0.25f, 0.0f},
      {"both NaN", nan, nan, true, 0.0f, 0.0f},
      {"mono inf", inf, 0.0f, false, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvane::audio::Limiter l = relayLimiter();
    std::vector<float> left(32, 0.1f), right(32, 0.1f);
    left[0] = c.left;
    right[0] = c.right;
    const float lowest = l.process(left.data(), c.stereo ? right.data() : nullptr, left.size());
    const auto expect = [&](float want) { return want < 0 ? l.threshold : want; };
    EXPECT_FLOAT_EQ(left[0], expect(c.outLeft));
    if (c.stereo) {
      EXPECT_FLOAT_EQ(std::fabs(right[0]), expect(c.outRight));
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
      ASSERT_LE(std::fabs(left[i]), l.threshold * (1 + 1e-6f)) << i;
      ASSERT_LE(std::fabs(right[i]), l.threshold * (1 + 1e-6f)) << i;
    }
    // Only a finite peak above the threshold lowers the gain; never to 0.
    const bool loud = c.left == 1e30f || (c.stereo && c.right == 1e30f);
    EXPECT_GT(lowest, 0.0f);
    EXPECT_EQ(lowest < 1.0f, loud);
  }
}

// After a limited sample the gain comes back to exactly 1, so later blocks are not counted as
// limited: the recovery step would otherwise stall a little below 1 in float arithmetic.
TEST(Limiter, GainReturnsToExactlyOneAfterRecovery) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    korvane::audio::Limiter l;
    l.prepare(rate, -1.0, 80.0);
    float x = 2.0f;
    l.process(&x, nullptr, 1);
    std::vector<float> quiet(static_cast<std::size_t>(rate) * 2, 0.25f);  // 2 s, 25 time constants
    l.process(quiet.data(), nullptr, quiet.size());
    EXPECT_EQ(l.gain, 1.0f);
    std::vector<float> block(32, 0.5f);
    EXPECT_EQ(l.process(block.data(), nullptr, block.size()), 1.0f);
    for (float v : block) EXPECT_EQ(v, 0.5f);
  }
}

}  // namespace
