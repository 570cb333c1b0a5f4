// ovx_relay --serve as a program on the simulated audio world: one server per user, recovery
// after an unplugged output, live changes reaching the played sound without a restart, route
// changes restarting the engine, and an orderly end on a signal or shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/hrir_fixture.h"
#include "relay/tests/support/relay_process.h"
#include "relay/tests/support/rpc_client.h"
#include "relay/wav_file.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ServiceProgram : public ::testing::Test {
 protected:
  // A virtual cable carrying a 1 kHz sine, headphones that are recorded, and speakers.
  void writeWorld(const json& events = json::array()) {
    json world = {
        {"devices",
         {{{"id", "cable"},
           {"flow", "capture"},
           {"name", "CABLE Output (VB-Audio Virtual Cable)"},
           {"signal", {{"type", "sine"}, {"frequency", 1000}, {"amplitude", 0.25}}}},
          {{"id", "spk"}, {"flow", "render"}, {"name", "Speakers"}, {"default", true}},
          {{"id", "hp"}, {"flow", "render"}, {"name", "Headphones"}, {"record", "hp.wav"}}}},
        {"events", events}};
    std::ofstream(dir.path() / "world.json") << world.dump(2);
  }
  std::map<std::string, std::string> env() const {
    return {{"KORVANE_AUDIO", "sim:" + (dir.path() / "world.json").string()},
            {"XDG_RUNTIME_DIR", dir.path().string()}};
  }
  std::string socket() const { return (dir.path() / "korvane-relay").string(); }
  std::unique_ptr<RelayProcess> serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--serve", "--hrir", "synthetic", "--output", "Headphones"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<RelayProcess>(args, env());
    EXPECT_TRUE(p->waitForOutput("serving on " + socket() + "\n", 5000ms)) << p->err();
    return p;
  }
  static json status(RpcClient& c) { return c.call("status").value("result", json::object()); }
  static json waitForState(RpcClient& c, const std::string& want,
                           std::chrono::milliseconds timeout = 6000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    json st;
    do {
      st = status(c);
      if (st.value("state", "") == want) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return st;
  }
  // Waits until the engine has counted at least `seconds` seconds of its current run.
  static json waitForSeconds(RpcClient& c, int seconds) {
    json st;
    for (int i = 0; i < 200; ++i) {
      st = status(c);
      if (st["stats"].value("seconds", 0) >= seconds) break;
      std::this_thread::sleep_for(50ms);
    }
    return st;
  }
  // RMS in dB of each ear over the last `ms` of the headphones recording.
  std::pair<double, double> recentLevel(int ms = 300) {
    WavData wav;
    std::string error;
    EXPECT_TRUE(readWav((dir.path() / "hp.wav").string(), wav, &error)) << error;
    std::size_t n = static_cast<std::size_t>(wav.sampleRate) * ms / 1000;
    std::size_t frames = wav.frames();
    if (frames < n || wav.channels < 2) return {-999, -999};
    double l = 0, r = 0;
    for (std::size_t i = frames - n; i < frames; ++i) {
      double a = wav.samples[i * wav.channels], b = wav.samples[i * wav.channels + 1];
      l += a * a;
      r += b * b;
    }
    auto db = [n](double s) { return 10 * std::log10(std::max(s / n, 1e-30)); };
    return {db(l), db(r)};
  }
  // The recent level once `reached` holds for it, after at least 600 ms (the recording is written
  // at least every 200 ms, and a loaded machine may write it later: up to 10 s).
  std::pair<double, double> levelOnce(
      const std::function<bool(const std::pair<double, double>&)>& reached) {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    std::pair<double, double> level = recentLevel();
    while (!reached(level) && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(100ms);
      level = recentLevel();
    }
    return level;
  }

  TempDir dir;
};

}  // namespace

TEST_F(ServiceProgram, SecondRelayRefusesToServeAndShutdownEndsTheFirst) {
  writeWorld();
  auto first = serve();
  RelayProcess second({"--serve"}, env());
  auto code = second.waitExit(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(second.err(), "error: another relay is already serving " + socket() + "\n");
  EXPECT_EQ(second.out(), "");

  RpcClient c(socket());
  EXPECT_EQ(waitForState(c, "running")["state"], "running");
  EXPECT_EQ(c.call("shutdown")["result"], true);
  code = first->waitExit(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServiceProgram, UnpluggedOutputWaitsAndComesBackWhenPluggedIn) {
  writeWorld({{{"at", 1.5}, {"type", "unplug"}, {"device", "hp"}},
              {{"at", 3.5}, {"type", "plug"}, {"device", "hp"}}});
  auto relay = serve();
  RpcClient c(socket());
  EXPECT_EQ(waitForState(c, "running")["state"], "running");
  json st = waitForState(c, "waiting");
  EXPECT_EQ(st["state"], "waiting");
  EXPECT_EQ(st["message"], "no active render device matches \"Headphones\"");
  st = waitForState(c, "running");
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["message"], "");
  EXPECT_EQ(st["stats"]["output"], "Headphones");
  relay->signal(SIGTERM);
  auto code = relay->waitExit(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(ServiceProgram, LiveChangesReachThePlayedSoundWithoutARestart) {
  writeWorld();
  // A set whose right ear hears nothing, to tell the swap in the output.
  std::array<EarPair, 8> leftOnly;
  for (EarPair& p : leftOnly) p = {impulse(64), std::vector<float>(64, 0.0f)};
  writeHrirFolder(dir.path() / "left-only", leftOnly);

  auto relay = serve({"--shared"});
  RpcClient c(socket());
  ASSERT_EQ(waitForState(c, "running")["state"], "running");
  waitForSeconds(c, 1);
  auto [l0, r0] = recentLevel();
  ASSERT_GT(l0, -40.0);
  ASSERT_GT(r0, -40.0);

  // The output analysis: a 1 kHz sine is loudest in the 1 kHz band; a second measure right after
  // counts only what was analysed in between.
  json m = c.call("measure")["result"];
  EXPECT_EQ(m["rate"], 48000);
  EXPECT_GT(m["frames"].get<double>(), 24000.0);
  int loudest = 0;
  for (int b = 1; b < 8; ++b)
    if (m["bandsL"][b].get<double>() > m["bandsL"][loudest].get<double>()) loudest = b;
  EXPECT_EQ(loudest, 4) << m;
  EXPECT_NEAR(m["rmsL"].get<double>(), l0, 1.5);
  EXPECT_LT(c.call("measure")["result"]["frames"].get<double>(), m["frames"].get<double>());

  auto near = [](double a, double b) { return std::fabs(a - b) <= 1.5; };
  EXPECT_EQ(c.call("setLive", {{"gainDb", -20}})["result"], true);
  auto [l1, r1] = levelOnce(
      [&](const auto& v) { return near(v.first - l0, -20.0) && near(v.second - r0, -20.0); });
  EXPECT_NEAR(l1 - l0, -20.0, 1.5);
  EXPECT_NEAR(r1 - r0, -20.0, 1.5);

  EXPECT_EQ(c.call("setLive", {{"gainDb", 0}, {"mute", true}})["result"], true);
  EXPECT_LT(levelOnce([](const auto& v) { return v.first < -100.0; }).first, -100.0);
  c.call("setLive", {{"mute", false}});

  // A 12 dB cut at the sine's frequency.
  EXPECT_EQ(c.call("setEq", {{"text", "Filter 1: ON PK Fc 1000 Hz Gain -12 dB Q 1"}})["result"],
            true);
  auto [l2, r2] = levelOnce([&](const auto& v) { return near(v.first - l0, -12.0); });
  EXPECT_NEAR(l2 - l0, -12.0, 1.5);
  EXPECT_EQ(status(c)["eqBands"], 1);

  EXPECT_EQ(c.call("setConfig", {{"hrir", (dir.path() / "left-only").string()}})["result"], true);
  auto [l3, r3] = levelOnce([](const auto& v) { return v.first > -60.0 && v.second < -100.0; });
  EXPECT_GT(l3, -60.0);
  EXPECT_LT(r3, -100.0);

  // All of that in one run: its seconds kept counting.
  json st = status(c);
  EXPECT_EQ(st["state"], "running");
  EXPECT_GE(st["stats"].value("seconds", 0), 3);

  // A route change restarts the engine: the new run plays on the speakers.
  EXPECT_EQ(c.call("setConfig", {{"output", "Speakers"}})["result"], true);
  for (int i = 0; i < 100 && status(c)["stats"].value("output", "") != "Speakers"; ++i)
    std::this_thread::sleep_for(50ms);
  st = status(c);
  EXPECT_EQ(st["stats"]["output"], "Speakers");
  EXPECT_LT(st["stats"].value("seconds", 0), 3);

  relay->signal(SIGINT);
  auto code = relay->waitExit(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(ServiceProgram, SignalEndsARelayThatWaitsForDevices) {
  writeWorld();
  auto relay = serve({"--output", "Nowhere"});
  RpcClient c(socket());
  EXPECT_EQ(waitForState(c, "waiting")["state"], "waiting");
  relay->signal(SIGTERM);
  auto code = relay->waitExit(3000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServiceProgram, StandAloneRunReconnectsAfterTheOutputComesBack) {
  writeWorld({{{"at", 1.5}, {"type", "unplug"}, {"device", "hp"}},
              {{"at", 2.5}, {"type", "plug"}, {"device", "hp"}}});
  RelayProcess relay({"--hrir", "synthetic", "--output", "Headphones", "--seconds", "6"}, env());
  auto code = relay.waitExit(15000ms);
  ASSERT_TRUE(code) << relay.out();
  EXPECT_EQ(*code, 0) << relay.err();
  const std::string out = relay.out();
  EXPECT_NE(out.find("; reconnecting (restart 1)...\n"), std::string::npos) << out;
  // The output came back: a later run opened it again.
  std::size_t first = out.find("Output : Headphones");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Output : Headphones", first + 1), std::string::npos) << out;
  const std::size_t last = out.rfind("auto-recovery: ");
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_NE(out.find(" restart(s)\n", last), std::string::npos) << out.substr(last);
}

}  // namespace korvane::relay
