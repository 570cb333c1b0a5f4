#pragma once
// The ParametricEQ text form (AutoEq): "Preamp: -6.2 dB" and "Filter 1: ON PK Fc 105 Hz Gain
// -2.3 dB Q 0.70" lines; every other line is ignored.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay {

struct PeqBand {
  int type = 0;  // BiquadType
  double fc = 1000.0;
  double gainDb = 0.0;
  double q = 0.7071;
};

struct PeqSpec {
  double preampDb = 0.0;
  std::vector<PeqBand> bands;  // in text order
};

// Fills spec (reset first). On failure sets *errorText (when given) to "bad Preamp on line N",
// "bad number on line N", "missing Fc on line N", "bad Gain on line N" (a level, like the preamp,
// whose linear value a float cannot hold) or "more than 128 filters on line N", and returns false.
bool parseParametricEq(std::string_view text, PeqSpec& spec, std::string* errorText = nullptr);

// Longest ParametricEQ file and most filters a text may hold (real ones have a few hundred bytes
// and about ten filters).
inline constexpr std::size_t kMaxEqFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxEqBands = 128;

// Reads the whole file (bytes unchanged, the path as given) into text. Fails with
// "cannot open " + path when it cannot be opened or read, "not a regular file: " + path for a
// FIFO or device, and "EQ file larger than 1 MiB: " + path above kMaxEqFileBytes.
bool readEqText(const std::string& path, std::string& text, std::string* errorText = nullptr);

// Reads the file as readEqText does and parses it.
bool readEqFile(const std::string& path, PeqSpec& spec, std::string* errorText = nullptr);

// The section type of an upper-cased filter keyword (PK, LSC, HPQ, ...).
std::optional<int> peqTypeFromKeyword(std::string_view upperWord);

// Every byte a-z upper-cased, every other byte unchanged (independent of the locale).
std::string toUpperText(std::string_view text);

// The configuration line of an EQ in force: "EQ: " + name + " (N bands, preamp P dB)", P with
// "%f".
std::string eqLogLine(const std::string& name, const PeqSpec& spec);

}  // namespace korvane::relay
