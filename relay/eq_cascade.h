#pragma once
// The runnable equaliser: one cascade of second-order sections per channel, preamp first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/parametric_eq.h"

namespace korvane::relay {

struct BiquadSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;  // state (transposed direct form II)
};

struct EqCascade {
  std::vector<BiquadSection> sections;  // channel-major: all of channel 0, then channel 1, ...
  std::int32_t channels = 0;
  std::size_t perChannel = 0;  // sections per channel
  float preampGain = 1.0f;     // linear

  // (Re)builds from spec; bands at or above half the sample rate, and bands whose coefficients
  // are not finite, are dropped. Allocates.
  void prepare(const PeqSpec& spec, double sampleRate, std::int32_t channels);
  // Filters the buffers in place; channels beyond the cascade's own are left untouched.
  // Allocates nothing and takes no lock.
  void process(float* const* channelBuffers, std::int32_t channelCount, std::size_t frames);
};

// An empty text gives a flat cascade; otherwise the parsed text as a 2-channel cascade at
// sampleRate, or nullptr with *errorText set when the text does not parse.
std::unique_ptr<EqCascade> makeEq(std::string_view text, double sampleRate,
                                  std::string* errorText = nullptr);

}  // namespace korvane::relay
