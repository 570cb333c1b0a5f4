#include "razoverez/band_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "audio-common/biquad.h"
#include "razoverez/mix_source.h"

namespace korvane::razoverez {
namespace {

// The bands run side by side must give what running one band's four sections after the other
// gives, to the bit: the status lines' band levels must not depend on the processor.
TEST(BandMeter, SameToTheBitAsOneBandAfterTheOther) {
  const double centres[kBandCount] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};
  BiquadSection reference[kBandCount][4];
  for (int b = 0; b < kBandCount; ++b) {
    const auto hp =
        audio::designBiquad(audio::kHighPass, 48000, centres[b] * 0.7071067811865475, 0.7071, 0);
    const auto lp =
        audio::designBiquad(audio::kLowPass, 48000, centres[b] * 1.4142135623730951, 0.7071, 0);
    for (int s = 0; s < 4; ++s) reference[b][s].design(s < 2 ? hp : lp);
  }
  BandMeter meter;
  EXPECT_FALSE(meter.designed());
  meter.design(48000);
  EXPECT_TRUE(meter.designed());

  // Noise, a loud tone and odd block sizes (the filter states carry over between blocks); the
  // right channel must not count.
  std::uint32_t state = 7;
  std::vector<float> frames(2 * 48000);
  for (std::size_t i = 0; i < frames.size() / 2; ++i) {
    state = state * 1664525u + 1013904223u;
    frames[2 * i] = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    if (i > 20000) frames[2 * i] = (i % 48) < 24 ? 0.9f : -0.9f;
    frames[2 * i + 1] = 1.0f;
  }
  double energy = 0, bands[kBandCount] = {};
  double refEnergy = 0, refBands[kBandCount] = {};
  // Blocks shorter than the pipeline of four sections (1 to 3 frames) as well as longer ones.
  const std::size_t sizes[] = {241, 720, 1, 479, 3333, 2, 3, 4};
  const std::size_t total = frames.size() / 2;
  for (std::size_t at = 0, k = 0; at < total; ++k) {
    const std::size_t block = std::min(sizes[k % std::size(sizes)], total - at);
    meter.run(&frames[2 * at], block, energy, bands);
    for (std::size_t i = at; i < at + block; ++i) {
      const float x = frames[2 * i];
      refEnergy += static_cast<double>(x) * x;
      for (int b = 0; b < kBandCount; ++b) {
        BiquadSection* s = reference[b];
        const float y = s[3].run(s[2].run(s[1].run(s[0].run(x))));
        refBands[b] += static_cast<double>(y) * y;
      }
    }
    at += block;
  }
  EXPECT_EQ(energy, refEnergy);
  for (int b = 0; b < kBandCount; ++b) {
    EXPECT_EQ(bands[b], refBands[b]) << "band " << b;
    EXPECT_GT(bands[b], 0.0) << "band " << b;
  }
}

}  // namespace
}  // namespace korvane::razoverez
