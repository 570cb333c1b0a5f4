#include "audio-common/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

double magnitudeDb(const korvane::audio::BiquadCoeffs& c, double freqHz, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freqHz / fs);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
  return 20.0 * std::log10(std::abs(h));
}

struct Case {
  const char* name;
  int type;
  double fc, q, gainDb;
  double b0, b1, b2, a1, a2;  // reference values computed independently in double precision
  double atFcDb, atDcDb, atNyquistDb;  // NaN: not checked (a zero of the response)
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

const Case kCases[] = {
    {"peaking", 0, 1000, 1.0, 6.0, 1.04395308699, -1.89532072394, 0.86772228476, -1.89532072394,
     0.91167537175, 6.0, 0.0, 0.0},
    {"low shelf", 1, 100, 0.7071, 6.0, 1.00321792607, -1.98436428372, 0.981386521337,
     -1.98442418207, 0.984544549051, 3.0, 6.0, 0.0},
    {"high shelf", 2, 8000, 0.7071, -4.0, 0.739665915931, -0.367562123486, 0.159445287422,
     -0.737996426456, 0.269545506322, -2.0, 0.0, -4.0},
    {"low-pass", 3, 120, 0.7071, 9.0, 6.10061723314e-05, 1.22012344663e-04, 6.10061723314e-05,
     -1.97778627543, 0.978030300116, -3.0104, 0.0, kNone},
    {"high-pass", 4, 20, 0.7071, -9.0, 0.998150493503, -1.99630098701, 0.998150493503,
     -1.99629756639, 0.996304407617, -3.0104, kNone, 0.0},
    {"peaking, EQ text example", 0, 105, 0.70, -2.3, 0.997421733552, -1.97764775501, 0.980412835278,
     -1.97764775501, 0.97783456883, -2.3, 0.0, 0.0},
};

TEST(DesignBiquad, MatchesCookbookCoefficientsAndResponses) {
  const double fs = 48000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const korvane::audio::BiquadCoeffs k =
        korvane::audio::designBiquad(c.type, fs, c.fc, c.q, c.gainDb);
    const double tol = 1e-10;
    EXPECT_NEAR(k.b0, c.b0, tol * std::max(1.0, std::fabs(c.b0)));
    EXPECT_NEAR(k.b1, c.b1, tol * std::max(1.0, std::fabs(c.b1)));
    EXPECT_NEAR(k.b2, c.b2, tol * std::max(1.0, std::fabs(c.b2)));
    EXPECT_NEAR(k.a1, c.a1, tol);
    EXPECT_NEAR(k.a2, c.a2, tol);
    EXPECT_NEAR(magnitudeDb(k, c.fc, fs), c.atFcDb, 2e-3);
    if (!std::isnan(c.atDcDb)) {
      EXPECT_NEAR(magnitudeDb(k, 0, fs), c.atDcDb, 1e-6);
    }
    if (!std::isnan(c.atNyquistDb)) {
      EXPECT_NEAR(magnitudeDb(k, fs / 2, fs), c.atNyquistDb, 1e-6);
    }
  }
}

TEST(DesignBiquad, NonPositiveOrMissingQUsesDefault) {
  const korvane::audio::BiquadCoeffs ref = korvane::audio::designBiquad(0, 48000, 1000, 0.7071, 6);
  for (double q : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const korvane::audio::BiquadCoeffs k = korvane::audio::designBiquad(0, 48000, 1000, q, 6);
    EXPECT_EQ(k.b0, ref.b0) << q;
    EXPECT_EQ(k.a1, ref.a1) << q;
    EXPECT_EQ(k.a2, ref.a2) << q;
  }
}

TEST(DesignBiquad, UnknownTypeIsPassThrough) {
  for (int type : {7, -1, 5}) {
    const korvane::audio::BiquadCoeffs k = korvane::audio::designBiquad(type, 48000, 1000, 1.0, 6);
    EXPECT_EQ(k.b0, 1.0);
    EXPECT_EQ(k.b1, 0.0);
    EXPECT_EQ(k.b2, 0.0);
    EXPECT_EQ(k.a1, 0.0);
    EXPECT_EQ(k.a2, 0.0);
  }
}

}  // namespace
