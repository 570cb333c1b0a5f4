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

void EqCascade::process(float* const* channelBuffers, std::int32_t channelCount, std::size_t frames) {
  const std::int32_t count = std::min(channelCount, channels);
  for (std::int32_t c = 0; c < count; ++c) {
    float* samples = channelBuffers[c];
    if (preampGain != 1.0f && !std::isnan(preampGain)) {
      for (std::size_t i = 0; i < frames; ++i) samples[i] *= preampGain;
    }
    // Each section runs over the whole block in order, as written in the transposed direct form;
    // the loop goes sample by sample through the sections only so that the recurrences of
    // different sections overlap in the processor (the results are the same to the bit).
    BiquadSection* first = sections.data() + static_cast<std::size_t>(c) * perChannel;
    for (std::size_t j0 = 0; j0 < perChannel; j0 += 4) {
      const std::size_t n = std::min<std::size_t>(4, perChannel - j0);
      BiquadSection* s = first + j0;
      if (n == 4) {
        double z1[4], z2[4];
        for (int k = 0; k < 4; ++k) {
          z1[k] = s[k].z1;
          z2[k] = s[k].z2;
        }
        for (std::size_t i = 0; i < frames; ++i) {
          double x = samples[i];
          for (int k = 0; k < 4; ++k) {
            const double y = s[k].b0 * x + z1[k];
            z1[k] = s[k].b1 * x - s[k].a1 * y + z2[k];
            z2[k] = s[k].b2 * x - s[k].a2 * y;
            x = static_cast<float>(y);
          }
          samples[i] = static_cast<float>(x);
        }
        for (int k = 0; k < 4; ++k) {
          s[k].z1 = z1[k];
          s[k].z2 = z2[k];
        }
      } else {
        for (std::size_t k = 0; k < n; ++k) {
          double z1 = s[k].z1, z2 = s[k].z2;
          for (std::size_t i = 0; i < frames; ++i) {
            const double x = samples[i];
            const double y = s[k].b0 * x + z1;
            z1 = s[k].b1 * x - s[k].a1 * y + z2;
            z2 = s[k].b2 * x - s[k].a2 * y;
            samples[i] = static_cast<float>(y);
          }
          s[k].z1 = z1;
          s[k].z2 = z2;
        }
      }
    }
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
