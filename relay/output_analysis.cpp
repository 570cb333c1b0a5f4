#include "relay/output_analysis.h"

#include "audio-common/biquad.h"

OutputAnalysis& outputAnalysis() {
  static OutputAnalysis analysis;
  return analysis;
}

void OutputAnalysis::prepare(std::int32_t outputRate) {
  if (rate == outputRate) return;
  rate = outputRate;
  for (auto& ear : filters) {
    for (int band = 0; band < kBands; ++band) {
      const double f = kBandHz[band];
      for (int s = 0; s < 4; ++s) {
        const BiquadCoeffs c =
            s < 2 ? designBiquad(kHighPass, outputRate, f * 0.7071067811865475, 0.7071, 0.0)
                  : designBiquad(kLowPass, outputRate, f * 1.4142135623730951, 0.7071, 0.0);
        AnalysisSection& sec = ear[band][s];
        sec.b0 = c.b0;
        sec.b1 = c.b1;
        sec.b2 = c.b2;
        sec.a1 = c.a1;
        sec.a2 = c.a2;
      }
    }
  }
}

namespace {

inline double bandSample(AnalysisSection (&sections)[4], double x) {
  for (AnalysisSection& s : sections) {
    const double y = s.b0 * x + s.z1;
    s.z1 = s.b1 * x - s.a1 * y + s.z2;
    s.z2 = s.b2 * x - s.a2 * y;
    x = static_cast<float>(y);
  }
  return x;
}

}  // namespace

void OutputAnalysis::analyse(const float* stereo, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double l = stereo[2 * i];
    const double r = stereo[2 * i + 1];
    sumSqL += l * l;
    for (int band = 0; band < kBands; ++band) {
      const double x = bandSample(filters[0][band], l);
      bandSumL[band] += x * x;
    }
    sumSqR += r * r;
    for (int band = 0; band < kBands; ++band) {
      const double x = bandSample(filters[1][band], r);
      bandSumR[band] += x * x;
    }
  }
  frames += count;
}

void OutputAnalysis::clearSums() {
  sumSqL = sumSqR = 0.0;
  for (int band = 0; band < kBands; ++band) bandSumL[band] = bandSumR[band] = 0.0;
  frames = 0;
}
