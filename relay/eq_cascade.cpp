#include "relay/eq_cascade.h"

#include <algorithm>
#include <cmath>

#include "audio-common/biquad.h"

namespace korvane::relay {

void EqCascade::build(const PeqSpec& spec, double sampleRate, std::int32_t channelCount) {
  channels = channelCount;
  perChannel = 0;
  sections.clear();
  preampGain = static_cast<float>(std::pow(10.0, spec.preampDb / 20.0));

  std::vector<BiquadSection> bands;
  for (const PeqBand& band : spec.bands) {
    if (!(band.fc < sampleRate / 2)) continue;
    const BiquadCoeffs c = designBiquad(band.type, sampleRate, band.fc, band.q, band.gainDb);
    // A section that cannot be computed (an overflowing Q or gain) would turn every later sample
    // into NaN: it is dropped like a band above half the rate.
    if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) ||
        !std::isfinite(c.a1) || !std::isfinite(c.a2))
      continue;
    bands.push_back(BiquadSection{c.b0, c.b1, c.b2, c.a1, c.a2, 0.0, 0.0});
  }
  perChannel = bands.size();
  const std::size_t copies = channels > 0 ? static_cast<std::size_t>(channels) : 0;
  sections.reserve(perChannel * copies);
  for (std::size_t c = 0; c < copies; ++c)
    sections.insert(sections.end(), bands.begin(), bands.end());
}

namespace {

// Runs K consecutive sections of L channels (1 or 2) over a block. Each section is the transposed
// direct form of its own over the whole block, in order; the loop only goes sample by sample
// through the group so that the recurrences of the sections and channels overlap in the
// processor. The results are the same to the bit as one section after the other.
template <int L, int K>
void runGroup(BiquadSection* const* first, float* const* samples, std::size_t frames) {
  double z1[L][K], z2[L][K];
  for (int c = 0; c < L; ++c)
    for (int k = 0; k < K; ++k) {
      z1[c][k] = first[c][k].z1;
      z2[c][k] = first[c][k].z2;
    }
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < L; ++c) {
      const BiquadSection* s = first[c];
      double x = samples[c][i];
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) {
        const double y = s[k].b0 * x + z1[c][k];
        z1[c][k] = s[k].b1 * x - s[k].a1 * y + z2[c][k];
        z2[c][k] = s[k].b2 * x - s[k].a2 * y;
        x = static_cast<float>(y);
      }
      samples[c][i] = static_cast<float>(x);
    }
  }
  for (int c = 0; c < L; ++c)
    for (int k = 0; k < K; ++k) {
      first[c][k].z1 = z1[c][k];
      first[c][k].z2 = z2[c][k];
    }
}

// Two channels in one pair of double lanes: the same operations, in the same order, per lane.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef float Floats2 __attribute__((vector_size(8)));

template <int K>
void runGroupPair(BiquadSection* const* first, float* const* samples, std::size_t frames) {
  Lanes2 b0[K], b1[K], b2[K], a1[K], a2[K], z1[K], z2[K];
  const BiquadSection* l = first[0];
  const BiquadSection* r = first[1];
  for (int k = 0; k < K; ++k) {
    b0[k] = Lanes2{l[k].b0, r[k].b0};
    b1[k] = Lanes2{l[k].b1, r[k].b1};
    b2[k] = Lanes2{l[k].b2, r[k].b2};
    a1[k] = Lanes2{l[k].a1, r[k].a1};
    a2[k] = Lanes2{l[k].a2, r[k].a2};
    z1[k] = Lanes2{l[k].z1, r[k].z1};
    z2[k] = Lanes2{l[k].z2, r[k].z2};
  }
  float* left = samples[0];
  float* right = samples[1];
  for (std::size_t i = 0; i < frames; ++i) {
    Lanes2 x = Lanes2{left[i], right[i]};
    // Unrolled so that the state stays in registers instead of going through memory every frame.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const Lanes2 y = b0[k] * x + z1[k];
      z1[k] = b1[k] * x - a1[k] * y + z2[k];
      z2[k] = b2[k] * x - a2[k] * y;
      x = __builtin_convertvector(__builtin_convertvector(y, Floats2), Lanes2);
    }
    left[i] = static_cast<float>(x[0]);
    right[i] = static_cast<float>(x[1]);
  }
  for (int k = 0; k < K; ++k) {
    first[0][k].z1 = z1[k][0];
    first[1][k].z1 = z1[k][1];
    first[0][k].z2 = z2[k][0];
    first[1][k].z2 = z2[k][1];
  }
}

template <int L>
void runSections(BiquadSection* const* first, float* const* samples, std::size_t count,
                 std::size_t frames) {
  for (std::size_t j = 0; j < count; j += 4) {
    BiquadSection* group[L];
    for (int c = 0; c < L; ++c) group[c] = first[c] + j;
    const std::size_t n = std::min<std::size_t>(4, count - j);
    if constexpr (L == 2) {
      switch (n) {
        case 4:
          runGroupPair<4>(group, samples, frames);
          break;
        case 3:
          runGroupPair<3>(group, samples, frames);
          break;
        case 2:
          runGroupPair<2>(group, samples, frames);
          break;
        default:
          runGroupPair<1>(group, samples, frames);
          break;
      }
    } else {
      switch (n) {
        case 4:
          runGroup<L, 4>(group, samples, frames);
          break;
        case 3:
          runGroup<L, 3>(group, samples, frames);
          break;
        case 2:
          runGroup<L, 2>(group, samples, frames);
          break;
        default:
          runGroup<L, 1>(group, samples, frames);
          break;
      }
    }
  }
}

}  // namespace

void EqCascade::process(float* const* channelBuffers, std::int32_t channelCount,
                        std::size_t frames) {
  const std::int32_t count = std::min(channelCount, channels);
  if (preampGain != 1.0f && !std::isnan(preampGain)) {
    for (std::int32_t c = 0; c < count; ++c) {
      float* samples = channelBuffers[c];
      for (std::size_t i = 0; i < frames; ++i) samples[i] *= preampGain;
    }
  }
  if (perChannel == 0) return;
  std::int32_t c = 0;
  for (; c + 1 < count; c += 2) {
    BiquadSection* first[2] = {sections.data() + static_cast<std::size_t>(c) * perChannel,
                               sections.data() + static_cast<std::size_t>(c + 1) * perChannel};
    float* samples[2] = {channelBuffers[c], channelBuffers[c + 1]};
    runSections<2>(first, samples, perChannel, frames);
  }
  if (c < count) {
    BiquadSection* first[1] = {sections.data() + static_cast<std::size_t>(c) * perChannel};
    float* samples[1] = {channelBuffers[c]};
    runSections<1>(first, samples, perChannel, frames);
  }
}

std::unique_ptr<EqCascade> makeEq(std::string_view text, double sampleRate,
                                  std::string* errorText) {
  auto eq = std::make_unique<EqCascade>();
  if (text.empty()) {
    eq->channels = 2;
    return eq;
  }
  PeqSpec spec;
  if (!parseParametricEq(text, spec, errorText)) return nullptr;
  eq->build(spec, sampleRate, 2);
  return eq;
}

}  // namespace korvane::relay
