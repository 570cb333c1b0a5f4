#include "razoverez/mix_arithmetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "razoverez/mix_loop.h"

namespace korvane::razoverez {
namespace {

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Noise with loud samples beyond the clip, and a few that are not numbers, infinite or -0.
std::vector<float> material(std::size_t samples, std::uint32_t seed) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = 1.6f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  if (samples > 40) {
    v[5] = std::numeric_limits<float>::quiet_NaN();
    v[17] = std::numeric_limits<float>::infinity();
    v[18] = -std::numeric_limits<float>::infinity();
    v[33] = -0.0f;
  }
  return v;
}

// The mix's loops run several samples (or both channels) at once: each must give what the plain
// loop one sample after the other gives, to the bit, for every block length (the tails after the
// full vectors) and wherever the block starts in its buffer, with the cue lift's states carried
// from block to block.
TEST(MixArithmetic, SameToTheBitAsOneSampleAfterTheOther) {
  BiquadSection lift[4], reference[4];
  for (int s = 0; s < 4; ++s) {
    lift[s].design(designCueLift(s / 2, 48000, 100));
    reference[s] = lift[s];
  }
  const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 17, 31, 480, 721};
  std::uint32_t seed = 3;
  for (const std::size_t offset : {0u, 1u, 3u}) {
    for (const std::size_t frames : lengths) {
      const std::size_t n = 2 * frames;
      SCOPED_TRACE(testing::Message() << frames << " frames at " << offset);
      // Finite input for the filters (the capture mends what is not), the material for the rest.
      std::vector<float> in = material(offset + n, ++seed), finite = in;
      for (float& v : finite) v = std::isfinite(v) ? v : 0.25f;

      // Each loop runs in place at the offset; the samples before it must stay as they are.
      std::vector<float> lifted = finite, want = finite;
      runCueLift(lift, lifted.data() + offset, frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float* f = &want[offset + 2 * i];
        f[0] = reference[2].run(reference[0].run(f[0]));
        f[1] = reference[3].run(reference[1].run(f[1]));
      }
      EXPECT_TRUE(sameBits(lifted, want)) << "cue lift";

      std::vector<float> sum = material(offset + n, ++seed), wantSum = sum;
      addScaled(sum.data() + offset, finite.data() + offset, 0.7f, n);
      for (std::size_t k = offset; k < offset + n; ++k) wantSum[k] += 0.7f * finite[k];
      EXPECT_TRUE(sameBits(sum, wantSum)) << "gain and sum";

      std::vector<float> left(offset + frames), right(offset + frames), joined(offset + n);
      splitStereo(in.data() + offset, left.data() + offset, right.data() + offset, frames);
      for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_EQ(std::memcmp(&left[offset + i], &in[offset + 2 * i], sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&right[offset + i], &in[offset + 2 * i + 1], sizeof(float)), 0);
      }
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(offset), joined.begin());
      joinStereo(left.data() + offset, right.data() + offset, joined.data() + offset, frames);
      EXPECT_TRUE(sameBits(joined, in)) << "split and join";

      std::vector<float> clipped = in, wantClip = in;
      clipSamples(clipped.data() + offset, n);
      for (std::size_t k = offset; k < offset + n; ++k) wantClip[k] = clipSample(wantClip[k]);
      EXPECT_TRUE(sameBits(clipped, wantClip)) << "clip";
    }
  }
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(lift[s].z1, reference[s].z1) << s;
    EXPECT_EQ(lift[s].z2, reference[s].z2) << s;
  }
}

}  // namespace
}  // namespace korvane::razoverez
