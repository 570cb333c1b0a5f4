/*
 * Sample loops for one mix block, working on buffers and filter states that the caller owns. The
 * cue lift carries left and right together in a two-lane vector, while the other loops are plain
 * ones over arrays that the compiler can vectorize. Only the cue lift keeps state from block to
 * block, in the caller's sections.
 */
#include "razoverez/mix_arithmetic.h"

#include <cstring>

#include "audio-common/cpu_features.h"

namespace korvane::razoverez {

namespace {

// Both channels side by side in one vector ([0] left, [1] right).
using Pair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

// One stage for both channels: its coefficients and states held in locals for the length of a
// block, so that they stay in registers.
struct StagePair {
  Pair b0, b1, b2, a1, a2, z1, z2;

  // Lane 0 takes the left section's values and lane 1 the right's, so the two channels never mix.
  StagePair(const BiquadSection& left, const BiquadSection& right)
      : b0{left.b0, right.b0},
        b1{left.b1, right.b1},
        b2{left.b2, right.b2},
        a1{left.a1, right.a1},
        a2{left.a2, right.a2},
        z1{left.z1, right.z1},
        z2{left.z2, right.z2} {}
  // Only the states go back, since run leaves the coefficients unchanged.
  void store(BiquadSection& left, BiquadSection& right) const {
    left.z1 = z1[0];
    left.z2 = z2[0];
    right.z1 = z1[1];
    right.z2 = z2[1];
  }
  // BiquadSection::run on both channels at once.
  FloatPair run(FloatPair in) {
    // The filter computes in double and narrows only its output, so the states keep full
    // precision.
    const Pair x = __builtin_convertvector(in, Pair);
    const Pair y = b0 * x + z1;
    // z1 takes the old z2, so it must be updated first. With zero states, b0 0.5, b1 0.25, a1 -0.5
    // and an input of 1, y is 0.5 and z1 becomes 0.25 + 0.25 = 0.5.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return __builtin_convertvector(y, FloatPair);
  }
};

}  // namespace

KORVANE_AVX2_CLONES void runCueLift(BiquadSection* eq, float* frames, std::size_t count) {
  StagePair first(eq[0], eq[1]), second(eq[2], eq[3]);
  for (std::size_t i = 0; i < count; ++i) {
    FloatPair frame;
    // A float array need not have the alignment of the vector type, so frames are copied in and
    // out.
    std::memcpy(&frame, frames + 2 * i, sizeof frame);
    frame = second.run(first.run(frame));
    std::memcpy(frames + 2 * i, &frame, sizeof frame);
  }
  // Without this the next block would start from stale states and the filter would jump at the
  // seam.
  first.store(eq[0], eq[1]);
  second.store(eq[2], eq[3]);
}

KORVANE_AVX2_CLONES void addScaled(float* __restrict mix, const float* __restrict samples,
                                   float gain, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) mix[k] += gain * samples[k];
}

// count is in frames: 2 frames L0 R0 L1 R1 become L0 L1 and R0 R1, so the interleaved array holds
// twice count.
KORVANE_AVX2_CLONES void splitStereo(const float* __restrict frames, float* __restrict left,
                                     float* __restrict right, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    left[i] = frames[2 * i];
    right[i] = frames[2 * i + 1];
  }
}

KORVANE_AVX2_CLONES void joinStereo(const float* __restrict left, const float* __restrict right,
                                    float* __restrict frames, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
}

// count is in samples here, so a stereo block passes twice its frames.
KORVANE_AVX2_CLONES void clipSamples(float* samples, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) samples[k] = clipSample(samples[k]);
}

}  // namespace korvane::razoverez
