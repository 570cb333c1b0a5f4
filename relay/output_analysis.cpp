#include "relay/output_analysis.h"

#include "audio-common/biquad.h"

namespace korvane::relay {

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

void OutputAnalysis::analyse(const float* stereo, std::size_t count) {
  // Both ears' eight band filters as sixteen lanes, the lanes innermost so that they run side by
  // side. Every lane computes exactly what its band filter computes alone, in the same order, so
  // the figures are the same to the bit.
  constexpr int kLanes = 2 * kBands;
  double b0[4][kLanes], b1[4][kLanes], b2[4][kLanes], a1[4][kLanes], a2[4][kLanes];
  double z1[4][kLanes], z2[4][kLanes], sums[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int sec = 0; sec < 4; ++sec) {
      const AnalysisSection& f = filters[lane / kBands][lane % kBands][sec];
      b0[sec][lane] = f.b0;
      b1[sec][lane] = f.b1;
      b2[sec][lane] = f.b2;
      a1[sec][lane] = f.a1;
      a2[sec][lane] = f.a2;
      z1[sec][lane] = f.z1;
      z2[sec][lane] = f.z2;
    }
  }
  for (int band = 0; band < kBands; ++band) {
    sums[band] = bandSumL[band];
    sums[kBands + band] = bandSumR[band];
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double l = stereo[2 * i];
    const double r = stereo[2 * i + 1];
    sumSqL += l * l;
    sumSqR += r * r;
    double x[kLanes];
    for (int band = 0; band < kBands; ++band) {
      x[band] = l;
      x[kBands + band] = r;
    }
    for (int sec = 0; sec < 4; ++sec) {
      for (int lane = 0; lane < kLanes; ++lane) {
        const double y = b0[sec][lane] * x[lane] + z1[sec][lane];
        z1[sec][lane] = b1[sec][lane] * x[lane] - a1[sec][lane] * y + z2[sec][lane];
        z2[sec][lane] = b2[sec][lane] * x[lane] - a2[sec][lane] * y;
        x[lane] = static_cast<float>(y);
      }
    }
    for (int lane = 0; lane < kLanes; ++lane) sums[lane] += x[lane] * x[lane];
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int sec = 0; sec < 4; ++sec) {
      AnalysisSection& f = filters[lane / kBands][lane % kBands][sec];
      f.z1 = z1[sec][lane];
      f.z2 = z2[sec][lane];
    }
  }
  for (int band = 0; band < kBands; ++band) {
    bandSumL[band] = sums[band];
    bandSumR[band] = sums[kBands + band];
  }
  frames += count;
}

void OutputAnalysis::clearSums() {
  sumSqL = sumSqR = 0.0;
  for (int band = 0; band < kBands; ++band) bandSumL[band] = bandSumR[band] = 0.0;
  frames = 0;
}

}  // namespace korvane::relay
