#include "audio-common/limiter.h"

#include <algorithm>
#include <cmath>

namespace korvane::audio {

void Limiter::prepare(double sampleRate, double thresholdDb, double releaseMs) {
  threshold = static_cast<float>(std::pow(10.0, thresholdDb * 0.05));
  release = static_cast<float>(std::exp(-1000.0 / (sampleRate * releaseMs)));
  gain = 1.0f;
}

namespace {

// A sample that is not a finite number is silence: it drives no gain and comes out as 0.
float finiteOrSilence(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

float Limiter::process(float* left, float* right, std::size_t frames) {
  // At rest (gain 1) a block with no sample above the threshold is left as it is: every target is
  // 1 and the gain stays exactly 1. The scan has no chain from sample to sample, unlike the loop.
  // A NaN fails "at or below the threshold" too, so that the loop silences it.
  if (gain == 1.0f) {
    bool above = false;
    for (std::size_t i = 0; i < frames; ++i) above |= !(std::fabs(left[i]) <= threshold);
    if (right != nullptr)
      for (std::size_t i = 0; i < frames; ++i) above |= !(std::fabs(right[i]) <= threshold);
    if (!above) return 1.0f;
  }
  float lowest = 1.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = finiteOrSilence(left[i]);
    const float r = right != nullptr ? finiteOrSilence(right[i]) : 0.0f;
    float peak = std::fabs(l);
    if (right != nullptr) peak = std::max(peak, std::fabs(r));
    const float target = peak > threshold ? threshold / peak : 1.0f;
    if (target < gain) {
      gain = target;
    } else {
      // Close to the target the step falls below the float's resolution and would leave the gain
      // short of it for good: once a step no longer moves the gain, it takes the target.
      const float next = std::min(1.0f - (1.0f - gain) * release, target);
      gain = next == gain ? target : next;
    }
    left[i] = l * gain;
    if (right != nullptr) right[i] = r * gain;
    lowest = std::min(lowest, gain);
  }
  return lowest;
}

}  // namespace korvane::audio
