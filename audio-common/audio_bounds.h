#pragma once
// Bounds that keep outside values from poisoning the signal chain: samples that are not finite
// numbers or too large for the chain, and levels whose linear value a float cannot hold.
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace korvane::audio {

// The largest level in dB whose linear amplitude 10^(dB/20) is still a finite float (about
// 770.6 dB). Levels below any bound only come out quieter and are never refused.
inline constexpr double kMaxLevelDb = 770.6;

// True when the level's linear amplitude fits in a float.
inline bool levelFits(double db) { return std::isfinite(db) && db <= kMaxLevelDb; }

// The largest magnitude a sample keeps on its way into a signal chain, 120 dB over full scale. A
// finite sample beyond it (up to the largest float) is held at it: the chain's transforms, filters
// and gains then have room enough never to overflow a float, and its limiter brings the sample
// down to the threshold instead of meeting an infinity.
inline constexpr float kMaxSampleMagnitude = 1e6f;

// Samples as a chain takes them in, in place: every NaN or infinite sample becomes 0 (silence),
// every finite one beyond +-kMaxSampleMagnitude is held at that bound.
inline void boundSamples(float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    if (!std::isfinite(x)) {
      samples[i] = 0.0f;
    } else if (std::fabs(x) > kMaxSampleMagnitude) {
      samples[i] = std::copysign(kMaxSampleMagnitude, x);
    }
  }
}

}  // namespace korvane::audio
