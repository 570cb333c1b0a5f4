#include "audio-common/drift_controller.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

korvane::audio::DriftController relayController(double target) {
  korvane::audio::DriftController d;
  d.prepare(48000, target, 0.5, 0.2, 0.01, 0.002);
  return d;
}

TEST(DriftController, InitClearsTheState) {
  korvane::audio::DriftController d = relayController(120);
  d.update(500, 0.6);
  d.prepare(48000, 120, 0.5, 0.2, 0.01, 0.002);
  EXPECT_EQ(d.integral, 0.0);
  EXPECT_EQ(d.output, 0.0);
  EXPECT_EQ(d.minFill, 1e300);
  EXPECT_EQ(d.elapsed, 0.0);
  EXPECT_EQ(d.lastMin, -1.0);
}

TEST(DriftController, WindowCasesWithTheRelayValues) {
  struct Row {
    double minAboveTarget;
    double integral, output;
  };
  const Row rows[] = {
      {96, 0.001, 0.00041},     // within the limit: integrates
      {-96, -0.001, -0.00041},  // mirrored
      {960, 0.0, 0.002},        // beyond the limit, same sign: the integral holds, output clamped
      {-960, 0.0, -0.002},     {0, 0.0, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.minAboveTarget);
    korvane::audio::DriftController d = relayController(120);
    // Steps that sum to 0.49 s return the previous output.
    for (int i = 0; i < 49; ++i) EXPECT_EQ(d.update(120 + r.minAboveTarget + 50, 0.01), 0.0);
    EXPECT_EQ(d.lastMin, -1.0);
    const double out =
        d.update(120 + r.minAboveTarget, 0.01);  // reaches 0.5 s: the window's minimum
    EXPECT_NEAR(out, r.output, 1e-12);
    EXPECT_NEAR(d.integral, r.integral, 1e-12);
    EXPECT_EQ(d.output, out);
    EXPECT_NEAR(d.lastMin, 120 + r.minAboveTarget, 1e-9);
    EXPECT_EQ(d.elapsed, 0.0);
    EXPECT_EQ(d.minFill, 1e300);
  }
}

// Holding the mean: the window's fills weighted by the seconds they stood, the same gains.
TEST(DriftController, HoldingTheMeanSteersOnTheTimeWeightedFill) {
  korvane::audio::DriftController d = relayController(120);
  d.holdMean = true;
  // 0.4 s at 96 frames above the target, 0.1 s at 96 below: the mean is 57.6 frames above.
  for (int i = 0; i < 40; ++i) d.update(120 + 96, 0.01);
  for (int i = 0; i < 9; ++i) d.update(120 - 96, 0.01);
  const double out = d.update(120 - 96, 0.01);
  EXPECT_NEAR(d.lastMean, 120 + 57.6, 1e-9);
  EXPECT_NEAR(d.lastMin, 120 - 96, 1e-9);
  EXPECT_NEAR(out, 0.2 * 57.6 / 48000 + 0.01 * 57.6 / 48000 * 0.5, 1e-12);
  EXPECT_EQ(d.fillSeconds, 0.0);
  d.prepare(48000, 120, 0.5, 0.2, 0.01, 0.002);
  EXPECT_TRUE(d.holdMean);  // the mode stays with the controller
  EXPECT_EQ(d.lastMean, -1.0);
}

TEST(DriftController, IntegralUnwindsWhenTheErrorTurns) {
  korvane::audio::DriftController d = relayController(0);
  d.update(96, 0.5);
  EXPECT_NEAR(d.integral, 0.001, 1e-12);
  // u beyond the negative limit while the error is negative too: integral holds.
  d.update(-960, 0.5);
  EXPECT_NEAR(d.integral, 0.001, 1e-12);
  EXPECT_EQ(d.output, -0.002);
  // u positive while the error is negative: integrates (pulls back).
  d.integral = 0.5;
  d.update(-96, 0.5);
  EXPECT_NEAR(d.integral, 0.499, 1e-12);
  EXPECT_EQ(d.output, 0.002);
}

TEST(DriftController, NonNumbersGiveTheNegativeLimitAndDoNotStick) {
  korvane::audio::DriftController d = relayController(120);
  const double first = d.update(200, std::nan(""));  // a bad time step ends the window
  EXPECT_TRUE(std::isfinite(first));
  EXPECT_LE(std::fabs(first), 0.002);
  EXPECT_TRUE(std::isfinite(d.integral));
  EXPECT_NEAR(d.update(120 + 96, 0.5), 0.00041, 1e-12);  // the next window works normally
  korvane::audio::DriftController e = relayController(std::nan(""));
  EXPECT_EQ(e.update(100, 0.5), -0.002);
  korvane::audio::DriftController f;
  f.prepare(0, 100, 0.5, 0.2, 0.01, 0.002);  // 0 / 0
  EXPECT_EQ(f.update(100, 0.5), -0.002);
}

}  // namespace
