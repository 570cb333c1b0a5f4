#include "razoverez/mix_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>

#include "razoverez/tests/support/mix_harness.h"

namespace korvane::razoverez::test {
namespace {

// Magnitude in dB of a biquad at a frequency (48000 Hz).
double responseDb(const audio::BiquadCoeffs& c, double frequency) {
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * frequency / 48000.0);
  const std::complex<double> h = (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
  return 20.0 * std::log10(std::abs(h));
}

void feed(MixSource& s, std::size_t frames, double frequency = 0, float amplitude = 0.1f) {
  std::size_t phase = 0;
  const std::vector<float> v = tone(frames, frequency, amplitude, phase);
  writeRing(s, v.data(), frames);
}

TEST(MixLoop, WritesZerosUntilASourceHoldsThirtyMilliseconds) {
  MixHarness h;
  MixSource& s = h.add("game");
  h.start();
  feed(s, 1439, 0, 0.5f);
  ASSERT_EQ(h.pass(), MixLoop::Pass::more);
  EXPECT_FALSE(s.primed);
  EXPECT_EQ(ringFill(s), 1439u);  // not read
  ASSERT_EQ(h.device.blocks.size(), 1u);
  EXPECT_EQ(h.device.blocks[0], 720u);  // an empty device queue is topped up to 720 frames
  for (float v : h.device.played) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(h.loop->meter().outFrames, 720);

  feed(s, 1, 0, 0.5f);
  h.pass();
  EXPECT_TRUE(s.primed);
  EXPECT_EQ(s.underruns + s.gaps, 0);  // the first priming counts as neither
  EXPECT_LT(ringFill(s), 1440u);
}

TEST(MixLoop, DrySpellsCountAsUnderrunsBelow150msAndAsGapsFrom150ms) {
  struct Row {
    std::int64_t dryFor;
    std::int64_t underruns, gaps;
  };
  for (const Row& r : {Row{149 * kMs, 1, 0}, Row{150 * kMs, 0, 1}, Row{400 * kMs, 0, 1}}) {
    MixHarness h;
    h.device.padding = 240;  // 480-frame blocks
    MixSource& s = h.add("game");
    h.start();
    feed(s, 1440, 0, 0.5f);
    std::int64_t dryAt = 0;
    for (int i = 0; i < 10 && !s.dry; ++i) {
      h.pass();
      dryAt = h.now;
    }
    ASSERT_TRUE(s.dry);
    EXPECT_EQ(s.dryAtNs, dryAt);
    // The block in which it ran dry still holds what it produced.
    const std::size_t frames = h.device.played.size() / 2;
    EXPECT_GT(std::fabs(h.device.played[2 * (frames - 480) + 2]), 0.1f);
    EXPECT_EQ(h.device.played[2 * (frames - 1)], 0.0f);

    h.pass(10 * kMs);  // still dry: skipped
    EXPECT_FALSE(s.primed);
    feed(s, 1440, 0, 0.5f);
    h.pass(r.dryFor - 10 * kMs);
    EXPECT_TRUE(s.primed) << r.dryFor;
    EXPECT_EQ(s.underruns, r.underruns) << r.dryFor;
    EXPECT_EQ(s.gaps, r.gaps) << r.dryFor;
  }
}

TEST(MixLoop, AFullDeviceQueueSkipsThePassWithoutReadingTheSources) {
  MixHarness h;
  MixSource& s = h.add("game");
  h.start();
  feed(s, 2000);
  h.device.padding = 480;
  EXPECT_EQ(h.pass(), MixLoop::Pass::more);
  EXPECT_TRUE(h.device.blocks.empty());
  EXPECT_EQ(ringFill(s), 2000u);
  // More queued than the buffer holds: nothing either, rather than a wrapped block size.
  h.device.padding = 5000;
  h.pass();
  EXPECT_TRUE(h.device.blocks.empty());
  h.device.padding = 479;
  h.pass();
  ASSERT_EQ(h.device.blocks.size(), 1u);
  EXPECT_EQ(h.device.blocks[0], 241u);
}

// The loop rests after a pass until the device's queue is down to 288 frames: after a top-up to
// 720 that is 9 ms, a beat less the millisecond in which the device's event sets the beat again.
TEST(MixLoop, APassRestsUntilTheDeviceQueueNearsTheNextBeat) {
  struct Case {
    UINT32 padding;
    std::size_t blocks;
    std::int64_t restNs;
  };
  const Case cases[] = {
      {0, 1, 9 * kMs},     // the whole queue written
      {300, 1, 9 * kMs},   // topped up
      {479, 1, 9 * kMs},   // topped up by 241 frames
      {600, 0, 6500000},   // nothing written: until 312 frames have played
      {5000, 0, 9 * kMs},  // more than the buffer: at most a beat
  };
  for (const Case& c : cases) {
    MixHarness h;
    h.add("game");
    h.start();
    h.device.padding = c.padding;
    ASSERT_EQ(h.pass(), MixLoop::Pass::more);
    EXPECT_EQ(h.device.blocks.size(), c.blocks) << c.padding;
    EXPECT_EQ(h.loop->restNs(), c.restNs) << c.padding;
  }
}

// After its rest the loop finds room in the device's queue and runs the pass without waiting for
// the device's event (which a device that drains as it plays has set meanwhile many times over):
// one wake-up a beat. Here the event is set once only; three blocks still come.
TEST(MixLoop, AfterItsRestThePassRunsWithoutWaitingWhenTheQueueHasRoom) {
  MixHarness h;
  h.add("game");
  h.start();
  h.device.onRelease = [&h] {
    if (h.device.blocks.size() == 3) h.flags.stop.store(true);
  };
  h.device.signal();
  h.loop->run();
  EXPECT_EQ(h.device.blocks.size(), 3u);
}

TEST(MixLoop, ARefusedBufferEndsTheLoopWithoutAStatusLine) {
  MixHarness h;
  h.add("game");
  h.start();
  h.device.refuse = true;
  EXPECT_EQ(h.pass(2000 * kMs), MixLoop::Pass::refused);
  EXPECT_EQ(h.statusLines(), "");
  EXPECT_EQ(h.loop->meter().outFrames, 0);
}

TEST(MixLoop, PauseSilencesTheOutputWhileTheLimiterFollowsTheMix) {
  MixHarness h;
  h.device.padding = 240;
  MixSource& s = h.add("game");
  s.gain.store(4.0f);  // 0.5 x 4: well above the ceiling
  h.start();
  h.flags.paused.store(true);
  for (int i = 0; i < 20; ++i) {
    feed(s, 480, 0, 0.5f);
    h.pass();
  }
  for (float v : h.device.played) ASSERT_EQ(v, 0.0f);
  EXPECT_LT(h.flags.limitMinGain.load(), 0.5f);  // the shield still held the unpaused mix down
  EXPECT_LT(ringFill(s), 1440u);                 // and the source kept draining
  EXPECT_EQ(h.loop->meter().outSumSq, 0.0);
}

TEST(MixLoop, PeakShieldHoldsTheCeilingAndOnlyTheClipActsWithoutIt) {
  for (bool shield : {true, false}) {
    MixHarness h;
    h.device.padding = 240;
    MixSource& s = h.add("game");
    h.flags.peakShield.store(shield);
    h.start();
    for (int i = 0; i < 40; ++i) {
      feed(s, 480, 1000, 1.5f);
      h.pass();
    }
    float peak = 0;
    const auto& p = h.device.played;
    for (std::size_t i = p.size() - 4800; i < p.size(); ++i) peak = std::max(peak, std::fabs(p[i]));
    if (shield) {
      EXPECT_NEAR(peak, 0.891f, 0.01f);
      EXPECT_LT(h.flags.limitMinGain.load(), 0.7f);
    } else {
      EXPECT_EQ(peak, 1.0f);
      EXPECT_EQ(h.flags.limitMinGain.load(), 1.0f);
    }
  }
}

TEST(MixLoop, ClipTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float in, out;
  };
  for (const Row& r : {Row{1.5f, 1.0f}, Row{-3.0f, -1.0f}, Row{-1.0f, -1.0f}, Row{1.0f, 1.0f},
                       Row{0.25f, 0.25f}, Row{nan, -1.0f}, Row{inf, 1.0f}, Row{-inf, -1.0f}})
    EXPECT_EQ(clipSample(r.in), r.out) << r.in;
}

TEST(MixLoop, SilentFlagReleasesTheComputedBlockFlaggedSilent) {
  MixHarness h;
  h.device.padding = 240;
  MixSource& s = h.add("game");
  h.flags.silent.store(true);
  h.start();
  for (int i = 0; i < 6; ++i) {
    feed(s, 480, 1000, 0.25f);
    h.pass();
  }
  for (DWORD f : h.device.flags) EXPECT_EQ(f, AUDCLNT_BUFFERFLAGS_SILENT);
  EXPECT_GT(h.playedRmsDb(480), -20.0);  // the block itself holds the mix
  EXPECT_GT(h.loop->meter().outSumSq, 0.0);
}

// Steady-state level of a 2.5 kHz tone through a source, in dB of the output.
double toneLevel(int cueLift, bool cueLiftSource, float gain = 1.0f) {
  MixHarness h;
  h.device.padding = 240;
  MixSource& s = h.add("src", cueLiftSource);
  s.gain.store(gain);
  h.flags.cueLift.store(cueLift);
  h.flags.peakShield.store(false);
  h.start();
  std::size_t phase = 0;
  for (int i = 0; i < 100; ++i) {
    const std::vector<float> v = tone(480, 2500, 0.1f, phase);
    writeRing(s, v.data(), 480);
    h.pass();
  }
  return h.playedRmsDb(4800);
}

TEST(MixLoop, CueLiftAtFullRaisesTheGameTwoPointFiveKilohertzByBothStages) {
  const double expected = responseDb(designCueLift(0, 48000, 100), 2500) +
                          responseDb(designCueLift(1, 48000, 100), 2500);
  EXPECT_NEAR(responseDb(designCueLift(0, 48000, 100), 2500), 4.0, 1e-9);
  EXPECT_NEAR(responseDb(designCueLift(1, 48000, 100), 5000), 2.5, 1e-9);
  const double plain = toneLevel(0, true);
  EXPECT_NEAR(toneLevel(100, true) - plain, expected, 0.05);
  EXPECT_NEAR(
      toneLevel(50, true) - plain,
      responseDb(designCueLift(0, 48000, 50), 2500) + responseDb(designCueLift(1, 48000, 50), 2500),
      0.05);
  // Chat, application and desktop sources are never lifted.
  EXPECT_NEAR(toneLevel(100, false) - plain, 0.0, 0.01);
  // The lift comes before the gain: half the gain is 6 dB down at any lift.
  EXPECT_NEAR(toneLevel(100, true, 0.5f) - toneLevel(100, true), -6.02, 0.05);
}

TEST(MixLoop, CueLiftOffKeepsItsStatesForTheNextLift) {
  MixHarness h;
  h.device.padding = 240;
  MixSource& s = h.add("game", true);
  h.flags.cueLift.store(40);
  h.start();
  std::size_t phase = 0;
  auto more = [&](std::size_t n) {
    const std::vector<float> v = tone(n, 1234.5, 0.1f, phase);
    writeRing(s, v.data(), n);
  };
  more(1440);
  for (int i = 0; i < 5; ++i) {
    more(480);
    h.pass();
  }
  ASSERT_EQ(s.eqDesignedFor, 40);
  const double z1 = s.cueLiftEq[0].z1;
  ASSERT_NE(z1, 0.0);
  h.flags.cueLift.store(0);
  more(480);
  h.pass();
  EXPECT_EQ(s.eqDesignedFor, 0);
  EXPECT_EQ(s.cueLiftEq[0].b0, 1.0);  // designed as pass-through at 0 ...
  EXPECT_EQ(s.cueLiftEq[0].z1, z1);   // ... and not run
  h.flags.cueLift.store(40);
  more(480);
  h.pass();
  EXPECT_EQ(s.eqDesignedFor, 40);
  EXPECT_NE(s.cueLiftEq[0].z1, z1);
}

TEST(MixLoop, AMutedSourceIsStillDrainedAndCounted) {
  MixHarness h;
  h.device.padding = 240;
  MixSource& s = h.add("chat");
  s.gain.store(0.0f);
  h.start();
  for (int i = 0; i < 8; ++i) {
    feed(s, 480, 1000, 0.5f);
    h.pass();
  }
  EXPECT_TRUE(s.primed);
  EXPECT_LT(ringFill(s), 1440u);
  for (float v : h.device.played) ASSERT_EQ(v, 0.0f);
}

// Runs the loop against a device that plays 48000 frames a second of the simulated clock, fed by
// a source whose clock runs ppm fast, for the given seconds; answers the underruns and gaps
// counted after settleSeconds.
struct DriftRun {
  double driftPpm;
  std::int64_t lateUnderruns;
  std::uint64_t maxFill;
};
DriftRun runDrifting(double ppm, int seconds, int settleSeconds) {
  MixHarness h;
  MixSource& s = h.add("game");
  h.start();
  double sourceDue = 0;
  std::size_t phase = 0;
  std::uint64_t written = 0, consumed = 0, maxFill = 0;
  std::int64_t settledCount = -1;
  for (int step = 0; step < seconds * 100; ++step) {
    sourceDue += 480.0 * (1.0 + ppm * 1e-6);
    const auto frames = static_cast<std::size_t>(sourceDue);
    sourceDue -= static_cast<double>(frames);
    const std::vector<float> v = tone(frames, 440, 0.2f, phase);
    writeRing(s, v.data(), frames);
    consumed += 480;
    h.device.padding = written > consumed ? static_cast<UINT32>(written - consumed) : 0;
    if (written < consumed) written = consumed;
    const std::size_t before = h.device.played.size() / 2;
    h.pass();
    written += h.device.played.size() / 2 - before;
    if (step == settleSeconds * 100) settledCount = s.underruns + s.gaps;
    if (step >= settleSeconds * 100) maxFill = std::max<std::uint64_t>(maxFill, ringFill(s));
  }
  return {s.drift.output * 1e6, s.underruns + s.gaps - settledCount, maxFill};
}

TEST(MixLoop, DriftCorrectionConvergesOnAFastSourceWithoutUnderruns) {
  const DriftRun fast = runDrifting(150, 90, 40);
  EXPECT_NEAR(fast.driftPpm, 150, 40);
  EXPECT_EQ(fast.lateUnderruns, 0);
  EXPECT_LT(fast.maxFill, 2000u);  // the ring's fill is held near its target, far from full
  const DriftRun slow = runDrifting(-150, 90, 40);
  EXPECT_NEAR(slow.driftPpm, -150, 40);
  EXPECT_EQ(slow.lateUnderruns, 0);
}

// A source and a device that keep time apart, on the simulated clock: the source hands 480-frame
// packets over every 10 ms of its own clock (ppm fast, or slow when negative), each late by up
// to jitterUs; the device plays 48000 frames a second and signals every 3 to 5 ms. An output
// stall, when given, keeps the loop from running for stallMs from second stallAt on. Answers
// the dry spells after the first priming, the last drift, the ring's fill over the last
// second and whether the source was played through at the end. With watch, every frame the
// source hands over carries its number (frame n: (n mod 8192) / 16384 in both ears, exact in a
// float), the peak shield is off, and watch sees the frames of each pass and whether the source
// was played through before it. With lateNs, every packet comes that much later again (the
// nanoseconds for its due time from the start): the creep and wander of a server's timing.
struct TimedRun {
  std::int64_t drySpells;
  double driftPpm;
  std::uint64_t lastSecondMaxFill;
  bool playingThrough;
  double heldPpm;  // the drift the controller's integral holds
  bool engaged;    // playing through or landing on the way there
};
using PassWatch = std::function<void(const std::vector<float>& played, bool playingThrough)>;
using Lateness = std::function<std::int64_t(std::int64_t dueNs)>;
TimedRun runTimed(double ppm, int seconds, std::int64_t jitterUs, int stallAt = -1,
                  std::int64_t stallMs = 0, std::size_t backlogFrames = 0,
                  const PassWatch& watch = {}, const Lateness& lateNs = {}) {
  MixHarness h;
  MixSource& s = h.add("game");
  h.flags.peakShield.store(!watch);
  h.start();
  const std::int64_t t0 = h.now;
  std::uint32_t random = 12345;
  auto next = [&random](std::int64_t range) {
    random = random * 1664525u + 1013904223u;
    return range > 0 ? static_cast<std::int64_t>(random >> 8) % range : 0;
  };
  const double packetNs = 10e6 / (1.0 + ppm * 1e-6);
  std::int64_t packet = 0;
  std::int64_t arrival = t0 + next(jitterUs) * 1000;
  std::size_t phase = 0;
  std::vector<float> v = tone(480, 440, 0.2f, phase);
  std::uint64_t written = 0, maxFill = 0, numbered = 0;
  const std::int64_t end = t0 + std::int64_t{seconds} * 1000000000;
  const std::int64_t stallFrom = stallAt < 0 ? end : t0 + std::int64_t{stallAt} * 1000000000;
  const std::int64_t stallTo = stallFrom + stallMs * 1000000;
  while (h.now < end) {
    std::int64_t step = 3000000 + next(2000) * 1000;
    if (h.now + step > stallFrom && h.now < stallTo) step = stallTo - h.now;
    const std::int64_t now = h.now + step;
    if (backlogFrames > 0 && now >= stallFrom) {  // a source's backlog handed over at once
      const std::vector<float> more = tone(backlogFrames, 440, 0.2f, phase);
      writeRing(s, more.data(), backlogFrames);
      backlogFrames = 0;
    }
    while (arrival <= now) {
      if (watch) {
        for (std::size_t i = 0; i < 480; ++i, ++numbered)
          v[2 * i] = v[2 * i + 1] = static_cast<float>(numbered % 8192) / 16384.0f;
      }
      writeRing(s, v.data(), 480);
      ++packet;
      const auto due = static_cast<std::int64_t>(static_cast<double>(packet) * packetNs);
      arrival = t0 + due + next(jitterUs) * 1000 + (lateNs ? lateNs(due) : 0);
    }
    const auto played = static_cast<std::uint64_t>((now - t0) / 1000 * 48 / 1000);
    h.device.padding = written > played ? static_cast<UINT32>(written - played) : 0;
    if (written < played) written = played;
    const std::size_t before = h.device.played.size() / 2;
    const bool through = s.through.playing();
    h.pass(step);
    written += h.device.played.size() / 2 - before;
    if (watch) watch(h.device.played, through);
    h.device.played.clear();
    h.device.blocks.clear();
    h.device.flags.clear();
    if (end - h.now < 1000000000) maxFill = std::max<std::uint64_t>(maxFill, ringFill(s));
  }
  return {
      s.underruns + s.gaps + (s.dry ? 1 : 0), s.drift.output * 1e6, maxFill, s.through.playing(),
      s.drift.ki * s.drift.integral * 1e6,    s.through.engaged()};
}

TEST(MixLoop, APileUpAfterAnOutputStallOrASourcesBacklogIsShedBackToTheTarget) {
  struct Row {
    const char* what;
    std::int64_t stallMs;
    std::size_t backlog;
  };
  for (const Row& r : {Row{"a 1 s output stall", 1000, 0}, Row{"a 400 ms backlog", 0, 19200}}) {
    // Five seconds after it, the ring is near its target again (480 frames at its lowest, a
    // packet of 480 above); without shedding it would still hold most of the pile-up, which the
    // controller drains by 96 frames a second.
    const TimedRun t = runTimed(-300, 10, 3000, 5, r.stallMs, r.backlog);
    EXPECT_LT(t.lastSecondMaxFill, 1300u) << r.what;
    EXPECT_LT(std::fabs(t.driftPpm), 1500) << r.what;  // not pinned at the limit
    EXPECT_EQ(t.drySpells, 0) << r.what;
  }
}

TEST(MixLoop, ASlowSourceRunsTenMinutesWithoutADrySpell) {
  for (double ppm : {-1000.0, 1000.0}) {
    const TimedRun r = runTimed(ppm, 600, 9000);
    EXPECT_EQ(r.drySpells, 0) << ppm;
    EXPECT_NEAR(r.driftPpm, ppm, 300) << ppm;
    std::printf(
        "[ figure   ] %+.0f ppm: drift %+.0f ppm, fill up to %llu frames in the last second\n", ppm,
        r.driftPpm, static_cast<unsigned long long>(r.lastSecondMaxFill));
  }
}

}  // namespace
}  // namespace korvane::razoverez::test

namespace korvane::razoverez::test {
namespace {

// A source on the output's clock (its packets as late as a loaded machine makes them) is played
// through at a ratio of exactly 1: each frame it hands over leaves untouched and in order, the
// drift correction is 0, and its fill stays near the target without a dry spell.
TEST(MixLoop, ASourceOnTheOutputsClockIsPlayedThroughUntouched) {
  std::uint64_t throughFrames = 0, broken = 0;
  long last = -1;
  const TimedRun r =
      runTimed(0, 120, 4000, -1, 0, 0, [&](const std::vector<float>& played, bool through) {
        for (std::size_t k = 0; k < played.size() / 2; ++k) {
          const long n = std::lround(static_cast<double>(played[2 * k]) * 16384.0);
          if (through) {
            ++throughFrames;
            // The frame after the last one played, in both ears.
            if ((last >= 0 && n != (last + 1) % 8192) || played[2 * k + 1] != played[2 * k])
              ++broken;
          }
          last = n;
        }
      });
  EXPECT_TRUE(r.playingThrough);
  EXPECT_EQ(r.driftPpm, 0.0);
  EXPECT_EQ(r.drySpells, 0);
  EXPECT_GT(throughFrames, 48000u * 60);  // most of the two minutes
  EXPECT_EQ(broken, 0u);
  EXPECT_LT(r.lastSecondMaxFill, 1300u);
}

// A source on the output's clock whose capture hands over a chunk at once (the fill steps by
// 4 to 10 ms, as when the server changes its latency) plays the step off and is played through
// again: its controller holds no more than the packets' lateness gives it (tens of ppm), far
// from the step's own (it would hold 70 to 130 ppm had it chased the step).
TEST(MixLoop, AStepInTheFillOfASourceOnTheOutputsClockIsPlayedOff) {
  for (const std::size_t stepFrames : {192u, 288u, 480u}) {
    const TimedRun r = runTimed(0, 40, 3000, 10, 0, stepFrames);
    EXPECT_TRUE(r.playingThrough) << stepFrames;
    EXPECT_EQ(r.driftPpm, 0.0) << stepFrames;
    EXPECT_LT(std::fabs(r.heldPpm), 40.0) << stepFrames;
    EXPECT_EQ(r.drySpells, 0) << stepFrames;
    EXPECT_LT(r.lastSecondMaxFill, 1300u) << stepFrames;
  }
}

// A source on the output's clock whose packets come late by a lateness that creeps (as a
// server's timing does: up by 1.6 ms over 4 s, then back at once) or wanders slowly far off (up
// by 6 ms over 20 s and back, a rate of 300 ppm for as long) stays played through: what the
// landings play off stays bounded, so it is no drift, and the controller's integral is left as
// it was.
TEST(MixLoop, ASourceOnTheOutputsClockStaysPlayedThroughWhileItsTimingCreepsAndWanders) {
  struct Row {
    const char* what;
    Lateness late;
  };
  const auto creep = [](std::int64_t due) { return (due % 4000000000) * 1600 / 4000000000; };
  const auto wander = [](std::int64_t due) {
    const std::int64_t t = due % 40000000000;
    return (t < 20000000000 ? t : 40000000000 - t) * 6 / 20000;
  };
  for (const Row& row : {Row{"creeping", creep}, Row{"wandering", wander},
                         Row{"both", [&](std::int64_t due) { return creep(due) + wander(due); }}}) {
    std::uint64_t frames = 0, throughFrames = 0, broken = 0;
    long last = -1;
    const TimedRun r = runTimed(
        0, 200, 4000, -1, 0, 0,
        [&](const std::vector<float>& played, bool through) {
          for (std::size_t k = 0; k < played.size() / 2; ++k) {
            const long n = std::lround(static_cast<double>(played[2 * k]) * 16384.0);
            ++frames;
            if (through) {
              ++throughFrames;
              if ((last >= 0 && n != (last + 1) % 8192) || played[2 * k + 1] != played[2 * k])
                ++broken;
            }
            last = n;
          }
        },
        row.late);
    EXPECT_TRUE(r.engaged) << row.what;  // played through, or landing
    EXPECT_EQ(r.driftPpm, 0.0) << row.what;
    EXPECT_LT(std::fabs(r.heldPpm), 10.0) << row.what;
    EXPECT_EQ(r.drySpells, 0) << row.what;
    EXPECT_EQ(broken, 0u) << row.what;
    EXPECT_LT(r.lastSecondMaxFill, 1600u) << row.what;
    std::printf("[ figure   ] %s: %.1f %% of the frames played through\n", row.what,
                100.0 * static_cast<double>(throughFrames) / static_cast<double>(frames));
    EXPECT_GT(throughFrames, frames * 8 / 10) << row.what;
  }
}

// A source whose clock drifts is played through at first (the controller holds no drift yet),
// and the landings that then hold it hand it back to the controller, which holds its drift.
TEST(MixLoop, ADriftingSourceGoesBackToTheController) {
  for (const double ppm : {-300.0, 150.0, 600.0}) {
    const TimedRun r = runTimed(ppm, 120, 3000);
    EXPECT_FALSE(r.playingThrough) << ppm;
    EXPECT_NEAR(r.heldPpm, ppm, 40) << ppm;
    EXPECT_EQ(r.drySpells, 0) << ppm;
  }
}

}  // namespace
}  // namespace korvane::razoverez::test
