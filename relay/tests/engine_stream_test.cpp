// Engine runs that stream on simulated devices in real time: a sine from the virtual cable through
// the signal chain to the headphones, clock drift, a lost output, a starved source, repeated
// dropouts and the test signal. Each run lasts a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "relay/engine_run.h"
#include "relay/processor.h"
#include "relay/service_status.h"
#include "relay/tests/support/signal_check.h"
#include "relay/tests/support/sim_engine.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.1;
// The sine's residual, in dB below it, that the played sound must stay under. A gap or a cut of
// even a few frames leaves a residual of a whole 4 ms fit window, about 50 dB over a second and
// a half; a lost millisecond about 30 dB. What stays on a clean run is the drift controller's
// changes of pitch: on an idle machine they leave 100-120 dB, on a loaded one, whose late wake-ups
// the controller reads as a lower fill and answers with steps of a few hundred ppm, 85-90 dB.
constexpr double kPurityDb = 70.0;

// The median of values (taken by value: it sorts them).
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The virtual cable carrying a 1 kHz sine in 1 ms packets; the headphones, played exclusively with
// a 10 ms period (a whole period of slack for each write, so that a busy test machine does not
// starve them) and recorded to hp.wav; the speakers as the default output.
json world(double driftPpm = 0.0, json cableExtra = json::object(), json events = json::array()) {
  json cable = {{"id", "cable"},
                {"flow", "capture"},
                {"name", "CABLE Output (VB-Audio Virtual Cable)"},
                {"default", true},
                {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}},
                {"period", {{"default", 1}, {"minimum", 1}}},
                {"driftPpm", driftPpm},
                {"signal", {{"type", "sine"}, {"frequency", 1000}, {"amplitude", kAmplitude}}}};
  cable.update(cableExtra);
  json speakers = {{"id", "spk"},
                   {"flow", "render"},
                   {"name", "Speakers"},
                   {"default", true},
                   {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}}};
  json headphones = {{"id", "hp"},
                     {"flow", "render"},
                     {"name", "Headphones"},
                     {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}},
                     {"period", {{"default", 10}, {"minimum", 10}}},
                     {"exclusive", {"float32"}},
                     {"record", "hp.wav"}};
  return {{"devices", {cable, speakers, headphones}}, {"events", events}};
}

Options options(double seconds) {
  Options o;
  o.output = "Headphones";
  o.hrir = "synthetic";
  o.seconds = seconds;
  return o;
}

// Where the simulated headphones ran dry because a write came late (their event log): the test
// machine's scheduling, not the relay's signal. Each span is widened by a few milliseconds.
std::vector<std::pair<std::size_t, std::size_t>> deviceUnderruns(const SimEngine& sim) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::ifstream in(sim.path("hp.wav.events"));
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("event", "") != "underrun") continue;
    const auto frame = e.value("frame", std::int64_t{0});
    const auto frames = e.value("frames", std::int64_t{0});
    spans.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(0, frame - 480)),
                       static_cast<std::size_t>(frames + 960));
  }
  return spans;
}

// The frame of the recording at which the headphones' stream last stopped (the recording's
// events), or its length when it did not. The recording goes on with silence from there until the
// world writes it out, which on a loaded machine can be a few hundred milliseconds later.
std::size_t stopFrame(const SimEngine& sim, const WavData& wav) {
  std::int64_t stop = -1;
  std::ifstream in(sim.path("hp.wav.events"));
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.value("event", "") == "stop") stop = e.value("frame", std::int64_t{0});
  }
  return stop < 0 ? wav.frames() : std::min(wav.frames(), static_cast<std::size_t>(stop));
}

WavData recording(const SimEngine& sim) {
  WavData wav;
  std::string error;
  EXPECT_TRUE(readWav(sim.path("hp.wav"), wav, &error)) << error;
  return wav;
}

// The statistics lines of a run's output, in order.
std::vector<std::string> statisticsLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("t=", 0) == 0) lines.push_back(line);
  return lines;
}

double figure(const std::string& line, const char* label) {
  const std::size_t at = line.find(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(line.c_str() + at + std::strlen(label), nullptr);
}

int underrunsOf(const std::string& line) {
  const std::size_t at = line.find("xruns u");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

// The chain's own output level for the sine, per ear, from a Processor run offline.
std::pair<double, double> chainLevels() {
  Processor p;
  ProcessorSettings s;
  s.rate = 48000;
  s.block = 32;
  s.hrir = "synthetic";
  std::string error;
  EXPECT_TRUE(p.prepare(s, 2, buildChannelMap(2, 3), error)) << error;
  std::vector<float> out;
  std::vector<float> frame(2);
  for (int i = 0; i < 48000; ++i) {
    frame[0] = frame[1] =
        static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
    p.feed(frame.data(), 1,
           [&](const float* stereo) { out.insert(out.end(), stereo, stereo + 2 * p.block); });
  }
  const std::size_t frames = out.size() / 2;
  return {channelRms(out, 2, 0, frames / 2, frames), channelRms(out, 2, 1, frames / 2, frames)};
}

TEST(EngineStream, SineReachesTheHeadphonesThroughTheChain) {
  SimEngine sim(world());
  ASSERT_TRUE(sim.ok()) << sim.error();
  // A FIFO target of 10 ms (Audio Safe Mode's margin) rather than the default 2.5 ms: a busy test
  // machine can wake the capture thread several milliseconds late, which would empty a 2.5 ms
  // FIFO; this test is about the chain's output, the dropout tests below about dropouts.
  Options o = options(3.0);
  o.targetMs = 10.0;
  const SimRun run = sim.run(o);
  ASSERT_EQ(run.code, kRunStopped) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  // The statistics lines and the summary have the printed layout.
  const std::vector<std::string> lines = statisticsLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const std::regex line(
      R"(t=[ 0-9]{3}\.[0-9]s \| in peak [ -]{0,4}[0-9]+\.[0-9] dBFS \| latency [ 0-9]+\.[0-9]{2} ms \(min [ 0-9]+\.[0-9]{2} max [ 0-9]+\.[0-9]{2}\) \| relay buffers [ 0-9]+\.[0-9]{2} ms \| driver\+DAC [ 0-9-]+\.[0-9]{2} ms \| FIFO min [ 0-9]+\.[0-9]{2} ms \| drift  *[+-][0-9]+ ppm \| DSP max [ 0-9]{4,} us \| xruns u0 o0 d0)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  const std::regex summary(
      R"(\nSUMMARY CABLE Output \(VB-Audio Virtual Cable\) -> Headphones \(exclusive\), block 32, target 10\.00 ms, 3 s\n)"
      R"(  timestamp latency vs source presentation: mean [0-9.]+ ms, min [0-9.]+ ms, max [0-9.]+ ms \([0-9]+ samples, first 3 s excluded\)\n)"
      R"(  relay buffering \(conservative\): mean [0-9.]+ ms, worst 1-s [0-9.]+ ms \| output driver\+DAC per device clock: -?[0-9.]+ ms\n)"
      R"(  source timestamp vs arrival: [+-][0-9.]+ ms \(negative = source reports a future presentation time\)\n)"
      R"(  underruns 0, overflows 0, discontinuities 0 \| DSP worst block [0-9]+ us \| input peak max -20\.0 dBFS\n$)");
  EXPECT_TRUE(std::regex_search(run.out, summary)) << run.out;

  // What the headphones played: the chain's binaural levels, without a gap.
  const WavData wav = recording(sim);
  ASSERT_EQ(wav.channels, 2);
  ASSERT_EQ(wav.sampleRate, 48000);
  const std::size_t start = firstSoundFrame(wav.samples, 2);
  const std::size_t end = stopFrame(sim, wav) - 2400;
  ASSERT_GT(end, start + 48000 + 65536) << "too little sound";
  const auto [refL, refR] = chainLevels();
  const double left = channelRms(wav.samples, 2, 0, start + 4800, end);
  const double right = channelRms(wav.samples, 2, 1, start + 4800, end);
  EXPECT_NEAR(20.0 * std::log10(left / refL), 0.0, 0.1);
  EXPECT_NEAR(20.0 * std::log10(right / refR), 0.0, 0.1);
  // A gap or a click would leave a large residual next to the sine (see kPurityDb). Left out: the
  // first second, in which
  // the drift controller makes its largest steps of pitch (its first correction jumps by 2000 ppm,
  // a bend that the four-millisecond fit cannot follow), and any moment at which the simulated
  // device itself ran dry because an overloaded test machine woke the render thread too late (the
  // sim logs them; the relay's own counters must stay at zero).
  const auto late = deviceUnderruns(sim);
  std::printf("simulated device ran dry %zu times\n", late.size());
  for (int ear = 0; ear < 2; ++ear) {
    const double hz = sineFrequency(wav.samples, 2, ear, start + 48000, kRate);
    const double snr =
        sineResidualDb(wav.samples, 2, ear, start + 48000, end - start - 48000, kRate, hz, late);
    EXPECT_GT(snr, kPurityDb) << "ear " << ear << " at " << hz << " Hz";
  }

  EXPECT_EQ(run.stats["underruns"], 0);
  EXPECT_EQ(run.stats["sourceGaps"], 0);
  EXPECT_EQ(run.stats["overflows"], 0);
  EXPECT_EQ(run.stats["receiving"], true);
  EXPECT_EQ(run.stats["seconds"], 3);
  const double latency = run.stats["timestampLatencyMs"].get<double>();
  std::printf(
      "latency after 3 s at --target-ms 10, block 32, 10 ms exclusive output: %.2f ms (relay buffers %.2f ms)\n",
      latency, run.stats["latencyMs"].get<double>());
  RecordProperty("timestampLatencyMs", std::to_string(latency));
}

// The drift controller follows a capture clock 300 ppm fast or slow: its correction comes to the
// source's drift, the FIFO stays near the target without a dropout, and the sine keeps its pitch
// and purity. The start-up cushion is shed within the first second; after that the controller's
// proportional part holds a slow source about 1.5 ms below the target while its integral builds
// up, so the target is 10 ms here (at 2.5 ms that would leave nothing to spare on a loaded test
// machine).
//
// A loaded machine wakes the relay's threads late now and then: each late wake-up is a dip in
// one second's lowest fill and a step in the correction. So the checks look at what the
// controller does over many seconds rather than at any one second (the mean correction and the
// median lowest fill of seconds 10 to 22). They begin at the tenth second because what the
// start-up shed leaves above the target (up to 3 ms, all of the cushion when a late wake-up dips
// the first window) drains at the pace of the proportional part, by 1/e in 5 s: drained from the
// fifth second on, 3 ms moved the mean correction of seconds 5 to 14 by 250 ppm. Without the
// controller the correction would stay at zero and the FIFO would run 0.3 ms a second away from
// the target, 3.6 ms in those twelve seconds.
void driftRun(double ppm) {
  SimEngine sim(world(ppm));
  ASSERT_TRUE(sim.ok()) << sim.error();
  Options o = options(22.0);
  o.targetMs = 10.0;
  const SimRun run = sim.run(o);
  ASSERT_EQ(run.code, kRunStopped) << run.err;
  const std::vector<std::string> lines = statisticsLines(run.out);
  ASSERT_EQ(lines.size(), 22u) << run.out;
  EXPECT_EQ(underrunsOf(lines.back()), underrunsOf(lines.front())) << run.out;
  EXPECT_EQ(run.stats["sourceGaps"], 0);
  EXPECT_EQ(run.stats["overflows"], 0);
  std::vector<double> corrections, fills;
  for (std::size_t i = 9; i < lines.size(); ++i) {
    corrections.push_back(figure(lines[i], "| drift "));
    fills.push_back(figure(lines[i], "FIFO min"));
  }
  const double fifoStart = figure(lines[1], "FIFO min");
  const double fifoLate = median(fills);
  double correction = 0.0;
  for (const double c : corrections) correction += c / static_cast<double>(corrections.size());
  std::printf(
      "drift %+.0f ppm: FIFO min %.2f ms at 2 s, median %.2f ms over 10-22 s (target 10.00); "
      "correction mean %+.0f ppm; latency %.2f ms\n",
      ppm, fifoStart, fifoLate, correction, run.stats["timestampLatencyMs"].get<double>());
  // The start-up cushion (a period, the target and 10 ms more) is gone by the second second.
  EXPECT_GT(fifoStart, 0.0) << run.out;
  EXPECT_LT(fifoStart, 10.0 + 5.0) << run.out;
  // Near the target later on; "near" allows 3 ms either way for the controller's settling.
  EXPECT_NEAR(fifoLate, 10.0, 3.0) << run.out;
  EXPECT_NEAR(correction, ppm, 200.0) << run.out;

  const WavData wav = recording(sim);
  const std::size_t from = stopFrame(sim, wav) - 4800 - 65536;
  ASSERT_LT(deviceUnderruns(sim).size(), 20u) << "the simulated device kept running dry";
  for (int ear = 0; ear < 2; ++ear) {
    const double hz = sineFrequency(wav.samples, 2, ear, from, kRate);
    const double snr =
        sineResidualDb(wav.samples, 2, ear, from, 65536, kRate, hz, deviceUnderruns(sim));
    std::printf("  ear %d: %.3f Hz, SNR %.1f dB\n", ear, hz, snr);
    EXPECT_GE(snr, kPurityDb) << "ear " << ear;
    // The played pitch is the source's, corrected by at most the controller's limit.
    EXPECT_NEAR(hz, 1000.0 * (1.0 + ppm * 1e-6), 1000.0 * 0.0021) << "ear " << ear;
  }
}

TEST(EngineStream, CaptureClockFast) { driftRun(300.0); }
TEST(EngineStream, CaptureClockSlow) { driftRun(-300.0); }

// Unplugging the headphones ends the run as a lost device at the monitor's next pass.
TEST(EngineStream, UnpluggedOutputIsALostDevice) {
  SimEngine sim(world(0.0, json::object(), {{{"at", 1.3}, {"type", "unplug"}, {"device", "hp"}}}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const SimRun run = sim.run(options(0.0));
  EXPECT_EQ(run.code, kRunDeviceLost);
  EXPECT_NE(
      run.out.find(
          "\nSUMMARY CABLE Output (VB-Audio Virtual Cable) -> Headphones (exclusive), block 32, "
          "target 2.50 ms, 2 s\n"),
      std::string::npos)
      << run.out;
}

// A source that stops delivering (as a loopback does while nothing plays) counts a source gap when
// it comes back after 150 ms or more, not an underrun; a short stall is an underrun.
TEST(EngineStream, StarvedSourceCountsGapsNotUnderruns) {
  const json pause = {
      {"type", "fail"}, {"device", "cable"}, {"call", "GetNextPacketSize"}, {"code", "0x08890001"}};
  json longPause = pause, shortPause = pause;
  longPause["at"] = 1.2;
  longPause["count"] = 600;  // about 0.6 s of 1 ms packets
  shortPause["at"] = 2.5;
  shortPause["count"] = 40;  // about 40 ms
  SimEngine sim(world(0.0, json::object(), {longPause, shortPause}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const SimRun run = sim.run(options(4.0));
  EXPECT_EQ(run.code, kRunStopped);
  EXPECT_EQ(run.stats["sourceGaps"], 1) << run.out;
  EXPECT_EQ(run.stats["underruns"], 1) << run.out;
}

// An output that stalls (as a suspended sink does) lets the FIFO fill up behind it: for 0.5 s by
// half a second of audio, for 1.5 s to its full second, after which blocks are dropped. Either way
// the excess is dropped once the output moves again, so the delay returns to what it was before
// the stall within a second instead of draining at 2 ms per second; and the latency figures stay
// true (the dropped blocks do not count as played), so the run keeps reporting sound received.
// The start-up cushion goes the same way within the first second.
TEST(EngineStream, StalledOutputReturnsToTheTargetLatency) {
  for (const int stallMs : {500, 1500}) {
    SCOPED_TRACE(std::to_string(stallMs) + " ms stall");
    const json stall = {{"at", 2.2},
                        {"type", "fail"},
                        {"device", "hp"},
                        {"call", "GetCurrentPadding"},
                        {"code", "0x08890001"},
                        {"count", stallMs / 10}};  // one call per period
    SimEngine sim(world(0.0, json::object(), {stall}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    Options o = options(6.0);
    o.shared = true;    // the stall shows in the padding of a shared stream
    o.targetMs = 10.0;  // with a margin for a busy test machine (see above)
    const SimRun run = sim.run(o);
    ASSERT_EQ(run.code, kRunStopped) << run.out << run.err;
    const std::vector<std::string> lines = statisticsLines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    const double before = figure(lines[1], "| latency ");
    const double after = figure(lines.back(), "| latency ");
    std::printf("latency %.2f ms before the stall, %.2f ms 3 s after it; FIFO min %.2f ms at 2 s\n",
                before, after, figure(lines[1], "FIFO min"));
    // The start-up cushion (a period, the target and 10 ms more: over 20 ms above the target) is
    // gone by the second second. What the first window's shed leaves above the target is 1 ms and
    // the depth of that window's deepest late wake-up (1.7 ms on a machine at load 20 left
    // 2.5 ms at 2 s); no later window leaves more than 12 ms, which the drift controller drains.
    EXPECT_LT(figure(lines[1], "FIFO min"), 10.0 + 12.0) << lines[1];
    // Not 500 ms more as before the excess was shed; what the shedding leaves after a run's first
    // window (below its 12 ms threshold, drained by the drift controller) may remain when a late
    // wake-up of a busy machine fell into the window after the stall.
    EXPECT_NEAR(after, before, 14.0) << run.out;
    EXPECT_EQ(run.stats["receiving"], true) << run.out;
    EXPECT_LT(run.stats["latencyMs"].get<double>(), 40.0) << run.out;
    EXPECT_EQ(run.stats["overflows"].get<int>() > 0, stallMs > 1000) << run.out;
  }
}

// A capture clock far too slow for the drift controller empties the FIFO again and again: after
// five underruns within ten seconds the run ends to switch to Audio Safe Mode.
TEST(EngineStream, RepeatedDropoutsSwitchToSafeMode) {
  SimEngine sim(world(-100000.0));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const SimRun run = sim.run(options(20.0));
  EXPECT_EQ(run.code, kRunSafeMode) << run.out;
  EXPECT_NE(run.out.find("too many dropouts in low-latency mode\n"), std::string::npos);
  const std::vector<std::string> lines = statisticsLines(run.out);
  ASSERT_EQ(lines.size(), 11u) << "the rule looks back ten seconds\n" << run.out;
  EXPECT_GE(underrunsOf(lines.back()) - underrunsOf(lines.front()), 5);
}

// The test signal replaces the source: pink noise reaches the chain where the source is silent.
TEST(EngineStream, TestSignalReplacesTheSource) {
  for (int mode : {0, 1, 2}) {
    SimEngine sim(world(0.0, {{"signal", {{"type", "silence"}}}}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    testSignalMode = mode;
    const SimRun run = sim.run(options(1.0));
    testSignalMode = 0;
    ASSERT_EQ(run.code, kRunStopped);
    const double peak = run.stats["inPeakDb"].get<double>();
    const WavData wav = recording(sim);
    const double level = channelRms(wav.samples, 2, 0, 0, wav.frames());
    if (mode == 0) {
      EXPECT_EQ(peak, -180.0);
      EXPECT_EQ(level, 0.0);
    } else {
      EXPECT_GT(peak, -60.0) << "mode " << mode;
      EXPECT_LT(peak, -20.0) << "mode " << mode;
      EXPECT_GT(level, 1e-4) << "mode " << mode;
    }
  }
}

}  // namespace

namespace {

// A source without timestamps plays, but gives no latency figures: the statistics line says it
// waits for audio and the service sees no audio received.
TEST(EngineStream, SourceWithoutTimestampsGivesNoLatency) {
  SimEngine sim(world(0.0, {{"timestamps", false}}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const SimRun run = sim.run(options(1.0));
  ASSERT_EQ(run.code, kRunStopped);
  const std::vector<std::string> lines = statisticsLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_NE(lines[0].find("| in peak  -20.0 dBFS | waiting for audio (captured "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(run.stats["receiving"], false);
  EXPECT_EQ(run.stats["latencyMs"], 0.0);
  EXPECT_EQ(run.stats["timestampLatencyMs"], 0.0);
  const WavData wav = recording(sim);
  EXPECT_GT(channelRms(wav.samples, 2, 0, 0, wav.frames()), 0.01);  // it still plays
}

}  // namespace

}  // namespace korvane::relay
