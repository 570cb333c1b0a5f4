#pragma once
// Reading numbers from text by the longest-prefix rule: leading blanks are skipped, one sign is
// accepted, the longest decimal number is taken and whatever follows is left (3dB reads as 3).
// Text that does not begin with a number, a number outside the type's range and (for doubles)
// NaN and infinities are refused.
#include <cstdint>
#include <string_view>

namespace korvane::audio {

// On success stores the value and, when end is given, the count of characters used.
bool readDoublePrefix(std::string_view text, double& value, std::size_t* end = nullptr);
// Signed decimal integer that fits 32 bits (a number beyond that range is refused).
bool readIntPrefix(std::string_view text, std::int32_t& value, std::size_t* end = nullptr);
// Unsigned decimal integer up to max; a leading minus sign is refused (it would wrap).
bool readUnsignedPrefix(std::string_view text, std::uint64_t max, std::uint64_t& value,
                        std::size_t* end = nullptr);

}  // namespace korvane::audio
