/*
 * Compares the coefficients designBiquad returns with reference numbers read from a JSON table,
 * then evaluates the transfer function they describe at fc, at 0 Hz and at half the sample rate.
 * No samples are filtered: the response comes straight from the formula. Two further tests pin the
 * results for an unusable Q and for type numbers that select no filter.
 */
#include "audio-common/biquad.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Gain of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) on the unit circle, with z1
// standing for z^-1. The leading 1 means c must already be divided by a0. At 0 Hz z1 is 1, so the
// gain is (b0 + b1 + b2) / (1 + a1 + a2); at fs / 2 z1 is -1.
double magnitudeDb(const korvane::audio::BiquadCoeffs& c, double freqHz, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freqHz / fs);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
  return 20.0 * std::log10(std::abs(h));
}

struct Case {
  std::string name;
  int type = 0;
  double fc = 0, q = 0, gainDb = 0;
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;   // reference values computed independently
  double atFcDb = 0, atDcDb = 0, atNyquistDb = 0;  // NaN: not checked (a zero of the response)
};

// The table of expected coefficients that the page's tests read as well.
std::vector<Case> cookbookCases() {
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/audio-common/tests/biquad_cases.json");
  const nlohmann::json table = nlohmann::json::parse(file);
  // JSON has no NaN, so the table writes null where the response is zero and its level in dB has
  // no finite value.
  const auto orNone = [](const nlohmann::json& v) {
    return v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>();
  };
  std::vector<Case> cases;
  for (const nlohmann::json& c : table.at("cases")) {
    // The values fill Case in the order its fields are declared, so the two must change together.
    // at() throws on a missing key, so an incomplete entry cannot pass as zeros.
    cases.push_back(Case{c.at("name"), c.at("type"), c.at("fc"), c.at("q"), c.at("gainDb"),
                         c.at("b0"), c.at("b1"), c.at("b2"), c.at("a1"), c.at("a2"),
                         orNone(c.at("atFcDb")), orNone(c.at("atDcDb")),
                         orNone(c.at("atNyquistDb"))});
  }
  return cases;
}

TEST(DesignBiquad, MatchesCookbookCoefficientsAndResponses) {
  const double fs = 48000;
  const std::vector<Case> cases = cookbookCases();
  // The loop below would pass on an empty table; the count also has to follow when a case is
  // added.
  ASSERT_EQ(cases.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const korvane::audio::BiquadCoeffs k =
        korvane::audio::designBiquad(c.type, fs, c.fc, c.q, c.gainDb);
    const double tol = 1e-10;
    // The b tolerance is relative above 1 and absolute below: a coefficient of 4 may be off by
    // 4e-10, one of 0.01 by 1e-10.
    EXPECT_NEAR(k.b0, c.b0, tol * std::max(1.0, std::fabs(c.b0)));
    EXPECT_NEAR(k.b1, c.b1, tol * std::max(1.0, std::fabs(c.b1)));
    EXPECT_NEAR(k.b2, c.b2, tol * std::max(1.0, std::fabs(c.b2)));
    EXPECT_NEAR(k.a1, c.a1, tol);
    EXPECT_NEAR(k.a2, c.a2, tol);
    // Checked without a NaN test, unlike the two below, so each case needs a number for atFcDb.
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
  // NaN compares false with everything, so it needs its own row beside zero and the negative
  // value. The results must equal those for 0.7071 exactly, not just closely.
  for (double q : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const korvane::audio::BiquadCoeffs k = korvane::audio::designBiquad(0, 48000, 1000, q, 6);
    EXPECT_EQ(k.b0, ref.b0) << q;
    EXPECT_EQ(k.a1, ref.a1) << q;
    EXPECT_EQ(k.a2, ref.a2) << q;
  }
}

TEST(DesignBiquad, UnknownTypeIsPassThrough) {
  // The 6 dB gain passed here must have no effect either: b0 = 1 with the rest 0 returns the input
  // unchanged.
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
