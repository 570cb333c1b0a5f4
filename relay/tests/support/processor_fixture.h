#pragma once
// Test helpers for the processor: settings, configuration and feeding whole blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "relay/processor.h"

namespace korvane::relay {

// `n` samples of Gaussian noise with standard deviation `sigma`, the same for the same seed.
inline std::vector<float> noise(std::size_t n, unsigned seed, float sigma = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

// Settings for 48 kHz with the given HRIR set and block size.
inline ProcessorSettings settingsFor(const std::string& hrir, std::size_t block = 32) {
  ProcessorSettings s;
  s.rate = 48000;
  s.block = block;
  s.hrir = hrir;
  return s;
}

// Configures `p` for `channels` source channels laid out by `mask`; a failed test when it cannot
// (call it under ASSERT_NO_FATAL_FAILURE where the test cannot go on without it).
inline void configureOrFail(Processor& p, const ProcessorSettings& s, int channels,
                            std::uint32_t mask = 0) {
  std::string err;
  ASSERT_TRUE(p.prepare(s, channels, buildChannelMap(channels, mask), err)) << err;
}

// Feeds one block of interleaved source frames and processes it; the output is in p.interleaved.
inline void processBlock(Processor& p, const float* frames) {
  p.feed(frames, p.block, [](const float*) {});
}

}  // namespace korvane::relay
