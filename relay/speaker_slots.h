#pragma once
// The relay's eight virtual speakers, always in this order and numbering: channel map, up-mix
// outputs, HRIR set files, binaural renderer inputs and 8-channel WAV files.

#include <array>

namespace korvane::relay {

namespace speaker {
enum Slot : int { FL = 0, FR = 1, FC = 2, LFE = 3, BL = 4, BR = 5, SL = 6, SR = 7 };
constexpr int kCount = 8;
constexpr std::array<const char*, kCount> kNames = {"FL", "FR", "FC", "LFE",
                                                    "BL", "BR", "SL", "SR"};
}  // namespace speaker

}  // namespace korvane::relay
