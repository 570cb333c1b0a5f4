#include "relay/eq_cascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio-common/biquad.h"

namespace korvane::relay {

namespace {

// Direct form I in double, as an independent reference for the cascade.
std::vector<double> referenceFilter(const std::vector<PeqBand>& bands, double fs, double preamp,
                                    const std::vector<float>& in) {
  std::vector<double> x(in.begin(), in.end());
  for (double& v : x) v = static_cast<float>(v * preamp);
  for (const PeqBand& b : bands) {
    const audio::BiquadCoeffs c = audio::designBiquad(b.type, fs, b.fc, b.q, b.gainDb);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = c.b0 * v + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return x;
}

// The cascade's arithmetic done plainly: each channel's preamp, then section after section over
// the whole block in transposed direct form, the sample rounded to float between sections.
// sections (channel-major, perChannel each) carries the states on.
void oneSectionAfterTheOther(std::vector<BiquadSection>& sections, std::size_t perChannel,
                             float preampGain, std::vector<std::vector<float>>& x) {
  for (std::size_t c = 0; c < x.size(); ++c) {
    for (auto& v : x[c]) v *= preampGain;
    for (std::size_t j = 0; j < perChannel; ++j) {
      BiquadSection& s = sections[c * perChannel + j];
      for (auto& v : x[c]) {
        const double in = v;
        const double y = s.b0 * in + s.z1;
        s.z1 = s.b1 * in - s.a1 * y + s.z2;
        s.z2 = s.b2 * in - s.a2 * y;
        v = static_cast<float>(y);
      }
    }
  }
}

TEST(EqCascade, FiltersEachChannelLikeTheReferenceAcrossBlocks) {
  PeqSpec spec;
  spec.preampDb = -3;
  spec.bands = {{audio::kPeaking, 1000, 6, 1.0},
                {audio::kLowShelf, 120, -4, 0.7071},
                {audio::kHighPass, 30, 0, 0.7071}};
  EqCascade eq;
  eq.prepare(spec, 48000, 2);
  EXPECT_EQ(eq.perChannel, 3u);
  EXPECT_EQ(eq.sections.size(), 6u);

  const size_t n = 4800;
  std::vector<float> left(n), right(n);
  unsigned seed = 1;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    left[i] = static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
    right[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  }
  const std::vector<double> refL = referenceFilter(spec.bands, 48000, eq.preampGain, left);
  const std::vector<double> refR = referenceFilter(spec.bands, 48000, eq.preampGain, right);
  for (size_t off = 0; off < n; off += 32) {  // state carries across blocks
    float* bufs[2] = {&left[off], &right[off]};
    eq.process(bufs, 2, 32);
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(left[i], refL[i], 1e-5) << i;
    ASSERT_NEAR(right[i], refR[i], 1e-5) << i;
  }
}

// Section after section over the whole block in transposed direct form, the sample rounded to
// float between sections: the cascade's results and states must match this to the bit, whatever
// order it schedules the work in. Odd and even band counts, one pass of sections or several, and
// blocks shorter and longer than the sections' pipeline.
TEST(EqCascade, SameBitsAsOneSectionAfterTheOtherForAnyBandAndChannelCount) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (int channels : {1, 2, 3}) {
    for (std::size_t bandCount :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{6},
          std::size_t{7}, std::size_t{10}, std::size_t{17}, std::size_t{24}}) {
      PeqSpec spec;
      spec.preampDb = -3;
      for (std::size_t j = 0; j < bandCount; ++j)
        spec.bands.push_back({static_cast<int>(j % 3), 60.0 * (j % 10 + 1) * (j % 10 + 1),
                              3.0 - static_cast<double>(j % 10), 0.7 + 0.2 * (j % 10)});
      EqCascade eq;
      eq.prepare(spec, 48000, channels);
      ASSERT_EQ(eq.perChannel, bandCount);
      std::vector<BiquadSection> ref = eq.sections;
      for (const std::size_t frames :
           {std::size_t{37}, std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{64}}) {
        std::vector<std::vector<float>> x(channels, std::vector<float>(frames));
        for (auto& ch : x)
          for (auto& v : ch) v = g(rng);
        auto expect = x;
        oneSectionAfterTheOther(ref, bandCount, eq.preampGain, expect);
        std::vector<float*> ptrs;
        for (auto& ch : x) ptrs.push_back(ch.data());
        eq.process(ptrs.data(), channels, frames);
        for (int c = 0; c < channels; ++c)
          ASSERT_EQ(x[c], expect[c])
              << channels << " channels, " << bandCount << " bands, " << frames << " frames";
        for (std::size_t j = 0; j < ref.size(); ++j) {
          ASSERT_EQ(eq.sections[j].z1, ref[j].z1) << channels << " channels, section " << j;
          ASSERT_EQ(eq.sections[j].z2, ref[j].z2) << channels << " channels, section " << j;
        }
      }
    }
  }
}

// Bands at 0 dB (peaking and shelving: sections that give their samples back unchanged) before,
// between and after working bands, or alone: the results and states are those of running every
// section, to the bit, across blocks, for one channel and for pairs.
TEST(EqCascade, BandsAtZeroDbAnywhereGiveTheSameBitsAsRunningEverySection) {
  const PeqBand flatPeak{audio::kPeaking, 1000, 0, 1.0};
  const PeqBand flatLowShelf{audio::kLowShelf, 105, 0, 0.7};
  const PeqBand flatHighShelf{audio::kHighShelf, 10000, 0, 0.7};
  const PeqBand peak{audio::kPeaking, 250, 4, 1.4};
  const PeqBand cut{audio::kPeaking, 4000, -3, 2};
  const PeqBand highPass{audio::kHighPass, 30, 0, 0.7071};
  const struct {
    const char* what;
    std::vector<PeqBand> bands;
  } cases[] = {
      {"all flat", {flatPeak, flatLowShelf, flatHighShelf}},
      {"flat first", {flatPeak, flatLowShelf, peak, cut}},
      {"flat last", {peak, cut, highPass, flatHighShelf}},
      {"flat between", {peak, flatPeak, flatLowShelf, cut, flatHighShelf, highPass}},
      {"alternating", {flatPeak, peak, flatLowShelf, cut, flatHighShelf, highPass, flatPeak}},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (const auto& c : cases) {
    for (int channels : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(channels) + " channels");
      PeqSpec spec;
      spec.preampDb = -2;
      spec.bands = c.bands;
      EqCascade eq;
      eq.prepare(spec, 48000, channels);
      ASSERT_EQ(eq.perChannel, c.bands.size());
      std::vector<BiquadSection> ref = eq.sections;
      for (int blockNo = 0; blockNo < 3; ++blockNo) {
        std::vector<std::vector<float>> x(channels, std::vector<float>(32));
        for (auto& ch : x)
          for (auto& v : ch) v = g(rng);
        auto expect = x;
        oneSectionAfterTheOther(ref, eq.perChannel, eq.preampGain, expect);
        std::vector<float*> ptrs;
        for (auto& ch : x) ptrs.push_back(ch.data());
        eq.process(ptrs.data(), channels, 32);
        for (int ch = 0; ch < channels; ++ch) ASSERT_EQ(x[ch], expect[ch]) << "block " << blockNo;
        for (std::size_t j = 0; j < ref.size(); ++j) {
          ASSERT_EQ(eq.sections[j].z1, ref[j].z1) << "section " << j;
          ASSERT_EQ(eq.sections[j].z2, ref[j].z2) << "section " << j;
        }
      }
    }
  }
}

TEST(EqCascade, PreampAloneAndExtraChannelsUntouched) {
  PeqSpec spec;
  spec.preampDb = -6;
  EqCascade eq;
  eq.prepare(spec, 48000, 2);
  std::vector<float> a(8, 1.0f), b(8, 1.0f), c(8, 1.0f);
  float* bufs[3] = {a.data(), b.data(), c.data()};
  eq.process(bufs, 3, 8);
  EXPECT_FLOAT_EQ(a[7], 0.5011872f);
  EXPECT_FLOAT_EQ(b[0], 0.5011872f);
  EXPECT_EQ(c[3], 1.0f);  // beyond the cascade's two channels
}

TEST(EqCascade, BandsAtOrAboveHalfTheRateAreDropped) {
  PeqSpec spec;
  spec.bands = {{audio::kPeaking, 24000, 3, 1},
                {audio::kPeaking, 23999, 3, 1},
                {audio::kPeaking, 30000, 3, 1}};
  EqCascade eq;
  eq.prepare(spec, 48000, 2);
  EXPECT_EQ(eq.perChannel, 1u);
  EXPECT_EQ(eq.sections.size(), 2u);
  const audio::BiquadCoeffs c = audio::designBiquad(audio::kPeaking, 48000, 23999, 1, 3);
  EXPECT_EQ(eq.sections[1].b0, c.b0);
  EXPECT_EQ(eq.sections[1].z1, 0.0);
}

// A band whose coefficients overflow (a Q so small that the bandwidth term is infinite) cannot
// run: it is dropped like a band above half the rate, and the rest of the EQ still filters.
TEST(EqCascade, BandsWithNonFiniteCoefficientsAreDropped) {
  auto eq = makeEq(
      "Preamp: -6 dB\n"
      "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1e-320\n"
      "Filter 2: ON LSC Fc 100 Hz Gain 4 dB Q 1e-320\n"
      "Filter 3: ON PK Fc 2000 Hz Gain -2 dB Q 1.0\n",
      48000);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->perChannel, 1u);
  ASSERT_EQ(eq->sections.size(), 2u);
  const audio::BiquadCoeffs c = audio::designBiquad(audio::kPeaking, 48000, 2000, 1.0, -2);
  EXPECT_EQ(eq->sections[0].b0, c.b0);

  std::vector<float> left(256), right(256);
  for (size_t i = 0; i < left.size(); ++i)
    left[i] = right[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
  float* bufs[2] = {left.data(), right.data()};
  eq->process(bufs, 2, left.size());
  float peak = 0.0f;
  for (size_t i = 0; i < left.size(); ++i) {
    ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_GT(peak, 0.1f);  // still sound, not silence
}

// A block in which an infinity reaches the sections (from the input, or from a preamp or band
// gains beyond what a float holds) leaves no infinity or NaN in their states: the next block
// filters as a fresh cascade would, for every band count (each path of the cascade) and a single
// channel as well as a pair.
TEST(EqCascade, AnOverflowingBlockLeavesTheStatesFinite) {
  const struct {
    const char* what;
    double preampDb;
    double gainDb;
    float poison;
    bool afresh;  // the next block as from a fresh cascade (else only finite states)
  } cases[] = {
      {"infinite input", 0, 6, INFINITY, true},
      {"negative infinite input", 0, 6, -INFINITY, true},
      {"NaN input", 0, 6, NAN, true},
      {"largest float through a boost", 0, 60, 3.4e38f, false},
      {"preamp and gains beyond a float", 770, 20, 1.0f, false},
  };
  for (const auto& c : cases) {
    for (int bands : {1, 3, 4, 9}) {
      for (int channels : {1, 2}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(bands) + " bands, " +
                     std::to_string(channels) + " channels");
        PeqSpec spec;
        spec.preampDb = c.preampDb;
        for (int b = 0; b < bands; ++b)
          spec.bands.push_back({audio::kPeaking, 500.0 + 700 * b, c.gainDb, 1});
        EqCascade hit, fresh;
        hit.prepare(spec, 48000, channels);
        fresh.prepare(spec, 48000, channels);
        std::vector<float> l(64, 0.25f), r(64, -0.25f);
        l[10] = r[20] = c.poison;
        float* bufs[2] = {l.data(), r.data()};
        hit.process(bufs, channels, l.size());
        for (const BiquadSection& s : hit.sections)
          ASSERT_TRUE(std::isfinite(s.z1) && std::isfinite(s.z2));
        if (!c.afresh) continue;
        std::vector<float> l1(64), r1(64);
        for (std::size_t i = 0; i < l1.size(); ++i) l1[i] = r1[i] = std::sin(0.05f * i) * 0.5f;
        std::vector<float> l2 = l1, r2 = r1;
        float* again[2] = {l1.data(), r1.data()};
        float* clean[2] = {l2.data(), r2.data()};
        hit.process(again, channels, l1.size());
        fresh.process(clean, channels, l2.size());
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(r1, r2);
      }
    }
  }
}

TEST(MakeEq, EmptyTextIsFlatAndBadTextFails) {
  std::string error;
  auto flat = makeEq("", 48000, &error);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->sections.empty());
  EXPECT_EQ(flat->preampGain, 1.0f);
  std::vector<float> x = {0.25f, -1.0f};
  float* bufs[2] = {x.data(), x.data()};
  flat->process(bufs, 2, 2);
  EXPECT_EQ(x[0], 0.25f);

  auto eq =
      makeEq("Preamp: -6.2 dB\nFilter 1: ON PK Fc 105 Hz Gain -2.3 dB Q 0.70\n", 48000, &error);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->channels, 2);
  EXPECT_EQ(eq->perChannel, 1u);
  EXPECT_FLOAT_EQ(eq->preampGain, static_cast<float>(std::pow(10.0, -0.31)));

  EXPECT_FALSE(makeEq("Filter 1: ON PK Gain 3\n", 48000, &error));
  EXPECT_EQ(error, "missing Fc on line 1");
}

}  // namespace

}  // namespace korvane::relay
