#pragma once
// The loops a mix pass runs over its samples: the cue lift, the gain-and-sum, the split for the
// limiter and the join after it, the clip. Each is written so that the compiler runs several
// samples (or both channels) at once, and each gives what the plain loop one sample after the
// other gives, to the bit: nothing is reordered, fused or computed in another precision.
#include <cstddef>

#include "razoverez/mix_source.h"

namespace korvane::razoverez {

// The hard clip of the output: above 1 is 1, below -1 (and not a number) is -1.
inline float clipSample(float v) { return v > 1.0f ? 1.0f : (v >= -1.0f ? v : -1.0f); }

// The cue lift over count interleaved stereo frames, in place: each left sample through sections
// eq[0] then eq[2], each right one through eq[1] then eq[3] (BiquadSection::run each). The
// sections' states carry on.
void runCueLift(BiquadSection* eq, float* frames, std::size_t count);

// mix[k] = mix[k] + gain * samples[k] for each of count samples, in single precision. The two
// arrays do not overlap.
void addScaled(float* mix, const float* samples, float gain, std::size_t count);

// count interleaved stereo frames apart into left and right samples, and back.
void splitStereo(const float* frames, float* left, float* right, std::size_t count);
void joinStereo(const float* left, const float* right, float* frames, std::size_t count);

// clipSample on each of count samples, in place.
void clipSamples(float* samples, std::size_t count);

}  // namespace korvane::razoverez
