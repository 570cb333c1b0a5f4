#pragma once
// The reduced description of a wave format that the engine and the device list work with.
#include <cstdint>

#include "platform/audio/wave_format.h"

namespace korvane::relay {

enum class SampleType : int { Float32 = 0, Int16 = 1, Int24 = 2, Int32 = 3, Unsupported = 4 };

struct StreamFormat {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;  // container bits (valid bits are not looked at)
  std::uint32_t blockAlign = 0;
  std::uint32_t mask = 0;  // channel mask of an extensible format, else 0
  SampleType sampleType = SampleType::Unsupported;
};

StreamFormat describeFormat(const WAVEFORMATEX& format);
// "float32", "int16", "int24", "int32"; anything else "unsupported".
const char* sampleTypeName(SampleType type);
// "FL" ... "SR" for the speaker slots 0..7, "?" for anything else.
const char* speakerName(int slot);

}  // namespace korvane::relay
