#include "relay/capture_lateness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace korvane::relay {

namespace {

using Ticks = CaptureLateness::Ticks;

constexpr Ticks kStart = 1'000'000'000'000;  // 100-ns units
constexpr std::uint32_t kPacket = 96;        // 2 ms at 48 kHz

// Packets of 2 ms as a capture at 48 kHz sends them, on a simulated clock; the source's clock may
// run off the monotonic one by `ppm`. A packet comes when its last frame is due and the late
// ones' extra time has passed, never before the one ahead of it (those that waited behind a late
// one come with it).
struct Feed {
  CaptureLateness lateness;
  double ppm = 0.0;
  double dueMs = 0.0;      // the source's clock since the start
  double arrivalMs = 0.0;  // the latest packet's arrival

  explicit Feed(double ppm_ = 0.0) : ppm(ppm_) { lateness.prepare(48000, 2.0, 6.0); }
  // One packet, late by lateMs against its due time.
  void packet(double lateMs = 0.0, bool discontinuity = false) {
    dueMs += 2.0 * (1.0 + ppm * 1e-6);
    arrivalMs = std::max(arrivalMs, dueMs + lateMs);
    lateness.packet(kPacket, kStart + static_cast<Ticks>(std::llround(arrivalMs * 1e4)),
                    discontinuity);
  }
  // Seconds of packets, each late by lateMs.
  void seconds(double s, double lateMs = 0.0) {
    for (int i = 0; i < static_cast<int>(s * 500); ++i) packet(lateMs);
  }
};

}  // namespace

// A capture whose packets come on time, behind a constant delay, with a little jitter, or from a
// clock that drifts by a few thousand ppm, asks for no more than the least margin.
TEST(CaptureLateness, TimelyPacketsKeepTheLeastMargin) {
  for (const double ppm : {0.0, 2000.0, -2000.0}) {
    Feed f(ppm);
    for (int i = 0; i < 500 * 60; ++i) f.packet(i % 7 == 3 ? 0.5 : 0.0);
    EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0) << ppm;
    EXPECT_DOUBLE_EQ(f.lateness.worstMarginMs(), 2.0) << ppm;
    EXPECT_EQ(f.lateness.latePackets(), 0u) << ppm;
    EXPECT_LT(f.lateness.worstLatenessMs(), 0.6) << ppm;
  }
}

// A packet late by 2.5 ms takes the margin to 5 ms at once (twice its lateness); it stays there
// for half a minute, then comes down by a quarter of a millisecond a second to the least margin.
// The packet that came later than the margin allowed is counted. A packet late by less than the
// headroom asks for its lateness and the headroom.
TEST(CaptureLateness, ALatePacketGrowsTheMarginAtOnceWhichShrinksSlowlyAfterAHold) {
  Feed f;
  f.seconds(5);
  f.packet(2.5);
  EXPECT_NEAR(f.lateness.latenessMs(), 2.5, 0.05);
  EXPECT_NEAR(f.lateness.marginMs(), 5.0, 0.05);
  EXPECT_EQ(f.lateness.latePackets(), 1u);
  f.packet();  // it waited behind the late one: 0.5 ms late
  EXPECT_NEAR(f.lateness.latenessMs(), 0.5, 0.05);
  f.seconds(28);
  EXPECT_NEAR(f.lateness.marginMs(), 5.0, 0.05);
  f.seconds(4);
  const double shrinking = f.lateness.marginMs();
  EXPECT_LT(shrinking, 4.9);
  EXPECT_GT(shrinking, 3.5);
  f.seconds(14);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
  EXPECT_NEAR(f.lateness.worstMarginMs(), 5.0, 0.05);
  EXPECT_NEAR(f.lateness.worstLatenessMs(), 2.5, 0.05);
  // Late packets that the margin covers are not counted; one beyond it is, and is held anew.
  f.packet(2.2);
  EXPECT_EQ(f.lateness.latePackets(), 2u);
  EXPECT_NEAR(f.lateness.marginMs(), 4.4, 0.05);
  f.seconds(1);
  f.packet(2.0);
  EXPECT_EQ(f.lateness.latePackets(), 2u);
  EXPECT_NEAR(f.lateness.marginMs(), 4.4, 0.05);
  f.seconds(45);
  f.packet(0.8);
  EXPECT_NEAR(f.lateness.marginMs(), 2.0, 0.05);
  f.seconds(1);
  f.packet(1.5);
  EXPECT_NEAR(f.lateness.marginMs(), 3.0, 0.05);
}

// A spell of late packets as a parallel build brought them on PulseAudio: each worst packet of
// the spell came later than the one before, up to twice as late. Only the first one is later
// than the margin: each one grows it enough for the next.
TEST(CaptureLateness, ASpellOfEverLaterPacketsOutrunsTheMarginOnlyOnce) {
  Feed f;
  f.lateness.prepare(48000, 2.0, 12.0);
  f.seconds(3);
  for (const double lateMs : {2.0, 4.6, 6.5, 8.0, 9.9}) {
    f.packet(lateMs);
    f.seconds(4);
  }
  EXPECT_EQ(f.lateness.latePackets(), 1u);
  EXPECT_NEAR(f.lateness.worstLatenessMs(), 9.9, 0.1);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 12.0);
}

// A route that starts on a machine with no processor time to spare starts with the most margin,
// so that the first late packet of the spell that soon comes finds it there: it is held as a late
// packet's is, and without late packets it comes down to the least as after one. The packets it
// covers are not late.
TEST(CaptureLateness, ABusyStartHoldsTheMostMarginFromTheFirstPacket) {
  Feed f;
  f.lateness.prepare(48000, 2.0, 12.0);
  f.lateness.startBusy();
  EXPECT_TRUE(f.lateness.startedBusy());
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 12.0);
  f.seconds(3);
  f.packet(9.9);
  EXPECT_EQ(f.lateness.latePackets(), 0u);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 12.0);
  f.seconds(25);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 12.0);
  f.seconds(120);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
  EXPECT_DOUBLE_EQ(f.lateness.worstMarginMs(), 12.0);
  // A new run looks again.
  f.lateness.prepare(48000, 2.0, 12.0);
  EXPECT_FALSE(f.lateness.startedBusy());
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
}

// While the machine stays busy the margin that late packets grew does not come down (a spell's
// later packet came once it had); it does not grow for that alone, and once the machine has time
// to spare again it is held for the half minute and comes down as after a late packet.
TEST(CaptureLateness, ABusyMachineHoldsTheMarginWhereItIs) {
  Feed f;
  f.lateness.prepare(48000, 2.0, 12.0);
  f.seconds(2);
  f.lateness.holdWhileBusy();
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
  f.packet(4.0);
  const double grown = f.lateness.marginMs();
  EXPECT_NEAR(grown, 8.0, 0.1);
  for (int s = 0; s < 90; ++s) {
    f.seconds(1);
    f.lateness.holdWhileBusy();
  }
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), grown);
  f.seconds(28);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), grown);
  f.seconds(60);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
}

// An output that ran out although no packet came late (its server was late in taking what was
// written) grows the margin by the headroom at each time, up to the most, and holds it as a late
// packet's margin is held.
TEST(CaptureLateness, AnOutputThatRanOutGrowsTheMarginAndHoldsIt) {
  Feed f;
  f.seconds(2);
  f.lateness.outputRanOut();
  EXPECT_NEAR(f.lateness.marginMs(), 3.0, 1e-9);
  f.lateness.outputRanOut();
  EXPECT_NEAR(f.lateness.marginMs(), 4.0, 1e-9);
  f.seconds(25);
  EXPECT_NEAR(f.lateness.marginMs(), 4.0, 1e-9);
  for (int i = 0; i < 5; ++i) f.lateness.outputRanOut();
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 6.0);
  EXPECT_EQ(f.lateness.ranOut(), 7u);
  EXPECT_EQ(f.lateness.ranOutWithPacketsOnTime(), 7u);
  EXPECT_EQ(f.lateness.latePackets(), 0u);
  f.seconds(50);
  EXPECT_DOUBLE_EQ(f.lateness.marginMs(), 2.0);
}

// A run-out found a few packets after a late one is the late packet's doing; one found later
// than that, or after a packet that the margin covered, had its sound written in time.
TEST(CaptureLateness, ARunOutIsTracedToALatePacketJustBeforeIt) {
  Feed f;
  f.seconds(2);
  f.packet(3.0);
  f.packet();
  f.packet();
  f.lateness.outputRanOut();  // found at the second packet after the late one
  EXPECT_EQ(f.lateness.ranOut(), 1u);
  EXPECT_EQ(f.lateness.ranOutWithPacketsOnTime(), 0u);
  for (int i = 0; i < 10; ++i) f.packet();  // 21 ms after the late packet
  f.lateness.outputRanOut();
  EXPECT_EQ(f.lateness.ranOutWithPacketsOnTime(), 1u);
  f.seconds(1);
  f.packet(2.0);  // within the margin the late packet left: not late
  EXPECT_EQ(f.lateness.latePackets(), 1u);
  f.lateness.outputRanOut();
  EXPECT_EQ(f.lateness.ranOut(), 3u);
  EXPECT_EQ(f.lateness.ranOutWithPacketsOnTime(), 2u);
}

// The margin never goes beyond the most, however late a packet comes. A stall of a whole second
// (its backlog comes right after the late packet) or a source that paused for one (every later
// packet comes that much later) leaves the margin and the pace as they were.
TEST(CaptureLateness, TheMarginStaysWithinItsBoundsAndAPauseOrAStallIsNoLateness) {
  struct Case {
    double lateMs;
    bool pause;     // the later packets come as late
    double margin;  // right after the packet, and a second later
  };
  for (const Case c : {Case{9.0, false, 6.0}, Case{60.0, false, 6.0}, Case{1000.0, false, 2.0},
                       Case{1000.0, true, 2.0}}) {
    Feed f;
    f.seconds(2);
    f.packet(c.lateMs);
    EXPECT_NEAR(f.lateness.marginMs(), c.margin, 0.05) << c.lateMs;
    f.seconds(1, c.pause ? c.lateMs : 0.0);
    EXPECT_LT(f.lateness.latenessMs(), 0.01) << c.lateMs;
    EXPECT_NEAR(f.lateness.marginMs(), c.margin, 0.05) << c.lateMs;
    EXPECT_LE(f.lateness.worstMarginMs(), 6.0) << c.lateMs;
  }
}

// Packets that all come later from some time on (the server's delay grew) are late only while
// the step is new: within a second the pace follows them. A packet that follows lost frames is no
// lateness, and the pace goes on from it.
TEST(CaptureLateness, ALastingStepIsFollowedAndADiscontinuityIsNoLateness) {
  Feed f;
  f.seconds(2);
  f.seconds(1, 3.0);
  EXPECT_LT(f.lateness.latenessMs(), 0.01);
  EXPECT_NEAR(f.lateness.worstLatenessMs(), 3.0, 0.05);

  Feed g;
  g.seconds(2);
  g.packet(20.0, true);
  EXPECT_DOUBLE_EQ(g.lateness.latenessMs(), 0.0);
  EXPECT_DOUBLE_EQ(g.lateness.marginMs(), 2.0);
  g.seconds(1, 20.0);
  EXPECT_LT(g.lateness.latenessMs(), 0.01);
  EXPECT_DOUBLE_EQ(g.lateness.worstMarginMs(), 2.0);
}

}  // namespace korvane::relay
