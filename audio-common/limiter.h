#pragma once
#include <cstddef>

namespace korvane::audio {

// Stereo-linked peak limiter without look-ahead: the gain drops at once to what keeps a sample at
// the threshold and recovers toward 1 exponentially.
struct Limiter {
  float threshold = 0.891f;  // linear peak ceiling
  float release = 0.9997f;   // per-sample recovery coefficient
  float gain = 1.0f;         // gain in force, carried from block to block

  void prepare(double sampleRate, double thresholdDb, double releaseMs);
  // Limits left (and right, when given) in place; returns the lowest gain used in this call.
  float process(float* left, float* right, std::size_t frames);
};

}  // namespace korvane::audio
