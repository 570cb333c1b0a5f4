#include "relay/upmix.h"

#include <algorithm>
#include <cmath>

#include "audio-common/biquad.h"

namespace korvane::relay {

namespace {

// The styles' names by slot.
constexpr const char* kStyleNames[kUpmixStyles] = {"wide", "front", "immersive", "competitive"};

}  // namespace

UpmixPreset upmixPreset(std::int32_t style) {
  switch (static_cast<UpmixStyle>(style)) {
    case UpmixStyle::Front:
      return {0.8, 0.6, 0.35, 0.15, 4, 10, 6000, 0.25, 120};
    case UpmixStyle::Immersive:
      return {0.6, 0.4, 0.85, 0.8, 9, 20, 8000, 0.4, 120};
    case UpmixStyle::Competitive:
      return {0.9, 0.7, 0.6, 0.3, 3, 7, 10000, 0, 120};
    default:
      return {0.7, 0.5, 0.7, 0.5, 6, 14, 7000, 0.3, 120};
  }
}

bool parseUpmixStyle(const std::string& text, std::int32_t& style) {
  for (std::size_t slot = 0; slot < kUpmixStyles; ++slot) {
    if (text == kStyleNames[slot]) {
      style = static_cast<std::int32_t>(slot);
      return true;
    }
  }
  return false;
}

const char* upmixStyleName(std::int32_t style) {
  const std::optional<std::size_t> slot = upmixSlot(style);
  return kStyleNames[slot ? *slot : 0];
}

void Upmixer::prepare(double sampleRate, const UpmixPreset& preset) {
  preset_ = preset;
  smoothing_ = 1 - std::exp(-1 / (0.03 * sampleRate));

  const auto load = [](Biquad& q, const audio::BiquadCoeffs& c) {
    q.b0 = c.b0;
    q.b1 = c.b1;
    q.b2 = c.b2;
    q.a1 = c.a1;
    q.a2 = c.a2;
  };
  load(ambienceLowPass_,
       audio::designBiquad(3, sampleRate, std::min(preset.ambienceCutHz, 0.45 * sampleRate), 0.7071,
                           0));
  const audio::BiquadCoeffs lfe = audio::designBiquad(3, sampleRate, preset.lfeCutHz, 0.7071, 0);
  load(lfeLowPass1_, lfe);
  load(lfeLowPass2_, lfe);

  const auto length = [&](double ms, double factor) {
    const double n = std::round(sampleRate * ms * factor);  // halves away from zero
    return static_cast<std::size_t>(std::max(n, 1.0)) + 1;
  };
  delays_[0].buffer.assign(length(preset.sideDelayMs, 0.001), 0.0f);
  delays_[1].buffer.assign(length(preset.sideDelayMs, 0.00113), 0.0f);
  delays_[2].buffer.assign(length(preset.rearDelayMs, 0.001), 0.0f);
  delays_[3].buffer.assign(length(preset.rearDelayMs, 0.00117), 0.0f);
  for (auto& d : delays_) d.index = 0;

  sideLeft_ = {0.45f};
  sideRight_ = {-0.45f};
  rearLeft1_ = {0.6f};
  rearLeft2_ = {0.3f};
  rearRight1_ = {-0.55f};
  rearRight2_ = {-0.35f};
  reset();
}

void Upmixer::reset() {
  meanLL_ = meanRR_ = meanLR_ = 0;
  for (Biquad* q : {&ambienceLowPass_, &lfeLowPass1_, &lfeLowPass2_}) q->z1 = q->z2 = 0;
  for (auto& d : delays_) std::fill(d.buffer.begin(), d.buffer.end(), 0.0f);
  for (AllPass* a : {&sideLeft_, &sideRight_, &rearLeft1_, &rearLeft2_, &rearRight1_, &rearRight2_})
    a->x1 = a->y1 = 0;
}

void Upmixer::process(const float* left, const float* right, float* const* outputs,
                      std::size_t frames) {
  const float centreCut = static_cast<float>(preset_.centreCut);
  const float lfeGain = static_cast<float>(preset_.lfeGain);
  const float rearGain = static_cast<float>(preset_.rearGain);
  const float sideGain = static_cast<float>(preset_.sideGain);
  for (std::size_t i = 0; i < frames; ++i) {
    const float L = left[i];
    const float R = right[i];

    meanLL_ += (static_cast<double>(L) * L - meanLL_) * smoothing_;
    meanRR_ += (static_cast<double>(R) * R - meanRR_) * smoothing_;
    meanLR_ += (static_cast<double>(L) * R - meanLR_) * smoothing_;
    const double norm = std::sqrt(meanRR_ * meanLL_);
    const double corr = norm > 1e-12 ? std::clamp(meanLR_ / norm, -1.0, 1.0) : 0.0;

    const float w = static_cast<float>(std::max(corr, 0.0) * preset_.centre) * 0.5f * (R + L);
    outputs[0][i] = L - centreCut * w;
    outputs[1][i] = R - centreCut * w;
    outputs[2][i] = w;

    const float S = (L - R) * 0.5f;
    const float M = (R + L) * 0.5f;
    const double v = ambienceLowPass_.run(S);
    const float lfe1 = static_cast<float>(lfeLowPass1_.run(M));
    outputs[3][i] = static_cast<float>(lfeLowPass2_.run(lfe1)) * lfeGain;

    const float a = static_cast<float>(v);
    const float sideL = delays_[0].push(a);
    const float sideR = delays_[1].push(a);
    const float rearL = delays_[2].push(a);
    const float rearR = delays_[3].push(a);
    outputs[4][i] = rearLeft2_.run(rearLeft1_.run(rearL)) * rearGain;
    outputs[5][i] = -(rearRight2_.run(rearRight1_.run(rearR)) * rearGain);
    outputs[6][i] = sideLeft_.run(sideL) * sideGain;
    outputs[7][i] = -(sideRight_.run(sideR) * sideGain);
  }
}

}  // namespace korvane::relay
