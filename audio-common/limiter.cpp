#include "audio-common/limiter.h"

#include <algorithm>
#include <cmath>

void Limiter::setup(double sampleRate, double thresholdDb, double releaseMs) {
  threshold = static_cast<float>(std::pow(10.0, thresholdDb * 0.05));
  release = static_cast<float>(std::exp(-1000.0 / (sampleRate * releaseMs)));
  gain = 1.0f;
}

float Limiter::process(float* left, float* right, std::size_t frames) {
  // At rest (gain 1) a block with no sample above the threshold is left as it is: every target is
  // 1 and the gain stays exactly 1. The scan has no chain from sample to sample, unlike the loop.
  if (gain == 1.0f) {
    bool above = false;
    for (std::size_t i = 0; i < frames; ++i) above |= std::fabs(left[i]) > threshold;
    if (right != nullptr)
      for (std::size_t i = 0; i < frames; ++i) above |= std::fabs(right[i]) > threshold;
    if (!above) return 1.0f;
  }
  float lowest = 1.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    float peak = std::fabs(left[i]);
    if (right != nullptr) peak = std::max(peak, std::fabs(right[i]));
    const float target = peak > threshold ? threshold / peak : 1.0f;
    if (target < gain) {
      gain = target;
    } else {
      gain = std::min(1.0f - (1.0f - gain) * release, target);
    }
    left[i] *= gain;
    if (right != nullptr) right[i] *= gain;
    lowest = std::min(lowest, gain);
  }
  return lowest;
}
