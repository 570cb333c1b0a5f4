#include "relay/processor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "relay/hrir_set.h"
#include "relay/tests/support/hrir_fixture.h"
#include "relay/tests/support/processor_fixture.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

// Feeds whole blocks of interleaved source frames and collects the interleaved stereo output.
std::vector<float> run(Processor& p, const std::vector<float>& input) {
  const std::size_t ch = static_cast<std::size_t>(p.channels);
  const std::size_t frames = input.size() / ch;
  std::vector<float> out;
  for (std::size_t pos = 0; pos + p.block <= frames; pos += p.block) {
    processBlock(p, input.data() + pos * ch);
    out.insert(out.end(), p.interleaved.begin(), p.interleaved.end());
  }
  return out;
}

TEST(ChannelMap, FollowsTheMaskOrTheDefaultsForTheCount) {
  const struct {
    int channels;
    std::uint32_t mask;
    std::vector<std::int32_t> map;
  } cases[] = {
      {1, 0, {2}},
      {2, 0, {0, 1}},
      {3, 0, {0, 1, 2}},
      {6, 0, {0, 1, 2, 3, 4, 5}},
      {9, 0, {0, 1, 2, 3, 4, 5, 6, 7, -1}},
      {8, 0x63F, {0, 1, 2, 3, 4, 5, 6, 7}},
      {8, 0xFF, {0, 1, 2, 3, 4, 5, 0, 1}},  // left/right of centre join FL/FR
      {3, 0x1 | 0x2 | 0x800, {0, 1, -1}},   // a bit outside the table is dropped
      {2, 0x63F, {0, 1}},                   // more bits than channels
      {4, 0x3, {0, 1, -1, -1}},             // fewer bits than channels
      {1, 0x100, {2}},                      // back centre
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildChannelMap(c.channels, c.mask), c.map) << c.channels << " / " << c.mask;
}

// A set whose left responses are all unit impulses and whose right responses are silent (and the
// mirror set): each speaker reaches its ear sample-exactly, the LFE at half level.
TEST(Processor, UnitImpulseSetRendersEverySpeakerToItsEarWithTheLfeHalved) {
  TempDir t;
  for (int ear = 0; ear < 2; ++ear) {
    std::array<EarPair, 8> pairs;
    for (auto& p : pairs)
      p = ear == 0 ? EarPair{impulse(32), std::vector<float>(32, 0.0f)}
                   : EarPair{std::vector<float>(32, 0.0f), impulse(32)};
    const fs::path folder = t.path() / (ear == 0 ? "left" : "right");
    writeHrirFolder(folder, pairs);
    for (int slot = 0; slot < 8; ++slot) {
      SCOPED_TRACE("ear " + std::to_string(ear) + ", slot " + std::to_string(slot));
      Processor p;
      configureOrFail(p, settingsFor(folder.string()), 8, 0x63F);
      const std::size_t frames = 320;
      const auto x = noise(frames, 10 + slot);
      std::vector<float> in(8 * frames, 0.0f);
      for (std::size_t i = 0; i < frames; ++i) in[8 * i + slot] = x[i];
      const auto out = run(p, in);
      const float gain = slot == speaker::LFE ? 0.5f : 1.0f;
      for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_NEAR(out[2 * i + ear], gain * x[i], 1e-6) << i;
        ASSERT_EQ(out[2 * i + 1 - ear], 0.0f) << i;
      }
    }
  }
}

TEST(Processor, DelayedImpulseDelaysByExactlyItsPosition) {
  TempDir t;
  std::array<EarPair, 8> pairs;
  for (auto& p : pairs) p = {std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)};
  pairs[speaker::FL].left = impulse(64, 40);
  pairs[speaker::FR].right = impulse(64, 40);
  writeHrirFolder(t.path() / "d40", pairs);
  Processor p;
  configureOrFail(p, settingsFor((t.path() / "d40").string()), 2);
  const std::size_t frames = 640;
  const auto in = noise(2 * frames, 3);
  const auto out = run(p, in);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float expect = i >= 40 ? in[2 * (i - 40) + c] : 0.0f;
      ASSERT_NEAR(out[2 * i + c], expect, 1e-6) << i << " ch " << c;
    }
  }
}

TEST(Processor, BypassIsThePlainFoldDown) {
  Processor p;
  ProcessorSettings s = settingsFor("synthetic");
  s.bypass = true;
  s.upmix = 0;  // never applied in bypass
  configureOrFail(p, s, 8, 0x63F);
  const std::size_t frames = 256;
  const auto in = noise(8 * frames, 4, 0.05f);
  const auto out = run(p, in);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = &in[8 * i];
    const float l = (((f[3] + f[2]) + f[6]) + f[4]) * 0.7071f + f[0];
    const float r = (((f[3] + f[2]) + f[7]) + f[5]) * 0.7071f + f[1];
    ASSERT_EQ(out[2 * i], l) << i;
    ASSERT_EQ(out[2 * i + 1], r) << i;
  }
  EXPECT_EQ(p.limitedBlocks.load(), 0);
}

// Each speaker slot is the sum, from 0, of the source channels mapped to it, to the bit: two
// channels into one slot add up in their order, a slot with none is 0, and a -0 sample comes out
// as the +0 that 0 + -0 gives (seen here through the plain fold-down).
TEST(Processor, SpeakerSlotsAreSumsFromZeroOfTheirChannels) {
  Processor p;
  ProcessorSettings s = settingsFor("synthetic");
  s.bypass = true;
  // FL FR FC LFE, front left and right of centre (onto FL and FR), SL SR; nothing on BL and BR.
  configureOrFail(p, s, 8, 0x6CF);
  const std::size_t frames = 64;
  auto in = noise(8 * frames, 9, 0.05f);
  for (std::size_t i = 0; i < in.size(); i += 3) in[i] = -0.0f;
  const auto out = run(p, in);
  ASSERT_EQ(out.size(), 2 * frames);
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = &in[8 * i];
    const float fl = (0.0f + f[0]) + f[4], fr = (0.0f + f[1]) + f[5];
    const float fc = 0.0f + f[2], lfe = 0.0f + f[3], sl = 0.0f + f[6], sr = 0.0f + f[7];
    const float l = (((lfe + fc) + sl) + 0.0f) * 0.7071f + fl;
    const float r = (((lfe + fc) + sr) + 0.0f) * 0.7071f + fr;
    ASSERT_EQ(bits(out[2 * i]), bits(l)) << i;
    ASSERT_EQ(bits(out[2 * i + 1]), bits(r)) << i;
  }
}

TEST(Processor, EarGainsFromGainBoostAndBalance) {
  const struct {
    double gain, boost, balance;
    double left, right;  // expected dB per ear
  } cases[] = {
      {0, 0, 6, -6, 0},    {0, 0, -6, 0, -6},       {-6, 0, 0, -6, -6},
      {-10, 4, 3, -9, -6}, {-20, 12, -12, -8, -20},
  };
  for (const auto& c : cases) {
    Processor p;
    ProcessorSettings s = settingsFor("synthetic");
    s.bypass = true;
    s.gainDb = c.gain;
    s.boostDb = c.boost;
    s.balanceDb = c.balance;
    configureOrFail(p, s, 2);
    EXPECT_FLOAT_EQ(p.gainL(), static_cast<float>(std::pow(10.0, c.left / 20)));
    EXPECT_FLOAT_EQ(p.gainR(), static_cast<float>(std::pow(10.0, c.right / 20)));
    const auto in = noise(2 * 64, 5, 0.01f);
    const auto out = run(p, in);
    for (std::size_t i = 0; i < out.size(); i += 2) {
      ASSERT_FLOAT_EQ(out[i], in[i] * p.gainL());
      ASSERT_FLOAT_EQ(out[i + 1], in[i + 1] * p.gainR());
    }
  }
}

TEST(Processor, StereoReachesOnlyTheFrontPairUnlessAStyleIsChosen) {
  // One folder per slot in which only that slot has a response: the output shows whether the
  // slot carried any signal.
  TempDir t;
  const std::size_t frames = 4800;
  auto a = noise(frames, 6), b = noise(frames, 7);
  std::vector<float> in(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    in[2 * i] = a[i];
    in[2 * i + 1] = 0.6f * a[i] + 0.4f * b[i];  // partly correlated: a centre exists
  }
  for (int slot = 0; slot < 8; ++slot) {
    std::array<EarPair, 8> pairs;
    for (auto& pr : pairs) pr = {std::vector<float>(32, 0.0f), std::vector<float>(32, 0.0f)};
    pairs[slot].left = impulse(32);
    const fs::path folder = t.path() / std::to_string(slot);
    writeHrirFolder(folder, pairs);
    for (std::int32_t style : {-1, 0, 1, 2, 3}) {
      Processor p;
      ProcessorSettings s = settingsFor(folder.string());
      s.upmix = style;
      configureOrFail(p, s, 2);
      const auto out = run(p, in);
      double e = 0;
      for (std::size_t i = 0; i < out.size(); i += 2) e += out[i] * out[i];
      const bool carries = style >= 0 ? !(style == 3 && slot == speaker::LFE) : slot <= speaker::FR;
      EXPECT_EQ(e > 1e-6, carries) << "slot " << slot << ", style " << style << ", energy " << e;
    }
  }
}

TEST(Processor, LimiterCountsEachLimitedBlockOnce) {
  ProcessorSettings s = settingsFor("synthetic");
  s.bypass = true;
  s.boostDb = 12;
  {
    Processor p;
    configureOrFail(p, s, 2);
    std::vector<float> in(2 * 32 * 3, 0.9f);  // every sample of three blocks is over
    const auto out = run(p, in);
    EXPECT_EQ(p.limitedBlocks.load(), 3);
    for (float v : out) ASSERT_LE(std::abs(v), 0.8912510f);
  }
  {
    Processor p;
    configureOrFail(p, s, 2);
    std::vector<float> in(2 * 32 * 2, 0.0f);
    in[2 * (32 + 5)] = 0.5f;  // one sample of the second block is over
    run(p, in);
    EXPECT_EQ(p.limitedBlocks.load(), 1);
  }
}

TEST(Processor, ConfigureFailsWithTheLoadersAndEqReadersMessages) {
  TempDir t;
  Processor p;
  std::string err;
  std::vector<std::string> log;
  ProcessorSettings s = settingsFor((t.path() / "none").string());
  EXPECT_FALSE(p.prepare(s, 2, buildChannelMap(2, 0), err, &log));
  EXPECT_EQ(err, "cannot open " + (t.path() / "none" / "FL.wav").string());

  s.hrir = "synthetic";
  s.eq = (t.path() / "missing.txt").string();
  EXPECT_FALSE(p.prepare(s, 2, buildChannelMap(2, 0), err, &log));
  EXPECT_EQ(err, "cannot open " + s.eq);

  std::ofstream(t.path() / "bad.txt") << "Preamp: -3 dB\nFilter 1: ON PK Gain 2 Q 1\n";
  s.eq = (t.path() / "bad.txt").string();
  EXPECT_FALSE(p.prepare(s, 2, buildChannelMap(2, 0), err, &log));
  EXPECT_EQ(err, "missing Fc on line 2");

  std::ofstream(t.path() / "good.txt")
      << "Preamp: -6.2 dB\nFilter 1: ON PK Fc 105 Hz Gain -2.3 dB Q 0.70\n"
         "Filter 2: ON HS Fc 30000 Hz Gain 3 dB Q 0.7\n";
  s.eq = (t.path() / "good.txt").string();
  log.clear();
  ASSERT_TRUE(p.prepare(s, 2, buildChannelMap(2, 0), err, &log)) << err;
  EXPECT_EQ(log, (std::vector<std::string>{"HRIR: synthetic spherical head (placeholder), 256 taps",
                                           "EQ: " + s.eq + " (2 bands, preamp -6.200000 dB)"}));
  ASSERT_NE(p.eq(), nullptr);
  EXPECT_EQ(p.eq()->perChannel, 1u);  // the band above half the rate is dropped

  s.eq.clear();
  log.clear();
  ASSERT_TRUE(p.prepare(s, 2, buildChannelMap(2, 0), err, &log));
  EXPECT_EQ(log.back(), "EQ: none");
}

}  // namespace

}  // namespace korvane::relay
