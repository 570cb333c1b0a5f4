#include "relay/output_analysis.h"

#include <algorithm>

#include "audio-common/biquad.h"
#include "audio-common/cpu_features.h"

namespace korvane::relay {

OutputAnalysis& outputAnalysis() {
  static OutputAnalysis analysis;
  return analysis;
}

void OutputAnalysis::prepare(std::int32_t outputRate) {
  if (played.slots == 0) {
    played.reset(kPlayedFrames, 2);
    scratch.assign(2 * 4096, 0.0f);
  }
  catchUp();
  if (rate == outputRate) return;
  rate = outputRate;
  for (auto& ear : filters) {
    for (int band = 0; band < kBands; ++band) {
      const double f = kBandHz[band];
      for (int s = 0; s < 4; ++s) {
        const audio::BiquadCoeffs c =
            s < 2 ? audio::designBiquad(audio::kHighPass, outputRate, f * 0.7071067811865475,
                                        0.7071, 0.0)
                  : audio::designBiquad(audio::kLowPass, outputRate, f * 1.4142135623730951, 0.7071,
                                        0.0);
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

// Both ears' eight band filters as sixteen lanes, the lanes innermost so that they run side by
// side. Every lane computes exactly what its band filter computes alone, in the same order, so
// the figures are the same to the bit.
constexpr int kLanes = 2 * OutputAnalysis::kBands;

struct Lanes {
  double b0[4][kLanes], b1[4][kLanes], b2[4][kLanes], a1[4][kLanes], a2[4][kLanes];
  double z1[4][kLanes], z2[4][kLanes], sums[kLanes];
  double sumSqL, sumSqR;
};

// One section of every lane: input x, output out (rounded to single precision).
inline void runSection(Lanes& s, int sec, const double* __restrict x, double* __restrict out) {
  for (int lane = 0; lane < kLanes; ++lane) {
    const double y = s.b0[sec][lane] * x[lane] + s.z1[sec][lane];
    s.z1[sec][lane] = s.b1[sec][lane] * x[lane] - s.a1[sec][lane] * y + s.z2[sec][lane];
    s.z2[sec][lane] = s.b2[sec][lane] * x[lane] - s.a2[sec][lane] * y;
    out[lane] = static_cast<float>(y);
  }
}

// The per-frame work as a pipeline: in step n, section sec works on frame n - sec, so that the
// four sections of a step do not wait for one another. Built for AVX2 as well (four lanes to a
// register instead of two).
KORVANE_AVX2_CLONES void runLanes(Lanes& s, const float* stereo, std::size_t count) {
  constexpr int kSections = 4;
  double x[kSections + 1][kLanes];  // x[sec]: the input of section sec in this step
  for (std::size_t n = 0; n < count + kSections - 1; ++n) {
    // Sections from the last one down, so that each still reads its input from the step before.
    const int top = static_cast<int>(std::min<std::size_t>(n, kSections - 1));
    const int bottom = n < count ? 0 : static_cast<int>(n - count + 1);
    if (n < count) {
      const double l = stereo[2 * n];
      const double r = stereo[2 * n + 1];
      s.sumSqL += l * l;
      s.sumSqR += r * r;
      for (int band = 0; band < OutputAnalysis::kBands; ++band) {
        x[0][band] = l;
        x[0][OutputAnalysis::kBands + band] = r;
      }
    }
    for (int sec = top; sec >= bottom; --sec) runSection(s, sec, x[sec], x[sec + 1]);
    if (top == kSections - 1) {
      const double* y = x[kSections];
      for (int lane = 0; lane < kLanes; ++lane) s.sums[lane] += y[lane] * y[lane];
    }
  }
}

}  // namespace

void OutputAnalysis::analyse(const float* stereo, std::size_t count) {
  Lanes s;
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int sec = 0; sec < 4; ++sec) {
      const AnalysisSection& f = filters[lane / kBands][lane % kBands][sec];
      s.b0[sec][lane] = f.b0;
      s.b1[sec][lane] = f.b1;
      s.b2[sec][lane] = f.b2;
      s.a1[sec][lane] = f.a1;
      s.a2[sec][lane] = f.a2;
      s.z1[sec][lane] = f.z1;
      s.z2[sec][lane] = f.z2;
    }
  }
  for (int band = 0; band < kBands; ++band) {
    s.sums[band] = bandSumL[band];
    s.sums[kBands + band] = bandSumR[band];
  }
  s.sumSqL = sumSqL;
  s.sumSqR = sumSqR;
  runLanes(s, stereo, count);
  sumSqL = s.sumSqL;
  sumSqR = s.sumSqR;
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int sec = 0; sec < 4; ++sec) {
      AnalysisSection& f = filters[lane / kBands][lane % kBands][sec];
      f.z1 = s.z1[sec][lane];
      f.z2 = s.z2[sec][lane];
    }
  }
  for (int band = 0; band < kBands; ++band) {
    bandSumL[band] = s.sums[band];
    bandSumR[band] = s.sums[kBands + band];
  }
  frames += count;
}

void OutputAnalysis::catchUp() {
  if (scratch.empty()) return;
  for (;;) {
    const std::size_t got = played.read(scratch.data(), scratch.size() / 2);
    if (got == 0) return;
    analyse(scratch.data(), got);
  }
}

void OutputAnalysis::clearSums() {
  sumSqL = sumSqR = 0.0;
  for (int band = 0; band < kBands; ++band) bandSumL[band] = bandSumR[band] = 0.0;
  frames = 0;
}

}  // namespace korvane::relay
