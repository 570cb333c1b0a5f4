#pragma once
// The capture thread's test signal: pink noise that replaces the source while testSignalMode is
// set (1 = on every input channel, 2 = on the first channel only, the others silent).
#include <cstddef>
#include <cstdint>

namespace korvane::relay {

struct PinkNoise {
  std::uint32_t state = 22222;
  double b[7] = {0, 0, 0, 0, 0, 0, 0};

  // The next sample (about -34 dBFS RMS).
  float next();
};

// The process-wide generator; its state carries on from one engine run to the next. Only the
// capture thread of the running engine uses it.
PinkNoise& testSignalGenerator();

// Replaces frames x channels interleaved samples with the test signal of the given mode (not 0).
void applyTestSignal(int mode, float* samples, std::uint32_t frames, int channels,
                     PinkNoise& noise);

}  // namespace korvane::relay
