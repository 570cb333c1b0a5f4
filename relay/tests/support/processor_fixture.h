#pragma once
// Test helpers for the processor: settings, configuration and feeding whole blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/processor.h"

// `n` samples of Gaussian noise with standard deviation `sigma`, the same for the same seed.
std::vector<float> noise(std::size_t n, unsigned seed, float sigma = 0.1f);

// Settings for 48 kHz with the given HRIR set and block size.
ProcessorSettings settingsFor(const std::string& hrir, std::size_t block = 32);

// Configures `p` for `channels` source channels laid out by `mask`; a failed test when it cannot.
void configureOrFail(Processor& p, const ProcessorSettings& s, int channels, std::uint32_t mask = 0);

// Feeds one block of interleaved source frames and processes it; the output is in p.interleaved.
void processBlock(Processor& p, const float* frames);
