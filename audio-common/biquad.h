#pragma once

namespace korvane::audio {

// Section types of designBiquad; any other value designs a pass-through section.
enum BiquadType : int { kPeaking = 0, kLowShelf = 1, kHighShelf = 2, kLowPass = 3, kHighPass = 4 };

// Coefficients already divided by a0, for y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct BiquadCoeffs {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The second-order sections of the Audio EQ Cookbook. A q that is not greater than 0 (or not a
// number) is taken as 0.7071. freqHz is not checked against the Nyquist frequency.
BiquadCoeffs designBiquad(int type, double sampleRate, double freqHz, double q, double gainDb);

}  // namespace korvane::audio
