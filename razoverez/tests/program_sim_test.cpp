// The whole program on a simulated world: the test signal into a recorded device, status lines
// in real time, control lines, signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/tests/support/file_text.h"
#include "razoverez/tests/support/tap_program.h"

namespace korvane::razoverez::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The samples of a float WAV file (the simulated device's recording), interleaved.
std::vector<float> wavSamples(const std::string& path) {
  const std::string bytes = fileText(path);
  std::vector<float> samples;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
      samples.resize(n);
      std::memcpy(samples.data(), bytes.data() + at + 8, n * 4);
      break;
    }
    at += 8 + size;
  }
  return samples;
}

TEST(TapProgram, TestSignalPlaysPinkNoiseAtItsLevelWithOneStatusLineASecond) {
  const TapWorld world(standardWorld());
  ChildProgram tap(tapExe(), {"--test", "--output", "Stream Mix", "--json", "--seconds", "3"},
                   simEnv(world));
  ASSERT_EQ(tap.waitExit(seconds(30)), 0) << tap.err();
  EXPECT_EQ(tap.err(), "");
  const auto lines = statusLines(tap.out());
  ASSERT_EQ(lines.size(), 3u) << tap.out();
  const std::vector<std::string> keys = {"t",       "sources", "outRmsDb", "bandsL",
                                         "limitDb", "paused",  "cueLift",  "peakShield"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& l = lines[i];
    EXPECT_EQ(l.size(), keys.size());
    EXPECT_EQ(l["t"], static_cast<int>(i + 1));
    ASSERT_EQ(l["sources"].size(), 1u);
    const json& s = l["sources"][0];
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s["ok"], true);
    EXPECT_NEAR(s["peakDb"].get<double>(), -37, 3);  // metered like every source
    EXPECT_EQ(s["underruns"], 0);
    EXPECT_EQ(s["gaps"], 0);
    EXPECT_GE(s["firstAudioMs"].get<int>(), 0);
    EXPECT_EQ(l["bandsL"].size(), 8u);
    EXPECT_EQ(l["limitDb"], 0.0);
    if (i > 0) {
      EXPECT_NEAR(l["outRmsDb"].get<double>(), -49.1, 1.5);
    }
  }
  // The key order of the line is fixed: check it on the raw text.
  const std::string first = tap.out().substr(0, tap.out().find('\n'));
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t found = first.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // What the device was given: pink noise at the generator's level.
  const std::vector<float> mix = wavSamples(world.file("mix.wav"));
  ASSERT_GT(mix.size(), 2u * 48000 * 2);
  double sum = 0;
  const std::size_t from = 48000 * 2, to = mix.size() - 4800 * 2;
  for (std::size_t i = from; i < to; i += 2) sum += double(mix[i]) * mix[i];
  EXPECT_NEAR(10 * std::log10(sum / ((to - from) / 2)), -49.1, 1.5);
}

TEST(TapProgram, SecondsLimitEndsAtTheFirstLineThatReachesIt) {
  const TapWorld world(standardWorld());
  for (const auto& [limit, lines] : {std::pair{"1", 1u}, std::pair{"2.5", 3u}}) {
    ChildProgram tap(tapExe(), {"--test", "--output", "Stream Mix", "--json", "--seconds", limit},
                     simEnv(world));
    ASSERT_EQ(tap.waitExit(seconds(30)), 0) << tap.err();
    EXPECT_EQ(statusLines(tap.out()).size(), lines) << limit;
  }
}

TEST(TapProgram, ControlLinesSteerTheRunningMix) {
  const TapWorld world(standardWorld());
  ChildProgram tap(tapExe(), {"--game", "shooter", "--output", "Stream Mix", "--json"},
                   simEnv(world));
  ASSERT_TRUE(tap.waitForLines(2, seconds(20))) << tap.err();
  // The game plays 1 kHz at 0.5 and its child 250 Hz at 0.25: -8.0 dB RMS together.
  const double before = statusLines(tap.out()).back()["outRmsDb"];
  EXPECT_NEAR(before, -7.96, 0.5);
  ASSERT_TRUE(tap.write("gain 0 -6\n"));
  ASSERT_TRUE(tap.waitForLines(4, seconds(20)));
  const auto after = statusLines(tap.out());
  EXPECT_NEAR(after[3]["outRmsDb"].get<double>(), before - 6.0, 0.3);
  // The source's own peak is what it delivered, before its gain.
  EXPECT_NEAR(after[3]["sources"][0]["peakDb"].get<double>(), -2.5, 1.0);

  ASSERT_TRUE(tap.write("pause 1\ncuelift 40\npeakshield 0\n"));
  ASSERT_TRUE(tap.waitForLines(6, seconds(20)));
  const json paused = statusLines(tap.out())[5];
  EXPECT_EQ(paused["outRmsDb"], -200.0);
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["cueLift"], 40);
  EXPECT_EQ(paused["peakShield"], false);

  ASSERT_TRUE(tap.write("quit\n"));
  EXPECT_EQ(tap.waitExit(seconds(5)), 0);
}

TEST(TapProgram, EndOfInputKeepsItRunningUntilASignal) {
  const TapWorld world(standardWorld());
  ChildProgram tap(tapExe(), {"--test", "--output", "Stream Mix", "--json"}, simEnv(world));
  tap.closeInput();
  ASSERT_TRUE(tap.waitForLines(2, seconds(20)));
  EXPECT_FALSE(tap.waitExit(std::chrono::milliseconds(10)));
  tap.signal(SIGINT);
  EXPECT_EQ(tap.waitExit(seconds(5)), 0);
  EXPECT_EQ(tap.err(), "");
}

TEST(TapProgram, AClosedStandardOutputNeverEndsTheRun) {
  const TapWorld world(standardWorld());
  // The reader takes one byte and goes; the tap's later lines meet a closed pipe.
  ChildProgram shell("/bin/bash",
                     {"-c",
                      "\"$0\" --test --output 'Stream Mix' --json --seconds 3 | head -c 1 "
                      ">/dev/null; echo \"exit ${PIPESTATUS[0]}\"",
                      tapExe()},
                     simEnv(world));
  ASSERT_EQ(shell.waitExit(seconds(30)), 0);
  EXPECT_EQ(shell.out(), "exit 0\n");
}

}  // namespace
}  // namespace korvane::razoverez::test
