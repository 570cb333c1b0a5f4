#include "relay/output_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::relay {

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

// The figures and filter states are those of each ear's band filters run one after another,
// sample by sample, to the bit: the four sections in order, each output rounded to single
// precision. Passes of 1 to 193 frames, shorter and longer than the sections' pipeline.
TEST(OutputAnalysis, FiguresAreThoseOfEachBandFilterAlone) {
  OutputAnalysis a;
  a.prepare(44100);
  AnalysisSection reference[2][OutputAnalysis::kBands][4];
  std::memcpy(reference, a.filters, sizeof reference);
  double sumSq[2] = {}, bandSum[2][OutputAnalysis::kBands] = {};
  std::uint32_t state = 3;
  std::vector<float> block(2 * 193);
  for (int pass = 0; pass < 50; ++pass) {
    for (float& v : block) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    const std::size_t frames = 1 + static_cast<std::size_t>(pass * 29 % 193);
    a.analyse(block.data(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      for (int ear = 0; ear < 2; ++ear) {
        const double v = block[2 * i + static_cast<std::size_t>(ear)];
        sumSq[ear] += v * v;
        for (int band = 0; band < OutputAnalysis::kBands; ++band) {
          double x = v;
          for (AnalysisSection& f : reference[ear][band]) {
            const double y = f.b0 * x + f.z1;
            f.z1 = f.b1 * x - f.a1 * y + f.z2;
            f.z2 = f.b2 * x - f.a2 * y;
            x = static_cast<float>(y);
          }
          bandSum[ear][band] += x * x;
        }
      }
    }
  }
  EXPECT_EQ(a.sumSqL, sumSq[0]);
  EXPECT_EQ(a.sumSqR, sumSq[1]);
  for (int band = 0; band < OutputAnalysis::kBands; ++band) {
    EXPECT_EQ(a.bandSumL[band], bandSum[0][band]) << band;
    EXPECT_EQ(a.bandSumR[band], bandSum[1][band]) << band;
    for (int ear = 0; ear < 2; ++ear)
      for (int sec = 0; sec < 4; ++sec) {
        EXPECT_EQ(a.filters[ear][band][sec].z1, reference[ear][band][sec].z1) << band << sec;
        EXPECT_EQ(a.filters[ear][band][sec].z2, reference[ear][band][sec].z2) << band << sec;
      }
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

// Played passes are only copied; reading the figures analyses them, to the bit as if every pass
// had been analysed when it was played. A new run's prepare first analyses what the previous run
// left behind with the old rate's filters. What does not fit in the ring waits out of the figures
// (the frame count says how much was analysed).
TEST(OutputAnalysis, RecordedPassesAreAnalysedWhenTheFiguresAreRead) {
  OutputAnalysis direct, recorded;
  direct.prepare(48000);
  recorded.prepare(48000);
  const auto s = sine(1000, 0.5, 48000, 4800, 0.7);
  for (std::size_t at = 0; at < 4800; at += 480) {
    direct.analyse(s.data() + 2 * at, 480);
    recorded.record(s.data() + 2 * at, 480);
  }
  EXPECT_EQ(recorded.frames, 0u);
  recorded.catchUp();
  EXPECT_EQ(recorded.frames, 4800u);
  EXPECT_EQ(recorded.sumSqL, direct.sumSqL);
  EXPECT_EQ(recorded.sumSqR, direct.sumSqR);
  for (int band = 0; band < OutputAnalysis::kBands; ++band) {
    EXPECT_EQ(recorded.bandSumL[band], direct.bandSumL[band]) << band;
    EXPECT_EQ(recorded.bandSumR[band], direct.bandSumR[band]) << band;
  }

  recorded.clearSums();
  recorded.record(s.data(), 480);
  recorded.prepare(44100);
  EXPECT_EQ(recorded.frames, 480u);
  EXPECT_EQ(recorded.rate, 44100);

  recorded.clearSums();
  std::vector<float> second(2 * 48000, 0.25f);
  const std::size_t capacity = OutputAnalysis::kPlayedFrames;
  for (std::size_t fed = 0; fed < capacity + 48000; fed += 48000)
    recorded.record(second.data(), 48000);
  recorded.catchUp();
  EXPECT_EQ(recorded.frames, capacity);
  recorded.record(second.data(), 480);
  recorded.catchUp();
  EXPECT_EQ(recorded.frames, capacity + 480);
}

}  // namespace

}  // namespace korvane::relay
