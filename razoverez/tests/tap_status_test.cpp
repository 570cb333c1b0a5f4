/*
 * Checks the status lines that StatusWriter builds from the sources, the flags and the output
 * meter. Three tests fill a StatusFixture by hand and ask for lines directly, passing the elapsed
 * seconds themselves; the last two drive MixHarness pass by pass and read back what was written,
 * to check when lines fall due. Building a JSON line also resets the levels it reports, so the
 * order of calls matters.
 */
#include "razoverez/tap_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "razoverez/tests/support/mix_harness.h"

namespace korvane::razoverez::test {
namespace {

struct StatusFixture {
  TapFlags flags;
  SourceList sources;
  OutputMeter meter;
  StatusFixture() {
    addSource(sources, "game (shooter)", 10, true);
    addSource(sources, "desktop", 10, false);
    flags.startNs.store(1000);
    meter.nextStatusNs = 1000 + 1000000000;
  }
};

TEST(TapStatus, JsonLineToTheByte) {
  StatusFixture f;
  MixSource& game = *f.sources[0];
  game.ok.store(true);
  game.peak.store(0.5f);
  // Drift is a ratio, shown in whole parts per million: 12.4e-6 prints as 12. The second source's
  // -0.3e-6 rounds to zero but keeps its sign, and -0 is a valid JSON number.
  game.drift.output = 12.4e-6;
  game.underruns = 3;
  game.gaps = 1;
  game.firstAudioMs.store(21);
  f.sources[1]->drift.output = -0.3e-6;
  f.meter.outFrames = 48000;
  f.meter.outSumSq = 48000 * 0.01;  // mean square 0.01: -20 dB
  // Mean square 0.001 over the 48000 frames gives -30 dB; the bands left at zero print the -200
  // floor.
  f.meter.bandSumSq[4] = 48000 * 0.001;
  f.flags.limitMinGain.store(0.5f);
  f.flags.cueLift.store(40);
  StatusWriter w(f.sources, f.flags, true, 0, stdout);
  const std::string line = w.jsonLine(1.004, f.meter);
  EXPECT_EQ(line,
            "{\"t\":1,\"sources\":[{\"ok\":true,\"peakDb\":-6.0,\"driftPpm\":12,\"underruns\":3,"
            "\"gaps\":1,\"firstAudioMs\":21},{\"ok\":false,\"peakDb\":-180.0,\"driftPpm\":-0,"
            "\"underruns\":0,\"gaps\":0,\"firstAudioMs\":-1}],\"outRmsDb\":-20.000000,\"bandsL\":["
            "-200.000000,-200.000000,-200.000000,-200.000000,-30.000000,-200.000000,-200.000000,"
            "-200.000000],\"limitDb\":-6.0,\"paused\":false,\"cueLift\":40,\"peakShield\":true}\n");
  // Taken: the peaks, the limiter gain and the sums start again.
  EXPECT_EQ(game.peak.load(), 0.0f);
  EXPECT_EQ(f.flags.limitMinGain.load(), 1.0f);
  EXPECT_EQ(f.meter.outFrames, 0);
  EXPECT_EQ(f.meter.outSumSq, 0.0);
  EXPECT_EQ(f.meter.bandSumSq[4], 0.0);
  const std::string next = w.jsonLine(2.0, f.meter);
  auto j = nlohmann::json::parse(next);
  EXPECT_EQ(j["outRmsDb"], -200.0);
  EXPECT_EQ(j["limitDb"], 0.0);
  EXPECT_EQ(j["sources"][0]["peakDb"], -180.0);
}

TEST(TapStatus, OddValuesStillGiveValidJson) {
  StatusFixture f;
  f.sources[0]->peak.store(std::numeric_limits<float>::infinity());
  f.sources[1]->peak.store(std::numeric_limits<float>::quiet_NaN());
  f.flags.limitMinGain.store(std::numeric_limits<float>::quiet_NaN());
  f.meter.outFrames = 10;
  f.meter.outSumSq = std::numeric_limits<double>::quiet_NaN();
  f.meter.bandSumSq[0] = std::numeric_limits<double>::infinity();
  StatusWriter w(f.sources, f.flags, true, 0, stdout);
  // JSON has no infinity or NaN and parse throws on either, so getting past this line is already
  // part of the check.
  const auto j = nlohmann::json::parse(w.jsonLine(3.0, f.meter));
  ASSERT_EQ(j.size(), 8u);
  // The largest finite float is about 770.6 dB, so this bound admits an infinite peak cut to that
  // value.
  EXPECT_LT(j["sources"][0]["peakDb"].get<double>(), 800.0);
  EXPECT_EQ(j["sources"][1]["peakDb"], -180.0);
  EXPECT_EQ(j["limitDb"], -180.0);
  EXPECT_EQ(j["outRmsDb"], -200.0);
  EXPECT_EQ(j["bandsL"][0], -200.0);
  for (const auto& s : j["sources"]) EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(j["bandsL"].size(), 8u);
}

TEST(TapStatus, TextLine) {
  StatusFixture f;
  f.sources[0]->ok.store(true);
  f.sources[0]->peak.store(0.5f);
  f.sources[0]->drift.output = 12.4e-6;
  f.sources[0]->underruns = 2;
  f.sources[1]->gaps = 5;
  f.sources[1]->underruns = 1;
  StatusWriter w(f.sources, f.flags, false, 0, stdout);
  // 3.6 s rounds to 4, and underruns (2 + 1) and gaps (0 + 5) are summed over both sources.
  EXPECT_EQ(w.textLine(3.6),
            "    4 s | game (shooter) on -6 dB, +12 ppm | desktop FAILED -180 dB, +0 ppm | "
            "underruns 3, quiet gaps 5\n");
  // A name longer than any buffer is written whole.
  f.sources[0]->name = std::string(400, 'x');
  EXPECT_NE(w.textLine(1).find(std::string(400, 'x') + " on"), std::string::npos);
}

TEST(TapStatus, LinesFallDueEverySecondFromTheStartAndSecondsEndsTheRun) {
  struct Row {
    double seconds;
    int lines;  // lines written before stop, over 10 s of passes every 10 ms
  };
  // A length of 2.5 s gives three lines, one more than the whole seconds in it; zero and negative
  // lengths set no end.
  for (const Row& r : {Row{1, 1}, Row{2.5, 3}, Row{0, 10}, Row{-1, 10}}) {
    MixHarness h;
    h.seconds = r.seconds;
    h.add("test (pink noise)");
    h.start();
    h.device.padding = 240;
    int passes = 0;
    while (h.pass() == MixLoop::Pass::more && ++passes < 1000) {
    }
    const std::string text = h.statusLines();
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, r.lines) << r.seconds;
    EXPECT_EQ(text.substr(0, 7), "{\"t\":1,") << r.seconds;
  }
}

TEST(TapStatus, AStallIsCaughtUpWithOneLinePerPass) {
  MixHarness h;
  h.add("game");
  h.start();
  h.device.padding = 240;
  h.pass(3600 * kMs);  // 3.6 s without a pass: the lines of seconds 1, 2 and 3 are due
  h.pass(1 * kMs);
  h.pass(1 * kMs);
  h.pass(1 * kMs);
  const std::string text = h.statusLines();
  std::vector<int> t;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1)
    t.push_back(nlohmann::json::parse(text.substr(start, nl - start))["t"]);
  // Each line carries the time it was written, not the second it was due, which would give 1, 2,
  // 3; the int elements drop any fraction. Four passes leave three lines, so nothing is written
  // beyond those due.
  EXPECT_EQ(t, (std::vector<int>{3, 3, 3}));
}

}  // namespace
}  // namespace korvane::razoverez::test
