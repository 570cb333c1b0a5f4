/*
 * Feeds the upmixer signals whose result can be worked out by hand and compares its eight output
 * channels with the values the style presets lead to. An out-of-phase impulse isolates the
 * ambience paths, identical channels isolate centre, front and LFE, and seeded noise compares
 * whole runs sample by sample. Every test prepares an upmixer with a rate and a preset before it
 * processes anything. The last test covers the style names and what out-of-range styles fall back
 * to.
 */
#include "relay/upmix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "audio-common/biquad.h"

namespace korvane::relay {

namespace {

struct Outputs {
  std::array<std::vector<float>, 8> ch;
  // Points into the buffers of ch, which therefore must not be resized. A copy of the struct would
  // still point at the original's buffers.
  std::array<float*, 8> ptr{};
  explicit Outputs(std::size_t n) {
    for (int s = 0; s < 8; ++s) {
      ch[s].assign(n, 0.0f);
      ptr[s] = ch[s].data();
    }
  }
};

std::size_t firstNonZero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) return i;
  // An all-zero buffer gives its size, which equals none of the expected delays.
  return v.size();
}

struct StyleCase {
  std::int32_t style;
  std::size_t sideL, sideR, rearL, rearR;  // delays at 48 kHz
};

// A pure difference signal (L = impulse, R = -impulse) reaches only the ambience outputs; each one
// starts at its delay with the first sample of its all-pass chain, scaled and signed by the style.
TEST(Upmixer, AmbienceDelaysGainsAndPolarityOfEachStyle) {
  // The delays are fixed times: 288 samples at 48 kHz are 6 ms, which at 44.1 kHz is 264.6
  // samples, so DelaysAt44100 expects 265.
  const StyleCase cases[] = {
      {0, 288, 325, 672, 786},
      {1, 192, 217, 480, 562},
      {2, 432, 488, 960, 1123},
      {3, 144, 163, 336, 393},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("style " + std::to_string(c.style));
    const UpmixPreset p = upmixPreset(c.style);
    Upmixer u;
    u.prepare(48000, p);
    EXPECT_EQ(u.delaySamples(0), c.sideL);
    EXPECT_EQ(u.delaySamples(1), c.sideR);
    EXPECT_EQ(u.delaySamples(2), c.rearL);
    EXPECT_EQ(u.delaySamples(3), c.rearR);

    // Longer than the largest delay, 1123, so that each output's first sample lies within the
    // buffer.
    const std::size_t n = 1200;
    std::vector<float> L(n, 0.0f), R(n, 0.0f);
    L[0] = 1.0f;
    R[0] = -1.0f;
    Outputs out(n);
    u.process(L.data(), R.data(), out.ptr.data(), n);

    const double b0 = audio::designBiquad(audio::kLowPass, 48000, p.ambienceCutHz, 0.7071, 0).b0;
    // A biquad starting from zero state answers its first input x with b0 * x, and half the
    // difference of 1 and -1 is 1.
    const float a = static_cast<float>(b0);  // first sample of the low-passed difference
    EXPECT_EQ(firstNonZero(out.ch[6]), c.sideL);
    EXPECT_EQ(firstNonZero(out.ch[7]), c.sideR);
    EXPECT_EQ(firstNonZero(out.ch[4]), c.rearL);
    EXPECT_EQ(firstNonZero(out.ch[5]), c.rearR);
    const float side = static_cast<float>(p.sideGain), rear = static_cast<float>(p.rearGain);
    EXPECT_NEAR(out.ch[6][c.sideL], -0.45f * a * side, 1e-7);
    EXPECT_NEAR(out.ch[7][c.sideR], -(0.45f * a * side), 1e-7);
    EXPECT_NEAR(out.ch[4][c.rearL], 0.18f * a * rear, 1e-7);
    EXPECT_NEAR(out.ch[5][c.rearR], -(0.1925f * a * rear), 1e-7);
    // Fully out-of-phase content: no centre, front pair unchanged, no LFE.
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out.ch[2][i], 0.0f);
      ASSERT_EQ(out.ch[0][i], L[i]);
      ASSERT_EQ(out.ch[1][i], R[i]);
      ASSERT_NEAR(out.ch[3][i], 0.0f, 1e-12);
    }
  }
}

TEST(Upmixer, DelaysAt44100) {
  Upmixer u;
  u.prepare(44100, upmixPreset(0));
  EXPECT_EQ(u.delaySamples(0), 265u);
  EXPECT_EQ(u.delaySamples(1), 299u);
  EXPECT_EQ(u.delaySamples(2), 617u);
  EXPECT_EQ(u.delaySamples(3), 722u);
}

// Identical left and right: full correlation from the first sample, the centre and front weights
// of the style, silent ambience, and an LFE that settles at lfeGain x the mid signal.
TEST(Upmixer, CentreFrontAndLfeWeightsOfEachStyle) {
  for (std::int32_t style = 0; style < 4; ++style) {
    SCOPED_TRACE("style " + std::to_string(style));
    const UpmixPreset p = upmixPreset(style);
    Upmixer u;
    u.prepare(48000, p);
    // Half a second gives the LFE filter time to settle, which is why only its last sample is
    // checked. The other weights must hold from sample 0.
    const std::size_t n = 24000;
    std::vector<float> x(n, 0.25f);
    Outputs out(n);
    u.process(x.data(), x.data(), out.ptr.data(), n);
    // Both inputs are 0.25, so the mid signal is 0.25 and the centre is a quarter of p.centre. The
    // front pair then loses centreCut times that.
    const float w = static_cast<float>(p.centre) * 0.5f * (0.25f + 0.25f);
    for (std::size_t i = 0; i < n; i += 997) {
      ASSERT_FLOAT_EQ(out.ch[2][i], w);
      ASSERT_FLOAT_EQ(out.ch[0][i], 0.25f - static_cast<float>(p.centreCut) * w);
      ASSERT_FLOAT_EQ(out.ch[1][i], 0.25f - static_cast<float>(p.centreCut) * w);
      for (int s = 4; s < 8; ++s) ASSERT_EQ(out.ch[s][i], 0.0f);
    }
    EXPECT_NEAR(out.ch[3][n - 1], p.lfeGain * 0.25, 1e-5);
  }
}

TEST(Upmixer, SilenceStaysSilentAndResetEqualsAFreshSetup) {
  Upmixer u;
  u.prepare(48000, upmixPreset(2));
  const std::size_t n = 4096;
  std::vector<float> zero(n, 0.0f);
  Outputs out(n);
  u.process(zero.data(), zero.data(), out.ptr.data(), n);
  for (int s = 0; s < 8; ++s)
    for (float v : out.ch[s]) ASSERT_EQ(v, 0.0f);

  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 0.2f);
  std::vector<float> L(n), R(n);
  for (std::size_t i = 0; i < n; ++i) {
    L[i] = g(rng);
    // R shares half of L and adds noise of its own, so the signal has both a common and a
    // difference part.
    R[i] = 0.5f * L[i] + g(rng);
  }
  Outputs first(n), second(n);
  // This run only fills the filters and delay lines with leftovers for reset to clear. Its output
  // is overwritten by the run after the reset.
  u.process(L.data(), R.data(), first.ptr.data(), n);
  u.reset();
  Upmixer fresh;
  fresh.prepare(48000, upmixPreset(2));
  u.process(L.data(), R.data(), first.ptr.data(), n);
  fresh.process(L.data(), R.data(), second.ptr.data(), n);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(first.ch[s], second.ch[s]) << "slot " << s;
}

TEST(Upmixer, CompetitiveHasNoLfeAndCapsTheAmbienceCornerAtLowRates) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.2f);
  const std::size_t n = 8000;
  std::vector<float> L(n), R(n);
  for (std::size_t i = 0; i < n; ++i) {
    L[i] = g(rng);
    R[i] = g(rng);
  }
  const auto run = [&](const UpmixPreset& p) {
    Upmixer u;
    u.prepare(16000, p);
    Outputs out(n);
    u.process(L.data(), R.data(), out.ptr.data(), n);
    // Only the sample buffers leave the lambda; the pointers to them end with out.
    return out.ch;
  };
  UpmixPreset capped = upmixPreset(3);
  capped.ambienceCutHz = 7200;  // 0.45 x 16000
  UpmixPreset lower = upmixPreset(3);
  lower.ambienceCutHz = 7000;
  const auto competitive = run(upmixPreset(3));
  for (float v : competitive[3]) ASSERT_EQ(v, 0.0f);
  // The style's own corner must give exactly the 7200 Hz result at this rate. The 7000 Hz run
  // shows that the output does react to the corner, without which the equality would prove
  // nothing.
  EXPECT_EQ(competitive[6], run(capped)[6]);
  EXPECT_NE(competitive[6], run(lower)[6]);
}

TEST(UpmixStyle, NamesAndParsing) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t style;
  } cases[] = {{"wide", true, 0},        {"front", true, 1}, {"immersive", true, 2},
               {"competitive", true, 3}, {"Wide", false, 0}, {"off", false, 0},
               {"", false, 0},           {"wide ", false, 0}};
  for (const auto& c : cases) {
    std::int32_t style = 99;
    EXPECT_EQ(parseUpmixStyle(c.text, style), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(style, c.style) << c.text;
    }
  }
  EXPECT_STREQ(upmixStyleName(-1), "wide");
  EXPECT_STREQ(upmixStyleName(0), "wide");
  EXPECT_STREQ(upmixStyleName(1), "front");
  EXPECT_STREQ(upmixStyleName(2), "immersive");
  EXPECT_STREQ(upmixStyleName(3), "competitive");
  // Style 7 does not exist and gets the centre weight of style 0, just as the name of -1 is that
  // of style 0.
  EXPECT_EQ(upmixPreset(7).centre, upmixPreset(0).centre);
}

}  // namespace

}  // namespace korvane::relay
