// The stand-alone ovx_relay on simulated worlds: it recovers after the headphones are unplugged
// and plugged back, ends in order on Ctrl+C while it waits, and remembers a switch to Audio Safe
// Mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tests/support/file_text.h"
#include "platform/tests/support/temp_dir.h"

extern char** environ;

namespace korvane::relay {

namespace {

using nlohmann::json;

struct Result {
  int exitCode = -1;
  std::string out, err;
  bool interrupted = false;  // it had not ended by itself when SIGINT came
};

// Runs ovx_relay on the world with the arguments; sends SIGINT after interruptAfterMs when given
// and it has not ended by then.
Result runRelay(const TempDir& dir, const json& world, std::vector<std::string> args,
                int interruptAfterMs = -1) {
  const std::string worldPath = (dir.path() / "world.json").string();
  std::ofstream(worldPath) << world.dump(2);
  const std::string outPath = (dir.path() / "out.txt").string(),
                    errPath = (dir.path() / "err.txt").string();
  const std::string relay = std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("KORVANE_AUDIO=", 0) != 0) env.emplace_back(*e);
  env.push_back("KORVANE_AUDIO=sim:" + worldPath);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), relay);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  Result r;
  const int rc = posix_spawn(&pid, relay.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << relay;
    return r;
  }
  int status = 0;
  bool ended = false;
  if (interruptAfterMs >= 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(interruptAfterMs);
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
      r.interrupted = true;
      kill(pid, SIGINT);
    }
  }
  if (!ended) waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = fileText(outPath);
  r.err = fileText(errPath);
  return r;
}

json device(const std::string& id, const std::string& flow, const std::string& name,
            json extra = json::object()) {
  json d = {{"id", id},
            {"flow", flow},
            {"name", name},
            {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}},
            {"period", {{"default", 10}, {"minimum", 10}}}};
  d.update(extra);
  return d;
}

json world(json events = json::array(), double cableDriftPpm = 0.0) {
  return {{"devices",
           {device("cable", "capture", "CABLE Output (VB-Audio Virtual Cable)",
                   {{"period", {{"default", 1}, {"minimum", 1}}},
                    {"driftPpm", cableDriftPpm},
                    {"signal", {{"type", "sine"}, {"frequency", 1000}, {"amplitude", 0.1}}}}),
            device("spk", "render", "Speakers", {{"default", true}}),
            device("hp", "render", "Headphones", {{"exclusive", {"float32"}}})}},
          {"events", events}};
}

std::vector<std::string> restartLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("; reconnecting (restart ") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(StandAloneRun, RecoversAfterTheHeadphonesAreUnpluggedAndPluggedBack) {
  TempDir dir;
  const json events = {{{"at", 1.5}, {"type", "unplug"}, {"device", "hp"}},
                       {{"at", 4.0}, {"type", "plug"}, {"device", "hp"}}};
  const Result r = runRelay(dir, world(events),
                            {"--output", "Headphones", "--hrir", "synthetic", "--seconds", "7"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> restarts = restartLines(r.out);
  ASSERT_GE(restarts.size(), 2u) << r.out;
  EXPECT_EQ(restarts[0], "audio device lost; reconnecting (restart 1)...");
  for (std::size_t i = 1; i < restarts.size(); ++i)
    EXPECT_EQ(restarts[i], "could not open the audio devices; reconnecting (restart " +
                               std::to_string(i + 1) + ")...");
  EXPECT_NE(r.err.find("error: no active render device matches \"Headphones\"\n"),
            std::string::npos)
      << r.err;
  // After the last restart the headphones play again until the time is up.
  const std::size_t last = r.out.rfind("; reconnecting (restart ");
  const std::size_t replayed = r.out.find("Output : Headphones\n         EXCLUSIVE mode", last);
  EXPECT_NE(replayed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSUMMARY ", replayed), std::string::npos);
  const std::string tail = "auto-recovery: " + std::to_string(restarts.size()) + " restart(s)\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

// Ctrl+C while the loop waits to retry ends the program at once with 0: no second attempt.
TEST(StandAloneRun, InterruptDuringTheWaitEndsInOrder) {
  TempDir dir;
  const json empty = {{"devices", json::array()}};
  const Result r = runRelay(dir, empty, {"--hrir", "synthetic"}, 600);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "could not open the audio devices; reconnecting (restart 1)...\nauto-recovery: 1 restart(s)\n");
  EXPECT_EQ(r.err, "error: no default output device\n");
}

// --seconds bounds the whole run: without devices it ends when the time is up, in the middle of
// its wait, not only once audio streams. (SIGINT only ends a run that overstays.)
TEST(StandAloneRun, SecondsEndTheRunWhileItWaitsForDevices) {
  TempDir dir;
  const json empty = {{"devices", json::array()}};
  const auto start = std::chrono::steady_clock::now();
  const Result r = runRelay(dir, empty, {"--hrir", "synthetic", "--seconds", "1"}, 30000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_GE(seconds, 1.0);
  EXPECT_EQ(
      r.out,
      "could not open the audio devices; reconnecting (restart 1)...\nauto-recovery: 1 restart(s)\n");
  EXPECT_EQ(r.err, "error: no default output device\n");
}

// A fatal route ends the stand-alone run with 1 and no restart.
TEST(StandAloneRun, FatalRouteEndsTheRun) {
  TempDir dir;
  const Result r = runRelay(dir, world(), {"--loopback", "Speakers", "--output", "Speakers"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: output \"Speakers\" is the loopback source; that would feed back\n");
}

// Repeated dropouts switch the next run to Audio Safe Mode, and the last line says so.
TEST(StandAloneRun, RemembersTheSwitchToAudioSafeMode) {
  TempDir dir;
  const Result r = runRelay(dir, world(json::array(), -100000.0),
                            {"--output", "Headphones", "--hrir", "synthetic", "--seconds", "13"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("too many dropouts in low-latency mode\n"), std::string::npos) << r.out;
  EXPECT_EQ(restartLines(r.out),
            std::vector<std::string>{"entering Audio Safe Mode; reconnecting (restart 1)..."});
  const std::size_t safeRun = r.out.find("AUDIO SAFE MODE: shared output, 10.0 ms safety margin\n");
  EXPECT_NE(safeRun, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Output : Headphones\n         shared mode"), std::string::npos);
  const std::string tail = "auto-recovery: 1 restart(s), ended in Audio Safe Mode\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace

}  // namespace korvane::relay
