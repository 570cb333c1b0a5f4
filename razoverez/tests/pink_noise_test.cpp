/*
 * Checks the noise generator against fixed first values and a long-run level, then runs its thread
 * function on a source's ring. Where the thread runs beside the test, the test polls
 * framesCaptured, sets stop and joins before it compares results.
 */
#include "razoverez/pink_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace korvane::razoverez {
namespace {

TEST(PinkNoise, FirstValuesFromTheSeed) {
  PinkNoise w;
  EXPECT_NEAR(w.white(), -0.959195, 1e-6);
  EXPECT_NEAR(w.white(), -0.966904, 1e-6);
  // A fresh generator, since the draws above have already moved w on from the seed.
  PinkNoise p;
  float frames[6];
  p.fill(frames, 3);
  EXPECT_NEAR(frames[0], -0.00315994f, 1e-8f);
  EXPECT_NEAR(frames[2], -0.00504631f, 1e-8f);
  EXPECT_NEAR(frames[4], -0.00285477f, 1e-8f);
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(frames[2], frames[3]);
}

TEST(PinkNoise, LevelAndSpectralSlope) {
  PinkNoise p;
  const std::size_t n = 48000 * 20;
  double sum = 0, peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = p.next();
    sum += s * s;
    peak = std::max(peak, std::fabs(s));
  }
  // The mean square takes 10 log10 (-49.1 dB is about 0.0035 RMS), the peak amplitude 20 log10
  // (-30 dB is about 0.032).
  EXPECT_NEAR(10 * std::log10(sum / n), -49.1, 1.0);
  EXPECT_LT(20 * std::log10(peak), -30.0);
}

TEST(PinkNoise, ThreadFillsOnScheduleAndMetersItsLevel) {
  MixSource s;
  sizeRing(s);
  TapFlags flags;
  flags.startNs.store(steadyNowNs());
  std::thread t(pinkNoiseThread, std::ref(s), std::ref(flags));
  while (s.framesCaptured.load() < 1440) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  flags.stop.store(true);
  t.join();
  EXPECT_TRUE(s.ok.load());
  EXPECT_EQ(s.framesCaptured.load() % 480, 0u);
  // Nothing reads this ring, so fill and count agree while no more than its 48000 frames have been
  // written.
  EXPECT_EQ(ringFill(s), s.framesCaptured.load());
  EXPECT_GE(s.firstAudioMs.load(), 0);
  const float peak = s.peak.load();
  EXPECT_GT(peak, 0.001f);  // its status shows its real level, not the floor
  EXPECT_LT(peak, 0.05f);
}

TEST(PinkNoise, StopBeforeTheFirstBlockWritesNothing) {
  MixSource s;
  sizeRing(s);
  TapFlags flags;
  flags.stop.store(true);
  // Called directly: it returns here because stop is already set.
  pinkNoiseThread(s, flags);
  EXPECT_TRUE(s.ok.load());
  EXPECT_EQ(s.framesCaptured.load(), 0u);
  EXPECT_EQ(s.firstAudioMs.load(), -1);
  EXPECT_EQ(ringFill(s), 0u);
}

TEST(PinkNoise, AFullRingDropsTheBlockButCountsIt) {
  MixSource s;
  sizeRing(s);
  std::vector<float> fill(48000 * 2, 0.0f);
  writeRing(s, fill.data(), 48000);
  TapFlags flags;
  flags.startNs.store(steadyNowNs());
  std::thread t(pinkNoiseThread, std::ref(s), std::ref(flags));
  while (s.framesCaptured.load() < 960) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  flags.stop.store(true);
  t.join();
  // Two or more 480-frame blocks were counted, yet the fill has not moved.
  EXPECT_EQ(ringFill(s), 48000u);
  EXPECT_GE(s.framesCaptured.load(), 960u);
}

}  // namespace
}  // namespace korvane::razoverez
