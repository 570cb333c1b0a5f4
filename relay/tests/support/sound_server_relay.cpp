/*
 * Steers the sound server's sinks through pactl, measures tones in recordings and drives a relay
 * process over its socket. A test's usual order is playGame, then serve, which waits until the
 * engine reports that it receives audio. Within serve the process comes first, then the client on
 * its socket, then the first good status. The methods that talk to the service go through rpc, so
 * they need a serve that got as far as creating it.
 */
#include "relay/tests/support/sound_server_relay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/tests/support/sound_server_backend.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

const char* soundServerKind() {
  const char* k = std::getenv("KORVANE_SOUND_SERVER");
  return k && *k ? k : nullptr;
}

int quietCommand(const std::string& command) {
  // The result is what std::system returns, on POSIX a wait status and not the plain exit code, so
  // callers only compare it with 0.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

bool unloadHeadphones() {
  const std::string module = commandOutput(
      "pactl list short modules | awk '/module-null-sink/ && /sink_name=headphones/ {print $1}'");
  return !module.empty() && quietCommand("pactl unload-module " + module) == 0;
}

bool loadHeadphones() {
  // After the C++ and shell quoting, pactl gets sink_properties='device.description="Headphones"'
  // as one argument.
  if (quietCommand("pactl load-module module-null-sink sink_name=headphones format=float32le "
                   "rate=48000 channels=2 "
                   "\"sink_properties='device.description=\\\"Headphones\\\"'\"") != 0)
    return false;
  const char* kind = soundServerKind();
  // The loopback's own result is not looked at: true means that the sink was loaded.
  if (kind && std::string(kind) == "pulseaudio")
    quietCommand(
        "pactl load-module module-loopback source=keepalive sink=headphones latency_msec=10 "
        "source_dont_move=true sink_dont_move=true");
  return true;
}

double toneAmplitude(const std::vector<float>& x, int channels, int channel, std::size_t from,
                     std::size_t to, double freq, double rate) {
  // The recursion leaves the bin's power in s1 and s2, and 2 * sqrt(power) / N turns it into a
  // sine's peak amplitude. That is exact, up to rounding, over whole periods: 1 kHz at 48 kHz
  // needs a multiple of 48 frames. The range must not be empty, as its length is the divisor.
  const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = x[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] +
                     coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

void SoundServerRelay::SetUp() {
  if (!soundServerKind())
    GTEST_SKIP() << "needs the private sound server (scripts/with-sound-server)";
}

std::map<std::string, std::string> SoundServerRelay::env() const {
  return {{"KORVANE_AUDIO", soundServerBackendName()}, {"XDG_RUNTIME_DIR", dir.path().string()}};
}

void SoundServerRelay::playGame(const char* name, const std::vector<float>& samples) {
  game = std::make_unique<sink_probe::Player>(sink_probe::writeRaw(dir.path(), name, samples),
                                              "cable_input");
  ASSERT_TRUE(game->started());
}

void SoundServerRelay::serve(const std::map<std::string, std::string>& extraEnv) {
  std::map<std::string, std::string> environment = env();
  for (const auto& [key, value] : extraEnv) environment[key] = value;
  relay = std::make_unique<RelayProcess>(
      std::vector<std::string>{"--serve", "--output", "Headphones", "--hrir", "synthetic"},
      environment);
  ASSERT_TRUE(relay->waitForOutput("serving on " + socket() + "\n", 5000ms)) << relay->err();
  rpc = std::make_unique<RpcClient>(socket());
  ASSERT_TRUE(rpc->connected());
  // On a timeout this is merely the last status seen, so the next check decides.
  served = waitReceiving(10s);
  ASSERT_TRUE(served["stats"].value("receiving", false)) << served.dump() << "\n"
                                                         << relay->out() << relay->err();
}

json SoundServerRelay::waitReceiving(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  json st;
  do {
    st = status();
    if (st.value("state", "") == "running" &&
        st.value("stats", json::object()).value("receiving", false))
      break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return st;
}

void SoundServerRelay::shutdown() {
  rpc->call("shutdown");
  EXPECT_EQ(relay->waitExit(5s), 0);
}

}  // namespace korvane::relay
