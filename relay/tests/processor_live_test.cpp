// The live control block: values read once per block, objects handed over through the
// pending/retired slots, and the cross-fade to a new renderer.
#include "relay/processor.h"

#include <gtest/gtest.h>

#include "relay/hrir_set.h"
#include "relay/tests/support/hrir_fixture.h"
#include "relay/tests/support/processor_fixture.h"

namespace korvane::relay {

namespace fs = std::filesystem;

namespace {

// Folder with 256-tap responses: FL and FR reach the ear `ear` only, undelayed.
std::string earFolder(const TempDir& t, int ear) {
  // All eight pairs start silent and only FL and FR get an impulse, both into the same ear. The
  // chosen ear then plays exactly FL + FR and the other plays 0, so a sample shows at once which
  // folder's renderer made it.
  std::array<EarPair, 8> pairs;
  for (auto& p : pairs) p = {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.0f)};
  for (int s : {speaker::FL, speaker::FR})
    (ear == 0 ? pairs[s].left : pairs[s].right) = impulse(256);
  const fs::path folder = t.path() / (ear == 0 ? "toLeft" : "toRight");
  writeHrirFolder(folder, pairs);
  return folder.string();
}

struct LiveFixture : ::testing::Test {
  // Declared before p and so destroyed after it, since p.live points here.
  LiveControl live;
  Processor p;
  void configure(const std::string& hrir, std::size_t block = 32, int channels = 2) {
    ASSERT_NO_FATAL_FAILURE(configureOrFail(p, settingsFor(hrir, block), channels));
    p.live = &live;
  }
};

TEST_F(LiveFixture, RendererChangeWaitsThenCrossFadesThenPlaysTheNewRendererAlone) {
  TempDir t;
  configure(earFolder(t, 0));
  std::string err;
  auto next = loadBinauralRenderer(earFolder(t, 1), 48000, 32, err, nullptr);
  ASSERT_NE(next, nullptr) << err;
  // Ownership passes to the slots below, so the raw pointers are kept only to tell the two
  // renderers apart.
  const BinauralRenderer* nextPtr = next.get();
  const BinauralRenderer* oldPtr = p.renderer();
  offerRenderer(live, std::move(next));

  // 9 blocks of 32 are 288 frames, more than the 256 taps of a response. 45 blocks are 1440
  // frames, 30 ms at 48 kHz. The last 5 blocks check the new renderer alone.
  const std::size_t wait = 9, fade = 45, blocks = wait + fade + 5;
  const auto in = noise(2 * 32 * blocks, 1);
  for (std::size_t b = 0; b < blocks; ++b) {
    processBlock(p, &in[2 * 32 * b]);
    for (std::size_t i = 0; i < 32; ++i) {
      const float x = in[2 * (32 * b + i)] + in[2 * (32 * b + i) + 1];  // FL + FR
      float l = x, r = 0;
      if (b >= wait + fade) {
        l = 0;
        r = x;
      } else if (b >= wait) {
        // The ramp runs per sample across all fade blocks: 1/1440 at the first sample and (31 + 32
        // * 44 + 1) / 1440 = 1 at the last, so the block after the fade follows without a step.
        const float f = static_cast<float>(i + 32 * (b - wait) + 1) / static_cast<float>(32 * fade);
        l = x + (0 - x) * f;
        r = 0 + (x - 0) * f;
      }
      ASSERT_NEAR(p.interleaved[2 * i], l, 1e-6) << "block " << b << ", sample " << i;
      ASSERT_NEAR(p.interleaved[2 * i + 1], r, 1e-6) << "block " << b << ", sample " << i;
    }
    // Block 52, with one fade block still to come: the new renderer is still the incoming one and
    // has not yet taken over.
    if (b == wait + fade - 2) {
      ASSERT_EQ(p.incoming(), nextPtr);
    }
  }
  EXPECT_EQ(p.renderer(), nextPtr);
  EXPECT_EQ(p.incoming(), nullptr);
  // Compared before the sweep, after which oldPtr must not be used.
  EXPECT_EQ(live.retiredRenderer.load(), oldPtr);  // parked for another thread to free
  sweepRetired(live);
  EXPECT_EQ(live.retiredRenderer.load(), nullptr);
}

TEST_F(LiveFixture, RendererForAnotherRateOrBlockIsNeverHeard) {
  TempDir t;
  configure(earFolder(t, 0));
  std::string err;
  // 80 blocks outlast the 9 + 45 of a full wait and fade, so a renderer taken by mistake would
  // have time to be heard.
  const auto in = noise(2 * 32 * 80, 2);
  // The first pair differs only in rate and the second only in block size, so each mismatch must
  // be enough for a refusal.
  for (auto [rate, block] :
       {std::pair{44100, std::size_t{32}}, std::pair{48000, std::size_t{64}}}) {
    auto other = loadBinauralRenderer(earFolder(t, 1), rate, block, err, nullptr);
    ASSERT_NE(other, nullptr);
    const BinauralRenderer* otherPtr = other.get();
    offerRenderer(live, std::move(other));
    for (std::size_t b = 0; b < 80; ++b) {
      processBlock(p, &in[2 * 32 * b]);
      // The playing renderer is silent on the right and the offered one sounds only there, so a
      // single non-zero sample would give it away.
      for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(p.interleaved[2 * i + 1], 0.0f);
    }
    EXPECT_EQ(live.pendingRenderer.load(), nullptr);
    // A refused renderer leaves through the retired slot too, so the audio path never has to free
    // it.
    EXPECT_EQ(live.retiredRenderer.load(), otherPtr);
    EXPECT_EQ(p.incoming(), nullptr);
  }
}

TEST_F(LiveFixture, EqOffersAdoptOnlyTheLatestAndWaitForAnEmptyRetiredSlot) {
  configure("synthetic");
  const EqCascade* original = p.eq();
  // Silence will do: this test follows which cascade is in use, not how it sounds.
  std::vector<float> in(2 * 32, 0.0f);

  auto first = std::make_unique<EqCascade>();
  auto second = std::make_unique<EqCascade>();
  const EqCascade* secondPtr = second.get();
  offerEq(live, std::move(first));
  offerEq(live, std::move(second));  // frees the first, never adopted
  processBlock(p, in.data());
  EXPECT_EQ(p.eq(), secondPtr);
  EXPECT_EQ(live.retiredEq.load(), original);
  EXPECT_EQ(live.pendingEq.load(), nullptr);

  // The retired slot is still full: a new offer waits ... (offerEq would empty it, so place the
  // offer directly as a racing writer could have left it.)
  auto third = std::make_unique<EqCascade>();
  const EqCascade* thirdPtr = third.get();
  // release() leaves the slot as the only owner.
  live.pendingEq.store(third.release());
  processBlock(p, in.data());
  processBlock(p, in.data());
  // Adopting the third would need the retired slot for the second while the original still sits in
  // it, so the offer stays pending however many blocks pass.
  EXPECT_EQ(p.eq(), secondPtr);
  EXPECT_EQ(live.pendingEq.load(), thirdPtr);
  // ... until the sweep empties it.
  sweepRetired(live);
  processBlock(p, in.data());
  EXPECT_EQ(p.eq(), thirdPtr);
  EXPECT_EQ(live.retiredEq.load(), secondPtr);
}

TEST_F(LiveFixture, MuteSilencesWithoutRaisingPeaksAndLiveValuesApplyAtTheNextBlock) {
  configure("synthetic");
  live.bypass = true;
  // Quiet noise stays clear of the limiter, which would alter samples that are compared exactly.
  const auto in = noise(2 * 32, 3, 0.05f);
  processBlock(p, in.data());
  float peakL = 0, peakR = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(p.interleaved[2 * i], in[2 * i]);  // bypass: FL -> left
    peakL = std::max(peakL, std::abs(in[2 * i]));
    peakR = std::max(peakR, std::abs(in[2 * i + 1]));
  }
  EXPECT_EQ(live.peakL.load(), peakL);
  EXPECT_EQ(live.peakR.load(), peakR);

  // Cleared so that a peak seen after the muted block could only come from that block.
  live.peakL.exchange(0);
  live.peakR.exchange(0);
  live.mute = true;
  processBlock(p, in.data());
  for (float v : p.interleaved) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(live.peakL.load(), 0.0f);
  EXPECT_EQ(live.peakR.load(), 0.0f);

  live.mute = false;
  // A positive balance lowers the left ear: left is -2 - 6 = -8 dB, a factor of about 0.398, and
  // right stays at -2 dB, about 0.794.
  live.balanceDb = 6.0;
  live.gainDb = -2.0;
  processBlock(p, in.data());
  EXPECT_FLOAT_EQ(p.gainL(), static_cast<float>(std::pow(10.0, -8.0 / 20)));
  EXPECT_FLOAT_EQ(p.gainR(), static_cast<float>(std::pow(10.0, -2.0 / 20)));
  // The very first sample has the full new gain.
  EXPECT_FLOAT_EQ(p.interleaved[0], in[0] * p.gainL());
}

TEST_F(LiveFixture, ChosenStyleStartsFromAClearedUpmixer) {
  // Every slot straight to the left ear without a tail: a block's output depends on that block
  // and the up-mixer's state only.
  TempDir t;
  std::array<EarPair, 8> pairs;
  for (auto& pr : pairs) pr = {impulse(32), std::vector<float>(32, 0.0f)};
  writeHrirFolder(t.path() / "flat", pairs);
  configure((t.path() / "flat").string());
  const auto in = noise(2 * 32 * 40, 4);
  live.upmix = 2;
  std::vector<float> first;
  for (std::size_t b = 0; b < 40; ++b) {
    processBlock(p, &in[2 * 32 * b]);
    // Kept as the reference: the output of the first input block from an up-mixer with no past.
    if (b == 0) first = p.interleaved;
  }
  EXPECT_EQ(p.style(), 2);
  EXPECT_NE(p.interleaved, first);
  live.upmix = -1;
  processBlock(p, &in[0]);
  EXPECT_EQ(p.style(), -1);
  std::vector<float> plain = p.interleaved;
  // Without a style only FL and FR carry sound, and both go to the left ear, so it plays their
  // plain sum.
  for (std::size_t i = 0; i < 32; ++i) ASSERT_NEAR(plain[2 * i], in[2 * i] + in[2 * i + 1], 1e-6);
  live.upmix = 2;
  // The same input as the very first block. State left over from the 40 blocks before would make
  // the output differ from the reference.
  processBlock(p, &in[0]);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(p.interleaved[i], first[i], 1e-6) << i;
}

}  // namespace

}  // namespace korvane::relay
