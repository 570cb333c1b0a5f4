#include "relay/output_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> sine(double hz, double amplitude, int rate, int frames, double rightGain) {
  std::vector<float> v(2 * static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const double s = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
    v[2 * static_cast<std::size_t>(i)] = static_cast<float>(s);
    v[2 * static_cast<std::size_t>(i) + 1] = static_cast<float>(s * rightGain);
  }
  return v;
}

// A sine lands in the band of its octave; the power sums match the signal and the ears stay apart.
TEST(OutputAnalysis, SinePowerLandsInItsOctaveBand) {
  const int rate = 48000;
  for (int band = 0; band < OutputAnalysis::kBands; ++band) {
    OutputAnalysis a;
    a.prepare(rate);
    const double hz = OutputAnalysis::kBandHz[band];
    const auto settle = sine(hz, 0.5, rate, rate, 0.5);
    a.analyse(settle.data(), static_cast<std::size_t>(rate));
    a.clearSums();
    const int frames = rate;
    const auto s = sine(hz, 0.5, rate, frames, 0.5);
    a.analyse(s.data(), static_cast<std::size_t>(frames));
    EXPECT_EQ(a.frames, static_cast<std::uint64_t>(frames));
    EXPECT_NEAR(a.sumSqL / frames, 0.125, 1e-3);
    EXPECT_NEAR(a.sumSqR / frames, 0.125 * 0.25, 1e-3);
    int loudest = 0;
    for (int b = 1; b < OutputAnalysis::kBands; ++b)
      if (a.bandSumL[b] > a.bandSumL[loudest]) loudest = b;
    EXPECT_EQ(loudest, band) << hz << " Hz";
    // At the centre each of the four Butterworth sections, half an octave away, costs
    // 10 log10(1.25) dB: -3.88 dB in all, a little less in the top bands where the design's
    // frequency warping narrows the low-pass side.
    const double gainDb = 10.0 * std::log10(a.bandSumL[band] / a.sumSqL);
    EXPECT_NEAR(gainDb, -40.0 * std::log10(1.25), hz < 3000 ? 0.1 : 1.2) << hz << " Hz";
    EXPECT_NEAR(a.bandSumR[band] / a.bandSumL[band], 0.25, 1e-3);
  }
}

TEST(OutputAnalysis, PrepareKeepsFilterStateForTheSameRate) {
  OutputAnalysis a;
  a.prepare(48000);
  const auto s = sine(1000, 0.5, 48000, 480, 1.0);
  a.analyse(s.data(), 480);
  const double z = a.filters[0][4][0].z1;
  ASSERT_NE(z, 0.0);
  a.prepare(48000);
  EXPECT_EQ(a.filters[0][4][0].z1, z);
  const double b0 = a.filters[0][4][0].b0;
  a.prepare(44100);
  EXPECT_EQ(a.rate, 44100);
  EXPECT_NE(a.filters[0][4][0].b0, b0);
}

}  // namespace
