#include "relay/eq_cascade.h"

#include <algorithm>
#include <cmath>

#include "audio-common/biquad.h"

void EqCascade::build(const PeqSpec& spec, double sampleRate, std::int32_t channelCount) {
  channels = channelCount;
  perChannel = 0;
  sections.clear();
  preampGain = static_cast<float>(std::pow(10.0, spec.preampDb / 20.0));

  std::vector<BiquadSection> bands;
  for (const PeqBand& band : spec.bands) {
    if (!(band.fc < sampleRate / 2)) continue;
    const BiquadCoeffs c = designBiquad(band.type, sampleRate, band.fc, band.q, band.gainDb);
    bands.push_back(BiquadSection{c.b0, c.b1, c.b2, c.a1, c.a2, 0.0, 0.0});
  }
  perChannel = bands.size();
  const std::size_t copies = channels > 0 ? static_cast<std::size_t>(channels) : 0;
  sections.reserve(perChannel * copies);
  for (std::size_t c = 0; c < copies; ++c) sections.insert(sections.end(), bands.begin(), bands.end());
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

template <int L>
void runSections(BiquadSection* const* first, float* const* samples, std::size_t count, std::size_t frames) {
  for (std::size_t j = 0; j < count; j += 4) {
    BiquadSection* group[L];
    for (int c = 0; c < L; ++c) group[c] = first[c] + j;
    switch (std::min<std::size_t>(4, count - j)) {
      case 4: runGroup<L, 4>(group, samples, frames); break;
      case 3: runGroup<L, 3>(group, samples, frames); break;
      case 2: runGroup<L, 2>(group, samples, frames); break;
      default: runGroup<L, 1>(group, samples, frames); break;
    }
  }
}

}  // namespace

void EqCascade::process(float* const* channelBuffers, std::int32_t channelCount, std::size_t frames) {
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

std::unique_ptr<EqCascade> makeEq(std::string_view text, double sampleRate, std::string* errorText) {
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
