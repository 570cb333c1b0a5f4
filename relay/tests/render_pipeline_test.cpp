#include "relay/render_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace korvane::relay {

namespace {

using Clock = RenderPipeline::Clock;
using std::chrono::milliseconds;

void pushFrames(EngineShared& sh, std::size_t frames, float value = 0.25f) {
  std::vector<float> v(2 * frames, value);
  ASSERT_EQ(sh.fifo.write(v.data(), frames), frames);
}

struct Harness {
  EngineShared sh;
  RenderPipeline pipe;
  std::vector<float> out = std::vector<float>(2 * 2048);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  explicit Harness(std::uint32_t period = 480, double target = 120.0, bool captureDriven = false) {
    sh.reset(48000);
    pipe.prepare(48000, 48000, target, period, captureDriven);
  }
  RenderPipeline::Pass pass(std::uint32_t frames, milliseconds step = milliseconds(10)) {
    now += step;
    return pipe.pass(sh, out.data(), frames, now, std::chrono::duration<double>(step).count());
  }
};

TEST(RenderPipeline, SilentUntilTheFifoReachesTheRefillThreshold) {
  Harness h(480, 120.0);
  // period x ratio + target + half the taps + 10 ms of frames
  EXPECT_DOUBLE_EQ(h.pipe.refillThreshold(), 480.0 + 120.0 + 48.0 + 480.0);
  pushFrames(h.sh, 1127);
  std::fill(h.out.begin(), h.out.end(), 9.0f);
  RenderPipeline::Pass p = h.pass(480);
  EXPECT_EQ(p.produced, 0u);
  EXPECT_FALSE(p.primed);
  EXPECT_TRUE(std::all_of(h.out.begin(), h.out.begin() + 960, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(h.sh.fifo.fill(), 1127u);  // nothing taken while filling up

  pushFrames(h.sh, 1);
  p = h.pass(480);
  EXPECT_TRUE(p.primed);
  EXPECT_EQ(p.produced, 480u);
  EXPECT_EQ(p.sourceFrame, 0.0);
  EXPECT_EQ(h.sh.underruns.load() + h.sh.sourceGaps.load(), 0);  // the first fill is no dropout
  // The resampler holds half its taps ahead of the output position.
  EXPECT_EQ(h.sh.fifo.fill(), 1128u - 480u - 48u);
}

TEST(RenderPipeline, DrySpellsCountAsUnderrunsOrSourceGaps) {
  struct Case {
    int dryMs;
    int underruns;
    int gaps;
  };
  for (const Case c : {Case{40, 1, 0}, Case{149, 1, 0}, Case{150, 0, 1}, Case{2000, 0, 1}}) {
    Harness h(480, 120.0);
    pushFrames(h.sh, 1200);
    ASSERT_EQ(h.pass(480).produced, 480u);
    // The FIFO now runs dry: the pass produces less and starts the spell.
    RenderPipeline::Pass p;
    int passes = 0;
    do {
      p = h.pass(480);
      ++passes;
    } while (p.produced == 480u && passes < 10);
    ASSERT_LT(p.produced, 480u);
    EXPECT_FALSE(p.primed);
    const Clock::time_point dryFrom = h.now;
    // Refill: nothing plays until the threshold is reached again.
    pushFrames(h.sh, 500);
    EXPECT_EQ(h.pass(480, milliseconds(c.dryMs / 2)).produced, 0u);
    pushFrames(h.sh, 700);
    h.now = dryFrom + milliseconds(c.dryMs) - milliseconds(10);
    p = h.pass(480);
    EXPECT_TRUE(p.primed) << c.dryMs;
    EXPECT_EQ(h.sh.underruns.load(), c.underruns) << c.dryMs << " ms";
    EXPECT_EQ(h.sh.sourceGaps.load(), c.gaps) << c.dryMs << " ms";
  }
}

// Frames whose value is their position in the FIFO's stream, so that what plays shows where in
// the stream it came from.
struct Ramp {
  double next = 0.0;
  void push(EngineShared& sh, std::size_t frames) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = static_cast<float>(next++);
    ASSERT_EQ(sh.fifo.write(v.data(), frames), frames);
  }
};

// Audio that holds the FIFO far above its target is dropped once a drift-controller window has
// shown it: the start-up cushion, and what piles up while the output stalls (here 0.5 s). The
// controller alone would play it out at 2 ms per second. The source position of each pass still
// names the frame it plays, and a fill near the target is left to the controller.
TEST(RenderPipeline, ExcessFillIsShedWithinAWindow) {
  struct Case {
    const char* what;
    double stallSeconds;
  };
  for (const Case c : {Case{"start-up cushion", 0.0}, Case{"stalled output", 0.5}}) {
    SCOPED_TRACE(c.what);
    Harness h(480, 120.0);
    Ramp ramp;
    ramp.push(h.sh, 1128);  // the refill threshold
    auto steady = [&](int passes) {
      double lowest = 1e9;
      for (int i = 0; i < passes; ++i) {
        ramp.push(h.sh, 480);
        const RenderPipeline::Pass p = h.pass(480);
        EXPECT_EQ(p.produced, 480u);
        // Resampled, the ramp plays the stream position of each frame (within a frame of drift).
        EXPECT_NEAR(h.out[0], p.sourceFrame, 1.0) << "pass " << i;
        lowest = std::min(lowest, static_cast<double>(h.sh.fifo.fill()));
      }
      return lowest;
    };
    if (c.stallSeconds > 0.0) {
      steady(150);
      ramp.push(h.sh, static_cast<std::size_t>(48000 * c.stallSeconds));
      h.now += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(c.stallSeconds));
    }
    const std::uint64_t shedBefore = h.pipe.shedFrames();
    steady(60);  // a window of 0.5 s and a little
    // The low-water mark of the FIFO (which the resampler's half taps come on top of) is back at
    // the target plus a millisecond.
    EXPECT_LT(steady(50), 120.0 + 48.0 + 10.0);
    EXPECT_GT(h.pipe.shedFrames(), shedBefore);
    const std::uint64_t shed = h.pipe.shedFrames();
    steady(500);
    EXPECT_EQ(h.pipe.shedFrames(), shed) << "shed again near the target";
    EXPECT_EQ(h.sh.underruns.load(), 0);
  }
}

// A source whose clock runs fast (here by 1500 ppm) keeps the FIFO several milliseconds above the
// target until the controller's integral has caught up: that is followed, never cut.
TEST(RenderPipeline, ADriftingSourceIsNeverCut) {
  Harness h(480, 120.0);
  pushFrames(h.sh, 1128);
  double owed = 0.0;
  std::uint64_t shedAfterStart = 0;
  for (int i = 0; i < 3000; ++i) {  // 30 s
    owed += 480.0 * 1.0015;
    const auto frames = static_cast<std::size_t>(owed);
    owed -= static_cast<double>(frames);
    pushFrames(h.sh, frames);
    ASSERT_EQ(h.pass(480).produced, 480u) << i;
    if (i == 60) shedAfterStart = h.pipe.shedFrames();
  }
  EXPECT_GT(shedAfterStart, 0u);  // the start-up cushion
  EXPECT_EQ(h.pipe.shedFrames(), shedAfterStart);
  EXPECT_GT(h.sh.drift.load(), 0.001);  // it follows the source
  EXPECT_LT(h.sh.fifo.fill(), 120.0 + 48.0 * 12);
}

// The cushion that the refill after a dry spell leaves stays: it gives a machine that could not
// keep up its margin back (the controller drains it slowly). A pile-up beyond it is still shed.
TEST(RenderPipeline, TheRefillCushionAfterADrySpellStays) {
  Harness h(480, 120.0);
  pushFrames(h.sh, 1128);
  auto steady = [&](int passes, std::size_t frames) {
    for (int i = 0; i < passes; ++i) {
      pushFrames(h.sh, frames);
      h.pass(480);
    }
  };
  steady(100, 480);
  ASSERT_GT(h.pipe.shedFrames(), 0u);  // the start-up cushion went
  steady(3, 0);                        // dry
  ASSERT_EQ(h.sh.underruns.load(), 0);
  pushFrames(h.sh, 1128);  // refilled: one underrun
  const std::uint64_t shed = h.pipe.shedFrames();
  steady(100, 480);
  EXPECT_EQ(h.sh.underruns.load(), 1);
  EXPECT_EQ(h.pipe.shedFrames(), shed);
  EXPECT_GT(h.sh.fifo.fill(), 120.0 + 480.0);
  pushFrames(h.sh, 24000);  // the output stalled for half a second
  steady(60, 480);
  EXPECT_GT(h.pipe.shedFrames(), shed + 20000);
  EXPECT_LT(h.sh.fifo.fill(), 1128.0 + 96.0);  // the refill threshold and a millisecond
}

// Fed by the capture side, the refill after a dry spell goes back to the target on the pass that
// plays it: its cushion only tells a refill from a trickle, it is not played out at the
// controller's limit. The source positions still name the frames played. A pile-up later on is
// shed as before.
TEST(RenderPipeline, CaptureDrivenRefillAfterADrySpellGoesBackToTheTargetAtOnce) {
  Harness h(480, 120.0, true);
  Ramp ramp;
  ramp.push(h.sh, 1128);
  // The first pass's first frame is not checked: its filter still reaches into the resampler's
  // silent history before the start, and the ramp starts after the shed start-up cushion.
  bool first = true;
  auto steady = [&](int passes, std::size_t frames) {
    for (int i = 0; i < passes; ++i) {
      ramp.push(h.sh, frames);
      const RenderPipeline::Pass p = h.pass(480);
      if (p.primed && p.produced == 480u && !first) {
        EXPECT_NEAR(h.out[0], p.sourceFrame, 1.0) << i;
      }
      if (p.primed) first = false;
    }
  };
  steady(100, 480);
  ASSERT_GT(h.pipe.shedFrames(), 0u);  // the start-up cushion went
  steady(3, 0);                        // dry
  ASSERT_EQ(h.sh.underruns.load(), 0);
  ramp.push(h.sh, 1128);  // refilled: one underrun
  const std::uint64_t shed = h.pipe.shedFrames();
  const RenderPipeline::Pass refill = h.pass(480);
  EXPECT_EQ(refill.produced, 480u);
  EXPECT_EQ(h.sh.underruns.load(), 1);
  EXPECT_GT(h.pipe.shedFrames(), shed + 400);
  EXPECT_LE(h.sh.fifo.fill(), 120u + 48u);
  steady(100, 480);
  EXPECT_EQ(h.sh.underruns.load(), 1);
  EXPECT_LT(h.sh.fifo.fill(), 120u + 480u);
  const std::uint64_t later = h.pipe.shedFrames();
  ramp.push(h.sh, 24000);  // the output stalled for half a second
  steady(110, 480);        // a whole controller window after it
  EXPECT_GT(h.pipe.shedFrames(), later + 20000);
  EXPECT_LT(h.sh.fifo.fill(), 120.0 + 480.0 + 96.0);
}

// An output that plays only in the capture's cycles (a PipeWire graph at a quantum of 1024, the
// output kept at 160 frames beyond the cycle) takes a cycle's 1024 frames in several writes of up
// to 160 while its padding reads 0. After a dry spell the refill is kept whole: shed to one
// write's worth, every later cycle would run dry after its first write.
TEST(RenderPipeline, CaptureCycleRefillIsKeptWholeForTheCyclesWrites) {
  {
    EngineShared sh;
    sh.reset(48000);
    RenderPipeline pipe;
    pipe.prepare(48000, 48000, 88.0, 160, true, true);
    std::vector<float> out(2 * 2048);
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    Ramp ramp;
    ramp.push(sh, 88 + 48);
    // One cycle: the capture's frames (none: a dry cycle), then writes until the cycle's 1024
    // frames are out; the frames that came from the FIFO.
    auto cycle = [&](std::size_t captured) {
      ramp.push(sh, captured);
      std::uint32_t produced = 0;
      for (std::uint32_t written = 0; written < 1024;) {
        const std::uint32_t n = std::min<std::uint32_t>(160, 1024 - written);
        const double dt = written == 0 ? 1024.0 / 48000 : 0.0;
        if (written == 0) now += std::chrono::microseconds(21333);
        const RenderPipeline::Pass p = pipe.pass(sh, out.data(), n, now, dt, 0);
        if (p.primed) produced += p.produced;
        written += p.frames;
        if (p.produced < p.frames && p.primed) break;
      }
      return produced;
    };
    for (int i = 0; i < 50; ++i) cycle(1024);
    ASSERT_EQ(sh.underruns.load(), 0);
    for (int i = 0; i < 3; ++i) cycle(0);  // the source paused
    int fullCycles = 0;
    for (int i = 0; i < 20; ++i) fullCycles += cycle(1024) == 1024u;
    EXPECT_EQ(sh.underruns.load(), 1);
    EXPECT_GE(fullCycles, 19);
  }
}

// Fed by the capture side in the same wake-up, a pass plays what the FIFO holds while the output
// still holds something (no dry spell, fewer frames); an output that has run empty with nothing
// to give is a dry spell as before. The FIFO's mean fill is what the controller holds.
TEST(RenderPipeline, CaptureDrivenPassesPlayWhatTheFifoHolds) {
  EngineShared sh;
  sh.reset(48000);
  RenderPipeline pipe;
  pipe.prepare(48000, 48000, 48.0, 192, true);  // an output queue of 192 frames
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<float> out(2 * 2048);
  auto pass = [&](std::uint32_t frames, std::uint32_t queued) {
    now += milliseconds(2);
    return pipe.pass(sh, out.data(), frames, now, 0.002, queued);
  };
  pushFrames(sh, static_cast<std::size_t>(pipe.refillThreshold()) + 1);
  RenderPipeline::Pass p = pass(192, 0);
  ASSERT_TRUE(p.primed);
  ASSERT_EQ(p.produced, 192u);
  const std::size_t left = sh.fifo.fill();
  ASSERT_LT(left, 600u);

  EXPECT_DOUBLE_EQ(pipe.refillThreshold(), 192.0 + 48.0 + 48.0);  // no 10 ms cushion
  p = pass(1000, 1);  // more than the FIFO holds, while the output still holds something
  EXPECT_TRUE(p.primed);
  EXPECT_EQ(p.produced, p.frames);
  EXPECT_LE(p.frames, left);
  EXPECT_GE(p.frames + 1, left);
  EXPECT_EQ(sh.underruns.load(), 0);

  p = pass(192, 0);  // the output empty, the FIFO too: a dry spell, the rest silence
  EXPECT_FALSE(p.primed);
  EXPECT_EQ(p.frames, 192u);
  EXPECT_LT(p.produced, 192u);
  pushFrames(sh, static_cast<std::size_t>(pipe.refillThreshold()) + 1);
  p = pass(192, 0);
  EXPECT_TRUE(p.primed);
  EXPECT_EQ(sh.underruns.load(), 1);

  // A packet of 96 frames in, the output topped up by what it took (a little less on average):
  // the FIFO piles up slowly, and the controller answers its mean with a positive correction.
  for (int i = 0; i < 500; ++i) {
    pushFrames(sh, 96);
    pass(i % 10 == 0 ? 95 : 96, 150);
  }
  EXPECT_GT(sh.drift.load(), 0.0);
  EXPECT_EQ(sh.underruns.load(), 1);
}

// Fed by the capture side, the controller holds the whole queue, the FIFO and the output's: an
// output whose queue late packets have worn down below its level gets a negative correction
// (more output per packet, which builds the queue back) although the FIFO stands above its
// target, and an output at its level with the FIFO above the target a positive one.
TEST(RenderPipeline, CaptureDrivenControllerHoldsTheWholeQueue) {
  struct Case {
    std::uint32_t queuedBefore;  // what the output still holds when a packet comes
    bool negative;
  };
  for (const Case c : {Case{20, true}, Case{96, false}}) {
    EngineShared sh;
    sh.reset(48000);
    RenderPipeline pipe;
    pipe.prepare(48000, 48000, 24.0, 192, true);  // the output kept at 192 frames
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<float> out(2 * 2048);
    pushFrames(sh, static_cast<std::size_t>(pipe.refillThreshold()) + 1);
    now += milliseconds(2);
    ASSERT_TRUE(pipe.pass(sh, out.data(), 192, now, 0.002, 0).primed);
    pushFrames(sh, 48);  // the FIFO a millisecond above the target that the first pass left
    // A packet of 96 frames in, 96 out on each pass: the FIFO stays where it stands (above its
    // target), the output's queue at what the case says.
    for (int i = 0; i < 300; ++i) {
      pushFrames(sh, 96);
      now += milliseconds(2);
      pipe.pass(sh, out.data(), 96, now, 0.002, c.queuedBefore);
    }
    EXPECT_GT(sh.fifo.fill(), 24u) << c.queuedBefore;
    EXPECT_EQ(sh.underruns.load(), 0) << c.queuedBefore;
    if (c.negative)
      EXPECT_LT(sh.drift.load(), 0.0) << c.queuedBefore;
    else
      EXPECT_GT(sh.drift.load(), 0.0) << c.queuedBefore;
  }
}

// Fed by the capture side, an output queue that grows (a margin for late packets) is built up by
// the controller: the same queue that stood above the old target stands below the new one, and a
// dry output waits for the larger queue before it plays again. Shrunk back, the queue stands above
// its target again.
TEST(RenderPipeline, CaptureDrivenQueueThatGrowsIsBuiltUp) {
  struct Case {
    std::uint32_t queue;  // the output's queue set before the packets come
    bool negative;
  };
  for (const Case c : {Case{384, true}, Case{144, false}}) {
    EngineShared sh;
    sh.reset(48000);
    RenderPipeline pipe;
    pipe.prepare(48000, 48000, 24.0, 192, true);
    const double threshold = pipe.refillThreshold();
    pipe.setQueueFrames(c.queue);
    EXPECT_DOUBLE_EQ(pipe.refillThreshold(), threshold + c.queue - 192.0) << c.queue;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<float> out(2 * 2048);
    pushFrames(sh, static_cast<std::size_t>(pipe.refillThreshold()) + 1);
    now += milliseconds(2);
    ASSERT_TRUE(pipe.pass(sh, out.data(), c.queue, now, 0.002, 0).primed) << c.queue;
    // The output holds 96 frames when each packet comes and takes the packet: a whole queue of
    // some 216 frames, the target at the queue of 192 frames that the pipeline was prepared for;
    // below a target of 24 and 384, above one of 24 and 144.
    for (int i = 0; i < 300; ++i) {
      pushFrames(sh, 96);
      now += milliseconds(2);
      pipe.pass(sh, out.data(), 96, now, 0.002, 96);
    }
    EXPECT_EQ(sh.underruns.load(), 0) << c.queue;
    if (c.negative)
      EXPECT_LT(sh.drift.load(), 0.0) << c.queue;
    else
      EXPECT_GT(sh.drift.load(), 0.0) << c.queue;
  }
}

// Fed by the capture side, the first pass that plays leaves the FIFO at its target: the cushion
// that the start-up filled is not drained at the controller's limit, which would wind the
// integral up and take the queue below its target afterwards (the output runs dry then). With
// packets in as the output takes them, the correction stays near none.
TEST(RenderPipeline, CaptureDrivenStartLeavesNoCushionAndWindsNothingUp) {
  Harness h(192, 24.0, true);
  pushFrames(h.sh, static_cast<std::size_t>(h.pipe.refillThreshold()) + 400);
  const RenderPipeline::Pass p =
      h.pipe.pass(h.sh, h.out.data(), 192, h.now += milliseconds(2), 0.002, 0);
  ASSERT_TRUE(p.primed);
  EXPECT_GT(h.pipe.shedFrames(), 399u);
  EXPECT_LE(h.sh.fifo.fill(), 24u + 1u);
  for (int i = 0; i < 1500; ++i) {  // 3 s: six controller windows
    pushFrames(h.sh, 96);
    h.now += milliseconds(2);
    ASSERT_EQ(h.pipe.pass(h.sh, h.out.data(), 96, h.now, 0.002, 96).produced, 96u) << i;
  }
  EXPECT_LT(std::abs(h.sh.drift.load()), 0.0002);
  EXPECT_EQ(h.sh.underruns.load(), 0);
}

// Fed by the capture side, a dry spell leaves the controller's integral as it was: it holds the
// drift between the clocks, which the dry spell does not change (a source 1500 ppm slow than the
// output, here). Right after the refill the correction is still most of what it was.
TEST(RenderPipeline, CaptureDrivenDrySpellKeepsTheDriftCorrection) {
  Harness h(192, 24.0, true);
  pushFrames(h.sh, static_cast<std::size_t>(h.pipe.refillThreshold()) + 1);
  double owed = 0.0;
  auto run = [&](int passes) {
    for (int i = 0; i < passes; ++i) {
      owed += 96.0 * (1.0 - 0.0015);
      const auto in = static_cast<std::size_t>(owed);
      owed -= static_cast<double>(in);
      pushFrames(h.sh, in);
      h.now += milliseconds(2);
      h.pipe.pass(h.sh, h.out.data(), 96, h.now, 0.002, 96);
    }
  };
  h.pipe.pass(h.sh, h.out.data(), 192, h.now += milliseconds(2), 0.002, 0);
  run(10000);  // 20 s
  const double before = h.sh.drift.load();
  ASSERT_LT(before, -0.001);
  // The source stops long enough to run dry, then comes back.
  for (int i = 0; i < 5; ++i)
    h.pipe.pass(h.sh, h.out.data(), 192, h.now += milliseconds(2), 0.002, 0);
  ASSERT_FALSE(h.pipe.primed());
  pushFrames(h.sh, static_cast<std::size_t>(h.pipe.refillThreshold()) + 1);
  h.pipe.pass(h.sh, h.out.data(), 192, h.now += milliseconds(2), 0.002, 0);
  ASSERT_TRUE(h.pipe.primed());
  run(260);  // one window
  EXPECT_LT(h.sh.drift.load(), before * 0.6);
  EXPECT_EQ(h.sh.underruns.load(), 1);
}

// An output in the capture's cycles at a quantum of 128, kept at 160 frames: each cycle the
// capture's frames (a 375 Hz sine, a function of their FIFO positions) go in and one pass plays
// the cycle. Once the queue stands near its target the pipeline plays through at a ratio of
// exactly 1: every frame is the FIFO frame at the pass's source position, untouched. Extra frames
// in one cycle (2 ms, as a lost cycle's refill may leave) hand over to the resampler at the
// controller's ratio, which plays on from the same position: the sine goes on without a jump (its
// second difference stays within the sine's own), and the queue comes back to its target and
// the play-through with it.
struct CycleRun {
  static constexpr double kStep = 2.0 * 3.141592653589793 * 375.0 / 48000.0;
  static float at(double position) { return static_cast<float>(0.5 * std::sin(kStep * position)); }

  EngineShared sh;
  RenderPipeline pipe;
  std::vector<float> out = std::vector<float>(2 * 2048);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::size_t pushed = 0;
  std::vector<float> played;  // the left ear of every frame played from the FIFO, in order
  double worstSource = 0.0;   // the largest distance of a pass's first frame from its position
  bool exact = true;          // every play-through pass played its FIFO frames untouched
  double lowestError = 1e9;   // the lowest mean queue of a window, less the target (frames)

  CycleRun(bool inCaptureCycle, int outputRate) {
    sh.reset(48000);
    pipe.prepare(48000, outputRate, 88.0, 160, true, inCaptureCycle);
  }
  void push(std::size_t frames) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = at(pushed++);
    ASSERT_EQ(sh.fifo.write(v.data(), frames), frames);
  }
  // Cycles of 128 frames (extra more in the first), each played as the render side plays it: a
  // write of the cycle (no time counted), then a pass of no frames that counts the cycle's time
  // with the queue the write left.
  void cycles(int count, std::size_t extra = 0) {
    for (int i = 0; i < count; ++i) {
      push(128 + (i == 0 ? extra : 0));
      now += std::chrono::microseconds(2667);
      const bool through = pipe.playingThrough();
      const RenderPipeline::Pass p = pipe.pass(sh, out.data(), 128, now, 0.0, 32);
      pipe.pass(sh, out.data(), 0, now, 128.0 / 48000, 160);
      if (pipe.lastMeanQueue() >= 0.0)
        lowestError = std::min(lowestError, pipe.lastMeanQueue() - pipe.queueTarget());
      if (!p.primed || p.produced == 0) continue;
      worstSource =
          std::max(worstSource, std::fabs(static_cast<double>(out[0] - at(p.sourceFrame))));
      for (std::uint32_t k = 0; k < p.produced; ++k) {
        played.push_back(out[2 * k]);
        if (through && (out[2 * k] != at(p.sourceFrame + k) || out[2 * k + 1] != out[2 * k]))
          exact = false;
      }
    }
  }
  // The largest second difference of the frames played from the first-th on.
  double worstBend(std::size_t first) const {
    double worst = 0.0;
    for (std::size_t k = std::max<std::size_t>(first, 1) + 1; k < played.size(); ++k)
      worst = std::max(
          worst, std::fabs(static_cast<double>(played[k]) - 2.0 * played[k - 1] + played[k - 2]));
    return worst;
  }
};

TEST(RenderPipeline, CaptureCyclePlaysThroughAtRatioOneAndHandsOverWithoutAJump) {
  CycleRun run(true, 48000);
  run.cycles(2000);  // 5.3 s (its first window sheds the start-up cushion: a jump of its own)
  ASSERT_TRUE(run.pipe.playingThrough());
  EXPECT_DOUBLE_EQ(run.sh.drift.load(), 0.0);
  EXPECT_TRUE(run.exact);
  const std::size_t from = run.played.size();
  const std::uint64_t shed = run.pipe.shedFrames();
  run.worstSource = 0.0;
  run.cycles(1, 96);  // 2 ms more in the queue
  run.cycles(400);    // the next window finds it
  EXPECT_FALSE(run.pipe.playingThrough());
  EXPECT_GT(run.sh.drift.load(), 0.0);
  run.cycles(4000);  // 10.7 s
  EXPECT_TRUE(run.pipe.playingThrough());
  EXPECT_TRUE(run.exact);
  // The sine's own second difference is 0.5 x kStep^2 (0.0012); a slip of a quarter frame at a
  // hand-over would add 0.012.
  EXPECT_LT(run.worstBend(from), 0.002);
  EXPECT_LT(run.worstSource, 0.001);
  // The queue came down to its target from above each time, never played off twice.
  EXPECT_GT(run.lowestError, -48.0 * 0.1);
  // Back at the target (the last window's mean queue), nothing shed or dry on the way.
  EXPECT_NEAR(run.pipe.lastMeanQueue(), run.pipe.queueTarget(), 48.0 * 0.1);
  EXPECT_EQ(run.pipe.shedFrames(), shed);
  EXPECT_EQ(run.sh.underruns.load(), 0);
}

// Only an output in the capture's cycles at the FIFO's rate shares the capture's clock: others
// keep the resampler (and its drift correction) throughout.
TEST(RenderPipeline, OnlyTheCaptureCycleAtTheFifosRatePlaysThrough) {
  struct Case {
    bool inCaptureCycle;
    int outputRate;
  };
  for (const Case c : {Case{false, 48000}, Case{true, 44100}}) {
    SCOPED_TRACE(c.outputRate);
    CycleRun run(c.inCaptureCycle, c.outputRate);
    run.cycles(2000);
    EXPECT_FALSE(run.pipe.playingThrough());
  }
}

TEST(RenderPipeline, ConstantInputPlaysUnchangedAndFillIsTracked) {
  Harness h(480, 120.0);
  pushFrames(h.sh, 4000, 0.5f);
  RenderPipeline::Pass p = h.pass(480);
  ASSERT_EQ(p.produced, 480u);
  // After the resampler's zero history (half its taps) the constant comes through unchanged.
  for (int i = 100; i < 480; ++i)
    ASSERT_NEAR(h.out[2 * static_cast<std::size_t>(i)], 0.5f, 1e-5f) << i;
  const double fill = static_cast<double>(h.sh.fifo.fill());
  EXPECT_LT(h.sh.fifoMinFill.load(), fill + 1.0);
  EXPECT_GT(h.sh.fifoMinFill.load(), fill - 48.0);
}

TEST(RenderPipeline, SharedModeTopsUpToOneAndAQuarterPeriods) {
  struct Case {
    bool exclusive;
    std::uint32_t period, buffer, queued, frames;
  };
  const Case cases[] = {
      {false, 480, 1440, 0, 600}, {false, 480, 1440, 100, 500}, {false, 480, 1440, 599, 1},
      {false, 480, 1440, 600, 0}, {false, 480, 1440, 900, 0},   {false, 480, 500, 0, 500},
      {false, 480, 500, 450, 50}, {true, 480, 480, 480, 480},   {true, 96, 96, 0, 96},
  };
  for (const Case& c : cases)
    EXPECT_EQ(renderFramesToWrite(c.exclusive, c.period, c.buffer, c.queued), c.frames)
        << c.period << "/" << c.buffer << " queued " << c.queued;
}

TEST(RenderPipeline, DeviceConversion) {
  const float stereo[] = {0.5f, -0.25f, 1.5f, -2.0f};
  {  // mono: the mean of both ears
    float out[2];
    convertToDevice(stereo, 2, 1, SampleType::Float32, reinterpret_cast<unsigned char*>(out));
    EXPECT_EQ(out[0], 0.125f);
    EXPECT_EQ(out[1], -0.25f);  // the mean is clamped, not the ears
  }
  {  // stereo: the ears as they are, clamped (several vector widths long, and a tail)
    std::vector<float> in(2 * 37), out(2 * 37 + 2, 7.0f);
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = stereo[k % 4] * (k % 3 == 0 ? 1.0f : 0.5f);
    convertToDevice(in.data(), 37, 2, SampleType::Float32,
                    reinterpret_cast<unsigned char*>(out.data()));
    for (std::size_t k = 0; k < in.size(); ++k) ASSERT_EQ(out[k], std::clamp(in[k], -1.0f, 1.0f));
    EXPECT_EQ(out[2 * 37], 7.0f);  // nothing written past the frames
  }
  {  // six channels: the ears on the first two, silence on the rest
    std::vector<float> out(12, 7.0f);
    convertToDevice(stereo, 2, 6, SampleType::Float32,
                    reinterpret_cast<unsigned char*>(out.data()));
    EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 0, 0, 0, 0, 1.0f, -1.0f, 0, 0, 0, 0}));
  }
  {  // int16, clamped before conversion
    std::int16_t out[4];
    convertToDevice(stereo, 2, 2, SampleType::Int16, reinterpret_cast<unsigned char*>(out));
    EXPECT_EQ(out[0], 16383);
    EXPECT_EQ(out[1], -8191);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], -32767);
  }
  {  // int24 in three bytes, least significant first
    unsigned char out[12];
    convertToDevice(stereo, 2, 2, SampleType::Int24, out);
    const auto at = [&](int k) {
      std::int32_t v = out[3 * k] | (out[3 * k + 1] << 8) | (out[3 * k + 2] << 16);
      return (v & 0x800000) ? v - 0x1000000 : v;
    };
    EXPECT_EQ(at(0), 4194303);
    EXPECT_EQ(at(1), -2097151);
    EXPECT_EQ(at(2), 8388607);
    EXPECT_EQ(at(3), -8388607);
  }
  {  // int32 in double precision
    std::int32_t out[4];
    convertToDevice(stereo, 2, 2, SampleType::Int32, reinterpret_cast<unsigned char*>(out));
    EXPECT_EQ(out[0], 1073741823);
    EXPECT_EQ(out[2], 2147483647);
    EXPECT_EQ(out[3], -2147483647);
  }
}

}  // namespace

}  // namespace korvane::relay
