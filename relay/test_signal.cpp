/*
 * Shapes pseudo-random white noise into pink with a bank of one-pole filters and writes it over
 * interleaved buffers.
 */
#include "relay/test_signal.h"

namespace korvane::relay {

float PinkNoise::next() {
  state = state * 1664525u + 1013904223u;
  // The top 24 bits map to -1 up to just below 1: 12582912 / 8388608 - 1 = 0.5.
  const double white = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  b[0] = 0.99886 * b[0] + 0.0555179 * white;
  b[1] = 0.99332 * b[1] + 0.0750759 * white;
  b[2] = 0.96900 * b[2] + 0.1538520 * white;
  b[3] = 0.86650 * b[3] + 0.3104856 * white;
  b[4] = 0.55000 * b[4] + 0.5329522 * white;
  b[5] = -0.7616 * b[5] - 0.0168980 * white;
  const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362 * white;
  // Set after the sum, so this term adds the previous call's white sample.
  b[6] = 0.115926 * white;
  return static_cast<float>(pink * 0.2 * 0.01);
}

PinkNoise& testSignalGenerator() {
  static PinkNoise noise;
  return noise;
}

void applyTestSignal(int mode, float* samples, std::uint32_t frames, int channels,
                     PinkNoise& noise) {
  if (channels <= 0) return;
  const auto ch = static_cast<std::uint32_t>(channels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Drawn once per frame, so in mode 1 the channels of a frame carry the identical sample.
    const float s = noise.next();
    float* frame = samples + static_cast<std::size_t>(i) * ch;
    frame[0] = s;
    for (std::uint32_t c = 1; c < ch; ++c) frame[c] = mode == 2 ? 0.0f : s;
  }
}

}  // namespace korvane::relay
