#pragma once
// The test-signal source of --test: a steady, quiet pink noise (Kellet's refined filter on a
// linear congruential generator), 480 frames every 10 ms of the steady clock.
#include <cstdint>

#include "platform/audio/pink_noise.h"
#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

struct PinkNoise {
  audio::PinkNoiseGenerator generator;  // seeded with 12345

  // The next white value in [-1, 1) (the state steps first).
  double white() { return generator.white(); }
  // The next sample (the same for both channels): quiet, about -49 dBFS RMS.
  float next() { return static_cast<float>(generator.next() * 0.002); }
  // Fills frames stereo frames, left and right alike.
  void fill(float* interleaved, std::size_t frames);
};

inline constexpr std::size_t kPinkBlockFrames = 480;

// Body of the test source's thread: fills its ring on an absolute 10 ms schedule until stop.
void pinkNoiseThread(MixSource& source, TapFlags& flags);

}  // namespace korvane::razoverez
