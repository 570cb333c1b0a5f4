#pragma once
// Test helpers: HRIR set folders written as WAV files.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"

namespace korvane::relay {

struct EarPair {
  std::vector<float> left, right;
};

// A response of `length` samples with `value` at `at` and zeros elsewhere.
std::vector<float> impulse(std::size_t length, std::size_t at = 0, float value = 1.0f);

// Writes FL.wav .. SR.wav (LFE.wav only when withLfe) into folder at rate.
void writeHrirFolder(const std::filesystem::path& folder, const std::array<EarPair, 8>& pairs,
                     int rate = 48000, bool withLfe = true);

}  // namespace korvane::relay
