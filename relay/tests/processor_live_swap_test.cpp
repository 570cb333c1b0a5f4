// Renderers, equalisers and live values swapped from other threads while the audio path runs.
// Meant to run under ThreadSanitizer as well (scripts/test.d): the audio thread must share nothing
// with the control threads except through atomics and the slot protocol.
#include "relay/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "relay/hrir_set.h"
#include "relay/tests/support/processor_fixture.h"

namespace korvane::relay {

namespace {

TEST(ProcessorLiveSwap, OffersSweepsAndValueChangesRaceSafelyWithProcess) {
  LiveControl live;
  Processor p;
  ASSERT_NO_FATAL_FAILURE(configureOrFail(p, settingsFor("synthetic"), 2));
  p.live = &live;

  std::atomic<bool> done{false};
  std::atomic<int> rendererOffers{0}, eqOffers{0};
  bool finite = true;
  int adoptedRenderers = 0;

  std::thread audio([&] {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.2f);
    std::vector<float> in(2 * 32);
    const BinauralRenderer* last = p.renderer();
    for (int b = 0; b < 4000; ++b) {
      for (auto& v : in) v = g(rng);
      processBlock(p, in.data());
      for (float v : p.interleaved) finite = finite && std::isfinite(v);
      if (p.renderer() != last) {
        ++adoptedRenderers;
        last = p.renderer();
      }
    }
    done = true;
  });

  std::thread control([&] {
    int i = 0;
    PeqSpec spec;
    parseParametricEq("Filter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\n", spec);
    while (!done) {
      std::string e;
      // Mostly matching renderers, sometimes one for another rate (refused).
      auto r = loadBinauralRenderer("synthetic", i % 4 == 3 ? 44100 : 48000, 32, e, nullptr);
      offerRenderer(live, std::move(r));
      rendererOffers.fetch_add(1);
      auto eq = std::make_unique<EqCascade>();
      eq->prepare(spec, 48000, 2);
      offerEq(live, std::move(eq));
      eqOffers.fetch_add(1);
      live.gainDb.exchange(-(i % 7));
      live.balanceDb.exchange((i % 5) - 2);
      live.bypass.exchange(i % 6 == 5);
      live.mute.exchange(i % 9 == 8);
      live.upmix.exchange(i % 5 - 1);
      ++i;
      std::this_thread::yield();
    }
  });

  std::thread sweeper([&] {
    while (!done) {
      sweepRetired(live);
      std::this_thread::yield();
    }
  });

  std::thread status([&] {
    float sink = 0;
    while (!done) {
      sink += live.peakL.exchange(0) + live.peakR.exchange(0);
      (void)p.maxDspUs.exchange(0);
      (void)p.lastDspUs.load();
      std::this_thread::yield();
    }
    EXPECT_GE(sink, 0.0f);
  });

  audio.join();
  control.join();
  sweeper.join();
  status.join();

  RecordProperty("adoptedRenderers", adoptedRenderers);
  EXPECT_TRUE(finite);
  EXPECT_GT(rendererOffers.load(), 0);
  EXPECT_GT(eqOffers.load(), 0);
  ASSERT_NE(p.renderer(), nullptr);
  EXPECT_EQ(p.renderer()->rate, 48000);
  // Whatever is left in the slots is freed by the LiveControl destructor.
}

}  // namespace

}  // namespace korvane::relay
