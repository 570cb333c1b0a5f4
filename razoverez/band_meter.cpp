#include "razoverez/band_meter.h"

#include "audio-common/biquad.h"
#include "audio-common/cpu_features.h"

namespace korvane::razoverez {

namespace {

constexpr double kBandCentres[kBandCount] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

}  // namespace

void BandMeter::design(double sampleRate) {
  for (int b = 0; b < kBandCount; ++b) {
    const double f = kBandCentres[b];
    const audio::BiquadCoeffs hp =
        audio::designBiquad(audio::kHighPass, sampleRate, f * 0.7071067811865475, 0.7071, 0);
    const audio::BiquadCoeffs lp =
        audio::designBiquad(audio::kLowPass, sampleRate, f * 1.4142135623730951, 0.7071, 0);
    for (int s = 0; s < 4; ++s) {
      const audio::BiquadCoeffs& c = s < 2 ? hp : lp;
      b0_[s][b] = c.b0;
      b1_[s][b] = c.b1;
      b2_[s][b] = c.b2;
      a1_[s][b] = c.a1;
      a2_[s][b] = c.a2;
    }
  }
  designed_ = true;
}

KORVANE_AVX2_CLONES void BandMeter::run(const float* frames, std::size_t count, double& outSumSq,
                                        double* bandSumSq) {
  double sums[kBandCount];
  for (int b = 0; b < kBandCount; ++b) sums[b] = bandSumSq[b];
  double energy = outSumSq;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = frames[2 * i];
    energy += static_cast<double>(x) * x;
    float v[kBandCount];
    for (int b = 0; b < kBandCount; ++b) v[b] = x;
    for (int s = 0; s < 4; ++s) {
      for (int b = 0; b < kBandCount; ++b) {
        const double in = v[b];
        const double y = b0_[s][b] * in + z1_[s][b];
        z1_[s][b] = b1_[s][b] * in - a1_[s][b] * y + z2_[s][b];
        z2_[s][b] = b2_[s][b] * in - a2_[s][b] * y;
        v[b] = static_cast<float>(y);
      }
    }
    for (int b = 0; b < kBandCount; ++b) sums[b] += static_cast<double>(v[b]) * v[b];
  }
  outSumSq = energy;
  for (int b = 0; b < kBandCount; ++b) bandSumSq[b] = sums[b];
}

}  // namespace korvane::razoverez
