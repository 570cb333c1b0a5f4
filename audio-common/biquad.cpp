/*
 * Works out the angle's sine and cosine, alpha and the gain term once, lets the switch build six
 * raw coefficients from them for the chosen section type, and then scales the set so that a0
 * becomes 1 and need not be stored.
 */
#include "audio-common/biquad.h"

#include <cmath>
#include <numbers>

namespace korvane::audio {

BiquadCoeffs designBiquad(int type, double sampleRate, double freqHz, double q, double gainDb) {
  // Dividing by 40 rather than 20 gives the square root of the linear gain. At +12 dB A is about
  // 1.995, and the peaking section reaches A * A, about 3.98, at its centre frequency.
  const double A = std::pow(10.0, gainDb / 40.0);
  const double w0 = 2.0 * std::numbers::pi * freqHz / sampleRate;
  const double cw = std::cos(w0);
  const double sw = std::sin(w0);
  // Written as a negated comparison so that a NaN q takes the fallback too.
  if (!(q > 0.0)) q = 0.7071;
  const double alpha = sw / (2.0 * q);
  const double sqA2alpha = 2.0 * std::sqrt(A) * alpha;

  // An unknown type keeps these values, so the output equals the input.
  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (type) {
    case kPeaking:
      b0 = 1 + alpha * A;
      b1 = -2 * cw;
      b2 = 1 - alpha * A;
      a0 = 1 + alpha / A;
      a1 = -2 * cw;
      a2 = 1 - alpha / A;
      break;
    case kLowShelf:
      b0 = A * ((A + 1) - (A - 1) * cw + sqA2alpha);
      b1 = 2 * A * ((A - 1) - (A + 1) * cw);
      b2 = A * ((A + 1) - (A - 1) * cw - sqA2alpha);
      a0 = (A + 1) + (A - 1) * cw + sqA2alpha;
      a1 = -2 * ((A - 1) + (A + 1) * cw);
      a2 = (A + 1) + (A - 1) * cw - sqA2alpha;
      break;
    case kHighShelf:
      b0 = A * ((A + 1) + (A - 1) * cw + sqA2alpha);
      b1 = -2 * A * ((A - 1) + (A + 1) * cw);
      b2 = A * ((A + 1) + (A - 1) * cw - sqA2alpha);
      a0 = (A + 1) - (A - 1) * cw + sqA2alpha;
      a1 = 2 * ((A - 1) - (A + 1) * cw);
      a2 = (A + 1) - (A - 1) * cw - sqA2alpha;
      break;
    case kLowPass:
      b0 = (1 - cw) / 2;
      b1 = 1 - cw;
      b2 = (1 - cw) / 2;
      a0 = 1 + alpha;
      a1 = -2 * cw;
      a2 = 1 - alpha;
      break;
    case kHighPass:
      b0 = (1 + cw) / 2;
      b1 = -(1 + cw);
      b2 = (1 + cw) / 2;
      a0 = 1 + alpha;
      a1 = -2 * cw;
      a2 = 1 - alpha;
      break;
    default:
      break;
  }
  const double inv = 1.0 / a0;
  return BiquadCoeffs{b0 * inv, b1 * inv, b2 * inv, a1 * inv, a2 * inv};
}

}  // namespace korvane::audio
