#pragma once
// The relay on the private sound server of scripts/with-sound-server, for the tests that run
// there: which server runs, shell commands on it, "Headphones" unloaded and loaded again, the
// 1 kHz level of a recording, and a fixture that plays the game into "CABLE Input", starts the
// relay's service and waits until its engine receives, so that each test states only what it
// does with the running relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/relay_process.h"
#include "relay/tests/support/rpc_client.h"
#include "relay/tests/support/sink_probe.h"

namespace korvane::relay {

// "pulseaudio" or "pipewire" while the private server runs (KORVANE_SOUND_SERVER), else null.
const char* soundServerKind();

// A shell command's exit status, its output thrown away; and a shell command's standard output.
int quietCommand(const std::string& command);
std::string commandOutput(const std::string& command);

// Unloads the null sink "Headphones" (false when it is not loaded or the server refuses), and
// loads it again as the server first had it (on PulseAudio with the loopback that keeps it busy).
bool unloadHeadphones();
bool loadHeadphones();

// Amplitude of one frequency in one channel of interleaved frames [from, to) (Goertzel).
double toneAmplitude(const std::vector<float>& x, int channels, int channel, std::size_t from,
                     std::size_t to, double freq, double rate);

class SoundServerRelay : public ::testing::Test {
 protected:
  // Skips the test without the private server.
  void SetUp() override;

  // The relay's environment: the server's back end and a runtime folder of the test's own.
  std::map<std::string, std::string> env() const;
  std::string socket() const { return (dir.path() / "korvane-relay").string(); }

  // The game: another process playing samples (from a file of that name) into "CABLE Input".
  // A fatal failure when it cannot be started (call within ASSERT_NO_FATAL_FAILURE).
  void playGame(const char* name, const std::vector<float>& samples);

  // Starts `ovx_relay --serve --output Headphones --hrir synthetic` (extraEnv added to env()),
  // connects to its socket and waits up to 10 s until its engine runs and receives; the status
  // that said so is kept in `served`. Fatal failures otherwise (call within
  // ASSERT_NO_FATAL_FAILURE).
  void serve(const std::map<std::string, std::string>& extraEnv = {});
  // The service's status result and its stats.
  nlohmann::json status() { return rpc->call("status").value("result", nlohmann::json::object()); }
  nlohmann::json stats() { return status()["stats"]; }
  // Waits up to timeout until the running engine reports that it receives audio; the last status.
  nlohmann::json waitReceiving(std::chrono::milliseconds timeout);
  // Asks the service to shut down and expects it to exit with 0 within 5 s.
  void shutdown();

  TempDir dir;
  std::unique_ptr<sink_probe::Player> game;
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<RpcClient> rpc;
  nlohmann::json served;
};

}  // namespace korvane::relay
