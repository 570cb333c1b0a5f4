// Process-loopback sources on the simulated world: whose sound each source hears, and how a
// capture that cannot start is reported.
#include <gtest/gtest.h>

#include "razoverez/tests/support/tap_program.h"

namespace korvane::razoverez::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

struct TapRun {
  int code;
  std::vector<json> lines;
  std::string err;
};

// Runs the program to its end: --seconds makes it stop by itself, and the 60 s wait only catches a
// hang. ASSERT cannot be used in a function that returns a value, so a hang is recorded by EXPECT
// and comes back as code -1.
TapRun runTap(const json& w, std::vector<std::string> args, const char* limit = "2") {
  const TapWorld world(w);
  args.insert(args.end(), {"--output", "Stream Mix", "--json", "--seconds", limit});
  ChildProgram tap(tapExe(), args, simEnv(world));
  const auto code = tap.waitExit(seconds(60));
  EXPECT_TRUE(code);
  return {code.value_or(-1), statusLines(tap.out()), tap.err()};
}

// The 250 Hz, 1 kHz and 4 kHz bands of the output, in dB.
struct Bands {
  double b250, b1000, b4000;
};
// The bands are centred on 63, 125, 250, 500, 1000, 2000, 4000 and 8000 Hz, so indexes 2, 4 and 6
// are the three tones of the simulated programs.
Bands bandsOf(const json& line) {
  return {line["bandsL"][2], line["bandsL"][4], line["bandsL"][6]};
}

TEST(TapCapture, EachSourceHearsItsTreeOrEverythingButIt) {
  // The game (1 kHz at 0.5) and its child (250 Hz at 0.25); the chat program (4 kHz at 0.125).
  struct Row {
    std::vector<std::string> args;
    bool hears250, hears1000, hears4000;
    double peakDb;  // of the first source
  };
  // The peaks follow from the amplitudes that can add up: 0.5 + 0.25 = 0.75 is -2.5 dB, 0.125 is
  // -18.1, 0.25 is -12.0 and the three together, 0.875, are -1.2. In the fourth row the game is
  // turned down to -200 dB yet its peak stays -2.5, so the peak has to be taken before the gain;
  // the desktop leaves the game's tree out and brings only the chat tone.
  const Row rows[] = {
      {{"--game", "shooter"}, true, true, false, -2.5},
      {{"--chat", "chatter"}, false, false, true, -18.1},
      {{"--app", "101"}, true, false, false, -12.0},
      {{"--game", "shooter", "--desktop", "--gain", "0", "-200"}, false, false, true, -2.5},
      {{"--desktop"}, true, true, true, -1.2},
  };
  for (const Row& r : rows) {
    const TapRun run = runTap(standardWorld(), r.args);
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_GE(run.lines.size(), 2u);
    // The sums and peaks start afresh with each line, so the last one is free of the start-up in
    // the first second.
    const json& line = run.lines.back();
    const Bands b = bandsOf(line);
    const std::string label = r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : "");
    // Comparing two booleans checks presence and absence alike. A sine of 0.125 has an RMS level
    // near -21 dB, so -40 leaves room for the loss in the band filter.
    EXPECT_EQ(b.b250 > -40, r.hears250) << label << " " << b.b250;
    EXPECT_EQ(b.b1000 > -40, r.hears1000) << label << " " << b.b1000;
    EXPECT_EQ(b.b4000 > -40, r.hears4000) << label << " " << b.b4000;
    EXPECT_NEAR(line["sources"][0]["peakDb"].get<double>(), r.peakDb, 1.0) << label;
    for (const json& s : line["sources"]) {
      EXPECT_EQ(s["ok"], true) << label;
      EXPECT_GE(s["firstAudioMs"].get<int>(), 0) << label;
    }
  }
}

TEST(TapCapture, TheDesktopNeverRecordsThisProgramsOwnOutput) {
  json quiet = standardWorld();
  // With no other process in the world, the only sound the desktop source could pick up is the
  // program's own test signal.
  quiet["processes"] = json::array();
  const TapRun run = runTap(quiet, {"--test", "--desktop"});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const json& line : run.lines) {
    EXPECT_GT(line["sources"][0]["peakDb"].get<double>(), -60.0);  // the test signal plays
    EXPECT_EQ(line["sources"][1]["ok"], true);
    // -180.0 is what peakToDb gives for a peak of zero, so the comparison can be exact.
    EXPECT_EQ(line["sources"][1]["peakDb"], -180.0);  // and the desktop does not hear it
  }
}

TEST(TapCapture, ACaptureThatCannotStartFailsOnlyItsSource) {
  struct Row {
    json processLoopback;
    std::string err;
  };
  // The rows fail one step later each time: the activation call, its result, the interface it
  // should deliver (E_NOINTERFACE), then Initialize and Start of the capture client. The first
  // three are reported as process loopback failures, the last two as a failed capture start.
  const Row rows[] = {
      {{{"call", "E_ACCESSDENIED"}}, "game (shooter): process loopback failed (0x80070005)\n"},
      {{{"result", "E_FAIL"}}, "game (shooter): process loopback failed (0x80004005)\n"},
      {{{"delivers", false}}, "game (shooter): process loopback failed (0x80004002)\n"},
      {{{"faults",
         json::array({json{{"call", "Initialize"}, {"code", "AUDCLNT_E_UNSUPPORTED_FORMAT"}}})}},
       "game (shooter): capture start failed (0x88890008)\n"},
      {{{"faults", json::array({json{{"call", "Start"}, {"code", "E_FAIL"}}})}},
       "game (shooter): capture start failed (0x80004005)\n"},
  };
  for (const Row& r : rows) {
    json w = standardWorld();
    w["processLoopback"] = r.processLoopback;
    const TapRun run = runTap(w, {"--game", "shooter", "--test"}, "1");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, r.err);
    ASSERT_EQ(run.lines.size(), 1u) << r.err;
    const json& failed = run.lines[0]["sources"][0];
    // The whole object is compared, so a field added to the JSON line has to be added here too. A
    // firstAudioMs of -1 stands for no audio yet.
    EXPECT_EQ(failed, json::parse("{\"ok\":false,\"peakDb\":-180.0,\"driftPpm\":0,\"underruns\":0,"
                                  "\"gaps\":0,\"firstAudioMs\":-1}"))
        << r.err;
    EXPECT_EQ(run.lines[0]["sources"][1]["ok"], true);  // the mix goes on
  }
}

TEST(TapCapture, ActivationsThatComeLateOrNever) {
  json slow = standardWorld();
  slow["processLoopback"] = json{{"delay", 1.0}};
  const TapRun late = runTap(slow, {"--game", "shooter"}, "3");
  EXPECT_EQ(late.err, "");
  const json& s = late.lines.back()["sources"][0];
  EXPECT_EQ(s["ok"], true);
  // The activation is held back for a second; 900 ms leaves some slack in the timing.
  EXPECT_GE(s["firstAudioMs"].get<int>(), 900);

  json never = standardWorld();
  never["processLoopback"] = json{{"completes", false}};
  // The run has to outlast the program's own wait for the activation, or the message would never
  // appear. 0x800705b4 is the HRESULT form of ERROR_TIMEOUT.
  const TapRun timedOut = runTap(never, {"--game", "shooter", "--test"}, "6");
  EXPECT_EQ(timedOut.code, 0);
  EXPECT_EQ(timedOut.err, "game (shooter): process loopback failed (0x800705b4)\n");
  EXPECT_EQ(timedOut.lines.back()["sources"][0]["ok"], false);
  EXPECT_EQ(timedOut.lines.back()["sources"][1]["ok"], true);
}

}  // namespace
}  // namespace korvane::razoverez::test
