#include "razoverez/band_meter.h"

#include <cstring>

#include "audio-common/biquad.h"
#include "audio-common/cpu_features.h"

#if KORVANE_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

// The vectors below never cross a call that is not inlined (every function that takes or returns
// one is internal and inlined into the run of the bands), so their calling convention, which
// GCC warns may differ between builds with and without AVX, never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvane::razoverez {

namespace {

constexpr double kBandCentres[kBandCount] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

// Four bands side by side in one vector.
using Lanes = double __attribute__((vector_size(32)));
using FloatLanes = float __attribute__((vector_size(16)));
constexpr int kLanes = sizeof(Lanes) / sizeof(double);
static_assert(kBandCount % kLanes == 0);

// float to double and back, four lanes at once: exact both ways but for the rounding to float,
// which is the same in every form.
struct PlainConvert {
  static Lanes wide(FloatLanes v) { return __builtin_convertvector(v, Lanes); }
  static FloatLanes narrow(Lanes v) { return __builtin_convertvector(v, FloatLanes); }
};
#if KORVANE_HAVE_AVX2_PATH
// One instruction each way (GCC builds the generic form out of halves).
struct Avx2Convert {
  KORVANE_AVX2_TARGET static Lanes wide(FloatLanes v) { return _mm256_cvtps_pd(v); }
  KORVANE_AVX2_TARGET static FloatLanes narrow(Lanes v) { return _mm256_cvtpd_ps(v); }
};
#endif

// Four bands from first on, their four sections in a pipeline: at each step section s works on
// the sample s steps behind the newest, so that the four sections (each waiting on its own state
// only) run at once instead of one after the other. Every section still sees its samples in
// order with the same arithmetic, and each band's sum adds its outputs in order.
template <typename Convert>
[[gnu::always_inline]] inline void runFourBands(BandMeter::Sections& f, int first,
                                                const float* frames, std::size_t count,
                                                double* bandSumSq) {
  Lanes b0[4], b1[4], b2[4], a1[4], a2[4], z1[4], z2[4], sums;
  for (int s = 0; s < 4; ++s) {
    std::memcpy(&b0[s], &f.b0[s][first], sizeof(Lanes));
    std::memcpy(&b1[s], &f.b1[s][first], sizeof(Lanes));
    std::memcpy(&b2[s], &f.b2[s][first], sizeof(Lanes));
    std::memcpy(&a1[s], &f.a1[s][first], sizeof(Lanes));
    std::memcpy(&a2[s], &f.a2[s][first], sizeof(Lanes));
    std::memcpy(&z1[s], &f.z1[s][first], sizeof(Lanes));
    std::memcpy(&z2[s], &f.z2[s][first], sizeof(Lanes));
  }
  std::memcpy(&sums, &bandSumSq[first], sizeof(Lanes));
  // between[s]: the float that section s - 1 handed on in the last step, for section s.
  FloatLanes between[4] = {};
  auto section = [&](int s, FloatLanes in) __attribute__((always_inline)) {
    const Lanes x = Convert::wide(in);
    const Lanes y = b0[s] * x + z1[s];
    z1[s] = b1[s] * x - a1[s] * y + z2[s];
    z2[s] = b2[s] * x - a2[s] * y;
    return Convert::narrow(y);
  };
  auto last = [&](FloatLanes in) __attribute__((always_inline)) {
    const Lanes y = Convert::wide(section(3, in));
    sums += y * y;
  };
  auto input = [&](std::size_t i) __attribute__((always_inline)) {
    return FloatLanes{} + frames[2 * i];
  };
  // Step t feeds sample t to section 0; section s works on sample t - s. The first three and the
  // last three steps have sections with nothing to do.
  const std::size_t steps = count + 3;
  std::size_t t = 0;
  for (; t < steps && (t < 3 || t >= count); ++t) {
    if (t >= 3 && t - 3 < count) last(between[3]);
    if (t >= 2 && t - 2 < count) between[3] = section(2, between[2]);
    if (t >= 1 && t - 1 < count) between[2] = section(1, between[1]);
    if (t < count) between[1] = section(0, input(t));
  }
  for (; t < count; ++t) {
    last(between[3]);
    between[3] = section(2, between[2]);
    between[2] = section(1, between[1]);
    between[1] = section(0, input(t));
  }
  for (; t < steps; ++t) {
    last(between[3]);
    if (t - 2 < count) between[3] = section(2, between[2]);
    if (t - 1 < count) between[2] = section(1, between[1]);
  }
  for (int s = 0; s < 4; ++s) {
    std::memcpy(&f.z1[s][first], &z1[s], sizeof(Lanes));
    std::memcpy(&f.z2[s][first], &z2[s], sizeof(Lanes));
  }
  std::memcpy(&bandSumSq[first], &sums, sizeof(Lanes));
}

void runBandsPlain(BandMeter::Sections& f, const float* frames, std::size_t count,
                   double* bandSumSq) {
  for (int first = 0; first < kBandCount; first += kLanes)
    runFourBands<PlainConvert>(f, first, frames, count, bandSumSq);
}

#if KORVANE_HAVE_AVX2_PATH
KORVANE_AVX2_TARGET void runBandsAvx2(BandMeter::Sections& f, const float* frames,
                                      std::size_t count, double* bandSumSq) {
  for (int first = 0; first < kBandCount; first += kLanes)
    runFourBands<Avx2Convert>(f, first, frames, count, bandSumSq);
}
#endif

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
      sections_.b0[s][b] = c.b0;
      sections_.b1[s][b] = c.b1;
      sections_.b2[s][b] = c.b2;
      sections_.a1[s][b] = c.a1;
      sections_.a2[s][b] = c.a2;
    }
  }
  designed_ = true;
}

void BandMeter::run(const float* frames, std::size_t count, double& outSumSq, double* bandSumSq) {
  double energy = outSumSq;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = frames[2 * i];
    energy += static_cast<double>(x) * x;
  }
  outSumSq = energy;
  if (count == 0) return;
#if KORVANE_HAVE_AVX2_PATH
  if (audio::cpuHasAvx2()) {
    runBandsAvx2(sections_, frames, count, bandSumSq);
    return;
  }
#endif
  runBandsPlain(sections_, frames, count, bandSumSq);
}

}  // namespace korvane::razoverez
