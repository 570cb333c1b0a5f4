/*
 * Checks the engine's once-a-second bookkeeping without devices or threads, on an EngineShared
 * filled by hand. A call to take() turns the sums gathered there into one second's figures, resets
 * them and advances the monitor's count of seconds. The figures then go to the statistics line, to
 * the JSON statistics and, through account(), to the run's summary. The dropout rule is fed
 * separately, with cumulative underrun counts.
 */
#include "relay/engine_monitor.h"

#include <gtest/gtest.h>

namespace korvane::relay {

namespace {

MonitorSettings settings() {
  MonitorSettings s;
  s.block = 32;
  s.rate = 48000;
  s.capturePeriodMs = 3.0;
  s.periodMs = 1.0;
  s.targetMs = 2.5;
  s.source = "CABLE Output";
  s.output = "Headphones";
  return s;
}

// Sums chosen for round results: latency 40 / 8 = 5 ms, FIFO fill 8 / 4 = 2 ms, output lead 12 / 4
// = 3 ms, arrival 6 / 3 = 2 ms. The lowest fill, 96 frames at 48 kHz, is 2 ms as well.
void fillSecond(EngineShared& sh) {
  sh.latencySum = 40.0;
  sh.latencyCount = 8;
  sh.latencyMin = 4.5;
  sh.latencyMax = 6.25;
  sh.renderSampleCount = 4;
  sh.fifoMsSum = 8.0;
  sh.outputLeadSum = 12.0;
  sh.inputPeak = 0.5f;
  sh.fifoMinFill = 96.0;
  sh.drift = 0.0003;
  sh.underruns = 1;
  sh.overflows = 2;
  sh.discontinuities = 3;
  sh.arrivalSum = 6.0;
  sh.arrivalCount = 3;
}

TEST(EngineMonitor, TakesTheSecondAndFormatsTheStatisticsLine) {
  EngineShared sh;
  fillSecond(sh);
  EngineMonitor m(settings());
  const SecondFigures f = m.take(sh, 4.0, 123.4);
  // Measured: the latency less what the output adds beyond its period.
  EXPECT_NEAR(f.driverDacMs, 2.0, 1e-12);
  EXPECT_NEAR(f.relayMs, 5.0 - 2.0, 1e-9);
  EXPECT_EQ(
      EngineMonitor::statisticsLine(f),
      "t=  4.0s | in peak   -6.0 dBFS | latency  5.00 ms (min  4.50 max  6.25) | relay buffers  3.00 ms | "
      "driver+DAC  2.00 ms | FIFO min  2.00 ms | drift  +300 ppm | DSP max  123 us | xruns u1 o2 d3\n");

  // Everything taken is back at its start value; the cumulative counters stay.
  EXPECT_EQ(sh.latencySum.load(), 0.0);
  // The extremes restart far outside any real latency, so the next second's first sample replaces
  // both.
  EXPECT_EQ(sh.latencyMin.load(), 1e9);
  EXPECT_EQ(sh.latencyMax.load(), -1e9);
  EXPECT_EQ(sh.latencyCount.load(), 0);
  EXPECT_EQ(sh.renderSampleCount.load(), 0);
  EXPECT_EQ(sh.fifoMsSum.load(), 0.0);
  EXPECT_EQ(sh.outputLeadSum.load(), 0.0);
  EXPECT_EQ(sh.fifoMinFill.load(), 1e18);
  EXPECT_EQ(sh.inputPeak.load(), 0.0f);
  EXPECT_EQ(sh.underruns.load(), 1);

  nlohmann::json stats = {{"source", "CABLE Output"}};
  EngineMonitor::writeSecondStats(stats, f);
  // This counts calls of take(), here one, and is not the 4.0 s passed in as the run's time.
  EXPECT_EQ(stats["seconds"], 1);
  EXPECT_EQ(stats["receiving"], true);
  // Two different latencies: latencyMs is the relay's own buffering, 3 ms here, and
  // timestampLatencyMs the measured mean of 5 ms.
  EXPECT_NEAR(stats["latencyMs"].get<double>(), f.relayMs, 1e-12);
  EXPECT_NEAR(stats["timestampLatencyMs"].get<double>(), 5.0, 1e-12);
  EXPECT_NEAR(stats["driftPpm"].get<double>(), 300.0, 1e-6);
  // One block's duration: 32 frames / 48000 Hz = 666.67 us.
  EXPECT_NEAR(stats["dspBudgetUs"].get<double>(), 666.6667, 1e-3);
  EXPECT_EQ(stats["source"], "CABLE Output");  // the run's keys stay
  EXPECT_EQ(stats.size(), 12u);
}

TEST(EngineMonitor, SecondWithoutSamplesIsTheWaitingLine) {
  EngineShared sh;
  sh.capturedFrames = 480;
  EngineMonitor m(settings());
  const SecondFigures f = m.take(sh, 1.0, 0.0);
  // No render samples: relay buffering without the FIFO part, driver+DAC is minus the period.
  EXPECT_NEAR(f.relayMs, 80.0 * 1000.0 / 48000.0 + 3.0 + 2.0, 1e-9);
  EXPECT_EQ(f.driverDacMs, -1.0);
  EXPECT_EQ(
      EngineMonitor::statisticsLine(f),
      "t=  1.0s | in peak -180.0 dBFS | waiting for audio (captured 480 frames) | xruns u0 o0 d0\n");
  nlohmann::json stats = nlohmann::json::object();
  EngineMonitor::writeSecondStats(stats, f);
  EXPECT_EQ(stats["receiving"], false);
  // While waiting, the statistics give 0 and not the buffering estimate of about 6.67 ms that
  // f.relayMs holds.
  EXPECT_EQ(stats["latencyMs"], 0.0);
  EXPECT_EQ(stats["timestampLatencyMs"], 0.0);
}

TEST(EngineMonitor, QuietPrintsEveryTenthSecond) {
  MonitorSettings s = settings();
  s.quiet = true;
  EngineMonitor m(s);
  EngineShared sh;
  std::vector<int> printed;
  for (int i = 1; i <= 25; ++i) {
    m.take(sh, i, 0.0);
    // Ask after take(), which moves the count on; the tenth and twentieth of the 25 passes are
    // due.
    if (m.lineDue()) printed.push_back(m.seconds());
  }
  EXPECT_EQ(printed, (std::vector<int>{10, 20}));
}

TEST(EngineMonitor, DropoutRule) {
  struct Case {
    const char* what;
    bool safe;
    std::vector<int> underrunsPerSecond;  // cumulative counts, one per pass
    int switchAt;                         // pass that switches, 0 = none
  };
  // The rows fit a comparison with the count ten passes earlier. In the second row pass 12 has 5
  // against 0 at pass 2, so it switches. In the spread row pass 11 gives 4 - 0 and pass 13 gives 5
  // - 1, never five. Ten passes alone have nothing to compare with yet.
  const Case cases[] = {
      {"four within ten seconds", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 0},
      {"five within ten seconds", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5}, 12},
      {"five at once but history too short", false, {0, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 0},
      {"five at once after ten seconds", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 11},
      {"spread over more than ten seconds", false, {0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4, 5, 5}, 0},
      {"off in safe mode", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 100}, 0},
  };
  for (const Case& c : cases) {
    MonitorSettings s = settings();
    s.safe = c.safe;
    EngineMonitor m(s);
    int switched = 0;
    for (std::size_t i = 0; i < c.underrunsPerSecond.size(); ++i)
      if (m.dropoutSwitch(c.underrunsPerSecond[i]) && switched == 0)
        switched = static_cast<int>(i) + 1;
    EXPECT_EQ(switched, c.switchAt) << c.what;
  }
}

TEST(EngineMonitor, SummaryLeavesOutTheFirstThreeSeconds) {
  EngineMonitor m(settings());
  EngineShared sh;
  for (int second = 1; second <= 5; ++second) {
    fillSecond(sh);
    if (second == 2) {  // an early outlier that must stay out of the latency sums
      sh.latencyMax = 99.0;
      sh.inputPeak = 1.0f;
    }
    // The shared sums are refilled on each pass because take() empties them. Only seconds 4 and 5
    // enter the latency figures, 2 x 8 = 16 samples, but the worst block (900 us in second 1) and
    // the peak (1.0 in second 2, 0 dBFS) come from the whole run.
    m.account(m.take(sh, static_cast<double>(second), second == 1 ? 900.0 : 100.0));
  }
  EXPECT_EQ(
      m.summary(1, 2, 3),
      "\nSUMMARY CABLE Output -> Headphones (shared), block 32, target 2.50 ms, 5 s\n"
      "  timestamp latency vs source presentation: mean 5.00 ms, min 4.50 ms, max 6.25 ms (16 samples, first 3 s "
      "excluded)\n"
      "  relay buffering (conservative): mean 3.00 ms, worst 1-s 3.00 ms | output driver+DAC per device clock: "
      "2.00 ms\n"
      "  source timestamp vs arrival: +2.00 ms (negative = source reports a future presentation time)\n"
      "  underruns 1, overflows 2, discontinuities 3 | DSP worst block 900 us | input peak max 0.0 dBFS\n");
}

TEST(EngineMonitor, SummaryOfARunThatNeverStreamed) {
  EngineMonitor m(settings());
  EXPECT_EQ(
      m.summary(0, 0, 0),
      "\nSUMMARY CABLE Output -> Headphones (shared), block 32, target 2.50 ms, 0 s\n"
      "  no latency samples (no audio captured, or device gave no timestamps)\n"
      "  underruns 0, overflows 0, discontinuities 0 | DSP worst block 0 us | input peak max -200.0 dBFS\n");
}

}  // namespace

}  // namespace korvane::relay
