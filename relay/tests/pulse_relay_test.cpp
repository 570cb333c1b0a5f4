// ovx_relay on a real sound server: the private server of scripts/with-sound-server, with the
// virtual cable ("CABLE Input" into "CABLE Output"), "Headphones" and "Speakers". These tests
// load and unload devices there, so they run only when KORVANE_SOUND_SERVER says that server is
// up; elsewhere they are skipped.
//
// A test player (pacat, another process) plays into "CABLE Input"; what the relay plays is
// recorded from the monitor of "Headphones" through the audio layer.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/support/sound_server_relay.h"
#include "relay/wav_file.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using namespace sink_probe;

// The median of values (taken by value: it sorts them).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

using PulseRelay = SoundServerRelay;

TEST_F(PulseRelay, ListShowsTheVirtualDevicesWithTheirFormats) {
  RelayProcess list({"--list"}, env());
  ASSERT_EQ(list.waitExit(10s), 0) << list.err();
  const std::string out = list.out();
  for (const char* name : {"CABLE Input", "Headphones", "Speakers", "CABLE Output"}) {
    auto at = out.find(std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << name << " missing in:\n" << out;
    auto line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("48000 Hz, 2 ch, float32, mask 0x3"), std::string::npos) << line;
  }
  EXPECT_LT(out.find("Render (output) devices:"), out.find("CABLE Input"));
  EXPECT_LT(out.find("Capture (input) devices:"), out.find("CABLE Output"));
  EXPECT_EQ(out.find("Monitor of"), std::string::npos) << "monitors are not capture devices";
}

// The relay takes "CABLE Output" when no source is named, and plays the chain's result on
// "Headphones": the same binaural levels as the offline rendering of the same sine.
TEST_F(PulseRelay, PlaysTheVirtualCableOnHeadphonesWithTheChainsLevels) {
  // The reference: the same chain rendering a file.
  WavData in;
  in.sampleRate = 48000;
  in.channels = 2;
  in.samples = testSignal(2.0, false);
  ASSERT_TRUE(writeWav((dir.path() / "in.wav").string(), in));
  RelayProcess offline({"--offline", (dir.path() / "in.wav").string(),
                        (dir.path() / "out.wav").string(), "--hrir", "synthetic"},
                       env());
  ASSERT_EQ(offline.waitExit(20s), 0) << offline.err();
  WavData ref;
  ASSERT_TRUE(readWav((dir.path() / "out.wav").string(), ref));
  const double refL = toneAmplitude(ref.samples, 2, 0, 48000, 96000, 1000, 48000);
  const double refR = toneAmplitude(ref.samples, 2, 1, 48000, 96000, 1000, 48000);
  ASSERT_GT(refL, 0.01);

  ASSERT_NO_FATAL_FAILURE(playGame("sine.raw", testSignal(30, false)));
  ASSERT_NO_FATAL_FAILURE(serve());
  EXPECT_EQ(served["stats"].value("source", ""), "CABLE Output");
  EXPECT_EQ(served["stats"].value("output", ""), "Headphones");
  EXPECT_GT(served["stats"].value("latencyMs", 0.0), 0.0);
  EXPECT_NE(relay->out().find("virtual cable found: capturing \"CABLE Output\""), std::string::npos)
      << relay->out();

  Monitor hp;
  ASSERT_TRUE(hp.open(L"Headphones"));
  hp.start();
  std::this_thread::sleep_for(1500ms);
  hp.stop();
  auto rec = hp.samples();
  ASSERT_GT(rec.size() / 2, 48000u);
  // The median of the last second's windows of 25 ms (the drift correction may move the tone by
  // up to 2 Hz): a wrong gain moves every window, while a block that the player or the server
  // dropped on a loaded machine spoils a window or two, which the mean would count.
  const std::size_t to = rec.size() / 2;
  std::vector<double> windowsL, windowsR;
  for (std::size_t w = to - 48000; w < to; w += 1200) {
    windowsL.push_back(toneAmplitude(rec, 2, 0, w, w + 1200, 1000, 48000));
    windowsR.push_back(toneAmplitude(rec, 2, 1, w, w + 1200, 1000, 48000));
  }
  const double liveL = median(windowsL), liveR = median(windowsR);
  const auto spoiled =
      std::count_if(windowsL.begin(), windowsL.end(), [&](double a) { return a < 0.9 * liveL; });
  std::printf(
      "levels at 1 kHz: live L %.4f R %.4f, offline L %.4f R %.4f (%td of %zu windows below)\n",
      liveL, liveR, refL, refR, spoiled, windowsL.size());
  EXPECT_NEAR(20 * std::log10(liveL / refL), 0.0, 0.5);
  EXPECT_NEAR(20 * std::log10(liveR / refR), 0.0, 0.5);

  // The volume of a sink through the control socket, and what the server then says.
  json set = rpc->call("setVolume", {{"device", "Headphones"}, {"level", 0.5}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(set["result"].value("device", ""), "Headphones");
  EXPECT_NEAR(set["result"].value("level", -1.0), 0.5, 1e-3);
  EXPECT_FALSE(set["result"].value("muted", true));
  json get = rpc->call("getVolume", {{"device", "Headphones"}});
  EXPECT_NEAR(get["result"].value("level", -1.0), 0.5, 1e-3) << get.dump();
  EXPECT_NE(commandOutput("pactl get-sink-volume headphones").find("50%"), std::string::npos);
  rpc->call("setVolume", {{"device", "Headphones"}, {"level", 1.0}});
  json missing = rpc->call("getVolume", {{"device", "No Such Sink"}});
  EXPECT_EQ(missing["error"].value("message", ""),
            "no active render device matches \"No Such Sink\"");

  shutdown();
}

// End-to-end latency (from the frames on "CABLE Input" to the same frames on "Headphones", both
// stamped by the server's clocks) and underruns over 20 s of a running relay. Printed, not
// asserted: they depend on the machine.
TEST_F(PulseRelay, LatencyAndUnderrunsOverTwentySeconds) {
  ASSERT_NO_FATAL_FAILURE(playGame("bursts.raw", testSignal(60, true)));
  ASSERT_NO_FATAL_FAILURE(serve());
  // Let the drift controller take the start-up fill down to its target first.
  std::this_thread::sleep_for(8s);
  Monitor cable, hp;
  ASSERT_TRUE(cable.open(L"CABLE Input"));
  ASSERT_TRUE(hp.open(L"Headphones"));
  json st = status();
  const int underrunsBefore = st["stats"].value("underruns", 0);
  cable.start();
  hp.start();
  double latencySum = 0, stampSum = 0;
  int samples = 0;
  for (int s = 0; s < 20; ++s) {
    std::this_thread::sleep_for(1s);
    st = stats();
    latencySum += st.value("latencyMs", 0.0);
    stampSum += st.value("timestampLatencyMs", 0.0);
    ++samples;
  }
  cable.stop();
  hp.stop();
  const int underruns = st.value("underruns", 0) - underrunsBefore;

  // Of the 40 bursts in 20 s most must come through; a few of the recorders' stamps may be off
  // (burstDelays), so the count takes those too, and the figures only those in order.
  const std::size_t heard = burstDelays(cable, hp, 0.1f, 0.02f, -0.02).size();
  ASSERT_GE(heard, 30u);
  std::vector<double> delays = burstDelays(cable, hp, 0.1f, 0.02f);
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  double mean = 0;
  for (double d : delays) mean += d;
  mean /= static_cast<double>(delays.size());
  std::printf(
      "end-to-end (CABLE Input -> Headphones, %zu bursts): mean %.2f ms, min %.2f, median %.2f, max %.2f\n",
      delays.size(), mean, delays.front(), delays[delays.size() / 2], delays.back());
  std::printf(
      "relay figures over 20 s: latencyMs mean %.2f, timestampLatencyMs mean %.2f, underruns %d\n",
      latencySum / samples, stampSum / samples, underruns);
  RecordProperty("endToEndMs", std::to_string(mean));
  RecordProperty("underruns", std::to_string(underruns));
  shutdown();
}

// After the output stalls (the sink suspended for 0.5 s) or goes away and comes back (unloaded
// and loaded again, when a new null sink also makes its first stream wait), the relay's delay is
// back near what it was within 5 s (on a busy machine, whose figures wander, within 25 s), and
// its figures say that sound is received all along. Before the stall was shed the delay stayed
// about 500 ms higher; what may remain is bounded by the shedding rule: after a run's first
// window the relay sheds only a pile-up more than 12 ms above its target and leaves a smaller
// excess to the drift controller, and a dry spell meanwhile keeps the refill's cushion (a period
// and 10 ms) as well. On a busy machine a late wake-up in the window after the stall can leave
// such an excess, so the bounds allow it.
// PulseAudio only: PipeWire's pulse server plays in quanta of about 21 ms, more than the few
// milliseconds this compares.
TEST_F(PulseRelay, LatencyRecoversAfterASuspendedOrReloadedOutput) {
  if (std::string(soundServerKind()) != "pulseaudio")
    GTEST_SKIP() << "compares figures to a few ms";
  ASSERT_NO_FATAL_FAILURE(playGame("sine.raw", testSignal(90, false)));
  ASSERT_NO_FATAL_FAILURE(serve());
  // The mean of two seconds' figures, each taken once its second is over.
  struct Figures {
    double stamp = 0, relayMs = 0;
    bool receiving = true, safe = false;
    int underruns = 0;
  };
  auto settled = [&] {
    Figures f;
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(1s);
      const json st = stats();
      f.stamp += st.value("timestampLatencyMs", 0.0) / 2;
      f.relayMs += st.value("latencyMs", 0.0) / 2;
      f.receiving = f.receiving && st.value("receiving", false);
      f.underruns = st.value("underruns", 0);
      f.safe = st.value("safe", false);
    }
    return f;
  };
  // What the shedding leaves (below 12 ms above the target, plus a period), and after a dry
  // spell also the refill's cushion (a period and 10 ms).
  auto allowance = [](bool ranDry) { return ranDry ? 30.0 : 16.0; };
  // On a busy machine the server sends the capture late and in bursts now and then, and the
  // relay, whose queue then holds the burst, plays it without a gap and later: the figures
  // wander by tens of milliseconds from one second to the next, stall or not (the queue's
  // lowest fill stays at its target). So the delay before a stall is the lowest of three
  // readings, and after it the test takes readings until one is back within the allowance,
  // for 20 s at the most; a pile-up left in the queue keeps every reading about 500 ms higher
  // for minutes. Such a machine may also cost the relay enough dropouts to restart in Audio
  // Safe Mode, whose margin is larger: figures of the two modes are not compared, the stall is
  // made again in the mode the relay then keeps.
  auto lowest = [&] {
    Figures low = settled();
    for (int i = 0; i < 2; ++i) {
      const Figures f = settled();
      if (f.safe != low.safe) {
        low = f;
        i = -1;
        continue;
      }
      low.stamp = std::min(low.stamp, f.stamp);
      low.relayMs = std::min(low.relayMs, f.relayMs);
      low.receiving = low.receiving && f.receiving;
      low.underruns = f.underruns;
    }
    return low;
  };
  Figures before;
  auto backNear = [&](int underrunsBefore) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Figures f;
    do {
      f = settled();
      const double allowed = allowance(f.underruns > underrunsBefore);
      if (f.safe != before.safe) break;
      if (f.stamp < before.stamp + allowed && f.relayMs < before.relayMs + allowed) break;
    } while (std::chrono::steady_clock::now() < deadline);
    return f;
  };
  // Takes the figures before and after a disturbance, again once when the relay changed its mode
  // meanwhile (fatal failures inside: call within ASSERT_NO_FATAL_FAILURE).
  Figures after;
  auto recovers = [&](const std::function<void()>& disturb, bool newRun) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      before = lowest();
      ASSERT_TRUE(before.receiving);
      ASSERT_NO_FATAL_FAILURE(disturb());
      std::this_thread::sleep_for(3s);
      after = backNear(newRun ? 0 : before.underruns);  // (a new run counts from none)
      if (after.safe == before.safe) break;
    }
    EXPECT_EQ(after.safe, before.safe) << "the relay changed its mode twice";
    EXPECT_TRUE(after.receiving);
    const double allowed = allowance(after.underruns > (newRun ? 0 : before.underruns));
    EXPECT_LT(after.stamp, before.stamp + allowed);
    EXPECT_LT(after.relayMs, before.relayMs + allowed);
  };
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(recovers(
      [&] {
        ASSERT_EQ(quietCommand("pactl suspend-sink headphones 1"), 0);
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(quietCommand("pactl suspend-sink headphones 0"), 0);
      },
      false));
  std::printf(
      "timestamp latency %.2f ms before, %.2f ms after a 0.5 s suspend (relay %.2f / %.2f ms, "
      "underruns %d%s)\n",
      before.stamp, after.stamp, before.relayMs, after.relayMs, after.underruns - before.underruns,
      after.safe ? ", Audio Safe Mode" : "");

  ASSERT_NO_FATAL_FAILURE(recovers(
      [&] {
        ASSERT_TRUE(unloadHeadphones());
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(loadHeadphones());
        // Streaming again: a new run that has counted its first second.
        auto deadline = std::chrono::steady_clock::now() + 15s;
        json st;
        do {
          std::this_thread::sleep_for(100ms);
          st = status();
        } while (!(st.value("state", "") == "running" && st["stats"].value("seconds", 0) == 1) &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(st["stats"].value("seconds", 0), 1) << st.dump() << relay->out();
      },
      true));
  std::printf(
      "timestamp latency %.2f ms before, %.2f ms after the output came back (relay %.2f / %.2f "
      "ms, underruns %d%s)\n",
      before.stamp, after.stamp, before.relayMs, after.relayMs, after.underruns,
      after.safe ? ", Audio Safe Mode" : "");

  shutdown();
}

// Unloading "Headphones" ends the stand-alone run as a lost device; loading it again brings the
// run back. PulseAudio fails the relay's stream, PipeWire moves it: both count as lost.
TEST_F(PulseRelay, UnpluggedHeadphonesEndTheRunAndPluggingThemInBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(playGame("sine.raw", testSignal(30, false)));
  RelayProcess standAlone({"--output", "Headphones", "--hrir", "synthetic"}, env());
  ASSERT_TRUE(standAlone.waitForOutput("t=  2.0s", 10s)) << standAlone.out() << standAlone.err();

  ASSERT_TRUE(unloadHeadphones());
  EXPECT_TRUE(standAlone.waitForOutput("audio device lost; reconnecting (restart 1)...", 5s))
      << standAlone.out();
  // Without the device the runs fail to open it and wait.
  EXPECT_TRUE(
      standAlone.waitForOutput("could not open the audio devices; reconnecting (restart 2)...", 5s))
      << standAlone.out();
  const std::size_t before = standAlone.out().size();

  ASSERT_TRUE(loadHeadphones());
  // Running again: statistics lines with sound come after the reconnect.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    std::string later = standAlone.out().substr(before);
    back = later.find("Output : Headphones") != std::string::npos &&
           later.find("in peak   -6.0 dBFS") != std::string::npos;
  }
  EXPECT_TRUE(back) << standAlone.out().substr(before);
  standAlone.signal(SIGINT);
  EXPECT_EQ(standAlone.waitExit(5s), 0);
  EXPECT_NE(standAlone.out().find("auto-recovery: "), std::string::npos);
}

}  // namespace

}  // namespace korvane::relay
