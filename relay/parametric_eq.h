#pragma once
// The ParametricEQ text form (AutoEq): "Preamp: -6.2 dB" and "Filter 1: ON PK Fc 105 Hz Gain
// -2.3 dB Q 0.70" lines; every other line is ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// "bad number on line N" or "missing Fc on line N" and returns false.
bool parseParametricEq(std::string_view text, PeqSpec& spec, std::string* errorText = nullptr);

// Reads the whole file (bytes unchanged, the path as given) and parses it; a file that cannot be
// opened or read fails with "cannot open " + path.
bool readEqFile(const std::string& path, PeqSpec& spec, std::string* errorText = nullptr);

// The section type of an upper-cased filter keyword (PK, LSC, HPQ, ...).
std::optional<int> peqTypeFromKeyword(std::string_view upperWord);

// Every byte a-z upper-cased, every other byte unchanged (independent of the locale).
std::string toUpperText(std::string_view text);
