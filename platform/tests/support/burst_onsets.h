#pragma once
// Test helper: where the bursts of a recorded test signal begin.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// Frames of interleaved `samples` (`channels` a frame) where a burst begins: the first frame at
// or above `threshold` after at least 100 ms (at 48 kHz) below it. A frame's level is that of
// `channel`, or of its loudest channel when `channel` is negative.
inline std::vector<std::size_t> burstOnsets(const std::vector<float>& samples, unsigned channels,
                                            float threshold, int channel = -1) {
  std::vector<std::size_t> out;
  std::size_t quietSince = 0;
  bool quietEnough = false;
  for (std::size_t i = 0; i < samples.size() / channels; ++i) {
    const float* frame = &samples[i * channels];
    float level = 0.0f;
    if (channel >= 0)
      level = std::fabs(frame[channel]);
    else
      for (unsigned c = 0; c < channels; ++c) level = std::max(level, std::fabs(frame[c]));
    if (level >= threshold) {
      if (quietEnough) out.push_back(i);
      quietEnough = false;
      quietSince = i;
    } else if (i - quietSince > 4800) {
      quietEnough = true;
    }
  }
  return out;
}
