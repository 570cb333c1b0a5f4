#pragma once
// Pink noise: Kellet's refined filter on a 32-bit linear congruential generator. Shared by the
// simulated world's pink signal and the stream tap's test signal.
#include <cstdint>

namespace korvane::audio {

struct PinkNoiseGenerator {
  std::uint32_t x = 12345;  // generator state; it steps before each value
  double b[7] = {};         // filter states

  // The next white value in [-1, 1): the top 24 bits of the stepped state.
  double white() {
    x = 1664525u * x + 1013904223u;
    return static_cast<double>(x >> 8) / 8388608.0 - 1.0;
  }
  // The next pink value (about 2.8 RMS before scaling).
  double next() {
    const double w = white();
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.969 * b[2] + w * 0.153852;
    b[3] = 0.8665 * b[3] + w * 0.3104856;
    b[4] = 0.55 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.016898;
    const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
    b[6] = w * 0.115926;
    return pink;
  }
};

}  // namespace korvane::audio
