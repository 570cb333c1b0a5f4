#pragma once
// Bounds that keep outside values from poisoning the signal chain: samples that are not finite
// numbers, and levels whose linear value a float cannot hold.
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace korvane::audio {

// The largest level in dB whose linear amplitude 10^(dB/20) is still a finite float (about
// 770.6 dB). Levels below any bound only come out quieter and are never refused.
inline constexpr double kMaxLevelDb = 770.6;

// True when the level's linear amplitude fits in a float.
inline bool levelFits(double db) { return std::isfinite(db) && db <= kMaxLevelDb; }

// Replaces every NaN or infinite sample by 0 (silence), in place.
inline void zeroNonFinite(float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

}  // namespace korvane::audio
