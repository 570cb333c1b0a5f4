// ovx_relay on PipeWire with its native streams (the pipewire back end), on the private server of
// scripts/with-sound-server --pipewire: the game reaches "Headphones" through the relay's own
// PipeWire streams at the small latency they ask for, and the relay follows the graph's quantum
// when another client forces it to change while the sound flows. Skipped on other servers and
// with the pulse back end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/burst_onsets.h"
#include "platform/tests/support/sound_server_backend.h"
#include "relay/tests/support/sound_server_relay.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using namespace sink_probe;

void forceQuantum(int frames) {
  quietCommand("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames));
}

// The 1 kHz amplitude of the left channel in windows of `window` frames.
std::vector<double> windowLevels(const std::vector<float>& x, std::size_t window) {
  std::vector<double> levels;
  for (std::size_t from = 0; from + window <= x.size() / 2; from += window)
    levels.push_back(toneAmplitude(x, 2, 0, from, from + window, 1000.0, 48000.0));
  return levels;
}

// The 5 ms windows (from the 20th) of a recording of the tone in which it was quiet, where the
// quantum had risen and where it had fallen, with the runs of them. Windows that the recorder
// did not wholly hear are left out: silence there is its own loss.
struct QuietWindows {
  std::size_t windows = 0, leftOut = 0;
  std::size_t afterRise = 0, afterFall = 0, runsAfterRise = 0, runsAfterFall = 0;
};

QuietWindows quietWindows(Monitor& recording) {
  const std::vector<double> levels = windowLevels(recording.samples(), 240);
  QuietWindows q;
  q.windows = levels.size();
  std::vector<bool> unheard(levels.size(), false);
  for (const Monitor::Span& span : recording.notHeard())
    for (std::size_t w = span.from / 240; w < levels.size() && w * 240 < span.to; ++w)
      unheard[w] = true;
  bool quietBefore = false;
  for (std::size_t i = 20; i < levels.size(); ++i) {
    if (unheard[i]) {
      ++q.leftOut;
      quietBefore = false;
      continue;
    }
    const bool afterFall = (i >= 280 && i < 580) || i >= 880;
    const bool quiet = levels[i] < 0.05;
    if (quiet) {
      ++(afterFall ? q.afterFall : q.afterRise);
      if (!quietBefore) ++(afterFall ? q.runsAfterFall : q.runsAfterRise);
    }
    quietBefore = quiet;
  }
  return q;
}

// "Latency Probe": a null sink that the graph feeds, in the same cycles, with the left channel
// of what "CABLE Input" plays (on its left) and of what "Headphones" plays (on its right). One
// recording of it holds both sinks' sound frame by frame as the graph played it, so the delay
// from one to the other is a count of frames. (Two recorders through the pulse layer stamp their
// frames each on a line of its own, which a loaded machine can drift by several ms a second.)
// The sink is unloaded again at the probe's end.
class LatencyProbe {
 public:
  // Loads the sink and links it; false when either fails.
  bool open() {
    std::string index = commandOutput(
        "pactl load-module module-null-sink sink_name=latency_probe format=float32le rate=48000 "
        "channels=2 \"sink_properties='device.description=\\\"Latency Probe\\\"'\"");
    index.erase(std::remove(index.begin(), index.end(), '\n'), index.end());
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return false;
    module_ = index;
    // The sink's ports appear in the graph a moment after the module is loaded.
    for (const char* link : {"cable_input:monitor_FL latency_probe:playback_FL",
                             "headphones:monitor_FL latency_probe:playback_FR"}) {
      bool linked = false;
      for (int attempt = 0; attempt < 50 && !linked; ++attempt) {
        linked = quietCommand(std::string("pw-link ") + link) == 0;
        if (!linked) std::this_thread::sleep_for(100ms);
      }
      if (!linked) return false;
    }
    return true;
  }
  ~LatencyProbe() {
    if (!module_.empty()) quietCommand("pactl unload-module " + module_);
  }

 private:
  std::string module_;
};

// The delays (ms) from each burst onset of the probe's left channel to the first onset on its
// right within 250 ms after it.
std::vector<double> probeDelays(const std::vector<float>& recording) {
  const std::vector<std::size_t> from = burstOnsets(recording, 2, 0.1f, 0),
                                 to = burstOnsets(recording, 2, 0.02f, 1);
  std::vector<double> delays;
  for (std::size_t i : from) {
    const auto j = std::lower_bound(to.begin(), to.end(), i);
    if (j != to.end() && *j - i < 12000) delays.push_back(static_cast<double>(*j - i) / 48.0);
  }
  return delays;
}

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const std::size_t n = x.size();
  return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
}

class PulsePipewireRelay : public SoundServerRelay {
 protected:
  void SetUp() override {
    const char* kind = soundServerKind();
    if (!kind || std::string(kind) != "pipewire" || soundServerBackendName() != "pipewire")
      GTEST_SKIP() << "needs PipeWire and the pipewire back end (scripts/with-sound-server "
                      "--pipewire)";
  }
  void TearDown() override { forceQuantum(0); }
};

// The relay's two streams are PipeWire nodes of its own process asking 128 frames of latency, and
// the game's tone plays on "Headphones" through them without a break.
TEST_F(PulsePipewireRelay, NativeStreamsCarryTheGameToTheHeadphones) {
  ASSERT_NO_FATAL_FAILURE(playGame("sine.raw", testSignal(30, false)));
  ASSERT_NO_FATAL_FAILURE(serve());

  const json nodes = json::parse(commandOutput("pw-dump"), nullptr, false);
  ASSERT_TRUE(nodes.is_array());
  int streams = 0;
  for (const json& o : nodes) {
    const json props = o.value("info", json::object()).value("props", json::object());
    const json pid = props.value("application.process.id", json());
    const std::string pidText = pid.is_string() ? pid.get<std::string>() : pid.dump();
    if (pidText != std::to_string(relay->pid())) continue;
    const std::string cls = props.value("media.class", "");
    if (cls != "Stream/Input/Audio" && cls != "Stream/Output/Audio") continue;
    ++streams;
    EXPECT_EQ(props.value("node.latency", ""), "128/48000") << props.dump();
    EXPECT_EQ(props.value("client.api", ""), "") << "a pulse stream, not a native one";
  }
  EXPECT_EQ(streams, 2) << "the relay's capture and playback streams";

  Monitor hp;
  ASSERT_TRUE(hp.open(L"Headphones"));
  hp.start();
  std::this_thread::sleep_for(2s);
  hp.stop();
  const std::vector<double> levels = windowLevels(hp.samples(), 480);
  ASSERT_GT(levels.size(), 150u);
  // After the first half second every 10 ms carries the tone.
  const double quietest = *std::min_element(levels.begin() + 50, levels.end());
  std::printf("native streams: quietest 10 ms of the tone on Headphones %.4f\n", quietest);
  EXPECT_GT(quietest, 0.05);
  shutdown();
}

// Another client forces the graph's quantum to 1024, 128 and 1024 frames while the tone plays:
// the stream goes on without a restart and the headphones hear no break, neither where the
// quantum rises (the playback must give the larger quantum in the very cycle that asks for it)
// nor where it falls (what was queued for the larger one must not turn into silence). The
// relay is judged on what the game gave it: the game's player (a pulse client with 10 ms of
// buffer) can itself run dry on "CABLE Input" where the quantum rises on a loaded machine, and
// that silence is carried as it came. The relay's latency at each quantum is printed, not
// asserted.
TEST_F(PulsePipewireRelay, QuantumChangesMidStreamLeaveNoGapOnTheHeadphones) {
  ASSERT_NO_FATAL_FAILURE(playGame("sine.raw", testSignal(40, false)));
  // The cycles that the relay's output could not fill, which it writes as it ends.
  const std::string shortCyclesFile = (dir.path() / "stats.txt").string();
  ASSERT_NO_FATAL_FAILURE(serve({{"KORVANE_AUDIO_STATS", shortCyclesFile}}));
  std::this_thread::sleep_for(1s);

  const int seconds0 = stats().value("seconds", 0);
  Monitor cable, hp;
  ASSERT_TRUE(cable.open(L"CABLE Input") && hp.open(L"Headphones"));
  cable.start();
  hp.start();
  std::vector<double> latency;
  for (int quantum : {1024, 128, 1024, 0}) {
    forceQuantum(quantum);
    std::this_thread::sleep_for(1500ms);
    latency.push_back(stats().value("timestampLatencyMs", 0.0));
  }
  std::this_thread::sleep_for(500ms);
  hp.stop();
  cable.stop();
  const json st = stats();
  // 5 ms windows: 200 a second. The quantum rises at the start (from the relay's own 128) and at
  // 3 s; it falls at 1.5 s and at 4.5 s (to the relay's own 128).
  const QuietWindows game = quietWindows(cable), heard = quietWindows(hp);
  ASSERT_GT(heard.windows, 1150u);
  // Each run of the game's own silence may span one window more on the headphones, whose windows
  // cut the sound elsewhere: beyond that, a quiet window there is the relay's gap.
  const std::size_t gameRise = game.afterRise + game.runsAfterRise;
  const std::size_t gameFall = game.afterFall + game.runsAfterFall;
  std::printf(
      "quantum 1024 -> 128 -> 1024 -> default: relay latency %.2f, %.2f, %.2f, %.2f ms; quiet "
      "5 ms windows: %zu where the quantum rose, %zu where it fell (the game's own on CABLE "
      "Input: %zu, %zu); underruns %d; recorders: %zu, %zu windows not heard, %zu, %zu "
      "discontinuities\n",
      latency[0], latency[1], latency[2], latency[3], heard.afterRise, heard.afterFall,
      game.afterRise, game.afterFall, st.value("underruns", -1), game.leftOut, heard.leftOut,
      cable.discontinuities(), hp.discontinuities());
  EXPECT_LE(heard.afterRise, gameRise) << "a gap on the headphones where the quantum rose";
  EXPECT_LE(heard.afterFall, gameFall) << "a gap on the headphones where the quantum fell";
  EXPECT_LT(game.leftOut, heard.windows / 20) << "the recorder heard too little of the game";
  EXPECT_LT(heard.leftOut, heard.windows / 20) << "the recorder heard too little to judge the gaps";
  // One run all along: the streams followed the quantum without a restart.
  EXPECT_GE(st.value("seconds", 0), seconds0 + 6) << st.dump();
  shutdown();
  // Whether the relay left cycles of its output short (a gap of its own, which its underruns do
  // not count).
  std::ifstream shortCycles(shortCyclesFile);
  for (std::string line; std::getline(shortCycles, line);)
    std::printf("relay output: %s\n", line.c_str());
}

// The latency the relay reports (timestampLatencyMs) is the delay that the game's bursts take
// from "CABLE Input" to "Headphones", at a quantum of 1024 and of 128 frames, after the quantum
// changed between them, and after the relay was stalled for 300 ms (its streams ran on without
// it meanwhile).
TEST_F(PulsePipewireRelay, ReportedLatencyIsTheDelayOnTheHeadphones) {
  ASSERT_NO_FATAL_FAILURE(playGame("bursts.raw", testSignal(40, true, 0.003f)));
  ASSERT_NO_FATAL_FAILURE(serve());
  LatencyProbe probe;
  ASSERT_TRUE(probe.open()) << "the latency probe sink, linked to both sinks";

  struct Phase {
    const char* name;
    int quantum;
    bool stall;
  };
  for (const Phase& phase : {Phase{"quantum 1024", 1024, false}, Phase{"quantum 128", 128, false},
                             Phase{"quantum 128 after a stall", 128, true}}) {
    forceQuantum(phase.quantum);
    if (phase.stall) {
      kill(relay->pid(), SIGSTOP);
      std::this_thread::sleep_for(300ms);
      kill(relay->pid(), SIGCONT);
    }
    std::this_thread::sleep_for(2s);
    Monitor both;
    ASSERT_TRUE(both.open(L"Latency Probe"));
    both.start();
    // The relay's figure of each second while the bursts are measured.
    double reported = 0;
    int seconds = 0;
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1s);
      const json second = stats();
      if (!second.value("receiving", false)) continue;
      reported += second.value("timestampLatencyMs", 0.0);
      ++seconds;
    }
    both.stop();
    const std::vector<double> delays = probeDelays(both.samples());
    ASSERT_GE(delays.size(), 4u) << phase.name;
    ASSERT_GT(seconds, 0) << phase.name;
    // The median: a burst that a busy machine made the relay play a cycle late moves it little.
    const double measured = median(delays);
    reported /= seconds;
    std::printf(
        "relay figures, %s: reported %.2f ms, measured %.2f ms (median of %zu bursts, "
        "%.2f-%.2f)\n",
        phase.name, reported, measured, delays.size(),
        *std::min_element(delays.begin(), delays.end()),
        *std::max_element(delays.begin(), delays.end()));
    // Within a quarter of a 1024-frame cycle: a clock a cycle off, or one counting the silence of
    // a short cycle, misses by 10 ms and more there.
    EXPECT_NEAR(reported, measured, 5.0) << phase.name;
  }
  shutdown();
}

}  // namespace

}  // namespace korvane::relay
